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


TOKENIZER = DATA / "tokenizer"


def test_codec_and_tokenizer_are_not_sent_to_workers():
    # Why workers build their own from the files.
    for value in (tl.SarfCodec.from_binary(str(MAP_BIN)), tl.TalvikTokenizer.from_pretrained(str(TOKENIZER))):
        with pytest.raises(TypeError):
            pickle.dumps(value)


def test_spawned_loader_workers_build_once_each(tmp_path):
    # examples/loader_workers.py: a spawn-started pool whose workers build codec and tokenizer once
    # each from their files; every line comes back once, in order, as the parent would prepare it.
    inputs = [DATA / "sentences.txt", DATA / "quran_modern.txt"]
    r = subprocess.run([sys.executable, str(ROOT / "examples" / "loader_workers.py"), "--map", str(MAP_BIN),
                        "--tokenizer", str(TOKENIZER), "--workers", "2", "--chunk", "64", *map(str, inputs)],
                       capture_output=True, text=True, env=child_env(), cwd=tmp_path, timeout=300)
    assert r.returncode == 0, r.stderr[-5000:]
    rows = [json.loads(line) for line in r.stdout.splitlines()]
    lines = [t for p in inputs for t in p.read_text(encoding="utf-8").splitlines()]
    codec = tl.SarfCodec.from_binary(str(MAP_BIN))
    tok = tl.TalvikTokenizer.from_pretrained(str(TOKENIZER))
    assert [row["text"] for row in rows] == lines
    assert all(row["encoded"] == codec.encode(row["text"]) and row["ids"] == tok.encode(row["text"]) for row in rows)
    assert {row["builds"] for row in rows} == {1}
    assert 1 <= len({row["worker"] for row in rows}) <= 2


@pytest.mark.skipif(under_address_sanitizer(), reason="Ray's own native processes would inherit the sanitizer runtime")
def test_ray_job_on_two_local_workers(tmp_path):
    pytest.importorskip("ray.data")
    out = tmp_path / "encoded"
    env = child_env(RAY_DEDUP_LOGS="0")
    r = subprocess.run([sys.executable, str(ROOT / "examples" / "ray_encode.py"), "--map", str(MAP_BIN),
                        "--out", str(out), "--workers", "2", *map(str, INPUTS)],
                       capture_output=True, text=True, env=env, cwd=tmp_path, timeout=600)
    assert r.returncode == 0, r.stdout + r.stderr[-5000:]
    assert "deprecated" not in r.stderr.lower(), r.stderr[-5000:]  # the example keeps to the current API
    rows = [json.loads(line) for shard in sorted(out.glob("*.json")) for line in shard.read_text(encoding="utf-8").splitlines()]
    lines = [t for p in INPUTS for t in p.read_text(encoding="utf-8").splitlines()]
    assert Counter(row["text"] for row in rows) == Counter(lines)  # every line once, none lost
    codec = tl.SarfCodec.from_binary(str(MAP_BIN))
    wrong = [row for row in rows if row["encoded"] != codec.encode(row["text"])]
    assert not wrong, wrong[:3]
    assert re.search(r"MapBatches\(EncodeLines\).*\n.*Actors: 2\b", r.stderr), "not two codec workers"
    print(r.stdout.strip())
