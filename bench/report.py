"""Writes a benchmark run's results: ``latest.md`` (environment, one table per area, notes) and one
PNG chart per area (throughput bars, log scale, ours against every baseline and peer)."""

from __future__ import annotations

from pathlib import Path

from harness import BASELINE, OURS, Harness, Row

OUR_COLOUR = "#c0392b"
BASELINE_COLOUR = "#7f8c8d"
PEER_COLOURS = ["#2980b9", "#8e44ad", "#16a085", "#d35400", "#34495e"]


def by_area(h: Harness) -> dict[str, list[Row]]:
    areas: dict[str, list[Row]] = {}
    for row in h.rows:
        areas.setdefault(row.area or "other", []).append(row)
    return areas


def chart(area: str, rows: list[Row], path: Path) -> bool:
    """One group of horizontal bars per benchmark: ours, the fastest baseline, each peer.
    False when there is nothing to draw or matplotlib is missing."""
    rows = [r for r in rows if r.series]
    if not rows:
        return False
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        from matplotlib.ticker import FuncFormatter
    except ImportError:
        return False
    peers = sorted({k for r in rows for k in r.series if k not in (OURS, BASELINE)})
    colours = {OURS: OUR_COLOUR, BASELINE: BASELINE_COLOUR}
    colours.update({k: PEER_COLOURS[i % len(PEER_COLOURS)] for i, k in enumerate(peers)})
    order = [OURS, BASELINE, *peers]
    bars = sum(len(r.series) for r in rows)
    fig, ax = plt.subplots(figsize=(10, 2.0 + 0.32 * bars + 0.25 * len(rows)))
    top = max(v for r in rows for v in r.series.values())
    for i, row in enumerate(rows):
        present = [k for k in order if k in row.series]
        height = 0.8 / len(present)
        for j, k in enumerate(present):
            y = i - 0.4 + (j + 0.5) * height
            value = row.series[k]
            ax.barh(y, value, height=height * 0.92, color=colours[k], label=k)
            detail = f" ({row.baseline_label})" if k == BASELINE and row.baseline_label else ""
            ax.text(value * 1.03, y, f"{value:,.1f}{detail}", va="center", fontsize=7)
    ax.set_yticks(range(len(rows)), [r.name for r in rows], fontsize=8)
    ax.invert_yaxis()
    ax.set_xscale("log")
    ax.set_xlim(right=top * 5)
    ax.xaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:g}"))
    ax.set_xlabel("MB/s of UTF-8 input, log scale (median of repeated runs; higher is better)")
    ax.set_title(f"{area}: tessarline against its baselines and peers")
    handles, names = ax.get_legend_handles_labels()
    unique = dict(zip(names, handles))
    fig.legend(unique.values(), unique.keys(), fontsize=8, loc="lower center", ncol=len(unique), frameon=False)
    ax.grid(axis="x", which="major", alpha=0.3)
    fig.tight_layout(rect=(0, 0.05, 1, 1))
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=96)
    plt.close(fig)
    return True


def write(h: Harness, environment: list[str], directory: Path, command: str) -> Path:
    directory.mkdir(parents=True, exist_ok=True)
    lines = ["# Benchmark results", "", f"Produced by `{command}`.", "", "```", *environment, "```", ""]
    for area, rows in by_area(h).items():
        lines += [f"## {area}", ""]
        if chart(area, rows, directory / f"{area}.png"):
            lines += [f"![{area}]({area}.png)", ""]
        lines += [h.table(rows, markdown=True), ""]
        notes = [n for n in h.notes if h.note_areas.get(n) == area]
        lines += [f"- {n}" for n in notes]
        lines += [""] if notes else []
    if h.missing_peers:
        lines += ["## Peers not installed", "", *[f"- {d}: {why}" for d, why in h.missing_peers.items()], ""]
    if h.failures:
        lines += ["## Failures", "", "```", *h.failures, "```", ""]
    path = directory / "latest.md"
    path.write_text("\n".join(lines), encoding="utf-8")
    return path
