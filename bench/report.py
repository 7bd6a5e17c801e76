"""Writes a benchmark run's results: ``latest.md`` (environment, one table per area, notes) and one
PNG chart per area (throughput bars of ours against every baseline and peer).

The charts can be drawn again from a ``latest.md`` alone, without running anything:

    python bench/report.py --redraw [bench/results]
"""

from __future__ import annotations

import re
import sys
import textwrap
from pathlib import Path

from harness import BASELINE, OURS, Harness, Row

OUR_COLOUR = "#c0392b"
BASELINE_COLOUR = "#7f8c8d"
GOAL_COLOUR = "#27ae60"
PEER_COLOURS = ["#2980b9", "#8e44ad", "#16a085", "#d35400", "#34495e"]
LABEL_WIDTH = 34  # characters per line of a benchmark's name beside its bars


def by_area(h: Harness) -> dict[str, list[Row]]:
    areas: dict[str, list[Row]] = {}
    for row in h.rows:
        areas.setdefault(row.area or "other", []).append(row)
    return areas


def goal_lines(row: Row) -> list[float]:
    """Where the row's goal lies in MB/s: a ratio goal times the baseline, a throughput goal as is."""
    lines = []
    baseline = row.series.get(BASELINE)
    ratio = re.search(r">=([\d.]+)x", row.goal)
    if ratio and baseline:
        lines.append(float(ratio.group(1)) * baseline)
    mbps = re.search(r">([\d,.]+) MB/s", row.goal)
    if mbps:
        lines.append(float(mbps.group(1).replace(",", "")))
    return lines


def chart(area: str, rows: list[Row], path: Path) -> bool:
    """Writes the area's chart (see ``figure``); False when there is nothing to draw or matplotlib
    is missing."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    fig = figure(area, rows)
    if fig is None:
        return False
    path.parent.mkdir(parents=True, exist_ok=True)
    # The tight box takes in every label and the legend, however long, instead of cutting them off.
    fig.savefig(path, dpi=96, bbox_inches="tight")
    plt.close(fig)
    return True


def figure(area: str, rows: list[Row]):  # -> matplotlib.figure.Figure | None
    """One group of horizontal bars per benchmark: ours, the fastest baseline, each peer, on a linear
    axis from zero (bar lengths compare as the figures do), each labelled with its throughput and
    its ratio to the baseline, and the goal drawn across the group as a line."""
    rows = [r for r in rows if r.series]
    if not rows:
        return None
    import matplotlib.pyplot as plt
    from matplotlib.lines import Line2D
    from matplotlib.patches import Patch
    peers = sorted({k for r in rows for k in r.series if k not in (OURS, BASELINE)})
    colours = {OURS: OUR_COLOUR, BASELINE: BASELINE_COLOUR}
    colours.update({k: PEER_COLOURS[i % len(PEER_COLOURS)] for i, k in enumerate(peers)})
    order = [OURS, BASELINE, *peers]
    labels = [textwrap.fill(r.name, LABEL_WIDTH) for r in rows]
    bars = sum(len(r.series) for r in rows)
    label_lines = sum(label.count("\n") + 1 for label in labels)
    fig, ax = plt.subplots(figsize=(11, 1.4 + 0.3 * bars + 0.2 * max(label_lines, len(rows))), layout="constrained")
    reach = max([v for r in rows for v in r.series.values()] + [g for r in rows for g in goal_lines(r)])
    pad = reach * 0.01
    for i, row in enumerate(rows):
        present = [k for k in order if k in row.series]
        height = 0.8 / len(present)
        baseline = row.series.get(BASELINE)
        for j, k in enumerate(present):
            y = i - 0.4 + (j + 0.5) * height
            value = row.series[k]
            ax.barh(y, value, height=height * 0.92, color=colours[k])
            if k == BASELINE:
                detail = f"1x ({row.baseline_label})" if row.baseline_label else "1x"
            else:
                detail = f"{value / baseline:.2f}x" if baseline else ""
            ax.text(value + pad, y, f"{value:,.1f} MB/s  {detail}".rstrip(), va="center", fontsize=7, zorder=3,
                    bbox={"facecolor": "white", "edgecolor": "none", "pad": 0.3, "alpha": 0.85})
        for goal in goal_lines(row):
            ax.vlines(goal, i - 0.45, i + 0.45, colors=GOAL_COLOUR, linestyles="--", linewidth=1.4)
    ax.set_yticks(range(len(rows)), labels, fontsize=8)
    ax.invert_yaxis()
    # Room on the right for the longest bar's label.
    ax.set_xlim(0, reach * 1.35)
    ax.set_xlabel("MB/s of UTF-8 input (median of repeated runs; higher is better); "
                  "each bar's ratio is to the baseline")
    ax.set_title(f"{area}: tessarline against its baselines and peers")
    ax.grid(axis="x", alpha=0.3)
    handles = [Patch(color=colours[k], label=k) for k in order if any(k in r.series for r in rows)]
    if any(goal_lines(r) for r in rows):
        handles.append(Line2D([], [], color=GOAL_COLOUR, linestyle="--", label="goal"))
    fig.legend(handles=handles, fontsize=8, loc="outside lower center", ncol=min(len(handles), 4), frameon=False)
    return fig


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


# ---- reading a written report back ------------------------------------------------------------

_RATE = re.compile(r"^([\d,]+\.\d+) MB/s")
_PEERS = re.compile(r"(.+?) ([\d,]+\.\d+) MB/s \(ours [\d.]+x\)")


def _rate(cell: str) -> float | None:
    m = _RATE.match(cell)
    return float(m.group(1).replace(",", "")) if m else None


def rows_from_markdown(text: str) -> dict[str, list[Row]]:
    """The rows of each area of a ``latest.md``, with the series its chart draws: ours and the
    baseline from the table, the peers and the baseline's name from the notes."""
    areas: dict[str, list[Row]] = {}
    notes: list[str] = []
    area = ""
    for line in text.splitlines():
        if line.startswith("## "):
            area = line[3:].strip()
        elif line.startswith("| ") and area and not line.startswith("| benchmark |"):
            cells = [c.strip().replace("\\|", "|") for c in line.strip().strip("|").split(" | ")]
            if len(cells) != 7:
                continue
            row = Row(*cells, area=area)
            for key, cell in ((OURS, row.ours), (BASELINE, row.baseline)):
                if (value := _rate(cell)) is not None:
                    row.series[key] = value
            areas.setdefault(area, []).append(row)
        elif line.startswith("- "):
            notes.append(line[2:])
    rows = {r.name: r for rs in areas.values() for r in rs}
    for note in notes:
        name, _, rest = note.partition(": ")
        row = rows.get(name)
        if row is None:
            continue
        if rest.startswith("baseline = "):
            row.baseline_label = rest.removeprefix("baseline = ").split("; other formulations", 1)[0]
        elif rest.startswith("peers: "):
            for label, mbps in _PEERS.findall(rest.removeprefix("peers: ")):
                row.series[f"{label.lstrip('; ')} (peer)"] = float(mbps.replace(",", ""))
    return areas


def redraw(directory: Path) -> list[Path]:
    """Draws the charts of ``directory/latest.md`` again; returns the files written."""
    areas = rows_from_markdown((directory / "latest.md").read_text(encoding="utf-8"))
    return [directory / f"{area}.png" for area, rows in areas.items() if chart(area, rows, directory / f"{area}.png")]


if __name__ == "__main__":
    if sys.argv[1:2] != ["--redraw"]:
        sys.exit("usage: python bench/report.py --redraw [RESULTS_DIR]")
    target = Path(sys.argv[2]) if len(sys.argv) > 2 else Path(__file__).resolve().parent / "results"
    for written in redraw(target):
        print(written)
