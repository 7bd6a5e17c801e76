"""A small timing harness: median-of-N wall-clock timing, a results table and per-area charts.

Each benchmark area (a ``bench/bench_*.py`` module with a ``run(harness)`` function) calls
``harness.compare(...)`` once per benchmark; ``run.py`` prints the table at the end, writes
``bench/results/latest.md`` and one chart per area.

Example of an area:

    def run(h):
        texts = corpus.sentences()
        codec = tessarline.SarfCodec(sample_map())
        h.compare("encode_batch / short sentences", texts, codec.encode_batch,
                  {"encode() loop": lambda ts: [codec.encode(t) for t in ts]},
                  Goal(min_ratio=1.5), per_item=False)

Peers (other libraries a user would reach for) are optional: ``h.peer("ahocorasick")`` returns the
imported module or None, and a missing one is listed in the report, never fatal. A peer whose
output is the same as ours belongs in ``baselines``; one that does nearly the same work (a
different normalization, say) goes in ``peers=`` and is timed and charted, not checked.

Settings from the environment:
- ``BENCH_TIME``: seconds each measurement aims at (default 0.75; repetitions are chosen so that
  one measurement of ours or of the baseline takes about this long, with at least 5);
- ``BENCH_QUICK=1``: a quick pass (``make bench QUICK=1``): 0.1 s per measurement, 3 repetitions;
- ``BENCH_FILTER``: run only benchmarks whose name contains this text.
"""

from __future__ import annotations

import gc
import importlib
import math
import os
import statistics
import time
import traceback
from dataclasses import dataclass, field
from typing import Callable

MB = 1_000_000
QUICK = os.environ.get("BENCH_QUICK", "") not in ("", "0")
MIN_REPS = 3 if QUICK else 5


def utf8_size(data: str | list[str]) -> int:
    if isinstance(data, str):
        return len(data.encode())
    return sum(len(t.encode()) for t in data)


def _fresh_str(text: str) -> str:
    # Slicing and concatenation build a new object (no cached UTF-8); `text + ""` would not.
    return text[:-1] + text[-1:] if len(text) > 1 else text


def fresh(data):
    """New str objects with the same contents as ``data`` (a str or a list of str)."""
    if isinstance(data, str):
        return _fresh_str(data)
    if isinstance(data, list):
        return [_fresh_str(t) if isinstance(t, str) else t for t in data]
    return data


@dataclass(frozen=True)
class Goal:
    min_ratio: float | None = None  # ours / baseline, by throughput
    min_mbps: float | None = None  # ours, MB/s

    def describe(self) -> str:
        parts = []
        if self.min_ratio is not None:
            parts.append(f">={self.min_ratio:g}x")
        if self.min_mbps is not None:
            parts.append(f">{self.min_mbps:g} MB/s")
        return ", ".join(parts) or "-"

    def met(self, mbps: float, ratio: float | None) -> bool:
        if self.min_ratio is not None and (ratio is None or ratio < self.min_ratio):
            return False
        if self.min_mbps is not None and mbps <= self.min_mbps:
            return False
        return True


@dataclass
class Timing:
    median: float  # seconds per run, the median of the repetitions: the reported figure
    best: float  # seconds per run, the fastest repetition
    reps: int


@dataclass
class Row:
    name: str
    size: str
    ours: str = "-"
    baseline: str = "-"
    ratio: str = "-"
    goal: str = "-"
    met: str = "-"
    area: str = ""
    # throughput in MB/s by label (OURS, BASELINE, "<peer> (peer)"), for the charts
    series: dict[str, float] = field(default_factory=dict, compare=False, repr=False)
    baseline_label: str = ""


OURS = "tessarline"
BASELINE = "fastest baseline (named on its bar)"


@dataclass
class Harness:
    target: float = field(default_factory=lambda: float(os.environ.get("BENCH_TIME", "0.1" if QUICK else "0.75")))
    filter: str = field(default_factory=lambda: os.environ.get("BENCH_FILTER", ""))
    rows: list[Row] = field(default_factory=list)
    notes: list[str] = field(default_factory=list)
    failures: list[str] = field(default_factory=list)
    unmet: list[str] = field(default_factory=list)
    missing_peers: dict[str, str] = field(default_factory=dict)  # import name -> why
    note_areas: dict[str, str] = field(default_factory=dict)  # note -> the area that made it
    area: str = ""  # set by run.py while an area runs

    # ---- peers ---------------------------------------------------------------------------------

    def peer(self, module: str, dist: str | None = None):
        """The peer's module, or None (recorded as missing) when it is not installed."""
        try:
            return importlib.import_module(module)
        except ImportError as e:
            self.missing_peers[dist or module] = f"{type(e).__name__}: {e}"
            return None

    # ---- timing --------------------------------------------------------------------------------

    def time(self, fn: Callable[[object], object], data: object, per_item: bool) -> Timing:
        """Median of N timed runs of ``fn`` over ``data`` (after one warm-up run); N makes the whole
        measurement take about ``target`` seconds, at least ``MIN_REPS``. Each run gets fresh copies of the texts, made untimed: CPython caches a
        str's UTF-8 form on first request, which a native callee would otherwise get for free
        from the second run on, unlike any real workload."""
        gc_was_enabled = gc.isenabled()
        gc.disable()
        try:
            times: list[float] = []
            budget = None
            while budget is None or len(times) < budget:
                x = fresh(data)
                if per_item:
                    t0 = time.perf_counter()
                    for item in x:  # type: ignore[attr-defined]
                        fn(item)
                    elapsed = time.perf_counter() - t0
                else:
                    t0 = time.perf_counter()
                    fn(x)
                    elapsed = time.perf_counter() - t0
                if budget is None:  # the first run is the warm-up and the estimate, not counted
                    budget = max(MIN_REPS, min(1000, math.ceil(self.target / max(elapsed, 1e-9))))
                    continue
                times.append(elapsed)
            return Timing(statistics.median(times), min(times), len(times))
        finally:
            if gc_was_enabled:
                gc.enable()

    # ---- reporting -----------------------------------------------------------------------------

    def wanted(self, name: str) -> bool:
        return self.filter in name

    def note(self, text: str) -> None:
        if text not in self.notes:
            self.notes.append(text)
            self.note_areas[text] = self.area

    def fail(self, name: str, text: str) -> None:
        self.failures.append(f"{name}: {text}")
        self.rows.append(Row(name, "-", met="ERROR"))

    def compare(
        self,
        name: str,
        data: str | list[str],
        ours: Callable[[object], object] | None,
        baselines: dict[str, Callable[[object], object]],
        goal: Goal,
        *,
        per_item: bool | None = None,
        nbytes: int | None = None,
        status: str = "real",
        peers: dict[str, Callable[[object], object]] | None = None,
        tokens: int | None = None,
    ) -> None:
        """Times ``ours`` against the fastest of ``baselines``, each a one-argument callable.
        ``peers`` are timed too and shown in the notes and the chart, but not compared for output
        and not used as the baseline.

        ``data`` is one text or a list of texts; with ``per_item`` (the default for a list) each
        callable is called once per text in a plain loop, otherwise once with the whole ``data``
        (a batch call). Throughput counts ``nbytes``, by default the UTF-8 size of ``data``; with
        ``tokens`` (the tokens every callable makes of ``data``) tokens per second stand beside it.
        ``status`` is "real", "placeholder..." (timed, but the goal is not judged) or "missing..."
        (only the baselines are timed)."""
        if not self.wanted(name):
            return
        if per_item is None:
            per_item = isinstance(data, list)
        if nbytes is None:
            nbytes = utf8_size(data)
        calls = len(data) if isinstance(data, list) else None
        size = f"{nbytes / MB:.2f} MB" + (f" / {calls} texts" if calls else "")
        row = Row(name, size, goal=goal.describe(), area=self.area)
        try:
            base_times = {label: self.time(fn, data, per_item) for label, fn in baselines.items()}
            base_label, base = min(base_times.items(), key=lambda kv: kv[1].median)
            row.baseline = self._rate(nbytes / base.median / MB, base.median, calls if per_item else None, tokens)
            row.series[BASELINE] = nbytes / base.median / MB
            row.baseline_label = base_label
            if len(base_times) > 1:
                others = ", ".join(
                    f"{label} {nbytes / t.median / MB:.1f}" for label, t in base_times.items() if label != base_label
                )
                self.note(f"{name}: baseline = {base_label}; other formulations (MB/s): {others}")
            if ours is None or status.startswith("missing"):
                row.met = f"n/a ({status.split(':')[0]})"
                self.rows.append(row)
                return
            t = self.time(ours, data, per_item)
            mbps = nbytes / t.median / MB
            ratio = base.median / t.median
            row.series[OURS] = mbps
            self._time_peers(name, row, peers or {}, data, per_item, nbytes, t)
            row.ours = self._rate(mbps, t.median, calls if per_item else None, tokens)
            row.ratio = f"{ratio:.2f}x"
            if status != "real":
                row.met = f"n/a ({status.split(':')[0]})"
            elif goal.min_ratio is None and goal.min_mbps is None:
                row.met = "-"
            elif goal.met(mbps, ratio):
                row.met = "yes"
            else:
                row.met = "NO"
                self.unmet.append(name)
        except Exception:  # one broken benchmark must not hide the others
            self.failures.append(f"{name}:\n{traceback.format_exc()}")
            row.met = "ERROR"
        self.rows.append(row)

    def _time_peers(self, name: str, row: Row, peers: dict, data, per_item: bool, nbytes: int, ours: Timing) -> None:
        figures = []
        for label, fn in peers.items():
            try:
                t = self.time(fn, data, per_item)
            except Exception as e:  # a peer that breaks on our input is reported, not fatal
                self.note(f"{name}: peer {label} failed: {type(e).__name__}: {e}")
                continue
            row.series[f"{label} (peer)"] = nbytes / t.median / MB
            figures.append(f"{label} {nbytes / t.median / MB:,.1f} MB/s (ours {t.median / ours.median:.1f}x)")
        if figures:
            self.note(f"{name}: peers: " + "; ".join(figures))

    @staticmethod
    def _rate(mbps: float, seconds: float, calls: int | None, tokens: int | None = None) -> str:
        text = f"{mbps:,.1f} MB/s"
        if tokens:
            text += f", {tokens / seconds / 1e6:,.2f}M tok/s"
        if calls:
            rate = calls / seconds
            text += f" ({rate / 1000:,.0f}k/s)" if rate >= 10_000 else f" ({rate:,.0f}/s)"
        return text

    def table(self, rows: list[Row] | None = None, markdown: bool = False) -> str:
        header = Row("benchmark", "size", "ours", "baseline", "ratio", "goal", "met")
        rows = [header, *(self.rows if rows is None else rows)]
        cols = ["name", "size", "ours", "baseline", "ratio", "goal", "met"]
        if markdown:
            lines = ["| " + " | ".join(getattr(r, c).replace("|", "\\|") for c in cols) + " |" for r in rows]
            lines.insert(1, "|" + "---|" * len(cols))
            return "\n".join(lines)
        widths = {c: max(len(getattr(r, c)) for r in rows) for c in cols}
        lines = []
        for i, r in enumerate(rows):
            lines.append("  ".join(getattr(r, c).ljust(widths[c]) for c in cols).rstrip())
            if i == 0:
                lines.append("  ".join("-" * widths[c] for c in cols))
        return "\n".join(lines)
