#!/usr/bin/env python3
"""Trains the small sample tokenizer in ``examples/data/tokenizer/`` on the sample texts.

    PYTHONPATH=python .venv/bin/python examples/train_sample_tokenizer.py   # make_data.py runs it too

``tessarline.train_tokenizer`` on the three sample texts with the sample morpheme map: the same
normalization and morpheme codes as ``encode``, then byte-pair merges learned up to
``VOCAB_SIZE`` entries. ``min_frequency=1`` puts every character of the texts into the
vocabulary, so no sample text meets ``unk_id``. The command line does the same:

    tessarline train examples/data/quran_vowelled.txt examples/data/quran_modern.txt \\
        examples/data/l10n_modern.txt --map examples/data/morf_map.json --vocab-size 2000 \\
        --min-frequency 1 -o examples/data/tokenizer

Deterministic: the same data give the same directory, byte for byte.
"""

from __future__ import annotations

import sys
from pathlib import Path

import tessarline as tl

DATA = Path(__file__).resolve().parent / "data"
TOKENIZER_DIR = DATA / "tokenizer"
TEXTS = ("quran_vowelled.txt", "quran_modern.txt", "l10n_modern.txt")
VOCAB_SIZE = 2000


def main() -> int:
    tok = tl.train_tokenizer([DATA / name for name in TEXTS], vocab_size=VOCAB_SIZE,
                             morpheme_map=DATA / "morf_map.json", min_frequency=1, progress=False)
    tok.save_pretrained(str(TOKENIZER_DIR))
    print(f"tokenizer/: {tok.vocab_size} vocabulary entries")
    return 0


if __name__ == "__main__":
    sys.exit(main())
