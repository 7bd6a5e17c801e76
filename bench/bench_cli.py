"""The ``tessarline`` command's streaming against the script a user would write instead.

Input: the ~21,000 real short sentences, repeated to about 10 MB, in a file. Both sides read the
file, encode every line with the ~10,000-entry sample map on the default pool and write the
result to a file:

- ours: ``tessarline encode --map MAP IN -o OUT`` (called in-process through ``cli.main``):
  blocks of lines, one batch call per block, the next block read while the last one is encoded,
  the output renamed into place;
- baseline: read the whole file, ``split("\\n")``, one ``encode_batch`` over all lines, join, write.

The ratio is the price of bounded memory (and of the command's fsync before the rename, which the
baseline skips); the outputs are checked equal.

Thread scaling: ``tessarline encode`` and ``tessarline tokenize`` (the bench tokenizer) on a file of
about 50 MB (the sentences and the modern text, repeated), ``--threads 2`` against ``--threads 1``;
goal 1.6x on 2 cores. The outputs are checked equal.
"""

from __future__ import annotations

import json
import os
import tempfile

import corpus
from harness import Goal, Harness
from make_sample_map import sample_map

TARGET_BYTES = 10_000_000
SCALING_BYTES = 50_000_000


def run(h: Harness) -> None:
    streaming(h)
    scaling(h)


def scaling(h: Harness) -> None:
    from tessarline import cli
    from train_bpe import clean, load_or_train

    rows = {"encode": "tessarline encode --threads 2 vs 1 / 50 MB file",
            "tokenize": "tessarline tokenize --threads 2 vs 1 / 50 MB file"}
    if not any(h.wanted(name) for name in rows.values()):
        return
    block = clean("\n".join(corpus.sentences()) + "\n" + corpus.modern())
    text = block * max(1, SCALING_BYTES // len(block.encode()))
    directory, _, _ = load_or_train()
    with tempfile.TemporaryDirectory() as tmp:
        src, map_path = os.path.join(tmp, "in.txt"), os.path.join(tmp, "map.json")
        with open(src, "w", encoding="utf-8") as f:
            f.write(text)
        with open(map_path, "w", encoding="utf-8") as f:
            json.dump(sample_map(), f, ensure_ascii=False)
        size = os.path.getsize(src)
        print(f"  scaling input: {size:,} bytes, {text.count(chr(10)):,} lines", flush=True)
        options = {"encode": ["--map", map_path], "tokenize": ["--tokenizer", str(directory)]}
        for command, name in rows.items():
            if not h.wanted(name):
                continue

            def on(threads: int, command: str = command):
                out = os.path.join(tmp, f"{command}-{threads}.txt")

                def call(path: str) -> None:
                    argv = [command, *options[command], "--threads", str(threads), "--quiet", path, "-o", out]
                    assert cli.main(argv) == 0

                return call, out

            two, two_out = on(2)
            one, one_out = on(1)
            two(src)
            one(src)
            with open(two_out, "rb") as a, open(one_out, "rb") as b:
                if a.read() != b.read():
                    h.fail(name, "--threads 2 and --threads 1 write different output")
                    continue
            h.compare(name, src, two, {"--threads 1": one}, Goal(min_ratio=1.6), per_item=False, nbytes=size)


def streaming(h: Harness) -> None:
    import tessarline as tl
    from tessarline import cli

    name = "tessarline encode file -> file / sentences"
    if not h.wanted(name):
        return
    sentences = "\n".join(corpus.sentences()) + "\n"
    text = sentences * max(1, TARGET_BYTES // len(sentences.encode()))
    morf_map = sample_map()
    with tempfile.TemporaryDirectory() as tmp:
        src, map_path = os.path.join(tmp, "in.txt"), os.path.join(tmp, "map.json")
        ours_out, base_out = os.path.join(tmp, "ours.txt"), os.path.join(tmp, "base.txt")
        with open(src, "w", encoding="utf-8") as f:
            f.write(text)
        with open(map_path, "w", encoding="utf-8") as f:
            json.dump(morf_map, f, ensure_ascii=False)
        codec = tl.SarfCodec(morf_map)
        size = os.path.getsize(src)
        print(f"  input: {size:,} bytes, {text.count(chr(10)):,} lines; map {len(morf_map):,} entries", flush=True)

        def command(path: str) -> None:
            status = cli.main(["encode", "--map", map_path, "--quiet", path, "-o", ours_out])
            assert status == 0

        def whole_file(path: str) -> None:
            with open(path, encoding="utf-8", newline="") as f:
                lines = f.read().split("\n")
            lines.pop()  # the text ends with a line ending
            with open(base_out, "w", encoding="utf-8", newline="") as f:
                f.write("\n".join(codec.encode_batch(lines)) + "\n")

        command(src)
        whole_file(src)
        with open(ours_out, "rb") as a, open(base_out, "rb") as b:
            if a.read() != b.read():
                h.fail(name, "the command's output differs from the whole-file script's")
                return
        h.compare(name, src, command, {"read all, encode_batch, write": whole_file}, Goal(min_ratio=0.7),
                  per_item=False, nbytes=size)
        h.note(f"{name}: the command holds about two 1 MiB blocks; the whole-file script holds "
               f"the text, its lines and their encodings at once")
