"""Normalization by level: the fused native pass against the eight steps written out in Python, on
texts held in every str width (one, two and four bytes per character)."""

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from support.reference import normalize_steps as reference
from tessarline import _tessarline as T

LEVELS = ("light", "medium", "aggressive")
CODECS = {level: T.SarfCodec({}, level) for level in LEVELS}


def chars(*ranges: tuple[int, int]) -> list[str]:
    return [chr(c) for first, last in ranges for c in range(first, last + 1)]


ALPHABET = (
    chars((0x0621, 0x064A), (0x064B, 0x0656), (0x0670, 0x0671), (0x0660, 0x0669), (0x06F0, 0x06F9))
    + chars((0x200B, 0x200F), (0x2060, 0x2064), (0x202A, 0x202E), (0x2066, 0x2069), (0xFEFF, 0xFEFF))
    + chars((0x0622, 0x0626), (0x0629, 0x0629), (0x0640, 0x0640), (0x0649, 0x0649))  # weighted up
    + [" ", " ", " ", "\t", "\n", "\r", "\u00a0", "\u2065", "\u206a"]
    + chars((ord("a"), ord("z")), (ord("A"), ord("Z")), (ord("0"), ord("9")))
)

BMP_PARTS = (
    st.sampled_from(ALPHABET),
    st.characters(min_codepoint=0xE000, max_codepoint=0xF8FF),  # basic PUA
    st.characters(min_codepoint=0x0600, max_codepoint=0x06FF),  # the rest of the Arabic block
    st.characters(min_codepoint=0x80, max_codepoint=0xFFFF, exclude_categories=("Cs",)),
)
BMP = st.one_of(*BMP_PARTS)
ANY = st.one_of(
    *BMP_PARTS,
    st.characters(min_codepoint=0xF0000, max_codepoint=0x10FFFD),  # planes 15 and 16
    st.characters(min_codepoint=0x10000, max_codepoint=0x1FFFF),  # other astral characters
)
TEXT = st.text(alphabet=ANY, max_size=60)

# Per width: the characters a text draws from, and one character that no level folds and that puts
# the text into that width wherever it stands.
WIDTHS = {
    1: (st.characters(max_codepoint=0xFF), "\xe9"),
    2: (BMP, "\u0628"),
    4: (ANY, "\U000f0001"),
}


@pytest.mark.parametrize("width", sorted(WIDTHS))
@settings(max_examples=600)
@given(data=st.data(), level=st.sampled_from(LEVELS))
def test_matches_the_steps_one_by_one_in_every_width(width, data, level):
    alphabet, widest = WIDTHS[width]
    text = data.draw(st.text(alphabet=alphabet, max_size=60))
    at = data.draw(st.integers(0, len(text)))
    text = text[:at] + widest + text[at:]
    assert {1: 0xFF, 2: 0xFFFF, 4: 0x10FFFF}[width] >= max(map(ord, text)) > {1: 0, 2: 0xFF, 4: 0xFFFF}[width]
    expected = reference(text, level)
    assert T.normalize(text, level) == expected
    assert CODECS[level].normalize(text) == expected


@settings(max_examples=300)
@given(text=TEXT)
def test_default_and_unknown_levels_are_medium(text):
    expected = reference(text, "medium")
    assert T.normalize(text) == expected
    assert T.normalize(text, level="Aggressive") == expected
    assert T.normalize(text, "") == expected


B = "\u0628"  # an Arabic letter no level touches


@pytest.mark.parametrize(
    "text, level, expected",
    [
        ("", "light", ""),
        ("", "aggressive", ""),
        # level names: exact bytes only
        ("\u0629\u0624", "aggressive", "\u0647\u0648"),
        ("\u0629\u0624", "Aggressive", "\u0629\u0648"),
        ("\u0629\u0624", "", "\u0629\u0648"),
        ("\u0629\u0624", "strong", "\u0629\u0648"),
        ("\u0629\u0624", "LIGHT", "\u0629\u0648"),
        ("\u0629\u0624", "light", "\u0629\u0624"),
        # teh marbuta only at aggressive; alef maqsura everywhere
        ("\u0629\u0649", "light", "\u0629\u064a"),
        ("\u0629\u0649", "aggressive", "\u0647\u064a"),
        # Arabic-Indic digits fold, Eastern Arabic-Indic digits stay
        ("\u0663\u06f3", "light", "3\u06f3"),
        ("\u0663\u06f3", "aggressive", "3\u06f3"),
        # light keeps spacing, CR and the marks that are not formatting characters
        (f"  {B}  {B}\r\n ", "light", f"  {B}  {B}\r\n "),
        (f"{B}\u200e\u200f\u2060{B}", "light", f"{B}\u200e\u200f\u2060{B}"),
        (f"{B}\u200b\u200c\u200d\ufeff\u202b{B}", "light", f"{B}{B}"),
        # marks U+064B..U+0652 and U+0670 go, U+0653..U+0656 stay
        (f"{B}\u064b\u0650\u0652\u0670\u0653\u0654\u0655\u0656", "medium", f"{B}\u0653\u0654\u0655\u0656"),
        ("\u0643\u0640\u0640\u062a\u0627\u0628", "light", "\u0643\u062a\u0627\u0628"),
        # PUA and astral characters pass through
        ("\ue000\U000f0001\U0001f600", "aggressive", "\ue000\U000f0001\U0001f600"),
    ],
)
def test_named_cases(text, level, expected):
    assert T.normalize(text, level) == expected
    assert T.SarfCodec({}, level).normalize(text) == expected
