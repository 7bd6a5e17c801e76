"""Helpers that several test files share: child interpreters that import the same tessarline as the
tests, marks for what AddressSanitizer changes, and texts in every str storage width."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import tessarline


def child_env(**extra: str) -> dict[str, str]:
    """os.environ with the package's directory first on PYTHONPATH, whatever the child's working
    directory (the suite itself may run with a relative PYTHONPATH)."""
    paths = [str(Path(tessarline.__file__).resolve().parents[1])]
    paths += [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    return {**os.environ, "PYTHONPATH": os.pathsep.join(paths), **extra}


def run_python(script: str, *args: str, env: dict[str, str] | None = None,
               timeout: float = 60) -> subprocess.CompletedProcess[str]:
    """Runs `script` (dedented) with `args` in a child interpreter (child_env plus `env`) and
    returns it finished, its output captured as text."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script), *args], capture_output=True,
                          text=True, timeout=timeout, env=child_env(**(env or {})))


def run_cli(*args: object, timeout: float = 60, **kwargs) -> subprocess.CompletedProcess:
    """Runs the command (`python -m tessarline`) with `args` in a child interpreter (child_env) and
    returns it finished, its output captured (as bytes unless the caller passes text=True)."""
    return subprocess.run([sys.executable, "-m", "tessarline", *map(str, args)], capture_output=True,
                          timeout=timeout, env=child_env(), **kwargs)


def under_address_sanitizer() -> bool:
    with open("/proc/self/maps") as maps:
        return "libasan" in maps.read()


# AddressSanitizer reserves terabytes of address space, so limits on it
# (RLIMIT_AS) cannot be used to make allocations or thread starts fail.
needs_address_limit = pytest.mark.skipif(
    under_address_sanitizer(), reason="address-space limits do not work under AddressSanitizer"
)

# Memory figures (peak RSS) mean nothing under AddressSanitizer's own allocator.
needs_plain_allocator = pytest.mark.skipif(
    under_address_sanitizer(), reason="peak memory is not measurable under AddressSanitizer"
)


# Characters that no rule of the module looks at (no fold, class, substitute or code), one for
# each str storage width past one byte per character.
_NEUTRAL = {2: "\u0800", 4: "\U0001f600"}


def at_every_width(text: str, at: int = 0) -> list[str]:
    """`text` as strs stored with 1, 2 and 4 bytes per character (CPython picks the narrowest
    width that holds a str's widest character): without its characters past U+00FF; without
    those past U+FFFF and with a neutral BMP character inserted at `at`; and with a neutral
    astral character inserted at `at`."""
    latin1 = "".join(c for c in text if c <= "\xff")
    bmp = "".join(c for c in text if c <= "\uffff")
    at = min(at, len(text))
    return [latin1, bmp[:at] + _NEUTRAL[2] + bmp[at:], text[:at] + _NEUTRAL[4] + text[at:]]
