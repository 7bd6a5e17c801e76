#!/usr/bin/env python3
"""Encodes text files on a Ray cluster and writes the encoded lines as JSON-lines shards.

    python examples/ray_encode.py --map examples/data/morf_map.bin --out encoded/ examples/data/*.txt
    python examples/ray_encode.py --address auto ...       # an existing cluster instead of a local one

The pattern: every worker builds its own codec, once, from the sealed map file (a path the
workers can read: a shared file system, or a file shipped with the job's runtime environment).
The codec itself never travels: it refuses pickling by design, and the map file is smaller than
any pickle of it would be. Within a worker, each batch goes through ``encode_batch`` on that
worker's native thread pool, with the GIL released.

Each output row holds the source line and its encoding, ``{"text": ..., "encoded": ...}``; the
shards are written as the blocks finish, so their names do not follow the input order.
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


def encode_files(inputs: list[str], map_path: str, out_dir: str, workers: int = 2, batch_size: int = 4096,
                 level: str = "medium", threads: int | None = None) -> None:
    """Runs the job on the current Ray cluster."""
    import ray

    # At least two blocks per actor, so that every actor gets work even from small inputs.
    dataset = ray.data.read_text([str(Path(p).resolve()) for p in inputs], override_num_blocks=2 * workers)
    encoded = dataset.map_batches(
        EncodeLines,
        fn_constructor_args=(str(Path(map_path).resolve()), level, threads),
        batch_size=batch_size,
        compute=ray.data.ActorPoolStrategy(size=workers),  # a fixed pool: one codec per actor
        batch_format="numpy",
    )
    encoded.write_json(str(Path(out_dir).resolve()), force_ascii=False)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("inputs", nargs="+", metavar="TEXT_FILE")
    parser.add_argument("--map", required=True, help="sealed morpheme map (.bin or .enc)")
    parser.add_argument("--out", required=True, help="output directory of JSON-lines shards")
    parser.add_argument("--workers", type=int, default=2, help="codec actors (default: 2)")
    parser.add_argument("--threads", type=int, default=None, help="native threads per actor (default: its pool)")
    parser.add_argument("--address", default=None, help="Ray cluster address (default: start a local one)")
    args = parser.parse_args(argv)

    import ray

    # A local instance gets one CPU per codec actor plus one for reading and writing: with only
    # as many CPUs as actors, the actors would hold them all and the read task would never start.
    ray.init(address=args.address, num_cpus=None if args.address else args.workers + 1,
             include_dashboard=False, log_to_driver=False)
    try:
        encode_files(args.inputs, args.map, args.out, workers=args.workers, threads=args.threads)
    finally:
        ray.shutdown()
    shards = sorted(Path(args.out).glob("*.json"))
    print(f"encoded {len(args.inputs)} files with {args.workers} workers into {len(shards)} shards in {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
