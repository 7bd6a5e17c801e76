"""Parallel batches: SarfCodec.encode_batch against a Python loop of encode() over the same texts,
with the ~10,000-entry sample map, on real paragraphs and on 20,000 short sentences.

- 1 worker vs the loop (goal >= 1.05x: the calling thread does all the work, without the
  per-call overhead of binding an argument and building a result one call at a time);
- 2 workers vs the loop (goals: >= 1.8x on paragraphs, >= 1.7x on short sentences);
- the default batch (the shared pool) vs the loop (goal >= 1.8x on 2 cores);
- 256 sentences with num_threads=2 vs the loop (a per-call pool: its workers are parked and
  reused between calls, so a small batch starts no threads; goal >= 1x);
- Ctrl-C latency: SIGINT sent to this process while a long batch runs, until KeyboardInterrupt
  reaches the caller (a note under the table; goal < 100 ms).
"""

from __future__ import annotations

import os
import signal
import statistics
import subprocess
import sys
import time

import corpus
from harness import Goal, Harness
from make_sample_map import sample_map

SENTENCES = 20_000
SMALL_BATCH = 256


def paragraphs() -> list[str]:
    return [p for p in (corpus.modern() + corpus.vowelled()).splitlines() if p.strip()]


def _ctrl_c_latency(codec, delay: float, texts: list[str], trials: int = 5) -> list[float]:
    """Seconds from SIGINT, sent by another process ``delay`` seconds into an encode_batch of
    ``texts``, to the KeyboardInterrupt out of it. (A thread of this process could not send it
    while the batch reads its texts: that holds the interpreter lock throughout.)"""
    sender = ("import os, sys, time; time.sleep(float(sys.argv[1])); print(time.monotonic(), flush=True); "
              "os.kill(int(sys.argv[2]), 2)")
    latencies = []
    for _ in range(trials):
        child = subprocess.Popen([sys.executable, "-c", sender, str(delay), str(os.getpid())],
                                 stdout=subprocess.PIPE, text=True)
        try:
            codec.encode_batch(texts)
        except KeyboardInterrupt:
            caught = time.monotonic()
            latencies.append(caught - float(child.communicate()[0]))
        child.wait()
    return latencies


def _ctrl_c(h: Harness, codec) -> None:
    # Diacritics only: every result is the empty str, so the batch needs no memory for results.
    text = "\u064e" * 2000
    probe = [text] * 2000
    start = time.perf_counter()
    codec.encode_batch(probe)
    texts = [text] * int(3.0 / ((time.perf_counter() - start) / len(probe)))
    # Reading the texts (with the lock held) takes a while: a bad last item times it alone.
    start = time.perf_counter()
    try:
        codec.encode_batch(texts + [None])
    except TypeError:
        reading = time.perf_counter() - start
    # The sender needs ~50 ms to start.
    for phase, delay in (("while its texts are read", reading / 2 - 0.05), ("while the workers run", reading + 0.3)):
        latencies = _ctrl_c_latency(codec, delay, texts)
        if len(latencies) < 5:
            h.fail("Ctrl-C latency", f"{phase}: only {len(latencies)} of 5 batches were interrupted")
            continue
        ms = sorted(1000 * s for s in latencies)
        h.note(f"Ctrl-C latency of a ~3 s encode_batch (default pool, {len(texts):,} texts), SIGINT {phase}: "
               f"median {statistics.median(ms):.1f} ms, max {ms[-1]:.1f} ms of 5 (goal < 100 ms)")


def run(h: Harness) -> None:
    import tessarline as tl

    codec = tl.SarfCodec(sample_map(), "medium")
    inputs = {"paragraphs": paragraphs(), "sentences": corpus.sentences()[:SENTENCES]}
    print(f"  inputs: {len(inputs['paragraphs']):,} paragraphs, {len(inputs['sentences']):,} sentences; "
          f"{os.cpu_count()} CPUs; TESSARLINE_NUM_THREADS={os.environ.get('TESSARLINE_NUM_THREADS', '(unset)')}",
          flush=True)
    loop = {"[codec.encode(t) for t in texts]": lambda ts: [codec.encode(t) for t in ts]}

    for name, texts in inputs.items():
        assert codec.encode_batch(texts, 2) == [codec.encode(t) for t in texts]
        h.compare(f"encode_batch 1 worker vs encode() loop / {name}", texts, lambda ts: codec.encode_batch(ts, 1),
                  loop, Goal(min_ratio=1.05), per_item=False)
        h.compare(f"encode_batch 2 workers vs encode() loop / {name}", texts,
                  lambda ts: codec.encode_batch(ts, 2), loop,
                  Goal(min_ratio=1.8 if name == "paragraphs" else 1.7), per_item=False)
        h.compare(f"encode_batch default pool vs encode() loop / {name}", texts, lambda ts: codec.encode_batch(ts),
                  loop, Goal(min_ratio=1.8) if os.cpu_count() == 2 else Goal(), per_item=False)

    small = inputs["sentences"][:SMALL_BATCH]
    h.compare(f"encode_batch {SMALL_BATCH} texts, num_threads=2 vs encode() loop / sentences", small,
              lambda ts: codec.encode_batch(ts, 2), loop, Goal(min_ratio=1.0), per_item=False)

    if h.wanted("Ctrl-C"):
        _ctrl_c(h, codec)
