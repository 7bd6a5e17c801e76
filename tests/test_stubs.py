"""The type stubs match the built module, and the pure-Python package type-checks against them."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest
from support.helpers import child_env

pytest.importorskip("mypy")

ENV = child_env()


def mypy(*args: str, cwd: Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", *args], capture_output=True, text=True, env=ENV, cwd=cwd,
                          timeout=300)


def test_stubs_match_the_package(tmp_path):
    # Every name, signature, default and class attribute of the package (its __all__ included)
    # and of the two extension modules' stubs against the modules as built: a binding change that
    # forgets the stub fails here.
    r = mypy("mypy.stubtest", "--concise", "tessarline", cwd=tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr


def test_package_type_checks_strictly(tmp_path):
    r = mypy("mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), "-p", "tessarline", cwd=tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr


def test_quickstart_type_checks(tmp_path):
    # The newcomer's first code uses the API as the stubs describe it.
    quickstart = Path(__file__).resolve().parents[1] / "examples" / "quickstart.py"
    r = mypy("mypy", "--cache-dir", str(tmp_path / "cache"), str(quickstart), cwd=tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr
