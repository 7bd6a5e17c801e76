#!/usr/bin/env python3
"""A short tour of tessarline on real Arabic text.

    PYTHONPATH=python python examples/quickstart.py        # or: make demo

The sample data in examples/data/ comes from real sources (examples/make_data.py builds it, and
data/README.md lists the sources and licences): a morpheme map of the commonest affixes of the
hunspell-ar dictionary and the commonest words and stems of a Qur'an text, the same map sealed as
a .bin file, and real text: Qur'an verses vowelled and in modern spelling, and the Arabic
translations of Debian's message catalogues.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
from collections.abc import Callable
from pathlib import Path

import tessarline as tl

DATA = Path(__file__).resolve().parent / "data"
MAP_FILE = DATA / "morf_map.json"
BIN_FILE = DATA / "morf_map.bin"
SENTENCES = (DATA / "sentences.txt").read_text(encoding="utf-8").splitlines()
CORPUS = {name: (DATA / f"{name}.txt").read_text(encoding="utf-8").splitlines()
          for name in ("quran_vowelled", "quran_modern", "l10n_modern")}

SECTIONS: list[tuple[str, tuple[str, ...], Callable[[], None]]] = []


def section(title: str, *needs: str):
    """Registers a demo section; it runs only once every name in `needs` is registered: a module
    name in `tessarline.__all__`, or "Class.member" in that class's own attributes."""

    def register(fn):
        SECTIONS.append((title, needs, fn))
        return fn

    return register


def show(label: str, value) -> None:
    print(f"  {label:<24} {value}")


def codes(text: str) -> str:
    """Private Use Area characters do not print: show them as U+XXXX."""
    return "".join(f"<U+{ord(c):04X}>" if tl.is_pua(c) else c for c in text)


def load_map() -> dict[str, str]:
    with MAP_FILE.open(encoding="utf-8") as f:
        return json.load(f)


@section("Module")
def module_info():
    show("version()", tl.version())
    show("__version__", tl.__version__)
    show("is_arabic('ب')", tl.is_arabic("ب"))
    show("is_arabic('b')", tl.is_arabic("b"))
    show("is_pua('\\ue000')", tl.is_pua("\ue000"))
    show("is_pua('ب')", tl.is_pua("ب"))


@section("Normalization at three levels", "normalize")
def normalization():
    text = "إِنَّ الصَّلَاةَ مُؤَجَّلَةٌ إلى الساعة ٣"
    show("text", text)
    for level in ("light", "medium", "aggressive"):
        show(f"normalize({level!r})", tl.normalize(text, level))


@section("A codec from the sample map", "SarfCodec")
def codec_demo():
    morf_map = load_map()
    codec = tl.SarfCodec(morf_map)  # normalization="medium" by default
    print(f"  {codec!r}, num_morphemes={codec.num_morphemes}")
    show("stats()", codec.stats())
    text = SENTENCES[-1]  # modern spelling, with an Arabic-Indic number
    encoded = codec.encode(text)
    show("text", text)
    show("normalize", codec.normalize(text))
    show("encode", codes(encoded))
    show("decode", codec.decode(encoded))
    normalized, decoded, consistent = codec.roundtrip(text)
    show("roundtrip consistent", consistent)
    print("  Compression in characters (250 morphemes, medium level):")
    for name, lines in CORPUS.items():
        before = sum(map(len, lines))
        normalized = sum(len(codec.normalize(t)) for t in lines)
        after = sum(len(codec.encode(t)) for t in lines)
        show(f"  {name}", f"{before:,} chars -> normalized {normalized:,} -> encoded {after:,} "
             f"({after / before:.0%} of the original)")


@section("Batches on the thread pool", "SarfCodec.encode_batch", "SarfCodec.decode_batch", "SarfCodec.roundtrip_batch")
def batch_demo():
    codec = tl.SarfCodec(load_map())
    encoded = codec.encode_batch(SENTENCES, num_threads=2)
    chars = sum(map(len, SENTENCES))
    show("encode_batch", f"{len(SENTENCES)} sentences, {chars} chars -> {sum(map(len, encoded))} chars")
    show("same as encode()", encoded == [codec.encode(s) for s in SENTENCES])
    show("decode_batch[0]", codec.decode_batch(encoded)[0])
    ok = sum(consistent for _, _, consistent in codec.roundtrip_batch(SENTENCES))
    show("roundtrip_batch", f"{ok} of {len(SENTENCES)} consistent")


@section(
    "Encrypted map files", "encrypt_morf_map_binary", "is_binary_morf_map", "encode", "SarfCodec.from_encrypted"
)
def map_files_demo():
    shipped = tl.SarfCodec.from_binary(str(BIN_FILE))
    show("data/morf_map.bin", f"{shipped!r}, is_binary_morf_map={tl.is_binary_morf_map(str(BIN_FILE))}")
    show("first bytes", BIN_FILE.read_bytes()[:8])
    with tempfile.TemporaryDirectory() as tmp:
        bin_path = str(Path(tmp) / "morf_map.bin")
        count = tl.encrypt_morf_map_binary(str(MAP_FILE), bin_path)
        show("encrypted morphemes", count)
        show("is_binary_morf_map", tl.is_binary_morf_map(bin_path))
        loaded = tl.SarfCodec.from_encrypted(bin_path)
        from_json = tl.SarfCodec(load_map())
        show("loaded", repr(loaded))
        show("encodes like the JSON", all(loaded.encode(s) == from_json.encode(s) for s in SENTENCES))
        show("v2 encode(text, map)", codes(tl.encode(SENTENCES[-1], load_map())))


@section("The tokenizer", "TalvikTokenizer")
def tokenizer_demo():
    # A small byte-level BPE model trained on the sample texts (examples/train_sample_tokenizer.py):
    # normalization, morpheme codes, byte-pair merges, ids, and the way back.
    tok = tl.TalvikTokenizer.from_pretrained(str(DATA / "tokenizer"))
    text = "الحمد لله رب العالمين"
    ids = tok.encode(text)  # with the begin (2) and end (3) ids
    show("tokenizer", repr(tok))
    show("text", text)
    show("tokenize", [codes(t) for t in tok.tokenize(text)])
    show("encode", ids)
    show("decode", tok.decode(ids))
    lines = CORPUS["l10n_modern"]
    batch = tok.encode_batch(lines, add_special_tokens=False)
    nbytes = sum(len(t.encode()) for t in lines)
    show("l10n_modern.txt", f"{nbytes:,} bytes -> {sum(map(len, batch)):,} tokens "
         f"({nbytes / sum(map(len, batch)):.1f} bytes per token)")
    with tempfile.TemporaryDirectory() as tmp:
        tok.save_pretrained(tmp)
        loaded = tl.TalvikTokenizer.from_pretrained(tmp)
        show("saved and loaded", f"{sorted(os.listdir(tmp))}, same ids: {loaded.encode(text) == ids}")


@section("Training a tokenizer", "train_tokenizer")
def training_demo():
    # train_tokenizer learns byte-pair merges from files (or any iterable of str) after the same
    # normalization and morpheme codes as encode; the result is an ordinary TalvikTokenizer.
    # examples/data/tokenizer/ was made this way (examples/train_sample_tokenizer.py).
    files = [DATA / f"{name}.txt" for name in CORPUS]
    tok = tl.train_tokenizer(files, vocab_size=1000, morpheme_map=MAP_FILE, progress=False)
    text = "الحمد لله رب العالمين"
    show("train_tokenizer", f"{repr(tok)} from {sum(map(len, CORPUS.values())):,} lines")
    show("tokenize", [codes(t) for t in tok.tokenize(text)])
    show("special texts", [tok.decode([i], skip_special_tokens=False) for i in range(4)])
    with tempfile.TemporaryDirectory() as tmp:
        tok.save_pretrained(tmp)
        show("saved and loaded", tl.TalvikTokenizer.from_pretrained(tmp).encode(text) == tok.encode(text))


@section("Hugging Face: tokenizer.json", "TalvikTokenizer")
def hf_demo():
    # The tokenizer as a tokenizer.json for Hugging Face's tokenizers and transformers. That file has
    # no step for the normalization and morpheme codes, so it takes prepared text: tl.hf.prepare.
    tok = tl.TalvikTokenizer.from_pretrained(str(DATA / "tokenizer"))
    text = SENTENCES[-1]
    with tempfile.TemporaryDirectory() as tmp:
        path = tl.hf.export_tokenizer_json(tok, Path(tmp) / "hf")
        show("export_tokenizer_json", sorted(os.listdir(path.parent)))
        prepared = tl.hf.prepare(tok, text)
        show("prepare", codes(prepared))
        try:
            from tokenizers import Tokenizer
        except ImportError:
            show("tokenizers", "not installed (pip install tokenizers to compare ids)")
        else:
            ids = Tokenizer.from_file(str(path)).encode(prepared).ids
            show("HF ids == encode()", ids == tok.encode(text))
        back = tl.hf.import_tokenizer_json(path)
        show("import_tokenizer_json", f"{back!r}, same ids: {back.encode(text) == tok.encode(text)}")


@section("The command line", "SarfCodec.encode_batch")
def cli_demo():
    # The same library from the shell: `tessarline encode --map MAP [IN] [-o OUT]` streams a file
    # of any size line by line through encode_batch (see `tessarline --help`).
    command = [sys.executable, "-m", "tessarline", "encode", "--map", str(BIN_FILE), "-v", str(DATA / "sentences.txt")]
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([str(Path(tl.__file__).parents[1]), os.environ.get("PYTHONPATH", "")])}
    print("  $ tessarline encode --map data/morf_map.bin -v data/sentences.txt")
    r = subprocess.run(command, capture_output=True, text=True, env=env, check=True)
    for line in r.stdout.splitlines()[:3]:
        print(f"  {codes(line)}")
    print(f"  ... ({len(r.stdout.splitlines())} lines)")
    print(f"  {r.stderr.strip()}")


def registered(name: str) -> bool:
    cls, _, member = name.partition(".")
    return cls in tl.__all__ and (not member or member in vars(getattr(tl, cls)))


def main() -> None:
    for title, needs, fn in SECTIONS:
        print(f"\n== {title}")
        missing = [n for n in needs if not registered(n)]
        if missing:
            print(f"  (skipped: {', '.join(missing)} not registered yet)")
            continue
        fn()


if __name__ == "__main__":
    main()
