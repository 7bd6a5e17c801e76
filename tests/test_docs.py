"""Every code example in the README and docs/ runs, and the quickstart runs.

The mechanism, used for every page:
- each fenced ``python`` block of the README runs on its own, in a fresh namespace (a reader
  copies one block, not a page); the blocks of a page in docs/ run in order in one namespace (a
  page there is a walk-through whose later blocks use names of earlier ones); all run in a scratch
  directory holding a copy of ``examples/`` so that paths like ``examples/data/morf_map.bin``
  work as they do from the repository root;
- a line ``EXPR  # -> VALUE`` whose two sides are Python expressions is checked: EXPR must equal VALUE;
- in fenced ``sh`` blocks, every line that starts with ``tessarline`` (pipelines included) runs
  in that directory and must exit with status 0; other lines (``make ...``) are not examples.
"""

from __future__ import annotations

import ast
import re
import shutil
import subprocess
import sys
import types
from pathlib import Path

import pytest
from support.helpers import child_env

ROOT = Path(__file__).resolve().parents[1]
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
FENCE = re.compile(r"^```(\w*)[^\n]*\n(.*?)^```", re.S | re.M)
CHECK = re.compile(r"^(?P<indent>\s*)(?P<code>\S.*?)\s+# -> (?P<want>.+)$")
ENV = child_env()


def blocks(page: Path, language: str) -> list[tuple[int, str]]:
    """(line number, code) of each fenced block of ``language``."""
    text = page.read_text(encoding="utf-8")
    return [(text.count("\n", 0, m.start()) + 2, m.group(2)) for m in FENCE.finditer(text) if m.group(1) == language]


def is_expression(text: str) -> bool:
    try:
        ast.parse(text, mode="eval")
    except SyntaxError:
        return False
    return True


def with_checks(code: str) -> str:
    """Turns each ``EXPR  # -> VALUE`` line into an assertion of EXPR == VALUE."""
    out = []
    for line in code.splitlines():
        m = CHECK.match(line)
        if m and is_expression(m["code"]) and is_expression(m["want"]):
            line = f"{m['indent']}assert ({m['code']}) == ({m['want']}), repr({m['code']})"
        out.append(line)
    return "\n".join(out) + "\n"


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    shutil.copytree(ROOT / "examples", tmp_path / "examples", ignore=shutil.ignore_patterns("__pycache__"))
    monkeypatch.chdir(tmp_path)
    return tmp_path


def page_id(page: Path) -> str:
    return str(page.relative_to(ROOT))


@pytest.mark.parametrize("page", PAGES, ids=page_id)
def test_python_examples(page, workdir, monkeypatch):
    module = types.ModuleType("__docs__")
    for line, code in blocks(page, "python"):
        # A module, importable by name as a script's __main__ is, so that what a block defines can
        # be pickled: a new one for each README block, one for all the blocks of a docs/ page.
        if page.name == "README.md":
            module = types.ModuleType("__docs__")
        monkeypatch.setitem(sys.modules, module.__name__, module)
        try:
            exec(compile(with_checks(code), f"{page_id(page)}:{line}", "exec"), module.__dict__)
        except Exception as e:
            raise AssertionError(f"the example at {page_id(page)} line {line} fails: {e!r}") from e


@pytest.mark.parametrize("page", PAGES, ids=page_id)
def test_shell_examples(page, workdir):
    prelude = f'tessarline() {{ "{sys.executable}" -m tessarline "$@"; }}\nset -o pipefail\n'
    for line, code in blocks(page, "sh"):
        for offset, command in enumerate(code.splitlines()):
            if not command.startswith("tessarline"):
                continue
            r = subprocess.run(["bash", "-c", prelude + command], capture_output=True, text=True, env=ENV, timeout=120)
            assert r.returncode == 0, f"{page_id(page)} line {line + offset}: {command}\n{r.stderr}"


def test_checks_catch_a_wrong_value():
    namespace: dict[str, object] = {}
    with pytest.raises(AssertionError):
        exec(with_checks("x = 2\nx + 1  # -> 4\n"), namespace)
    exec(with_checks("x = 2\nx + 1  # -> 3\nprint('a')  # -> prints a line, not checked\n"), namespace)
    with pytest.raises(AssertionError):
        exec(with_checks("if True:\n    len('ab')  # -> 3\n"), namespace)


def test_quickstart_runs(workdir):
    # `make demo`: every section runs and prints, none is skipped on a full build.
    r = subprocess.run([sys.executable, "examples/quickstart.py"], capture_output=True, text=True, env=ENV, timeout=300)
    assert r.returncode == 0, r.stderr
    assert "(skipped" not in r.stdout, r.stdout
    assert "roundtrip consistent     True" in r.stdout
