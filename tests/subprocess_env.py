"""The environment for a child Python process that must import the same tessarline as the tests."""

from __future__ import annotations

import os
from pathlib import Path

import tessarline


def child_env(**extra: str) -> dict[str, str]:
    """os.environ with the package's directory first on PYTHONPATH, whatever the child's working
    directory (the suite itself may run with a relative PYTHONPATH)."""
    paths = [str(Path(tessarline.__file__).resolve().parents[1])]
    paths += [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    return {**os.environ, "PYTHONPATH": os.pathsep.join(paths), **extra}
