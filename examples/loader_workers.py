#!/usr/bin/env python3
"""Prepares text in worker processes started with "spawn", as data-loader workers are on macOS
and Windows (and with the "forkserver" method that Linux Pythons move to): each worker builds
its codec and tokenizer once, from their files, and reuses them for every chunk it gets.

    python examples/loader_workers.py --map examples/data/morf_map.bin \\
        --tokenizer examples/data/tokenizer --workers 2 examples/data/sentences.txt

`SarfCodec` and `TalvikTokenizer` refuse pickling by design, so they cannot travel to a spawned
worker; their files can, and a sealed map or a tokenizer directory is smaller than any pickle of
them would be. The pool's initializer runs once in each worker and keeps what it builds in
module globals; the chunks carry only text. Prints one JSON line per input line:
{"text": ..., "encoded": ..., "ids": [...], "worker": pid, "builds": n}, in input order.
"""

from __future__ import annotations

import argparse
import json
import multiprocessing
import os
import sys

import tessarline as tl

# Built once per worker process by init_worker; None in the parent.
_codec: tl.SarfCodec | None = None
_tokenizer: tl.TalvikTokenizer | None = None
_builds = 0


def init_worker(map_path: str, tokenizer_dir: str) -> None:
    """The pool's initializer: runs once in each new worker, before its first chunk."""
    global _codec, _tokenizer, _builds
    _codec = tl.SarfCodec.from_encrypted(map_path)  # .bin or .enc, by content
    _tokenizer = tl.TalvikTokenizer.from_pretrained(tokenizer_dir)
    _builds += 1


def prepare(lines: list[str]) -> list[dict[str, object]]:
    """One chunk of lines, on this worker's codec and tokenizer."""
    assert _codec is not None and _tokenizer is not None, "init_worker has not run in this process"
    encoded = _codec.encode_batch(lines, 1)  # one thread: the processes are the parallelism
    ids = _tokenizer.encode_batch(lines)
    return [{"text": t, "encoded": e, "ids": i, "worker": os.getpid(), "builds": _builds}
            for t, e, i in zip(lines, encoded, ids)]


def chunks(lines: list[str], size: int) -> list[list[str]]:
    return [lines[i:i + size] for i in range(0, len(lines), size)]


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("inputs", nargs="+", metavar="TEXT_FILE")
    parser.add_argument("--map", required=True, help="sealed morpheme map (.bin or .enc)")
    parser.add_argument("--tokenizer", required=True, help="tokenizer directory")
    parser.add_argument("--workers", type=int, default=2, help="worker processes (default: 2)")
    parser.add_argument("--chunk", type=int, default=4, help="lines per task (default: 4)")
    args = parser.parse_args(argv)

    lines = [t for path in args.inputs for t in open(path, encoding="utf-8").read().splitlines()]
    context = multiprocessing.get_context("spawn")
    with context.Pool(args.workers, initializer=init_worker,
                      initargs=(os.path.abspath(args.map), os.path.abspath(args.tokenizer))) as pool:
        for rows in pool.imap(prepare, chunks(lines, args.chunk)):
            for row in rows:
                print(json.dumps(row, ensure_ascii=False))
    return 0


if __name__ == "__main__":  # the guard spawn needs: each worker imports this file again
    sys.exit(main())
