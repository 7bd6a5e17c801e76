#!/usr/bin/env python3
"""Builds the sample data in ``examples/data/`` from real Arabic sources (see data/README.md).

    PYTHONPATH=python .venv/bin/python examples/make_data.py

Needs the PyPI package ``quran-text`` (tools/requirements-bench.txt) and Debian's ``hunspell-ar``,
``apt``, ``libglib2.0-data``, ``libgtk2.0-common`` and ``shared-mime-info`` (their Arabic message
catalogues). Writes:

- ``quran_vowelled.txt``: verses of a few surahs in the fully vowelled Hafs text, one a line;
- ``quran_modern.txt``: the same verses in modern spelling;
- ``l10n_modern.txt``: the Arabic translations of Debian's message catalogues, one a line;
- ``morf_map.json``, ``sentences.txt``: the 250-entry map of real prefixes, suffixes, words and
  stems and the demo sentences (``bench/make_sample_map.py``);
- ``morf_map.bin``: that map sealed in the binary container;
- ``tokenizer/``: a small BPE tokenizer trained on the sample texts by ``tessarline.train_tokenizer``.

The texts are deterministic; the ``.bin`` differs on every run (a fresh nonce).
"""

from __future__ import annotations

import gettext
import re
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
DATA = HERE / "data"
BENCH = HERE.parent / "bench"
sys.path.insert(0, str(BENCH))

import make_sample_map  # noqa: E402

import tessarline as tl  # noqa: E402

# Surahs given whole: a long narrative one, a medium one and the short ones of the last part.
SURAHS = (1, 18, 36, 67, *range(78, 115))
CATALOGUES = ("apt", "libapt-pkg6.0", "glib20", "gtk20", "gdk-pixbuf", "shared-mime-info")
LOCALE_DIR = Path("/usr/share/locale/ar/LC_MESSAGES")
_FORMAT = re.compile(r"%(\d+\$)?[-#0 +']*\d*(\.\d+)?(l|ll|h|z)?[sdiuxXcfgp%]|\$\{\w+\}|\{\w*\}|_(?=\w)")
_ARABIC_LETTER = re.compile(r"[\u0621-\u064a]")


def quran_texts() -> tuple[str, str]:
    from quran_text import Mushaf

    mushaf = Mushaf.hafs()
    vowelled, modern = [], []
    for number in SURAHS:
        for ayah in mushaf.surah(number).ayahs:
            vowelled.append(ayah.text)
            if ayah.rasm_imlai and all(ayah.rasm_imlai):
                modern.append(" ".join(ayah.rasm_imlai))
    return "\n".join(vowelled) + "\n", "\n".join(modern) + "\n"


def l10n_text() -> str:
    """One line per distinct translated line that has Arabic words, with printf-style
    placeholders and mnemonic underscores taken out, in catalogue and message order."""
    seen: set[str] = set()
    out = []
    for name in CATALOGUES:
        with open(LOCALE_DIR / f"{name}.mo", "rb") as f:
            catalogue = gettext.GNUTranslations(f)._catalog  # type: ignore[attr-defined]
        for key in sorted(catalogue, key=str):
            if not key or isinstance(key, tuple) and not key[0]:
                continue  # the header entry
            for line in catalogue[key].splitlines():
                line = " ".join(_FORMAT.sub("", line).split())
                if len(_ARABIC_LETTER.findall(line)) >= 4 and line not in seen:
                    seen.add(line)
                    out.append(line)
    return "\n".join(out) + "\n"


def sample_texts() -> list[Path]:
    return [DATA / "quran_vowelled.txt", DATA / "quran_modern.txt", DATA / "l10n_modern.txt"]


def main() -> int:
    DATA.mkdir(exist_ok=True)
    vowelled, modern = quran_texts()
    (DATA / "quran_vowelled.txt").write_text(vowelled, encoding="utf-8")
    (DATA / "quran_modern.txt").write_text(modern, encoding="utf-8")
    (DATA / "l10n_modern.txt").write_text(l10n_text(), encoding="utf-8")
    make_sample_map.write_examples(DATA)
    count = tl.encrypt_morf_map_binary(str(DATA / "morf_map.json"), str(DATA / "morf_map.bin"))
    print(f"morf_map.bin: {count} morphemes sealed")
    import train_sample_tokenizer

    train_sample_tokenizer.main()
    for p in sorted(DATA.rglob("*")):
        if p.is_file():
            print(f"{p.relative_to(DATA)}: {p.stat().st_size:,} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
