"""The span scanners of the encoder's protected path against Python's `re` running the patterns.

The native scanners are hand-written single passes; here every match they report, on generated
text, must equal what `re.finditer` yields for the pattern as written. Two differences between
`re` and the engine the patterns are meant for are bridged explicitly:
- `\\s` is the Unicode White_Space property, written out as a class (`re`'s `\\s` also matches
  U+001C..U+001F);
- under IGNORECASE `re` also matches U+0130 and U+0131 to i, which simple case folding does not,
  so the generated text leaves those two out (the core tests pin that they never match).
The probe module reaches the core from Python; it is built with the core tests only.
"""

from __future__ import annotations

import re

import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st

from support import probe

_probe = probe.load()
if _probe is None:
    directory, explicit = probe.probe_dir()
    if explicit:
        raise RuntimeError(f"the test-only probe module is missing from {directory}")
    pytest.skip(f"the test-only probe module is not built (looked in {directory})", allow_module_level=True)

WHITE_SPACE = "\\t\\n\\x0b\\x0c\\r \\x85\\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000"

PATTERNS = {
    "URL": (0, r"(?i)(https?|ftp|file)://[^" + WHITE_SPACE + r"<>\[\]{}|\\^`\x00-\x1F\x7F]+"),
    "EMAIL": (1, r"(?i)[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,}"),
    "WINPATH": (2, r"(?i)(?:[A-Z]:|\\\\[a-zA-Z0-9._-]+)(?:\\[^" + WHITE_SPACE + r"\\:*?<>|]+)+"),
    "UNIXPATH": (3, r"(?:/[a-zA-Z0-9._-]+)+(?:/[a-zA-Z0-9._-]*)?"),
}
COMPILED = {name: re.compile(pattern) for name, (_, pattern) in PATTERNS.items()}
PREFIX = {"URL": "\ue800URL", "EMAIL": "\ue801EMAIL", "WINPATH": "\ue802WINPATH", "UNIXPATH": "\ue803UNIXPATH"}

# Pieces that make matches and near-misses likely, and single characters around every class edge.
TOKENS = [
    "http://", "https://", "HTTPS://", "ftp://", "file://", "Fi\u017fe", "http\u017f://", "://", ":/",
    "C:\\", "c:", "\\\\", "\\\\host\\", "\\", "@", "@.", "a@b.cc", ".com", "..", "/usr/", "1/2", "//",
    "\u0627\u0644\u0643\u062a\u0627\u0628", "\U0001f600", "\u212a", "\u017f",
]
CHARS = (
    "aAzZkKsSfFhHtTpPiIlLeExX09._%+-:/\\@*?<>|[]{}^`~#&=,;!'\"()$"
    " \t\n\r\x0b\x0c\x00\x01\x1c\x1f\x7f\x80\x85\x9f\xa0\u1680\u2000\u200a\u200b\u2028\u202f\u205f\u3000"
    "\u00e4\u00df\u017f\u212a\u212b\u0627\u0628\u064e\ue800\ue8ff"
)
NO_DOTLESS_I = st.characters(blacklist_characters="\u0130\u0131", blacklist_categories=("Cs",))
PIECES = st.one_of(st.sampled_from(TOKENS), st.sampled_from(CHARS), NO_DOTLESS_I)
TEXTS = st.lists(PIECES, max_size=40).map("".join)


def expected_matches(name: str, text: str) -> list[tuple[int, int]]:
    return [m.span() for m in COMPILED[name].finditer(text)]


@pytest.mark.parametrize("name", PATTERNS)
@settings(max_examples=500, deadline=None)
@given(text=TEXTS)
@example(text="xhttp://a:b http:// ftp://\u0627 FILE:///x|y")
@example(text="a.b@c.d.ee.f g@h..ij k@l.m9 @x.yy n@@o.pp q@.rr \u212a@\u017f.\u212a\u017f")
@example(text="ab:\\x C:\\ c:\\a\\\\b \\\\\\\\h\\y \\\\h\\ \u017f:\\z")
@example(text="/a//b/ /./ 1/2 //x/y/")
def test_scanner_matches_re(name: str, text: str) -> None:
    kind, _ = PATTERNS[name]
    assert _probe.scan(kind, text) == expected_matches(name, text)


def reference_protect(text: str, urls: bool, emails: bool, paths: bool) -> str:
    """Span protection written out: collect URL, EMAIL and WINPATH matches, then the UNIXPATH
    matches that overlap none of those; of overlapping spans the one collected first stays; sort
    by start descending (stable), number from 0 and replace span by span."""
    overlap = lambda a, b: a[0] < b[1] and b[0] < a[1]  # noqa: E731
    kinds = [k for k, on in (("URL", urls), ("EMAIL", emails), ("WINPATH", paths)) if on]
    spans = [(m.start(), m.end(), kind) for kind in kinds for m in COMPILED[kind].finditer(text)]
    if paths:
        for m in COMPILED["UNIXPATH"].finditer(text):
            if not any(overlap((m.start(), m.end()), s) for s in spans):
                spans.append((m.start(), m.end(), "UNIXPATH"))
    kept: list[tuple[int, int, str]] = []
    for span in spans:
        if not any(overlap(span, k) for k in kept):
            kept.append(span)
    kept.sort(key=lambda s: s[0], reverse=True)
    for number, (start, end, kind) in enumerate(kept):
        text = text[:start] + f"{PREFIX[kind]}{number}\ue8ff" + text[end:]
    return text


@settings(max_examples=300, deadline=None)
@given(text=TEXTS, urls=st.booleans(), emails=st.booleans(), paths=st.booleans())
@example(text="see http://user@ex.com/a/b or x/a@b.org, C:\\d\\e and file://C:\\f", urls=True, emails=True, paths=True)
@example(text="a@b.cc:\\x/y/z /x/a@b.http://y file://C:\\d/x/y", urls=True, emails=True, paths=True)
def test_protect_matches_reference(text: str, urls: bool, emails: bool, paths: bool) -> None:
    protected, restored = _probe.protect(text, urls, emails, paths)
    assert protected == reference_protect(text, urls, emails, paths)
    if not any(p in text for p in PREFIX.values()):  # a placeholder already in the text is restored too
        assert restored == text


@pytest.mark.parametrize(
    "unit",
    ["a.", "/a", "@", "http://", "a@", "\\\\a", "C:\\\\", "a" * 50 + "@", "http:// ", "/", "\u017f" * 7 + "@b."],
)
def test_repetitive_input(unit: str) -> None:
    # The shapes that make a backtracking engine slow (the core tests run them at a megabyte);
    # kept short here because `re` itself is quadratic on some of them.
    text = unit * (3_000 // len(unit))
    for name, (kind, _) in PATTERNS.items():
        assert _probe.scan(kind, text) == expected_matches(name, text), name
