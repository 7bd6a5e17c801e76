"""Loads ``_talvik_probe``, the test-only extension built next to the core tests (never shipped).

It is looked for in ``$TALVIK_PROBE_DIR`` when that is set (``make test`` and ``make sanitize`` set
it to their build's ``probe`` directory), otherwise in ``build/probe`` of the source tree.
"""

from __future__ import annotations

import importlib.machinery
import importlib.util
import os
from pathlib import Path
from types import ModuleType

ROOT = Path(__file__).resolve().parents[2]
NAME = "_talvik_probe"


def probe_dir() -> tuple[Path, bool]:
    """The directory to load from, and whether the caller named it explicitly."""
    explicit = os.environ.get("TALVIK_PROBE_DIR")
    return (Path(explicit), True) if explicit else (ROOT / "build" / "probe", False)


def load() -> ModuleType | None:
    """The probe module, or None when it has not been built where it is looked for."""
    directory, _ = probe_dir()
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        path = directory / (NAME + suffix)
        if path.exists():
            spec = importlib.util.spec_from_file_location(NAME, path)
            module = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(module)
            return module
    return None
