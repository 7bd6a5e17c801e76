"""The encoder's protected path against its direct path, single-threaded, through the probe module.

No Python constructor reaches the protected path, so both encoders are built in the test-only
probe module (``_talvik_probe``, built by ``make build`` with the core tests), from the ~10,000-entry
sample map at the medium level, and called the same way: the ratio is the cost of the protection.

Input: the paragraphs of the modern-style text (corpus.py), with a URL, an e-mail address, a Unix
path or a Windows path after every fourth sentence. Ours: URL, e-mail and path protection on;
baseline: the direct path on the same paragraphs. A second row adds an emoji after every third
sentence and turns on preserve_emoji (no goal; it shows the cost of the grapheme segmentation).

Every inserted span must come out of the protected encoder verbatim; that is checked once.
"""

from __future__ import annotations

import itertools

import corpus
import probe
from harness import Goal, Harness
from make_sample_map import sample_map

LEVEL = "medium"
GOAL = Goal(min_ratio=0.5)
SPANS = [
    "https://news.example.com/2024/06/article-{n}?ref=home&id={n}",
    "/var/log/app/report-{n}.log",
    "C:\\Users\\editor\\Documents\\draft{n}.docx",
    "desk{n}@example.org",
]
EMOJI = ["\U0001f600", "\U0001f44d\U0001f3fd", "\u2764\ufe0f", "\U0001f1f8\U0001f1e6"]


def _with_spans(paragraphs: list[str], every: int, pieces, sep: str = ". ") -> tuple[list[str], list[list[str]]]:
    """Each paragraph with a piece after every ``every``-th sentence, and the pieces put in each."""
    counter = itertools.count()
    out, inserted = [], []
    for paragraph in paragraphs:
        sentences = paragraph.split(sep)
        added = []
        for i in range(every - 1, len(sentences), every):
            piece = pieces(next(counter))
            sentences[i] = f"{sentences[i]} {piece}"
            added.append(piece)
        out.append(sep.join(sentences))
        inserted.append(added)
    return out, inserted


def run(h: Harness) -> None:
    name = "protected path / paragraphs with spans"
    emoji_name = "protected path + preserve_emoji / paragraphs with spans and emoji"
    if not (h.wanted(name) or h.wanted(emoji_name)):
        return
    p = probe.load()
    if p is None:
        h.note(f"protected path: the probe module is not built (looked in {probe.probe_dir()[0]}); skipped")
        return
    morf_map = sample_map()
    paragraphs = [t for t in corpus.modern().split("\n") if t]
    texts, inserted = _with_spans(paragraphs, 4, lambda n: SPANS[n % len(SPANS)].format(n=n))
    direct = p.encoder(morf_map, LEVEL)
    protected = p.encoder(morf_map, LEVEL, protect_urls=True, protect_emails=True, protect_paths=True)
    count = sum(len(x) for x in inserted)
    print(f"  inputs: {len(texts):,} paragraphs, {count:,} spans; map {len(morf_map):,} entries", flush=True)

    def check(encoder, data, spans_per_text) -> bool:
        for text, spans in zip(data, spans_per_text):
            got = p.encode(encoder, text)
            missing = [s for s in spans if s not in got]
            if missing:
                h.fail(name, f"span {missing[0]!r} did not come out verbatim")
                return False
        return True

    if h.wanted(name) and check(protected, texts, inserted):
        h.compare(name, texts, lambda t: p.encode(protected, t), {"direct path": lambda t: p.encode(direct, t)}, GOAL)

    if h.wanted(emoji_name):
        with_emoji, _ = _with_spans(texts, 3, lambda n: EMOJI[n % len(EMOJI)])
        runs = p.encoder(morf_map, LEVEL, protect_urls=True, protect_emails=True, protect_paths=True,
                         preserve_emoji=True)
        if check(runs, with_emoji, inserted):
            h.compare(emoji_name, with_emoji, lambda t: p.encode(runs, t),
                      {"direct path": lambda t: p.encode(direct, t)}, Goal())
