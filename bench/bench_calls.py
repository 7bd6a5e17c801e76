"""Single calls from Python against the cost of any str-in/str-out call, in the same run.

What a native call on a str pays at the least is to read the str and build a new one; the
baseline for each text is ``s.encode().decode()`` (UTF-8 out and back into a str), timed in the
same loop shape as ours. Tiny texts are compared with ``str.upper()``, the cheapest call that
makes a new str from a str.

- normalize(text, "medium"), SarfCodec(map).encode / decode / roundtrip (the ~10,000-entry sample
  map) on the paragraphs of the modern-style text (one call per paragraph) and on ~21,000 short
  sentences (one call each);
- normalize and encode of 10-character Arabic texts against ``str.upper()`` of the same texts.
"""

from __future__ import annotations

import corpus
from harness import Goal, Harness
from make_sample_map import sample_map

LEVEL = "medium"
FLOOR = {"s.encode().decode()": lambda t: t.encode().decode()}
UPPER = {"str.upper()": str.upper}


def paragraphs() -> list[str]:
    return [p for p in corpus.modern().split("\n") if p.strip()]


def tiny_texts(sentences: list[str], count: int = 20_000, size: int = 10) -> list[str]:
    """Distinct 10-character slices of Arabic sentences (new strs, nothing cached on them)."""
    out = []
    for s in sentences:
        for start in range(0, len(s) - size + 1, size):
            out.append(s[start:start + size])
            if len(out) == count:
                return out
    return out


def run(h: Harness) -> None:
    import tessarline as tl

    inputs = {"paragraphs": paragraphs(), "short texts": corpus.sentences()}
    codec = tl.SarfCodec(sample_map(), LEVEL)
    encoded = {label: [codec.encode(t) for t in texts] for label, texts in inputs.items()}

    goals = {
        ("normalize", "paragraphs"): Goal(min_ratio=4),
        ("normalize", "short texts"): Goal(min_ratio=2.5),
        ("encode", "paragraphs"): Goal(min_ratio=0.9),
    }
    for label, texts in inputs.items():
        h.compare(f"calls: normalize {LEVEL} / {label}", texts, lambda t: tl.normalize(t, LEVEL), FLOOR,
                  goals.get(("normalize", label), Goal()))
        h.compare(f"calls: encode / {label}", texts, codec.encode, FLOOR, goals.get(("encode", label), Goal()))
        h.compare(f"calls: decode / {label}", encoded[label], codec.decode, FLOOR, Goal())
        h.compare(f"calls: roundtrip / {label}", texts, codec.roundtrip, FLOOR, Goal())

    tiny = tiny_texts(inputs["short texts"])
    # "At most 0.75x the time of str.upper()" is a throughput ratio of at least 1/0.75.
    # Both called directly (the level left at its default, medium), so both pay the same call.
    h.compare("calls: normalize / 10 characters", tiny, tl.normalize, UPPER, Goal(min_ratio=1 / 0.75))
    h.compare("calls: encode / 10 characters", tiny, codec.encode, UPPER, Goal(min_ratio=1.0))
