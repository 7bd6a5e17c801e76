"""`make wheel`: a wheel that installs into a clean environment and needs neither libcrypto nor
utf8proc (nor libstdc++) from the system, tagged manylinux by auditwheel."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest
from support.helpers import under_address_sanitizer

ROOT = Path(__file__).resolve().parents[1]
SMOKE = """
import tessarline as tl
codec = tl.SarfCodec.from_binary("{map_bin}")
text = "الحمد لله رب العالمين"
assert codec.decode(codec.encode(text)) == text
assert codec.encode_batch([text] * 64, 2) == [codec.encode(text)] * 64
assert tl.check_map("{map_bin}") == []
print(tl.__file__)
"""


def clean_env() -> dict[str, str]:
    """The environment without anything that would put the checkout's package on the path."""
    return {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV", "LD_PRELOAD")}


@pytest.mark.heavy
@pytest.mark.skipif(under_address_sanitizer(), reason="the wheel is built without the sanitizer runtime")
def test_wheel_installs_into_a_clean_venv_and_needs_no_system_libraries(tmp_path):
    for tool in ("make", "ldd"):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is not installed")
    dist = tmp_path / "dist"
    r = subprocess.run(["make", "wheel", f"WHEELDIR={dist}"], cwd=ROOT, capture_output=True, text=True,
                       timeout=1800, env=clean_env())
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-5000:]
    (wheel,) = dist.glob("tessarline-*.whl")
    assert re.fullmatch(r"tessarline-[\d.]+-cp3\d+-cp3\d+-manylinux_2_\d+_x86_64\.whl", wheel.name), wheel.name
    names = zipfile.ZipFile(wheel).namelist()
    assert not [n for n in names if n.endswith(".libs/") or ".libs/" in n], "auditwheel had to bundle libraries"
    show = subprocess.run([sys.executable, "-m", "auditwheel", "show", str(wheel)], capture_output=True, text=True,
                          timeout=300)
    verdict = " ".join(show.stdout.split())  # auditwheel wraps its lines
    assert re.search(r'is consistent with the following platform tag: "manylinux_2_\d+_x86_64"', verdict), verdict

    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True, timeout=300, env=clean_env())
    python = venv / "bin" / "python"
    r = subprocess.run([str(python), "-m", "pip", "install", "--no-deps", "--no-index", "-q",
                        "--disable-pip-version-check", str(wheel)], capture_output=True, text=True, timeout=300,
                       env=clean_env())
    assert r.returncode == 0, r.stderr
    smoke = SMOKE.format(map_bin=ROOT / "examples" / "data" / "morf_map.bin")
    r = subprocess.run([str(python), "-c", smoke], capture_output=True, text=True, cwd=tmp_path, timeout=300,
                       env=clean_env())
    assert r.returncode == 0, r.stderr
    package = Path(r.stdout.strip()).parent
    assert package.is_relative_to(venv), f"imported {package}, not the installed wheel"

    modules = sorted(package.glob("_*.so"))
    assert [m.name.split(".")[0] for m in modules] == ["_tessarline", "_tools"]
    for module in modules:
        needed = subprocess.run(["ldd", str(module)], capture_output=True, text=True, timeout=60).stdout
        for library in ("libcrypto", "libutf8proc", "libstdc++"):
            assert library not in needed, f"{module.name} loads {library} from the system:\n{needed}"
