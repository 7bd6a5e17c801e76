"""The ``tessarline`` command, run as a separate process the way users run it."""

from __future__ import annotations

import io
import json
import os
import pty
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import tessarline as tl
from tessarline import cli
from support.helpers import child_env

DATA = Path(__file__).resolve().parent / "data"
EXAMPLES = Path(__file__).resolve().parents[1] / "examples" / "data"
MAP_JSON = DATA / "fixture_map.json"
MAP_BIN = DATA / "fixture_map.bin"
MAP_ENC = DATA / "fixture_map.enc"
TOKENIZER = EXAMPLES / "tokenizer"
SAMPLE = EXAMPLES / "sentences.txt"
LINES = SAMPLE.read_text(encoding="utf-8").splitlines()
ENV = child_env()


def run(*args: object, stdin: bytes | str = b"", cwd: Path | None = None, **kwargs) -> subprocess.CompletedProcess:
    data = stdin.encode() if isinstance(stdin, str) else stdin
    return subprocess.run([sys.executable, "-m", "tessarline", *map(str, args)], input=data,
                          capture_output=True, cwd=cwd, timeout=60, env=ENV, **kwargs)


def plain_map() -> dict[str, str]:
    return json.loads(MAP_JSON.read_text(encoding="utf-8"))


def tokenized(lines: list[str], tokens: bool = False, special: bool = True) -> str:
    tok = tl.TalvikTokenizer.from_pretrained(str(TOKENIZER))
    rows = [tok.tokenize(t) if tokens else tok.encode(t, special) for t in lines]
    return "".join(json.dumps(r, ensure_ascii=False, separators=(", ", ": ")) + "\n" for r in rows)


def expected(command: str, lines: list[str], level: str = "medium") -> str:
    """What the module gives for each line, one call per line."""
    if command == "normalize":
        return "".join(tl.normalize(t, level) + "\n" for t in lines)
    codec = tl.SarfCodec(plain_map(), level)
    fn = codec.decode if command == "decode" else codec.encode
    return "".join(fn(t) + "\n" for t in lines)


# ---- every command, success and failure rows ------------------------------------------------------

TEXT = "\n".join(LINES) + "\n"
ENCODED = expected("encode", LINES)

# (arguments, stdin, exit status, stdout (None: not checked), text stderr must contain ("" = empty))
CASES = [
    (["normalize"], TEXT, 0, expected("normalize", LINES), ""),
    (["normalize", "--level", "light"], TEXT, 0, expected("normalize", LINES, "light"), ""),
    (["normalize", "--level", "aggressive", SAMPLE], "", 0, expected("normalize", LINES, "aggressive"), ""),
    (["encode", "--map", MAP_JSON], TEXT, 0, ENCODED, ""),
    (["encode", "--map", MAP_BIN, "--threads", "2"], TEXT, 0, ENCODED, ""),
    (["encode", "--map", MAP_ENC, "-"], TEXT, 0, ENCODED, ""),
    (["decode", "--map", MAP_BIN], ENCODED, 0, expected("decode", ENCODED.splitlines()), ""),
    (["normalize"], "", 0, "", ""),
    (["tokenize", "--tokenizer", TOKENIZER], TEXT, 0, tokenized(LINES), ""),
    (["tokenize", "--tokenizer", TOKENIZER, "--tokens"], TEXT, 0, tokenized(LINES, tokens=True), ""),
    (["tokenize", "--tokenizer", TOKENIZER, "--no-special-tokens"], TEXT, 0, tokenized(LINES, special=False), ""),
    (["tokenize", "--tokenizer", TOKENIZER, "--threads", "2", "--block-size", "200"], TEXT, 0, tokenized(LINES), ""),
    (["inspect", "--json", MAP_ENC], "", 0, None, ""),
    (["--version"], "", 0, f"tessarline {tl.__version__}\n", ""),
    # failures: one line on stderr, no traceback
    (["normalize", "/no/such/file"], "", 1, "", "tessarline: cannot read '/no/such/file': No such file or directory"),
    (["encode", "--map", "/no/such/map.bin"], TEXT, 1, "", "cannot read map '/no/such/map.bin'"),
    (["encode", "--map", SAMPLE], TEXT, 1, "", f"bad map '{SAMPLE}': invalid JSON"),
    (["decode", "--map", DATA], TEXT, 1, "", "cannot read map"),
    (["normalize"], b"ok\nok\n\xd8\n", 1, "", "tessarline: <stdin>: line 3: invalid UTF-8 (byte 0xd8 at byte 1)"),
    (["normalize", "--threads", "0"], TEXT, 2, "", "must be at least 1"),
    (["normalize", "--level", "loud"], TEXT, 2, "", "invalid choice: 'loud'"),
    (["encode"], TEXT, 2, "", "the following arguments are required: --map"),
    ([], "", 2, "", "the following arguments are required: COMMAND"),
    (["seal", MAP_JSON, "out.txt"], "", 1, "", "must end in .bin (binary container) or .enc"),
    (["seal", "/no/such/map.json", "out.bin"], "", 1, "", "cannot seal '/no/such/map.json'"),
    (["seal", SAMPLE, "out.bin"], "", 1, "", "Invalid JSON: "),
    (["convert", MAP_BIN, "out.bin"], "", 1, "", "cannot convert"),
    (["inspect", "/no/such/map.enc"], "", 1, "", "cannot read map '/no/such/map.enc'"),
    (["normalize", "-o", "no/such/dir/out.txt"], TEXT, 1, "", "cannot write 'no/such/dir/out.txt': No such file"),
    (["normalize", "."], "", 1, "", "cannot read '.': Is a directory"),
    (["tokenize", "--tokenizer", "/no/such/dir"], TEXT, 1, "", "tessarline: bad tokenizer '/no/such/dir': IO error: "),
    (["tokenize"], TEXT, 2, "", "the following arguments are required: --tokenizer"),
]


@pytest.mark.parametrize(("args", "stdin", "status", "stdout", "stderr"), CASES,
                         ids=[" ".join(map(str, c[0])) or "(none)" for c in CASES])
def test_command(tmp_path, args, stdin, status, stdout, stderr):
    r = run(*args, stdin=stdin, cwd=tmp_path)
    err = r.stderr.decode()
    assert r.returncode == status, err
    if stdout is not None:
        assert r.stdout.decode() == stdout
    if stderr:
        assert stderr in err and "Traceback" not in err
        last = err.strip().splitlines()[-1]
        if status == 1:  # an error is one line
            assert err == last + "\n" and last.startswith("tessarline: ")
        else:  # a usage error: the usage, then one error line
            assert last.startswith("tessarline") and ": error: " in last
    else:
        assert err == ""
    assert not list(tmp_path.iterdir()), "a failed or read-only command left a file behind"


# ---- streaming ------------------------------------------------------------------------------------


@pytest.mark.parametrize("block_size", [1, 40, 1 << 20])
def test_blocks_join_into_the_single_call_result(tmp_path, block_size):
    # Lines cross block edges at every size; CRLF endings, blank lines and a last line without
    # an ending come back as they went in.
    text = "\r\n".join(LINES[:3]) + "\r\n\n" + "\n".join(LINES[3:]) + "\n\n" + LINES[0]
    src = tmp_path / "in.txt"
    src.write_bytes(text.encode())
    out = tmp_path / "out.txt"
    r = run("encode", "--map", MAP_BIN, "--block-size", block_size, src, "-o", out)
    assert r.returncode == 0, r.stderr.decode()
    codec = tl.SarfCodec.from_binary(str(MAP_BIN))
    want = "".join(codec.encode(t[:-1] if t.endswith("\r") else t) + ("\r\n" if t.endswith("\r") else "\n")
                   for t in text.split("\n")[:-1]) + codec.encode(LINES[0])
    assert out.read_text(encoding="utf-8", newline="") == want


def test_invalid_utf8_is_reported_with_its_line_across_blocks(tmp_path):
    src = tmp_path / "in.txt"
    src.write_bytes(("ب\n" * 999).encode() + "ok \xe9\n".encode("latin-1"))
    r = run("normalize", "--block-size", 64, src, "-o", tmp_path / "out.txt")
    assert r.returncode == 1
    assert r.stderr.decode() == f"tessarline: {src}: line 1000: invalid UTF-8 (byte 0xe9 at byte 4)\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.txt"]


def test_failed_run_keeps_the_old_output(tmp_path):
    out = tmp_path / "out.txt"
    out.write_text("previous result\n")
    r = run("normalize", "-o", out, stdin=b"fine\n\xff\n")
    assert r.returncode == 1
    assert out.read_text() == "previous result\n"
    assert [p.name for p in tmp_path.iterdir()] == ["out.txt"]


def test_output_file_gets_ordinary_permissions(tmp_path):
    out = tmp_path / "out.txt"
    r = run("normalize", "-o", out, stdin=TEXT)
    assert r.returncode == 0
    umask = os.umask(0)
    os.umask(umask)
    assert out.stat().st_mode & 0o777 == 0o666 & ~umask
    assert out.read_text(encoding="utf-8") == expected("normalize", LINES)


def test_interrupt_leaves_no_partial_output(tmp_path):
    out = tmp_path / "out.txt"
    proc = subprocess.Popen([sys.executable, "-m", "tessarline", "encode", "--map", MAP_JSON, "-o", str(out),
                             "--block-size", "1"], stdin=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV)
    proc.stdin.write(TEXT.encode() * 10)
    proc.stdin.flush()
    deadline = time.monotonic() + 30
    while not list(tmp_path.glob(".out.txt.*.part")) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert list(tmp_path.glob(".out.txt.*.part")), "the run never started writing"
    proc.send_signal(signal.SIGINT)  # the command is blocked reading more input
    _, err = proc.communicate(timeout=30)
    assert proc.returncode == 130
    assert err.decode() == "tessarline: interrupted\n"
    assert list(tmp_path.iterdir()) == []


def test_closed_pipe_ends_quietly(tmp_path):
    src = tmp_path / "in.txt"
    src.write_text(TEXT * 2000, encoding="utf-8")
    r = subprocess.run(f"'{sys.executable}' -m tessarline normalize '{src}' | head -n 1",
                       shell=True, capture_output=True, timeout=60, env=ENV)
    assert r.stdout.decode() == expected("normalize", LINES[:1])
    assert r.stderr == b""


def test_verbose_summary_counts_lines_and_characters():
    r = run("encode", "--map", MAP_JSON, "-v", stdin=TEXT)
    assert r.returncode == 0
    summary = r.stderr.decode()
    chars_in = sum(map(len, LINES))
    chars_out = sum(len(tl.SarfCodec(plain_map()).encode(t)) for t in LINES)
    assert summary.startswith(f"tessarline encode: {len(LINES)} lines, ")
    assert f"{chars_in:,} -> {chars_out:,} characters" in summary


def test_progress_bar_only_on_a_terminal(tmp_path):
    pytest.importorskip("tqdm")
    src = tmp_path / "in.txt"
    src.write_text(TEXT * 50, encoding="utf-8")
    leader, follower = pty.openpty()  # a terminal that reports no size, as some do
    shown: list[bytes] = []

    def read_terminal() -> None:
        while True:
            try:
                chunk = os.read(leader, 65536)
            except OSError:  # the terminal closed
                return
            if not chunk:
                return
            shown.append(chunk)

    reader = threading.Thread(target=read_terminal)
    reader.start()
    try:
        r = subprocess.run([sys.executable, "-m", "tessarline", "normalize", str(src), "--block-size", "256"],
                           stdout=subprocess.PIPE, stderr=follower, timeout=60, env=ENV)
    finally:
        os.close(follower)
        reader.join(timeout=30)
        os.close(leader)
    assert r.returncode == 0
    assert r.stdout.decode() == expected("normalize", LINES) * 50
    bar = b"".join(shown)
    assert b"normalize:" in bar and b"%|" in bar
    assert run("normalize", src).stderr == b""  # not a terminal: silent


# ---- map tools ------------------------------------------------------------------------------------


def test_seal_convert_inspect_round(tmp_path):
    enc, bin_ = tmp_path / "m.enc", tmp_path / "m.bin"
    n = len(plain_map())
    r = run("seal", MAP_JSON, enc)
    assert (r.returncode, r.stderr.decode()) == (0, f"sealed {n:,} morphemes into {enc}\n")
    r = run("convert", enc, bin_, "--quiet")
    assert (r.returncode, r.stderr) == (0, b"")
    assert tl.is_binary_morf_map(str(bin_))
    infos = {p.suffix: json.loads(run("inspect", "--json", p).stdout) for p in (MAP_JSON, enc, bin_)}
    stats = tl.SarfCodec(plain_map()).stats()
    for suffix, kind in ((".json", "plain"), (".enc", "encrypted"), (".bin", "binary")):
        assert infos[suffix]["container"] == kind
        assert infos[suffix]["entries"] == n
        assert infos[suffix]["basic_pua_codes"] == stats["basic_pua_codes"]
        assert infos[suffix]["supplementary_pua_codes"] == stats["supplementary_pua_codes"]
    text = run("inspect", bin_).stdout.decode()
    assert 'binary container (magic "SARF", sealed)' in text and f"entries:               {n}" in text


@pytest.mark.parametrize(("content", "message"), [
    ('["a"]', "expected a JSON object of morpheme to code, got list"),
    ('{"ال": 57344}', "the code of 'ال' is int, not a string"),
    ("\udcff".encode("utf-8", "surrogatepass"), "neither a binary container nor UTF-8 JSON"),
])
def test_bad_map_is_one_line(tmp_path, content, message):
    path = tmp_path / "map.json"
    if isinstance(content, bytes):
        path.write_bytes(content)
    else:
        path.write_text(content, encoding="utf-8")
    r = run("inspect", path)
    assert r.returncode == 1
    assert r.stderr.decode() == f"tessarline: bad map '{path}': {message}\n"


def test_console_script_is_declared():
    pyproject = (Path(__file__).resolve().parents[1] / "pyproject.toml").read_text()
    assert 'tessarline = "tessarline.cli:main"' in pyproject


# ---- the block reader against a plain reference -------------------------------------------------

_pieces = st.lists(st.sampled_from(["a", "ب", "\n", "\r\n", "\r", "\ue000", " ", "\U0001f600", "\x85", "\u2028"]), max_size=60)


@settings(max_examples=400, deadline=None)
@given(pieces=_pieces, block_size=st.integers(1, 24))
def test_blocks_split_lines_like_the_plain_definition(pieces, block_size):
    # Lines end at "\n" only (not at the other characters str.splitlines knows); a "\r" right
    # before it belongs to the ending; the last line may have no ending. Whatever the block size,
    # the texts are the lines and joining the unchanged texts gives back the input.
    text = "".join(pieces)
    want = text.split("\n")
    if want[-1] == "":
        want.pop()
    want = [t[:-1] if t.endswith("\r") and (i < len(want) - 1 or text.endswith("\n")) else t for i, t in enumerate(want)]
    texts, out, first_line = [], [], 1
    for raw in cli._blocks(io.BytesIO(text.encode()), block_size):
        block = cli._Block(raw, first_line, "<test>")
        first_line += len(block.texts)
        texts += block.texts
        out.append(block.join(block.texts))
    assert texts == want
    assert "".join(out) == text


def test_interrupt_right_after_the_temporary_file_is_made(tmp_path, monkeypatch):
    # The narrowest window: Ctrl-C arrives the moment the temporary file exists.
    real_mkstemp = cli.tempfile.mkstemp

    def mkstemp_then_interrupt(*args, **kwargs):
        made = real_mkstemp(*args, **kwargs)
        os.kill(os.getpid(), signal.SIGINT)
        return made

    monkeypatch.setattr(cli.tempfile, "mkstemp", mkstemp_then_interrupt)
    with pytest.raises(KeyboardInterrupt):
        with cli._open_output(str(tmp_path / "out.txt")) as f:
            f.write(b"never")
    assert list(tmp_path.iterdir()) == []


def test_deferred_interrupt_keeps_an_ignored_sigint_ignored():
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        with cli._interrupts_deferred():
            os.kill(os.getpid(), signal.SIGINT)
        assert signal.getsignal(signal.SIGINT) == signal.SIG_IGN
    finally:
        signal.signal(signal.SIGINT, previous)
