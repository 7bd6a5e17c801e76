"""One training run for bench_training.py, in a process of its own so that its peak memory is its
own: ``python bench/train_run.py JSON`` prints one JSON line (seconds of the training call, peak
RSS in MiB (VmHWM), tokens per whitespace word on the held-out file).

JSON: {"trainer": "ours" | "hf", "files": [...], "vocab_size": N, "threads": N,
       "map": path or null, "morpheme_boundaries": bool, "held_out": path or null}

HF ``tokenizers``: ``BpeTrainer`` with the ByteLevel alphabet on the same pieces as ours (a split
before every space, then ByteLevel without its own regex split); its thread count is
``RAYON_NUM_THREADS``, which the parent sets.
"""

from __future__ import annotations

import json
import sys
import time
from pathlib import Path

SPECIALS = ["<pad>", "<unk>", "<s>", "</s>"]


def ours(job: dict) -> tuple[float, object]:
    from tessarline.training import train

    start = time.perf_counter()
    result = train(job["files"], vocab_size=job["vocab_size"], morpheme_map=job["map"], num_threads=job["threads"],
                   morpheme_boundaries=job["morpheme_boundaries"], progress=False)
    seconds = time.perf_counter() - start
    tok = result.tokenizer
    return seconds, lambda lines: sum(map(len, tok.encode_batch(lines, add_special_tokens=False)))


def hf(job: dict) -> tuple[float, object]:
    from tokenizers import Tokenizer, models, pre_tokenizers, trainers

    tok = Tokenizer(models.BPE())
    tok.pre_tokenizer = pre_tokenizers.Sequence([
        pre_tokenizers.Split(" ", "merged_with_next"),
        pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=False),
    ])
    trainer = trainers.BpeTrainer(vocab_size=job["vocab_size"], min_frequency=2, special_tokens=SPECIALS,
                                  initial_alphabet=pre_tokenizers.ByteLevel.alphabet(), show_progress=False)
    start = time.perf_counter()
    tok.train(job["files"], trainer)
    seconds = time.perf_counter() - start
    return seconds, lambda lines: sum(len(e.ids) for e in tok.encode_batch(lines, add_special_tokens=False))


def peak_rss_mib() -> float:
    """This process's own peak RSS: VmHWM (getrusage's maxrss keeps the parent's across exec)."""
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
    raise RuntimeError("no VmHWM in /proc/self/status")


def main() -> None:
    job = json.loads(sys.argv[1])
    seconds, count_tokens = (ours if job["trainer"] == "ours" else hf)(job)
    peak = peak_rss_mib()
    out = {"seconds": seconds, "peak_mib": peak}
    if job.get("held_out"):
        lines = [line for line in Path(job["held_out"]).read_text(encoding="utf-8").splitlines() if line]
        out["tokens_per_word"] = count_tokens(lines) / sum(len(line.split()) for line in lines)  # type: ignore[operator]
    print(json.dumps(out))


if __name__ == "__main__":
    main()
