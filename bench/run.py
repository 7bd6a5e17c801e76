#!/usr/bin/env python3
"""Runs every benchmark area (``bench/bench_*.py``, each with ``run(harness)``) and prints one table.

    PYTHONPATH=python python bench/run.py          # or: make bench
    PYTHONPATH=python python bench/run.py --quick  # or: make bench QUICK=1 (BENCH_QUICK=1)
    BENCH_FILTER=decode BENCH_TIME=0.3 ...         # a subset, shorter measurements

A full run writes ``bench/results/latest.md`` and a chart per area (``bench/results/<area>.png``);
a quick or filtered run writes them under ``bench/results/partial/`` (not kept in git).
Exit status 1 when a benchmark failed (an exception, or output that differs from the baseline's);
an unmet goal is reported in the table but does not fail the run unless ``--strict`` is given.
"""

from __future__ import annotations

import importlib
import os
import platform
import sys
import time
import traceback
from importlib import metadata
from pathlib import Path

HERE = Path(__file__).resolve().parent
# The areas import each other, and the plain-Python baselines and the probe loader that the
# tests share.
for path in (HERE, HERE.parent / "tests" / "support"):
    if str(path) not in sys.path:
        sys.path.insert(0, str(path))
if "--quick" in sys.argv:  # before the harness reads it
    os.environ["BENCH_QUICK"] = "1"

import harness  # noqa: E402
import report  # noqa: E402
from harness import Harness  # noqa: E402

RESULTS = HERE / "results"
# Distributions whose versions a reader needs to judge the figures: the peers and the corpus.
VERSIONED = ("pyahocorasick", "ahocorasick-rs", "PyArabic", "tokenizers", "tiktoken", "quran-text", "matplotlib")


def cpu_model() -> str:
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def memory_gib() -> str:
    try:
        for line in Path("/proc/meminfo").read_text().splitlines():
            if line.startswith("MemTotal:"):
                return f"{int(line.split()[1]) / 2**20:.1f} GiB"
    except (OSError, ValueError):
        pass
    return "unknown"


def where(package: Path) -> str:
    """Where the package was imported from, without the machine's own paths (results are committed)."""
    try:
        return f"from {package.resolve().relative_to(HERE.parent)} of this checkout"
    except ValueError:
        return "installed (not from this checkout)"


def environment() -> list[str]:
    import tessarline

    def version_of(dist: str) -> str:
        try:
            return metadata.version(dist)
        except metadata.PackageNotFoundError:
            return "not installed"

    load = ", ".join(f"{x:.2f}" for x in os.getloadavg())
    return [
        f"Date:       {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}",
        f"Machine:    {cpu_model()}, {os.cpu_count()} logical CPUs ({len(os.sched_getaffinity(0))} usable), "
        f"{memory_gib()} memory, load average {load}",
        f"System:     {platform.platform()}",
        f"Python:     {platform.python_implementation()} {platform.python_version()} ({platform.python_compiler()})",
        f"tessarline: version() {tessarline.version()}, __version__ {tessarline.__version__}, "
        f"{len(tessarline._tessarline.__all__)} names registered, {where(Path(tessarline.__file__).parent)}",
        "Versions:   " + ", ".join(f"{d} {version_of(d)}" for d in VERSIONED),
        f"Timing:     median of N runs after a warm-up (N so that a measurement takes ~{Harness().target:g} s, "
        f"at least {harness.MIN_REPS}), time.perf_counter, gc off, single-threaded unless a row says "
        "otherwise; MB = 10^6 UTF-8 bytes of the input" + ("; QUICK pass" if harness.QUICK else ""),
    ]


def areas() -> list[str]:
    return sorted(p.stem for p in HERE.glob("bench_*.py"))


def main(argv: list[str]) -> int:
    strict = "--strict" in argv
    started = time.perf_counter()
    env = environment()
    print("\n".join(env))
    h = Harness()
    print()
    for name in areas():
        h.area = name.removeprefix("bench_")
        print(f"[{h.area}]", flush=True)
        area_start = time.perf_counter()
        try:
            importlib.import_module(name).run(h)
        except Exception as e:  # an area that cannot even set up is one failure, not the end
            h.failures.append(f"{name}: set-up failed:\n{traceback.format_exc()}")
            print(f"  set-up failed: {e}")
        print(f"  ({time.perf_counter() - area_start:.0f} s)", flush=True)
    h.area = ""
    print()
    print(h.table())
    if h.notes:
        print("\nNotes:")
        for n in h.notes:
            print(f"- {n}")
    if h.failures:
        print("\nFAILURES:")
        for f in h.failures:
            print(f"- {f}")
    if h.unmet:
        print(f"\nGoals not met: {', '.join(h.unmet)}")
    if h.missing_peers:
        print(f"\nPeers not installed (pip install '.[bench]'): {', '.join(h.missing_peers)}")
    partial = harness.QUICK or bool(h.filter) or "BENCH_TIME" in os.environ
    command = "make bench" + (" QUICK=1" if harness.QUICK else "") + (f" BENCH_FILTER={h.filter}" if h.filter else "")
    path = report.write(h, env, RESULTS / "partial" if partial else RESULTS, command)
    print(f"\nResults: {path.relative_to(HERE.parent)} (and a chart per area); took {time.perf_counter() - started:.0f} s")
    return 1 if h.failures or (strict and h.unmet) else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
