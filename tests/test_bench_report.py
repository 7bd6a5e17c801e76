"""The benchmark report: the charts' rules, and drawing them again from a written latest.md."""

from __future__ import annotations

import sys
from pathlib import Path

import pytest
from support.helpers import under_address_sanitizer

pytest.importorskip("matplotlib")
# matplotlib's font extension throws C++ exceptions through the preloaded ASan runtime, which
# finds no __cxa_throw to forward them to and stops the process.
pytestmark = pytest.mark.skipif(under_address_sanitizer(), reason="matplotlib cannot run under the preloaded ASan")

import matplotlib  # noqa: E402

matplotlib.use("Agg")

# The report and the harness are the benchmark's own modules, in bench/.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "bench"))

import report  # noqa: E402
from harness import BASELINE, OURS, Goal, Harness, Row  # noqa: E402

LONG = "encode_batch 256 texts, num_threads=2 vs encode() loop / sentences of the modern-style corpus"


def harness_with_rows() -> Harness:
    """A run's results as the harness holds them, without timing anything."""
    h = Harness()
    h.area = "codec"
    rows = [
        Row("normalize / text", "1.00 MB", "2,468.4 MB/s", "115.3 MB/s", "21.41x", Goal(10, 400).describe(), "yes",
            area="codec", series={OURS: 2468.4, BASELINE: 115.3, "PyArabic (peer)": 56.5}, baseline_label="replace"),
        Row(LONG, "0.04 MB / 256 texts", "31.5 MB/s (12k/s)", "25.7 MB/s (10k/s)", "1.23x",
            Goal(min_ratio=1.5).describe(), "NO", area="codec", series={OURS: 31.5, BASELINE: 25.7}),
    ]
    h.rows += rows
    h.note("normalize / text: baseline = replace; other formulations (MB/s): translate 13.5")
    h.note("normalize / text: peers: PyArabic 56.5 MB/s (ours 43.7x)")
    return h


def test_chart_is_linear_from_zero_with_ratios_goals_and_whole_labels():
    rows = harness_with_rows().rows
    fig = report.figure("codec", rows)
    ax = fig.axes[0]
    assert ax.get_xscale() == "linear" and ax.get_xlim()[0] == 0
    texts = [t.get_text() for t in ax.texts]
    # 31.5 against 25.7 MB/s reads as 1.23x, not as a bar twenty times the other
    assert "31.5 MB/s  1.23x" in texts and "25.7 MB/s  1x" in texts
    assert "2,468.4 MB/s  21.41x" in texts and "115.3 MB/s  1x (replace)" in texts and "56.5 MB/s  0.49x" in texts
    goals = sorted(round(x, 2) for c in ax.collections for seg in c.get_segments() for x in {seg[0][0]})
    assert goals == [round(25.7 * 1.5, 2), 400.0, round(115.3 * 10, 2)]  # ratio goals at ratio x baseline
    fig.canvas.draw()  # lays the figure out: every label, the longest included, lies inside it
    renderer = fig.canvas.get_renderer()
    inside = fig.bbox
    for artist in [*ax.texts, *ax.get_yticklabels(), ax.title, ax.xaxis.label, *fig.legends]:
        box = artist.get_window_extent(renderer)
        assert inside.x0 <= box.x0 and box.x1 <= inside.x1 and inside.y0 <= box.y0 and box.y1 <= inside.y1, artist


def test_charts_are_drawn_again_from_the_written_report(tmp_path):
    h = harness_with_rows()
    report.write(h, ["Date: today"], tmp_path, "make bench")
    areas = report.rows_from_markdown((tmp_path / "latest.md").read_text(encoding="utf-8"))
    assert list(areas) == ["codec"]
    for read, written in zip(areas["codec"], h.rows, strict=True):
        assert (read.name, read.goal, read.series) == (written.name, written.goal, written.series)
    assert areas["codec"][0].baseline_label == "replace"
    (tmp_path / "codec.png").unlink()
    assert report.redraw(tmp_path) == [tmp_path / "codec.png"] and (tmp_path / "codec.png").stat().st_size > 0
