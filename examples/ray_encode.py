#!/usr/bin/env python3
"""Encodes or tokenizes text files on a Ray cluster and writes the results as shards.

    python examples/ray_encode.py --map examples/data/morf_map.bin --out encoded/ examples/data/*.txt
    python examples/ray_encode.py --tokenizer examples/data/tokenizer --out ids/ examples/data/*.txt
    python examples/ray_encode.py --address auto ...       # an existing cluster instead of a local one

The pattern: every worker builds its own codec or tokenizer, once, from its files (a sealed map
file, a tokenizer directory: paths the workers can read, on a shared file system or shipped with
the job's runtime environment). Neither travels itself: they refuse pickling by design, and their
files are smaller than any pickle of them would be. Within a worker, each batch goes through
``encode_batch`` or ``tessarline.encode_corpus`` on that worker's native thread pool, with the GIL
released.

With ``--map``, each output row holds the source line and its encoding, ``{"text": ...,
"encoded": ...}``, in JSON-lines shards; with ``--tokenizer``, Parquet shards with one column,
``ids``, the list of a line's token ids (``encode`` with the special ids). The shards are written
as the blocks finish, so their names do not follow the input order.
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path


class EncodeLines:
    """Ray Data's callable class: constructed once per worker (actor), called once per batch."""

    def __init__(self, map_path: str, level: str = "medium", threads: int | None = None) -> None:
        import tessarline as tl

        self.codec = tl.SarfCodec.from_encrypted(map_path, level)  # .bin or .enc, by content
        self.threads = threads

    def __call__(self, batch: dict) -> dict:
        texts = [str(t) for t in batch["text"]]
        return {"text": texts, "encoded": self.codec.encode_batch(texts, self.threads)}


class TokenizeLines:
    """The same for a tokenizer, loaded once per worker from its directory."""

    def __init__(self, tokenizer_dir: str, threads: int | None = None) -> None:
        import tessarline as tl

        self.tokenizer = tl.TalvikTokenizer.from_pretrained(tokenizer_dir)
        self.threads = threads

    def __call__(self, batch: dict) -> dict:
        import tessarline as tl

        texts = [str(t) for t in batch["text"]]
        return {"ids": list(tl.encode_corpus(self.tokenizer, texts, self.threads, batch_size=len(texts) or 1))}


def _lines(inputs: list[str], workers: int):
    import ray

    # At least two blocks per actor, so that every actor gets work even from small inputs.
    return ray.data.read_text([str(Path(p).resolve()) for p in inputs], override_num_blocks=2 * workers)


def encode_files(inputs: list[str], map_path: str, out_dir: str, workers: int = 2, batch_size: int = 4096,
                 level: str = "medium", threads: int | None = None) -> None:
    """Runs the encoding job on the current Ray cluster."""
    import ray

    encoded = _lines(inputs, workers).map_batches(
        EncodeLines,
        fn_constructor_args=(str(Path(map_path).resolve()), level, threads),
        batch_size=batch_size,
        compute=ray.data.ActorPoolStrategy(size=workers),  # a fixed pool: one codec per actor
        batch_format="numpy",
    )
    encoded.write_json(str(Path(out_dir).resolve()), force_ascii=False)


def tokenize_files(inputs: list[str], tokenizer_dir: str, out_dir: str, workers: int = 2, batch_size: int = 4096,
                   threads: int | None = None) -> None:
    """Runs the tokenizing job on the current Ray cluster."""
    import ray

    ids = _lines(inputs, workers).map_batches(
        TokenizeLines,
        fn_constructor_args=(str(Path(tokenizer_dir).resolve()), threads),
        batch_size=batch_size,
        compute=ray.data.ActorPoolStrategy(size=workers),  # a fixed pool: one tokenizer per actor
        batch_format="numpy",
    )
    ids.write_parquet(str(Path(out_dir).resolve()))


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("inputs", nargs="+", metavar="TEXT_FILE")
    job = parser.add_mutually_exclusive_group(required=True)
    job.add_argument("--map", help="encode with this sealed morpheme map (.bin or .enc)")
    job.add_argument("--tokenizer", metavar="DIR", help="tokenize with the tokenizer of this directory")
    parser.add_argument("--out", required=True, help="output directory of the shards")
    parser.add_argument("--workers", type=int, default=2, help="codec or tokenizer actors (default: 2)")
    parser.add_argument("--threads", type=int, default=None, help="native threads per actor (default: its pool)")
    parser.add_argument("--address", default=None, help="Ray cluster address (default: start a local one)")
    args = parser.parse_args(argv)

    import ray

    # A local instance gets one CPU per actor plus one for reading and writing: with only as many
    # CPUs as actors, the actors would hold them all and the read task would never start.
    ray.init(address=args.address, num_cpus=None if args.address else args.workers + 1,
             include_dashboard=False, log_to_driver=False)
    try:
        if args.map:
            encode_files(args.inputs, args.map, args.out, workers=args.workers, threads=args.threads)
        else:
            tokenize_files(args.inputs, args.tokenizer, args.out, workers=args.workers, threads=args.threads)
    finally:
        ray.shutdown()
    shards = sorted(p for p in Path(args.out).iterdir() if p.suffix in (".json", ".parquet"))
    done = "encoded" if args.map else "tokenized"
    print(f"{done} {len(args.inputs)} files with {args.workers} workers into {len(shards)} shards in {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
