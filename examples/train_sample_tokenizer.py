#!/usr/bin/env python3
"""Trains the small sample tokenizer in ``examples/data/tokenizer/`` on the sample texts.

    PYTHONPATH=python .venv/bin/python examples/train_sample_tokenizer.py   # make_data.py runs it too

The same recipe as the benchmark model (``bench/train_bpe.py``), on the sample data: the morpheme
map is the sample map (``morf_map.json``: every code is one character), the text is what the
tokenizer merges (its normalization, then every morpheme replaced by its code, longest first),
and the rules are the byte joins of every character of that text followed by ``MERGES`` rules
learned over its space-led words. Deterministic: the same data give the same directory.
"""

from __future__ import annotations

import json
import re
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
DATA = HERE / "data"
TOKENIZER_DIR = DATA / "tokenizer"
TEXTS = ("quran_vowelled.txt", "quran_modern.txt", "l10n_modern.txt")
MERGES = 800
sys.path.insert(0, str(HERE.parent / "bench"))

import train_bpe  # noqa: E402

import tessarline as tl  # noqa: E402


def morpheme_codes(text: str, morphemes: dict[str, str]) -> str:
    """Every morpheme replaced by its code, the longest one at each position, left to right."""
    keys = sorted((k for k in morphemes if k), key=len, reverse=True)
    pattern = re.compile("|".join(map(re.escape, keys)))
    return pattern.sub(lambda m: morphemes[m.group()], text)


def main() -> int:
    morphemes = json.loads((DATA / "morf_map.json").read_text(encoding="utf-8"))
    text = "\n".join(train_bpe.clean((DATA / name).read_text(encoding="utf-8")) for name in TEXTS)
    text = morpheme_codes(text, morphemes)
    rules = train_bpe.character_rules(text)
    known = {bytes([b]) for b in range(256)} | {r[2] for r in rules}
    rules += train_bpe.learn(text, MERGES, known)
    vocab = train_bpe.text_vocab(train_bpe.token_ids(rules))
    tl.TalvikTokenizer(vocab, rules, morphemes).save_pretrained(str(TOKENIZER_DIR))
    print(f"tokenizer/: {len(rules)} rules, {len(vocab)} vocabulary entries, {len(morphemes)} morphemes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
