"""The cluster pattern: examples/ray_encode.py on a local Ray instance with two codec workers."""

from __future__ import annotations

import json
import pickle
import re
import subprocess
import sys
from collections import Counter
from pathlib import Path

import pytest
from support.helpers import under_address_sanitizer

import tessarline as tl
from support.helpers import child_env

ROOT = Path(__file__).resolve().parents[1]
DATA = ROOT / "examples" / "data"
INPUTS = [DATA / "quran_vowelled.txt", DATA / "quran_modern.txt", DATA / "l10n_modern.txt"]
MAP_BIN = DATA / "morf_map.bin"


def test_codec_is_not_sent_to_workers():
    # Why workers build their own codec from the map file.
    with pytest.raises(TypeError):
        pickle.dumps(tl.SarfCodec.from_binary(str(MAP_BIN)))


@pytest.mark.skipif(under_address_sanitizer(), reason="Ray's own native processes would inherit the sanitizer runtime")
def test_ray_job_on_two_local_workers(tmp_path):
    pytest.importorskip("ray.data")
    out = tmp_path / "encoded"
    env = child_env(RAY_DEDUP_LOGS="0")
    r = subprocess.run([sys.executable, str(ROOT / "examples" / "ray_encode.py"), "--map", str(MAP_BIN),
                        "--out", str(out), "--workers", "2", *map(str, INPUTS)],
                       capture_output=True, text=True, env=env, cwd=tmp_path, timeout=600)
    assert r.returncode == 0, r.stdout + r.stderr[-5000:]
    rows = [json.loads(line) for shard in sorted(out.glob("*.json")) for line in shard.read_text(encoding="utf-8").splitlines()]
    lines = [t for p in INPUTS for t in p.read_text(encoding="utf-8").splitlines()]
    assert Counter(row["text"] for row in rows) == Counter(lines)  # every line once, none lost
    codec = tl.SarfCodec.from_binary(str(MAP_BIN))
    wrong = [row for row in rows if row["encoded"] != codec.encode(row["text"])]
    assert not wrong, wrong[:3]
    assert re.search(r"MapBatches\(EncodeLines\).*\n.*Actors: 2\b", r.stderr), "not two codec workers"
    print(r.stdout.strip())
