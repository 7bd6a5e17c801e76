"""The ``tessarline`` command, run as a separate process the way users run it."""

from __future__ import annotations

import argparse
import bz2
import gzip
import io
import json
import lzma
import os
import pty
import shutil
import signal
import stat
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
from support.helpers import child_env, run_cli

DATA = Path(__file__).resolve().parent / "data"
EXAMPLES = Path(__file__).resolve().parents[1] / "examples" / "data"
MAP_JSON = DATA / "fixture_map.json"
MAP_BIN = DATA / "fixture_map.bin"
MAP_ENC = DATA / "fixture_map.enc"
TOKENIZER = EXAMPLES / "tokenizer"
SAMPLE = EXAMPLES / "sentences.txt"
LINES = SAMPLE.read_text(encoding="utf-8").splitlines()
ENV = child_env()


def run(*args: object, stdin: bytes | str = b"", **kwargs) -> subprocess.CompletedProcess:
    return run_cli(*args, input=stdin.encode() if isinstance(stdin, str) else stdin, **kwargs)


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
    (["inspect", "--json", MAP_ENC], "", 0, None, ""),
    (["--version"], "", 0, f"tessarline {tl.__version__}\n", ""),
    # failures: one line on stderr, no traceback
    (["normalize", "/no/such/file"], "", 1, "", "tessarline: cannot read '/no/such/file': No such file or directory"),
    (["encode", "--map", "/no/such/map.bin"], TEXT, 1, "", "cannot read map '/no/such/map.bin'"),
    (["encode", "--map", SAMPLE], TEXT, 1, "", f"bad map '{SAMPLE}': invalid JSON"),
    (["decode", "--map", DATA], TEXT, 1, "", f"bad map '{DATA}': a directory, not a map file"),
    (["normalize"], b"ok\nok\n\xd8\n", 1, "", "tessarline: <stdin>: line 3: invalid UTF-8 (byte 0xd8 at byte 1); "
     "--errors replace or skip goes on"),
    (["normalize", "--errors", "replace"], b"ok\n\xd8\n", 0, "ok\n\ufffd\n", ""),
    (["normalize", "--errors", "skip"], b"ok\n\xd8\n", 0, "ok\n", ""),
    (["normalize", "--errors", "ignore"], TEXT, 2, "", "invalid choice: 'ignore'"),
    (["normalize", "--threads", "0"], TEXT, 2, "", "must be at least 1"),
    (["normalize", "--level", "loud"], TEXT, 2, "", "invalid choice: 'loud'"),
    (["encode"], TEXT, 2, "", "the following arguments are required: --map"),
    ([], "", 2, "", "the following arguments are required: COMMAND"),
    (["seal", MAP_JSON, "out.txt"], "", 1, "", "must end in .bin (binary container) or .enc"),
    (["seal", "/no/such/map.json", "out.bin"], "", 1, "", "cannot read '/no/such/map.json': No such file"),
    (["seal", MAP_JSON, "no/such/dir/m.bin"], "", 1, "", "cannot write 'no/such/dir/m.bin': No such file"),
    (["convert", MAP_ENC, "no/such/dir/m.bin"], "", 1, "", "cannot write 'no/such/dir/m.bin': No such file"),
    # the wrong kind of file: what was expected, and what the file looks like
    (["seal", SAMPLE, "out.bin"], "", 1, "", f"'{SAMPLE}' is not a plain JSON map: it is not JSON ("),
    (["seal", MAP_BIN, "out.enc"], "", 1, "", f"'{MAP_BIN}' is not a plain JSON map: it looks like a SARF .bin file"),
    (["seal", MAP_ENC, "out.bin"], "", 1, "", f"'{MAP_ENC}' is not a plain JSON map: it looks like a sealed .enc file"),
    (["seal", TOKENIZER, "out.bin"], "", 1, "", "is not a plain JSON map: it is a tokenizer directory"),
    (["convert", MAP_BIN, "out.bin"], "", 1, "", f"'{MAP_BIN}' is not a sealed .enc file: it looks like a SARF .bin file"),
    (["convert", MAP_JSON, "out.bin"], "", 1, "", "is not a sealed .enc file: it looks like a plain JSON map"),
    (["inspect", "/no/such/map.enc"], "", 1, "", "cannot read map '/no/such/map.enc'"),
    (["normalize", "-o", "no/such/dir/out.txt"], TEXT, 1, "", "cannot write 'no/such/dir/out.txt': No such file"),
    (["normalize", "."], "", 1, "", "cannot read '.': Is a directory"),
    (["normalize", "-o", "/dev/full"], TEXT, 1, "", "tessarline: cannot write '/dev/full': No space left on device"),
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
    assert r.stderr.decode() == (f"tessarline: {src}: line 1000: invalid UTF-8 (byte 0xe9 at byte 4); "
                                 "--errors replace or skip goes on\n")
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


def start_writing(tmp_path: Path, **popen) -> tuple[subprocess.Popen, Path]:
    """A run blocked on its input after writing its first blocks to a temporary output file."""
    out = tmp_path / "out.txt"
    proc = subprocess.Popen([sys.executable, "-m", "tessarline", "encode", "--map", MAP_JSON, "-o", str(out),
                             "--block-size", "1"], stdin=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV, **popen)
    proc.stdin.write(TEXT.encode() * 10)
    proc.stdin.flush()
    deadline = time.monotonic() + 30
    while not list(tmp_path.glob(".out.txt.*.part")) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert list(tmp_path.glob(".out.txt.*.part")), "the run never started writing"
    return proc, out


@pytest.mark.parametrize(("signum", "status", "word"), [
    (signal.SIGINT, 130, "interrupted"),  # Ctrl-C
    (signal.SIGTERM, 143, "terminated"),  # kill, timeout, a service manager
    (signal.SIGHUP, 129, "hangup"),  # the terminal went away
], ids=["SIGINT", "SIGTERM", "SIGHUP"])
def test_signal_leaves_no_partial_output(tmp_path, signum, status, word):
    proc, _ = start_writing(tmp_path)
    proc.send_signal(signum)  # the command is blocked reading more input
    _, err = proc.communicate(timeout=30)
    assert proc.returncode == status
    assert err.decode() == f"tessarline: {word}\n"
    assert list(tmp_path.iterdir()) == []


def test_ignored_hangup_stays_ignored(tmp_path):
    # Under nohup the run outlives its terminal and finishes its output.
    proc, out = start_writing(tmp_path, preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
    proc.send_signal(signal.SIGHUP)
    _, err = proc.communicate(timeout=60)  # closes stdin: the input ends
    assert (proc.returncode, err) == (0, b"")
    assert out.read_text(encoding="utf-8") == ENCODED * 10


def test_timeout_command_leaves_no_partial_output(tmp_path):
    timeout = shutil.which("timeout")
    if timeout is None:
        pytest.skip("coreutils timeout is not installed")
    out = tmp_path / "out.txt"
    with open(os.devnull, "rb") as never:  # a FIFO nobody writes: the run waits for input until killed
        fifo = tmp_path / "in.fifo"
        os.mkfifo(fifo)
        writer = os.open(fifo, os.O_RDWR)  # keeps the FIFO open, so reads block instead of ending
        try:
            r = subprocess.run([timeout, "2", sys.executable, "-m", "tessarline", "normalize", str(fifo), "-o", str(out)],
                               stdin=never, capture_output=True, env=ENV, timeout=60)
        finally:
            os.close(writer)
    assert (r.returncode, r.stderr) == (124, b"tessarline: terminated\n")  # timeout's own status for a timeout
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.fifo"]


COMPRESSORS = {".gz": gzip.compress, ".xz": lzma.compress, ".bz2": bz2.compress}


def test_several_inputs_in_order_compressed_or_not(tmp_path):
    # Plain, compressed and stdin inputs, in the order given; a file whose last line has no
    # ending does not run into the next file's first line: it gets one.
    parts = [LINES[:2], LINES[2:4], LINES[4:6], LINES[6:]]
    names = []
    for i, (suffix, lines) in enumerate(zip(["", ".gz", ".xz", ".bz2"], parts)):
        text = "\n".join(lines).encode() + (b"" if i == 0 else b"\n")
        path = tmp_path / f"part{i}.txt{suffix}"
        path.write_bytes(COMPRESSORS[suffix](text) if suffix else text)
        names.append(path.name)
    stdin_lines = ["من الشاشة", "سطر"]
    r = run("encode", "--map", MAP_BIN, names[0], names[1], "-", names[2], names[3], "--block-size", 64,
            stdin="\n".join(stdin_lines) + "\n", cwd=tmp_path)
    assert r.returncode == 0, r.stderr.decode()
    want = (expected("encode", parts[0]) + expected("encode", parts[1]) + expected("encode", stdin_lines)
            + expected("encode", parts[2]) + expected("encode", parts[3]))
    assert r.stdout.decode() == want


@pytest.mark.parametrize(("name", "content", "message"), [
    ("bad.gz", b"not gzip at all\n", "cannot read '{}' as gzip: Not a gzipped file"),
    ("cut.xz", lzma.compress(TEXT.encode())[:-20], "cannot read '{}' as xz: "),
    ("cut.bz2", bz2.compress(TEXT.encode())[:40], "cannot read '{}' as bzip2: "),
], ids=["not-gzip", "truncated-xz", "truncated-bz2"])
def test_broken_compressed_input_names_its_file(tmp_path, name, content, message):
    good = tmp_path / "good.txt"
    good.write_text(TEXT, encoding="utf-8")
    (tmp_path / name).write_bytes(content)
    r = run("normalize", good, name, "-o", "out.txt", cwd=tmp_path)
    assert r.returncode == 1
    err = r.stderr.decode()
    assert err.startswith("tessarline: " + message.format(name)) and err.count("\n") == 1, err
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["good.txt", name])


def test_missing_later_input_fails_before_any_work(tmp_path):
    r = run("normalize", SAMPLE, "missing.txt", "-o", "out.txt", cwd=tmp_path)
    assert (r.returncode, r.stdout) == (1, b"")
    assert r.stderr.decode() == "tessarline: cannot read 'missing.txt': No such file or directory\n"
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(("mode", "out", "note"), [
    ("replace", "a\n\ufffd\ufffdb\nc\r\n\ufffd", "2 lines with invalid UTF-8 replaced"),
    ("skip", "a\nc\r\n", "2 lines with invalid UTF-8 skipped"),
])
def test_errors_mode_counts_lines_in_the_summary(mode, out, note):
    r = run("normalize", "--errors", mode, "-v", stdin=b"a\n\xff\xfeb\nc\r\n\xe2\x82")
    assert r.returncode == 0
    assert r.stdout.decode() == out
    assert r.stderr.decode().rstrip().endswith("; " + note)


def test_threads_are_capped_with_a_note():
    cap = cli.THREADS_PER_CPU * os.process_cpu_count()
    r = run("encode", "--map", MAP_JSON, "--threads", 100_000, "-v", stdin=TEXT)
    assert r.returncode == 0
    assert r.stdout.decode() == ENCODED
    first = r.stderr.decode().splitlines()[0]
    assert first == f"tessarline: --threads 100,000 capped at {cap} (4 per CPU, {os.process_cpu_count()} CPUs)"
    assert run("encode", "--map", MAP_JSON, "--threads", 100_000, stdin=TEXT).stderr == b""  # only with -v
    assert cli._threads(argparse.Namespace(threads=cap, verbose=True)) == cap


def test_output_through_a_symlink_replaces_the_file_it_points_to(tmp_path):
    # As the module's own writers do: the link stays a link, the file it leads to gets the
    # result (a dangling link's file is created).
    (tmp_path / "real").mkdir()
    for target_exists in (True, False):
        target = tmp_path / "real" / f"out-{target_exists}.txt"
        if target_exists:
            target.write_text("old\n")
        link = tmp_path / f"link-{target_exists}"
        link.symlink_to(os.path.relpath(target, tmp_path))
        r = run("normalize", "-o", link.name, stdin=TEXT, cwd=tmp_path)
        assert r.returncode == 0, r.stderr.decode()
        assert link.is_symlink() and link.resolve() == target
        assert target.read_text(encoding="utf-8") == expected("normalize", LINES)
    assert sorted(p.name for p in (tmp_path / "real").iterdir()) == ["out-False.txt", "out-True.txt"]


def test_output_to_a_fifo_is_written_in_place(tmp_path):
    fifo = tmp_path / "out.fifo"
    os.mkfifo(fifo)
    received: list[bytes] = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_bytes()))
    reader.start()
    r = run("normalize", "-o", fifo, stdin=TEXT)
    reader.join(timeout=30)
    assert r.returncode == 0, r.stderr.decode()
    assert received == [expected("normalize", LINES).encode()]
    assert stat.S_ISFIFO(fifo.lstat().st_mode) and list(tmp_path.iterdir()) == [fifo]


def test_full_stdout_is_named():
    with open("/dev/full", "wb") as full:
        r = subprocess.run([sys.executable, "-m", "tessarline", "normalize"], input=TEXT.encode(), stdout=full,
                           stderr=subprocess.PIPE, timeout=60, env=ENV)
    assert (r.returncode, r.stderr) == (1, b"tessarline: cannot write to stdout: No space left on device\n")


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


def run_on_terminal(args: list[str], stdout_too: bool, without_tqdm: bool = False) -> tuple[int, bytes, bytes]:
    """Runs the command with stderr (and stdout, with ``stdout_too``) on a pseudo-terminal that
    reports no size, as some do; returns the status, what went to the stdout pipe and what the
    terminal showed."""
    leader, follower = pty.openpty()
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

    start = ["-c", "import sys; sys.modules['tqdm'] = None; from tessarline.cli import main; sys.exit(main())"] \
        if without_tqdm else ["-m", "tessarline"]
    reader = threading.Thread(target=read_terminal)
    reader.start()
    try:
        r = subprocess.run([sys.executable, *start, *args], stdout=follower if stdout_too else subprocess.PIPE,
                           stderr=follower, timeout=60, env=ENV)
    finally:
        os.close(follower)
        reader.join(timeout=30)
        os.close(leader)
    return r.returncode, r.stdout or b"", b"".join(shown)


@pytest.mark.parametrize(("stdout_too", "without_tqdm", "bar", "hint"), [
    (False, False, True, False),  # output to a pipe or file: the bar shows on the terminal
    (True, False, False, False),  # output on the same terminal: no bar to break its lines
    (False, True, False, True),  # no tqdm: a hint instead
], ids=["bar", "output-on-terminal", "no-tqdm"])
def test_progress_on_a_terminal(tmp_path, stdout_too, without_tqdm, bar, hint):
    if not without_tqdm:
        pytest.importorskip("tqdm")
    src = tmp_path / "in.txt"
    src.write_text(TEXT * 50, encoding="utf-8")
    status, out, terminal = run_on_terminal(["normalize", str(src), "--block-size", "256"], stdout_too, without_tqdm)
    assert status == 0
    want = expected("normalize", LINES) * 50
    if stdout_too:  # the terminal shows exactly the output lines (its driver turns \n into \r\n)
        assert terminal.decode().replace("\r\n", "\n") == want
    else:
        assert out.decode() == want
    assert (b"normalize:" in terminal and b"%|" in terminal) == bar
    assert (terminal.decode().strip() == cli.TQDM_HINT) == hint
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
# Pieces of bytes, some not UTF-8: a lone continuation byte, a cut-off sequence, an invalid lead.
_byte_pieces = st.lists(st.sampled_from([b"a", "ب".encode(), b"\n", b"\r\n", b"\r", "\ue000".encode(), b"\x80",
                                         "ب".encode()[:1], b"\xff", "\U0001f600".encode()[:3]]), max_size=60)


def plain_lines(text: str) -> list[str]:
    """Lines end at "\n" only (not at the other characters str.splitlines knows); a "\r" right
    before it belongs to the ending; the last line may have no ending."""
    want = text.split("\n")
    if want[-1] == "":
        want.pop()
    return [t[:-1] if t.endswith("\r") and (i < len(want) - 1 or text.endswith("\n")) else t
            for i, t in enumerate(want)]


def read_blocks(data: bytes, block_size: int, errors: str = "strict") -> tuple[list[str], str, int]:
    """The texts of all blocks, the blocks joined back from them, and the count of bad lines."""
    texts, out, first_line, bad = [], [], 1, 0
    for raw in cli._blocks(io.BytesIO(data), block_size):
        block = cli._Block(raw, first_line, "<test>", errors)
        first_line += block.lines_in
        bad += block.bad_lines
        texts += block.texts
        out.append(block.join(block.texts))
    return texts, "".join(out), bad


@settings(max_examples=400, deadline=None)
@given(pieces=_pieces, block_size=st.integers(1, 24))
def test_blocks_split_lines_like_the_plain_definition(pieces, block_size):
    # Whatever the block size, the texts are the lines and joining the unchanged texts gives back
    # the input.
    text = "".join(pieces)
    texts, joined, _ = read_blocks(text.encode(), block_size)
    assert texts == plain_lines(text)
    assert joined == text


@settings(max_examples=400, deadline=None)
@given(pieces=_byte_pieces, block_size=st.integers(1, 24))
def test_invalid_lines_are_replaced_or_skipped_like_the_plain_definition(pieces, block_size):
    # replace: Python's own errors="replace" over the whole input; skip: the lines (with their
    # endings) that are not UTF-8 are left out. Either way the count is of such lines.
    data = b"".join(pieces)
    lines = [line + b"\n" for line in data.split(b"\n")]
    lines[-1] = lines[-1][:-1]
    bad = [line for line in lines if line and not is_utf8(line)]
    for errors, text in (("replace", data.decode("utf-8", "replace")),
                         ("skip", b"".join(line for line in lines if line not in bad).decode())):
        texts, joined, count = read_blocks(data, block_size, errors)
        assert (texts, joined, count) == (plain_lines(text), text, len(bad)), errors


def is_utf8(data: bytes) -> bool:
    try:
        data.decode("utf-8")
    except UnicodeDecodeError:
        return False
    return True


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_signal_right_after_the_temporary_file_is_made(tmp_path, monkeypatch, signum):
    # The narrowest window: the signal arrives the moment the temporary file exists.
    real_mkstemp = cli.tempfile.mkstemp

    def mkstemp_then_signal(*args, **kwargs):
        made = real_mkstemp(*args, **kwargs)
        os.kill(os.getpid(), signum)
        return made

    monkeypatch.setattr(cli.tempfile, "mkstemp", mkstemp_then_signal)
    with pytest.raises((KeyboardInterrupt, cli.Stopped)) as info:
        with cli._stop_signals_handled(), cli._open_output(str(tmp_path / "out.txt")) as f:
            f.write(b"never")
    assert signum == (signal.SIGINT if info.type is KeyboardInterrupt else info.value.signum)
    assert list(tmp_path.iterdir()) == []


def test_deferred_signals_keep_ignored_ones_ignored():
    ignored = (signal.SIGINT, signal.SIGHUP, signal.SIGTERM)
    previous = {s: signal.signal(s, signal.SIG_IGN) for s in ignored}
    try:
        with cli._stop_signals_handled(), cli._signals_deferred():
            for s in ignored:
                os.kill(os.getpid(), s)
        assert all(signal.getsignal(s) == signal.SIG_IGN for s in ignored)
    finally:
        for s, handler in previous.items():
            signal.signal(s, handler)
