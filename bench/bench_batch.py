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
import threading
import time

import corpus
from harness import Goal, Harness
from make_sample_map import sample_map

SENTENCES = 20_000
SMALL_BATCH = 256


def paragraphs() -> list[str]:
    return [p for p in (corpus.modern() + corpus.vowelled()).splitlines() if p.strip()]


def _ctrl_c_latency(codec, trials: int = 5) -> list[float]:
    """Seconds from SIGINT to the KeyboardInterrupt out of a batch that would run for seconds.
    Diacritics only: every result is the empty str, so the batch needs no memory for results."""
    text = "\u064e" * 2000
    probe = [text] * 2000
    start = time.perf_counter()
    codec.encode_batch(probe)
    texts = [text] * int(3.0 / ((time.perf_counter() - start) / len(probe)))
    latencies = []
    for _ in range(trials):
        sent = []

        def interrupt():
            time.sleep(0.2)
            sent.append(time.perf_counter())
            os.kill(os.getpid(), signal.SIGINT)

        sender = threading.Thread(target=interrupt)
        sender.start()
        try:
            codec.encode_batch(texts)
        except KeyboardInterrupt:
            latencies.append(time.perf_counter() - sent[0])
        sender.join()
    return latencies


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
        latencies = _ctrl_c_latency(codec)
        if len(latencies) < 5:
            h.fail("Ctrl-C latency", f"only {len(latencies)} of 5 batches were interrupted")
        else:
            ms = sorted(1000 * s for s in latencies)
            h.note(f"Ctrl-C latency of a ~3 s encode_batch (default pool), 5 trials: median "
                   f"{statistics.median(ms):.1f} ms, max {ms[-1]:.1f} ms (goal < 100 ms)")
