"""The build: one version source, and warnings as errors only in our own builds."""

import json
import pathlib
import shutil
import subprocess
import sys
import tomllib

import pytest

from tessarline import _tessarline as T

ROOT = pathlib.Path(__file__).resolve().parents[1]


def test_version_comes_from_pyproject():
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    assert T.__version__ == T.version() == project["version"]


# scikit-build-core defines SKBUILD: a user's `pip install .` must not fail on a
# warning that a newer compiler adds, while `make` and CI keep failing on one.
@pytest.mark.parametrize("defines, werror", [([], "ON"), (["-DSKBUILD=2"], "OFF")])
def test_warnings_are_errors_only_outside_pip_installs(tmp_path, defines, werror):
    cmake = shutil.which("cmake")
    if cmake is None:
        pytest.skip("cmake is not on PATH")
    configure = [cmake, "-S", str(ROOT), "-B", str(tmp_path), "-DTALVIK_BUILD_TESTS=OFF",
                 f"-DPython_EXECUTABLE={sys.executable}", *defines]
    out = subprocess.run(configure, capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stdout + out.stderr
    assert f"TALVIK_WERROR:BOOL={werror}\n" in (tmp_path / "CMakeCache.txt").read_text()


def test_probe_module_is_never_installed(tmp_path):
    # The test-only probe is built with the core tests but has no install rule, so no wheel
    # carries it even when a build turns the tests on.
    cmake = shutil.which("cmake")
    if cmake is None:
        pytest.skip("cmake is not on PATH")
    configure = [cmake, "-S", str(ROOT), "-B", str(tmp_path), "-DTALVIK_BUILD_TESTS=ON", "-DSKBUILD=2",
                 f"-DPython_EXECUTABLE={sys.executable}"]
    out = subprocess.run(configure, capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stdout + out.stderr
    generated = next(p for p in (tmp_path / "build.ninja", tmp_path / "Makefile") if p.exists())
    assert "_talvik_probe" in generated.read_text()  # it is a target of this build
    install_rules = (tmp_path / "cmake_install.cmake").read_text()
    assert "_tessarline" in install_rules
    assert "_talvik_probe" not in install_rules


def test_missing_requirements_are_named_in_one_message(tmp_path):
    # Every missing piece at once, each with the packages that bring it, instead of one failure
    # per attempt: here the libraries are hidden from CMake and the compiler loses its C++
    # headers (so <expected> is missing as with an old compiler).
    cmake = shutil.which("cmake")
    if cmake is None:
        pytest.skip("cmake is not on PATH")
    hidden = [f"-DCMAKE_DISABLE_FIND_PACKAGE_{p}=ON" for p in ("OpenSSL", "utf8proc", "Python", "GTest")]
    out = subprocess.run([cmake, "-S", str(ROOT), "-B", str(tmp_path), *hidden, "-DCMAKE_CXX_FLAGS=-nostdinc++"],
                         capture_output=True, text=True, timeout=300)
    assert out.returncode != 0
    message = " ".join(out.stderr.split())
    assert "tessarline cannot be built: 5 build requirement(s) missing" in message
    for needed in ("a C++23 compiler with <expected>, g++ 12 or later or clang 16 or later (found ",
                   "OpenSSL 3 development files (libcrypto) [Debian/Ubuntu: libssl-dev; Fedora: openssl-devel]",
                   "utf8proc development files [Debian/Ubuntu: libutf8proc-dev; Fedora: utf8proc-devel]",
                   "Python 3.13 or later with its development files",
                   "GoogleTest, for the core tests"):
        assert needed in message, needed
    assert message.count("CMake Error") == 1


def test_bindings_see_only_the_public_core_headers(tmp_path):
    # The core's internal headers (talvik-core/src) serve the core, its tests, the fuzz targets
    # and the probe; the extension modules reach the core through talvik-core/include alone.
    cmake = shutil.which("cmake")
    if cmake is None:
        pytest.skip("cmake is not on PATH")
    configure = [cmake, "-S", str(ROOT), "-B", str(tmp_path), "-DTALVIK_BUILD_TESTS=OFF",
                 "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON", f"-DPython_EXECUTABLE={sys.executable}"]
    out = subprocess.run(configure, capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stdout + out.stderr
    commands = json.loads((tmp_path / "compile_commands.json").read_text())
    internal = str(ROOT / "talvik-core" / "src")
    bindings = [c for c in commands if "/talvik-bindings/" in c["file"]]
    core = [c for c in commands if c["file"].startswith(internal)]
    assert bindings and core
    assert [c["file"] for c in bindings if internal in c["command"]] == []
    assert all(f"-I{internal}" in c["command"] for c in core)
