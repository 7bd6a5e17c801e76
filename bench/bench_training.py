"""The BPE trainer on the real Arabic training corpus (train_corpus.py: over 20 MB of distinct
lines from Debian and PyPI packages), vocab_size 32,000, every run in a fresh process
(train_run.py) so that its peak RSS is its own:

- time against HF ``tokenizers`` ``BpeTrainer`` (ByteLevel alphabet, the same pieces: a split
  before every space, no regex split), 2 threads each (goal >= 3x);
- peak RSS against HF's (goal: no higher);
- 2 threads against 1 (goal >= 1.6x);
- growth: the whole corpus against a quarter of it (every 4th line; goal <= 4.5x the time);
- tokens per whitespace word on the held-out lines: ours with the bench morpheme map (10,000
  entries), with it and morpheme_boundaries=True, without it, and HF trained on the raw text, all
  at 32,000 entries (goal: ours with the map no more than HF's).

Times are the median of 3 runs of ours and one run of HF (QUICK: the quarter corpus, one run).
"""

from __future__ import annotations

import json
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

import train_corpus
from harness import MB, QUICK, Harness, Row
from make_sample_map import sample_map

HERE = Path(__file__).resolve().parent
VOCAB = 32_000
RUNS = 1 if QUICK else 3


def _run(job: dict) -> dict:
    env = {**os.environ, "RAYON_NUM_THREADS": str(job["threads"])}
    r = subprocess.run([sys.executable, str(HERE / "train_run.py"), json.dumps(job)], capture_output=True, text=True,
                       env=env, check=False)
    if r.returncode != 0:
        raise RuntimeError(f"{job['trainer']} training failed: {r.stderr.strip()[-2000:]}")
    return json.loads(r.stdout.splitlines()[-1])


def _median_run(job: dict, runs: int) -> dict:
    results = [_run(job) for _ in range(runs)]
    return {"seconds": statistics.median(r["seconds"] for r in results),
            "peak_mib": statistics.median(r["peak_mib"] for r in results),
            **({"tokens_per_word": results[0]["tokens_per_word"]} if "tokens_per_word" in results[0] else {})}


def _row(h: Harness, name: str, size: str, ours: str, baseline: str, ratio: float, goal: str, met: bool | None,
         label: str = "", series: dict[str, float] | None = None) -> None:
    row = Row(name, size, ours, baseline, f"{ratio:.2f}x", goal, "-" if met is None else "yes" if met else "NO",
              area=h.area, baseline_label=label)
    if series:
        row.series.update(series)
    if met is False:
        h.unmet.append(name)
    h.rows.append(row)


def run(h: Harness) -> None:
    if not h.wanted("train"):
        return
    if h.peer("tokenizers") is None:
        return
    train_path, held_out = train_corpus.paths()
    lines = train_path.read_text(encoding="utf-8").splitlines()
    with tempfile.TemporaryDirectory() as tmp:
        quarter = Path(tmp) / "quarter.txt"
        quarter.write_text("\n".join(lines[::4]) + "\n", encoding="utf-8")
        map_path = Path(tmp) / "map.json"
        map_path.write_text(json.dumps(sample_map(), ensure_ascii=False), encoding="utf-8")
        whole = [str(quarter)] if QUICK else [str(train_path)]
        nbytes = sum(Path(f).stat().st_size for f in whole)
        size = f"{nbytes / MB:.1f} MB / {sum(1 for _ in open(whole[0], encoding='utf-8')):,} lines"
        base = {"files": whole, "vocab_size": VOCAB, "map": None, "morpheme_boundaries": False, "held_out": None}
        try:
            two = _median_run({**base, "trainer": "ours", "threads": 2, "held_out": str(held_out)}, RUNS)
            one = _median_run({**base, "trainer": "ours", "threads": 1}, RUNS)
            part = _median_run({**base, "trainer": "ours", "threads": 2, "files": [str(quarter)]}, RUNS)
            mapped = _run({**base, "trainer": "ours", "threads": 2, "map": str(map_path), "held_out": str(held_out)})
            bounded = _run({**base, "trainer": "ours", "threads": 2, "map": str(map_path), "morpheme_boundaries": True,
                            "held_out": str(held_out)})
            peer = _run({**base, "trainer": "hf", "threads": 2, "held_out": str(held_out)})
        except Exception as e:  # noqa: BLE001 - reported as the area's failure, the other areas go on
            h.fail("train", str(e))
            return

    def secs(r: dict) -> str:
        return f"{r['seconds']:.2f} s ({nbytes / r['seconds'] / MB:.1f} MB/s)"

    hf_label = "HF tokenizers BpeTrainer"
    speed = peer["seconds"] / two["seconds"]
    _row(h, "train 32k, 2 threads (HF BpeTrainer)", size, secs(two), secs(peer), speed, ">=3x", speed >= 3,
         hf_label, {"tessarline": nbytes / two["seconds"] / MB, "fastest baseline (named on its bar)":
                    nbytes / peer["seconds"] / MB})
    rss = peer["peak_mib"] / two["peak_mib"]
    _row(h, "train 32k peak RSS (HF BpeTrainer)", size, f"{two['peak_mib']:.0f} MiB", f"{peer['peak_mib']:.0f} MiB",
         rss, "<= HF's", rss >= 1, hf_label)
    scale = one["seconds"] / two["seconds"]
    _row(h, "train 32k, 2 threads vs 1", size, secs(two), secs(one), scale, ">=1.6x", scale >= 1.6, "1 thread")
    growth = two["seconds"] / part["seconds"]
    _row(h, "train 32k growth: whole vs a quarter", size, secs(two), f"{part['seconds']:.2f} s (quarter)",
         growth, "<=4.5x", growth <= 4.5, "a quarter")
    held = held_out.read_text(encoding="utf-8")
    held_size = f"{len(held.encode()) / MB:.1f} MB / {held.count(chr(10)):,} lines held out"
    hf_tpw = peer["tokens_per_word"]
    for name, r, goal in (("with the bench map", mapped, True), ("with the map, morpheme_boundaries", bounded, None),
                          ("without a map", two, None)):
        ratio = hf_tpw / r["tokens_per_word"]
        _row(h, f"train tokens per word, {name} (HF raw text)", held_size, f"{r['tokens_per_word']:.3f}",
             f"{hf_tpw:.3f}", ratio, "<= HF's" if goal else "-", (ratio >= 1) if goal else None, hf_label)
    h.note(f"train: peak RSS ours 1 thread {one['peak_mib']:.0f} MiB, a quarter {part['peak_mib']:.0f} MiB; "
           f"with the map {mapped['peak_mib']:.0f} MiB in {mapped['seconds']:.2f} s; HF {peer['peak_mib']:.0f} MiB. "
           "Tokens per word: ratio = HF's / ours (above 1: ours needs fewer).")
