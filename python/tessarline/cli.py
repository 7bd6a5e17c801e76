"""The ``tessarline`` command: normalize, encode and decode corpora from the shell.

    tessarline normalize [--level L] [IN ...] [-o OUT]
    tessarline encode --map MAP [IN ...] [-o OUT]
    tessarline decode --map MAP [IN ...] [-o OUT]
    tessarline tokenize --tokenizer DIR [IN ...] [-o OUT] [--tokens]
    tessarline train CORPUS... -o DIR --vocab-size N [--map MAP] [--threads N]
    tessarline seal [--force] MAP.json OUT.bin|OUT.enc
    tessarline convert [--force] IN.enc OUT.bin
    tessarline inspect [--check] MAP

Text commands are line-oriented and stream: they read blocks of lines (about ``--block-size``
bytes), run one batch call per block on the module's thread pool and write the results in input
order, so memory stays bounded however large the input. The inputs (stdin when none, or ``-``)
are read one after the other; ``.gz``, ``.xz`` and ``.bz2`` files are decompressed on the way.
An output file is written under a temporary name in its directory and renamed into place only
when the whole input has been processed; a failed or interrupted run leaves no partial file.

Exit status: 0 on success, 1 on an error (one line on stderr), 2 on a usage error,
128 + the signal's number when stopped by SIGINT (130), SIGHUP (129) or SIGTERM (143).
"""

from __future__ import annotations

import argparse
import bz2
import errno
import gzip
import json
import lzma
import os
import signal
import stat
import sys
import tempfile
import threading
import time
import zlib
from collections import deque
from collections.abc import Callable, Iterator
from concurrent.futures import Future, ThreadPoolExecutor
from contextlib import ExitStack, contextmanager
from pathlib import Path
from types import FrameType
from typing import Any, BinaryIO, Protocol, TypeAlias

from . import _tessarline as _t
from . import maps

PROG = "tessarline"
DEFAULT_BLOCK_BYTES = 1 << 20
LEVELS = maps.LEVELS
ERROR_MODES = ("strict", "replace", "skip")
# More worker threads than this per CPU only add start-up cost and memory.
THREADS_PER_CPU = 4
_BASIC_PUA = "U+E000..U+F8FF"
_PLANE15_PUA = "U+F0000..U+FFFFD"
# Compressed inputs, told by the file name's suffix: (opener over a binary file, format name).
_DECOMPRESSORS: dict[str, tuple[Callable[[BinaryIO], _Readable], str]] = {
    ".gz": (lambda f: gzip.GzipFile(fileobj=f, mode="rb"), "gzip"),
    ".xz": (lambda f: lzma.LZMAFile(f, mode="rb"), "xz"),
    ".bz2": (lambda f: bz2.BZ2File(f, mode="rb"), "bzip2"),
}
_DECOMPRESSION_ERRORS = (OSError, EOFError, lzma.LZMAError, zlib.error)


class _Readable(Protocol):
    """A binary input: a file, stdin's buffer or a decompressing reader."""

    def read(self, size: int = -1, /) -> bytes: ...


class CliError(Exception):
    """A failure the user can act on: reported as one line on stderr, exit status 1."""


class Stopped(BaseException):
    """SIGTERM or SIGHUP arrived: the run ends like a Ctrl-C, with status 128 + the signal."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


_Handler: TypeAlias = Callable[[int, FrameType | None], Any] | int | signal.Handlers | None

# Signals that end a run; each one's handler raises, so that every clean-up on the way out runs.
_STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


# ---- input and output -----------------------------------------------------------------------------


def _describe_os_error(e: OSError) -> str:
    return e.strerror or str(e)


def _check_inputs(paths: list[str]) -> None:
    """Fails before any work when an input cannot be opened, rather than after the ones before it.
    Only regular files are opened for the check: opening and closing a FIFO would cost its writer
    the reader it waits for."""
    for path in paths:
        if path == "-":
            continue
        try:
            st = os.stat(path)
            if stat.S_ISDIR(st.st_mode):
                raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR))
            if stat.S_ISREG(st.st_mode):
                open(path, "rb").close()
        except OSError as e:
            raise CliError(f"cannot read '{path}': {_describe_os_error(e)}") from None


def _input_size(paths: list[str]) -> int | None:
    """The bytes on disk of all inputs, when every one is a regular file (a progress bar's total)."""
    total = 0
    for path in paths:
        try:
            st = os.stat(path) if path != "-" else None
        except OSError:
            st = None
        if st is None or not stat.S_ISREG(st.st_mode):
            return None
        total += st.st_size
    return total


class _Source:
    """One input: its name for messages, a stream of its (decompressed) bytes, and how far into
    the file on disk the reading has come."""

    def __init__(self, path: str, stack: ExitStack) -> None:
        self.name = "<stdin>" if path == "-" else path
        self.format = ""
        self._raw: BinaryIO | None = None
        if path == "-":
            self.stream: _Readable = sys.stdin.buffer
            return
        try:
            raw = stack.enter_context(open(path, "rb"))
        except OSError as e:
            raise CliError(f"cannot read '{path}': {_describe_os_error(e)}") from None
        decompressor = _DECOMPRESSORS.get(Path(path).suffix.lower())
        if decompressor is None:
            self.stream = raw
            return
        opener, self.format = decompressor
        self._raw = raw
        self.stream = opener(raw)
        stack.callback(getattr(self.stream, "close"))

    def consumed_on_disk(self) -> int | None:
        """Bytes of the compressed file read so far; None when the input is not compressed."""
        return self._raw.tell() if self._raw is not None else None

    def blocks(self, block_bytes: int, end_last_line: bool) -> Iterator[bytes]:
        """Raw blocks of about ``block_bytes`` that end at a line ending (all but perhaps the last;
        with ``end_last_line``, that one too)."""
        try:
            yield from _blocks(self.stream, block_bytes, end_last_line)
        except _DECOMPRESSION_ERRORS as e:
            if not self.format:
                assert isinstance(e, OSError)
                raise CliError(f"cannot read '{self.name}': {_describe_os_error(e)}") from None
            detail = str(e) or type(e).__name__
            raise CliError(f"cannot read '{self.name}' as {self.format}: {detail}") from None


def _default_mode() -> int:
    umask = os.umask(0)
    os.umask(umask)
    return 0o666 & ~umask


def _resolve_links(path: str) -> str:
    """The name a chain of symbolic links ends at, as the module's writers follow it: the links
    stay links and the file they lead to (which a dangling link has not created yet) is written."""
    for _ in range(40):  # the kernel's own limit
        try:
            if not stat.S_ISLNK(os.lstat(path).st_mode):
                return path
            points_to = os.readlink(path)
        except OSError:
            return path
        path = os.path.join(os.path.dirname(path), points_to)
    raise CliError(f"cannot write '{path}': Too many levels of symbolic links")


@contextmanager
def _failures_named(path: str) -> Iterator[None]:
    """A failure to write (a full disk, a device that refuses) names the file it was writing."""
    try:
        yield
    except BrokenPipeError:
        raise
    except OSError as e:
        raise CliError(f"cannot write '{path}': {_describe_os_error(e)}") from None


@contextmanager
def _open_output(path: str | None) -> Iterator[BinaryIO]:
    """Stdout; a FIFO or a device opened in place; otherwise a temporary file beside the target
    (after following symbolic links) that replaces it only on success."""
    if path is None or path == "-":
        yield sys.stdout.buffer
        sys.stdout.buffer.flush()
        return
    try:
        existing: os.stat_result | None = os.stat(path)
    except OSError:
        existing = None
    if existing is not None and stat.S_ISDIR(existing.st_mode):
        raise CliError(f"cannot write '{path}': Is a directory")
    if existing is not None and not stat.S_ISREG(existing.st_mode):
        # Replacing /dev/null or a FIFO with a regular file would take it away from everyone else.
        try:
            f = open(path, "wb")
        except OSError as e:
            raise CliError(f"cannot write '{path}': {_describe_os_error(e)}") from None
        with _failures_named(path), f:
            yield f
            f.flush()
        return
    target = Path(_resolve_links(path))
    tmp: Path | None = None
    try:
        # A signal between creating the file and recording its name would leave it behind.
        with _signals_deferred():
            try:
                fd, tmp_name = tempfile.mkstemp(dir=target.parent, prefix=f".{target.name}.", suffix=".part")
            except OSError as e:
                raise CliError(f"cannot write '{path}': {_describe_os_error(e)}") from None
            tmp = Path(tmp_name)
        os.fchmod(fd, existing.st_mode & 0o7777 if existing is not None else _default_mode())
        with _failures_named(path), open(fd, "wb") as f:
            yield f
            f.flush()
            os.fsync(f.fileno())
        try:
            tmp.replace(target)
        except OSError as e:
            raise CliError(f"cannot write '{path}': {_describe_os_error(e)}") from None
    except BaseException:
        if tmp is not None:
            tmp.unlink(missing_ok=True)
        raise


# ---- signals --------------------------------------------------------------------------------------


def _raise_stopped(signum: int, frame: object) -> None:
    raise Stopped(signum)


@contextmanager
def _stop_signals_handled() -> Iterator[None]:
    """SIGTERM and SIGHUP raise Stopped (as SIGINT raises KeyboardInterrupt) for the run, so that
    `timeout`, `kill` or a closed terminal remove the temporary output like Ctrl-C does. A signal
    that was ignored when the command started (nohup) stays ignored."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = {}
    for signum in (signal.SIGTERM, signal.SIGHUP):
        if signal.getsignal(signum) == signal.SIG_DFL:
            previous[signum] = signal.signal(signum, _raise_stopped)
    try:
        yield
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)


@contextmanager
def _signals_deferred() -> Iterator[None]:
    """Holds back SIGINT, SIGTERM and SIGHUP for the block and acts on the first one after it, as
    its handler from before would have."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    received: list[int] = []
    previous: dict[int, _Handler] = {
        s: signal.signal(s, lambda signum, frame: received.append(signum)) for s in _STOP_SIGNALS}
    try:
        yield
    finally:
        for s, handler in previous.items():
            signal.signal(s, handler)
    for signum in received:
        handler = previous[signum]
        if callable(handler):
            handler(signum, None)  # Python's SIGINT handler raises KeyboardInterrupt, ours Stopped
        elif handler == signal.SIG_DFL:
            if signum == signal.SIGINT:
                raise KeyboardInterrupt
            signal.raise_signal(signum)


# ---- blocks of lines ------------------------------------------------------------------------------


def _blocks(stream: _Readable, block_bytes: int, end_last_line: bool = False) -> Iterator[bytes]:
    """Raw blocks of about ``block_bytes`` that end at a line ending (all but perhaps the last, which
    gets one with ``end_last_line``)."""
    # read1: one read of what is there, so a pipe's lines are processed as they arrive
    read = getattr(stream, "read1", stream.read)
    carry = b""
    while True:
        chunk = read(block_bytes)
        if not chunk:
            if carry:
                yield carry + b"\n" if end_last_line else carry
            return
        data = carry + chunk if carry else chunk
        cut = data.rfind(b"\n") + 1
        if cut == 0:  # a line longer than the block: keep reading until it ends
            carry = data
            continue
        carry = data[cut:]
        yield data[:cut]


def _decode_lines_lossy(raw: bytes, errors: str) -> tuple[str, int]:
    """The text of ``raw`` with each line that is not UTF-8 replaced (U+FFFD for each ill-formed
    sequence, as Python's errors="replace") or left out with its ending; and how many such lines."""
    pieces = raw.split(b"\n")
    lines = [p + b"\n" for p in pieces[:-1]]
    if pieces[-1]:
        lines.append(pieces[-1])
    out: list[str] = []
    bad = 0
    for line in lines:
        try:
            out.append(line.decode("utf-8"))
        except UnicodeDecodeError:
            bad += 1
            if errors == "replace":
                out.append(line.decode("utf-8", "replace"))
    return "".join(out), bad


class _Block:
    """One block of input lines: the texts without their line endings, and how to put the
    endings back around the results."""

    __slots__ = ("texts", "ends", "final_newline", "lines_in", "bad_lines")

    def __init__(self, raw: bytes, first_line: int, name: str, errors: str = "strict") -> None:
        self.lines_in = raw.count(b"\n") + (0 if raw.endswith(b"\n") else 1)
        self.bad_lines = 0
        try:
            text = raw.decode("utf-8")
        except UnicodeDecodeError as e:
            if errors == "strict":
                before = raw[: e.start]
                line = first_line + before.count(b"\n")
                column = e.start - (before.rfind(b"\n") + 1) + 1
                raise CliError(f"{name}: line {line}: invalid UTF-8 (byte 0x{raw[e.start]:02x} at byte {column}); "
                               "--errors replace or skip goes on") from None
            text, self.bad_lines = _decode_lines_lossy(raw, errors)
        self.final_newline = text.endswith("\n")
        self.texts = (text[:-1] if self.final_newline else text).split("\n") if text else []
        self.ends: list[str] | None = None  # None: every line ends in "\n", the last one maybe not
        if "\r" in text:  # CRLF endings stay CRLF; the carriage return is not part of the text
            last = len(self.texts) - 1
            self.ends = []
            for i, t in enumerate(self.texts):
                crlf = t.endswith("\r") and (i < last or self.final_newline)
                if crlf:
                    self.texts[i] = t[:-1]
                self.ends.append("\r\n" if crlf else "\n")
            if not self.final_newline:
                self.ends[-1] = ""

    def join(self, results: list[str]) -> str:
        if self.ends is None:
            return "\n".join(results) + ("\n" if self.final_newline else "")
        return "".join(r + e for r, e in zip(results, self.ends))


# ---- progress -------------------------------------------------------------------------------------

TQDM_HINT = f"{PROG}: no progress bar: tqdm is not installed (pip install tqdm, or the package's 'cli' extra)"


class _Progress:
    """A progress bar on stderr when it is a terminal that the output does not go to (tqdm, when
    installed; a one-line hint when not); silent otherwise. Counts lines and bytes of text for the
    ``-v`` summary either way."""

    def __init__(self, label: str, total: int | None, enabled: bool) -> None:
        self.label = label
        self.bytes = 0
        self.lines = 0
        self.bad_lines = 0
        self.chars_in = 0
        self.chars_out = 0
        self.start = time.perf_counter()
        self._bar = None
        if not (enabled and sys.stderr.isatty()):
            return
        try:
            from tqdm import tqdm  # type: ignore[import-untyped,unused-ignore]
        except ImportError:
            print(TQDM_HINT, file=sys.stderr)
            return
        try:
            sized = os.get_terminal_size(sys.stderr.fileno()).columns > 0
        except OSError:
            sized = False
        # A terminal that reports no width (some pseudo-terminals) still gets an 80-column bar.
        self._bar = tqdm(total=total, unit="B", unit_scale=True, unit_divisor=1024, desc=label,
                         file=sys.stderr, dynamic_ncols=sized, ncols=None if sized else 80,
                         nrows=None if sized else 24, leave=False)

    def update(self, text_bytes: int, lines: int, disk_bytes: int) -> None:
        """``text_bytes`` of input text (decompressed) in ``lines`` lines, ``disk_bytes`` of files."""
        self.bytes += text_bytes
        self.lines += lines
        if self._bar is not None:
            self._bar.update(disk_bytes)

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()

    def summary(self, errors: str) -> str:
        seconds = max(time.perf_counter() - self.start, 1e-9)
        text = (f"{PROG} {self.label}: {self.lines:,} lines, {self.bytes / 1e6:,.2f} MB in {seconds:.2f} s "
                f"({self.bytes / 1e6 / seconds:,.1f} MB/s, {self.lines / seconds:,.0f} lines/s)")
        if self.chars_in:
            text += (f"; {self.chars_in:,} -> {self.chars_out:,} characters "
                     f"({self.chars_out / self.chars_in:.1%})")
        if errors != "strict":
            lines = "line" if self.bad_lines == 1 else "lines"
            text += f"; {self.bad_lines:,} {lines} with invalid UTF-8 {'replaced' if errors == 'replace' else 'skipped'}"
        return text


# ---- the streaming driver -------------------------------------------------------------------------


def _stream(args: argparse.Namespace, label: str, process: Callable[[list[str]], list[str]],
            count_chars: bool = False) -> int:
    """Runs ``process`` over the inputs block by block and writes the results in input order.
    One worker thread processes and writes the blocks in turn (the batch calls release the GIL)
    while this thread reads and decodes the next one; at most two blocks are in flight. A block
    never spans two inputs, and an input's last line without an ending gets one when another
    input follows, so that lines of two inputs never run together."""
    paths = args.inputs or ["-"]
    _check_inputs(paths)
    count_chars = count_chars and args.verbose
    out_name = "to stdout" if args.output in (None, "-") else f"'{args.output}'"
    with _open_output(args.output) as dst:
        # On the terminal the output goes to, a bar would break into the lines as they arrive.
        bar = not args.quiet and not dst.isatty()
        total = _input_size(paths)
        progress = _Progress(label, total, bar)
        piped = total is None

        def process_and_write(block: _Block, text_bytes: int, disk_bytes: int) -> None:
            results = process(block.texts)
            if count_chars:
                progress.chars_in += sum(map(len, block.texts))
                progress.chars_out += sum(map(len, results))
            try:
                dst.write(block.join(results).encode("utf-8"))
                if piped:  # from a pipe: pass each block on as soon as it is done
                    dst.flush()
            except BrokenPipeError:
                raise
            except OSError as e:
                raise CliError(f"cannot write {out_name}: {_describe_os_error(e)}") from None
            progress.bad_lines += block.bad_lines
            progress.update(text_bytes, len(block.texts), disk_bytes)

        pool = ThreadPoolExecutor(max_workers=1, thread_name_prefix="tessarline")
        pending: deque[Future[None]] = deque()
        try:
            for index, path in enumerate(paths):
                with ExitStack() as stack:  # each input is closed once it is read
                    source = _Source(path, stack)
                    line_no = 1
                    disk_before = 0
                    for raw in source.blocks(args.block_size, end_last_line=index < len(paths) - 1):
                        block = _Block(raw, line_no, source.name, args.errors)
                        line_no += block.lines_in
                        on_disk = source.consumed_on_disk()
                        disk = len(raw) if on_disk is None else on_disk - disk_before
                        disk_before = on_disk or 0
                        if len(pending) == 2:
                            pending.popleft().result()
                        pending.append(pool.submit(process_and_write, block, len(raw), disk))
            while pending:
                pending.popleft().result()
        finally:
            pool.shutdown(wait=True, cancel_futures=True)
            progress.close()
    if args.verbose:
        print(progress.summary(args.errors), file=sys.stderr)
    return 0


# ---- maps -----------------------------------------------------------------------------------------


def _map_kind(path: str) -> tuple[str, dict[str, str] | None]:
    """("binary", None), ("encrypted", None) or ("plain", the map as a dict)."""
    try:
        return maps._sniff(path)
    except maps._NotAMap as e:
        raise CliError(f"bad map '{path}': {e}") from None
    except OSError as e:
        raise CliError(f"cannot read map '{path}': {_describe_os_error(e)}") from None


def _read_map(path: str) -> tuple[str, dict[str, str]]:
    kind, plain = _map_kind(path)
    if plain is not None:
        return kind, plain
    try:
        return kind, maps.read_map(path)[1]
    except (OSError, ValueError) as e:
        raise CliError(f"bad map '{path}': {e}") from None


def _load_codec(path: str, level: str = "medium") -> tuple[_t.SarfCodec, str]:
    kind, plain = _map_kind(path)
    try:
        if plain is not None:
            return _t.SarfCodec(plain, level), kind
        return _t.SarfCodec.from_encrypted(path, level), kind
    except (OSError, ValueError, TypeError) as e:
        raise CliError(f"bad map '{path}': {e}") from None


def _refuse_problems(args: argparse.Namespace, morf_map: dict[str, str], verb: str) -> None:
    """A map with problems is refused unless --force; with it, a warning names how many."""
    problems = maps.check_map(morf_map, args.level)
    if not problems:
        return
    count = f"{len(problems)} problem{'s' if len(problems) > 1 else ''}"
    if not args.force:
        raise CliError(f"refusing to {verb} '{args.input}': {count} at the \"{args.level}\" level, the first: "
                       f"{problems[0]}; `{PROG} inspect --check` lists them, --force {verb}s anyway")
    if not args.quiet:
        print(f"{PROG}: warning: '{args.input}' has {count} (`{PROG} inspect --check` lists them); "
              f"{verb}ing anyway (--force)", file=sys.stderr)


def _batch(method: Callable[..., list[str]], threads: int | None) -> Callable[[list[str]], list[str]]:
    if threads is None:
        return method
    return lambda texts: method(texts, num_threads=threads)


def _threads(args: argparse.Namespace) -> int | None:
    """--threads, capped at a few per CPU: beyond that, threads only cost memory and start-up."""
    if args.threads is None:
        return None
    cpus = os.process_cpu_count() or 1
    cap = THREADS_PER_CPU * cpus
    if args.threads <= cap:
        return int(args.threads)
    if args.verbose:
        print(f"{PROG}: --threads {args.threads:,} capped at {cap} ({THREADS_PER_CPU} per CPU, {cpus} CPUs)",
              file=sys.stderr)
    return cap


# ---- commands -------------------------------------------------------------------------------------


def cmd_normalize(args: argparse.Namespace) -> int:
    # A codec with an empty map encodes by normalizing only, on the parallel batch path.
    codec = _t.SarfCodec({}, args.level)
    return _stream(args, "normalize", _batch(codec.encode_batch, _threads(args)))


def cmd_encode(args: argparse.Namespace) -> int:
    codec, _ = _load_codec(args.map, args.level)
    return _stream(args, "encode", _batch(codec.encode_batch, _threads(args)), count_chars=True)


def cmd_decode(args: argparse.Namespace) -> int:
    codec, _ = _load_codec(args.map)
    return _stream(args, "decode", _batch(codec.decode_batch, _threads(args)), count_chars=True)


def cmd_tokenize(args: argparse.Namespace) -> int:
    try:
        tok = _t.TalvikTokenizer.from_pretrained(args.tokenizer)
    except ValueError as e:
        raise CliError(f"bad tokenizer '{args.tokenizer}': {e}") from None
    special = not args.no_special_tokens
    dumps = json.JSONEncoder(ensure_ascii=False, separators=(", ", ": ")).encode

    def process(texts: list[str]) -> list[str]:
        try:
            if args.tokens:
                return [dumps(tok.tokenize(t)) for t in texts]
            return [dumps(ids) for ids in tok.encode_batch(texts, special)]
        except ValueError as e:
            raise CliError(f"tokenizer failed: {e}") from None

    return _stream(args, "tokenize", process)


def cmd_train(args: argparse.Namespace) -> int:
    from .training import read_morpheme_map, train

    start = time.perf_counter()
    try:
        codes = read_morpheme_map(args.map) if args.map else None
    except (OSError, ValueError) as e:
        raise CliError(f"bad map '{args.map}': {e}") from None
    try:
        result = train(args.corpus, vocab_size=args.vocab_size, morpheme_map=codes,
                       min_frequency=args.min_frequency, max_token_length=args.max_token_length,
                       morpheme_boundaries=args.morpheme_boundaries, num_threads=_threads(args),
                       errors=args.errors, progress=not args.quiet and sys.stderr.isatty())
    except (OSError, ValueError) as e:
        raise CliError(str(e)) from None
    # Ctrl-C while the three files are written would leave a directory of two models.
    with _signals_deferred():
        try:
            result.tokenizer.save_pretrained(args.output)
        except ValueError as e:
            raise CliError(f"cannot write '{args.output}': {e}") from None
    if args.verbose:
        seconds = time.perf_counter() - start
        print(f"{PROG} train: {result.tokenizer.vocab_size:,} vocabulary entries ({result.base_alphabet:,} base) "
              f"from {result.lines:,} lines, {result.distinct_pieces:,} distinct pieces in {seconds:.1f} s; "
              f"stopped because {result.stop_reason}; saved to {args.output}", file=sys.stderr)
    elif result.stop != "vocab_size" and not args.quiet:
        print(f"{PROG} train: {result.tokenizer.vocab_size:,} of {args.vocab_size:,} vocabulary entries: "
              f"{result.stop_reason}", file=sys.stderr)
    return 0


def _expect_kind(path: str, wanted: str, what: str) -> dict[str, str] | None:
    """The plain map of ``path`` (None for a sealed file) when it is of the ``wanted`` kind;
    otherwise an error that says what was expected and what the file looks like."""
    try:
        kind, plain = maps._sniff(path)
    except maps._NotAMap as e:
        raise CliError(f"'{path}' is not {what}: it {e.looks_like}") from None
    except OSError as e:
        raise CliError(f"cannot read '{path}': {_describe_os_error(e)}") from None
    if kind != wanted:
        raise CliError(f"'{path}' is not {what}: it {maps.LOOKS_LIKE[kind]}")
    return plain


def _write_failure(output: str, e: OSError) -> CliError:
    text = str(e)
    return CliError(f"cannot write '{output}': {text.removeprefix('IO error: ')}")


def cmd_seal(args: argparse.Namespace) -> int:
    suffix = Path(args.output).suffix
    if suffix not in (".bin", ".enc"):
        raise CliError(f"'{args.output}': the output name must end in .bin (binary container) or .enc (JSON container)")
    plain = _expect_kind(args.input, "plain", "a plain JSON map")
    assert plain is not None
    _refuse_problems(args, plain, "seal")
    seal = _t.encrypt_morf_map_binary if suffix == ".bin" else _t.encrypt_morf_map
    try:
        count = seal(args.input, args.output)
    except OSError as e:
        # Reading the input fails with the bare description, writing with an "IO error: " text.
        if str(e).startswith("IO error: "):
            raise _write_failure(args.output, e) from None
        raise CliError(f"cannot read '{args.input}': {e}") from None
    except ValueError as e:
        raise CliError(f"bad map '{args.input}': {e}") from None
    if not args.quiet:
        print(f"sealed {count:,} morphemes into {args.output}", file=sys.stderr)
    return 0


def cmd_convert(args: argparse.Namespace) -> int:
    _expect_kind(args.input, "encrypted", "a sealed .enc file")
    _, morf_map = _read_map(args.input)
    _refuse_problems(args, morf_map, "convert")
    try:
        count = _t.convert_enc_to_bin(args.input, args.output)
    except OSError as e:
        # The input has just been read and opened: what fails now is the output.
        raise _write_failure(args.output, e) from None
    except ValueError as e:
        raise CliError(f"cannot convert '{args.input}': {e}") from None
    if not args.quiet:
        print(f"converted {count:,} morphemes into {args.output}", file=sys.stderr)
    return 0


_KIND_TEXT = {
    "binary": 'binary container (magic "SARF", sealed)',
    "encrypted": "encrypted JSON container (sealed)",
    "plain": "plain JSON map (not sealed)",
}


def cmd_inspect(args: argparse.Namespace) -> int:
    if args.check:
        kind, morf_map = _read_map(args.map)
        try:
            codec = _t.SarfCodec(morf_map)
        except (ValueError, TypeError) as e:
            raise CliError(f"bad map '{args.map}': {e}") from None
        problems: list[maps.MapProblem] | None = maps.check_map(morf_map, args.level)
    else:
        codec, kind = _load_codec(args.map)
        problems = None
    stats = codec.stats()
    info: dict[str, object] = {
        "path": args.map,
        "container": kind,
        "entries": codec.num_morphemes,
        "basic_pua_codes": stats["basic_pua_codes"],
        "supplementary_pua_codes": stats["supplementary_pua_codes"],
    }
    if problems is not None:
        info["level"] = args.level
        info["problems"] = [{"kind": p.kind, "morphemes": list(p.morphemes), "code": p.code, "message": p.message}
                            for p in problems]
    if args.json:
        print(json.dumps(info, ensure_ascii=False))
    else:
        print(f"{args.map}")
        print(f"  container:             {_KIND_TEXT[kind]}")
        print(f"  entries:               {info['entries']:,}")
        print(f"  codes in basic PUA:    {info['basic_pua_codes']:,}  ({_BASIC_PUA})")
        print(f"  codes in plane 15 PUA: {info['supplementary_pua_codes']:,}  ({_PLANE15_PUA})")
        if problems is not None:
            print(f"  problems at the \"{args.level}\" level: {len(problems) or 'none'}")
            for p in problems:
                print(f"    - {p}")
    return 1 if problems else 0


# ---- argument parsing -----------------------------------------------------------------------------


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: '{text}'") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1: '{text}'")
    return value


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG, description="Arabic text preparation for language models.",
        epilog="Text commands read and write UTF-8 lines; IN and OUT default to stdin and stdout.",
    )
    parser.add_argument("--version", action="version", version=f"{PROG} {_t.__version__}")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("-q", "--quiet", action="store_true", help="no progress bar or messages")

    stream = argparse.ArgumentParser(add_help=False, parents=[common])
    stream.add_argument("inputs", nargs="*", metavar="IN",
                        help="input files, read in order; - is stdin (default: stdin); .gz, .xz and .bz2 "
                             "are decompressed")
    stream.add_argument("-o", "--output", metavar="OUT", help="output file (default: stdout)")
    stream.add_argument("-v", "--verbose", action="store_true", help="print a throughput summary at the end")
    stream.add_argument("--block-size", type=_positive, default=DEFAULT_BLOCK_BYTES, metavar="BYTES",
                        help="bytes of lines per batch (default: %(default)s)")
    stream.add_argument("--errors", choices=ERROR_MODES, default="strict",
                        help="a line that is not UTF-8: stop the run (strict, the default), replace each bad "
                             "sequence by U+FFFD (replace) or leave the line out (skip)")

    def add(name: str, fn: Callable[[argparse.Namespace], int], help_text: str,
            parents: list[argparse.ArgumentParser]) -> argparse.ArgumentParser:
        p = sub.add_parser(name, parents=parents, help=help_text, description=help_text)
        p.set_defaults(func=fn)
        return p

    threads = argparse.ArgumentParser(add_help=False)
    threads.add_argument("--threads", type=_positive, metavar="N",
                         help="worker threads, at most 4 per CPU (default: the shared pool, "
                              "TESSARLINE_NUM_THREADS or one per CPU)")
    level = argparse.ArgumentParser(add_help=False)
    level.add_argument("--level", choices=LEVELS, default="medium", help="normalization level (default: medium)")
    check_level = argparse.ArgumentParser(add_help=False)
    check_level.add_argument("--level", choices=LEVELS, default="medium",
                             help="the level the map will be used at, for the check of morphemes that "
                                  "normalization changes (default: medium)")
    force = argparse.ArgumentParser(add_help=False, parents=[check_level])
    force.add_argument("--force", action="store_true", help="go on even when the map has problems")

    add("normalize", cmd_normalize, "normalize each line", [stream, threads, level])
    p = add("encode", cmd_encode, "replace known morphemes by their codes, line by line", [stream, threads, level])
    p.add_argument("--map", required=True, metavar="MAP", help="morpheme map: .json, .enc or .bin")
    p = add("decode", cmd_decode, "turn encoded lines back into text", [stream, threads])
    p.add_argument("--map", required=True, metavar="MAP", help="morpheme map: .json, .enc or .bin")
    p = add("tokenize", cmd_tokenize, "token ids (or --tokens) of each line as JSON lines", [stream])
    p.add_argument("--tokenizer", required=True, metavar="DIR", help="tokenizer directory")
    p.add_argument("--tokens", action="store_true", help="print subword strings instead of ids")
    p.add_argument("--no-special-tokens", action="store_true", help="leave out the begin and end ids")

    p = add("train", cmd_train, "train a BPE tokenizer on UTF-8 text files and save its directory",
            [common, threads])
    p.add_argument("corpus", nargs="+", metavar="CORPUS", help="text files, one text per line")
    p.add_argument("-o", "--output", required=True, metavar="DIR", help="tokenizer directory to write")
    p.add_argument("--vocab-size", type=_positive, default=32000, metavar="N",
                   help="vocabulary entries (default: %(default)s)")
    p.add_argument("--map", metavar="MAP", help="morpheme map: .json, .enc or .bin")
    p.add_argument("--min-frequency", type=_positive, default=2, metavar="N",
                   help="fewest sightings of a character or pair to learn it (default: %(default)s)")
    p.add_argument("--max-token-length", type=_positive, metavar="N", help="characters per learned token at most")
    p.add_argument("--morpheme-boundaries", action="store_true", help="never merge a morpheme code with a neighbour")
    p.add_argument("--errors", choices=("strict", "replace"), default="strict",
                   help="invalid UTF-8: fail naming file and line, or read it as U+FFFD (default: strict)")
    p.add_argument("-v", "--verbose", action="store_true", help="print a summary at the end")

    p = add("seal", cmd_seal, "seal a plain JSON map into a .bin or .enc container (a map with "
                              "problems only with --force)", [common, force])
    p.add_argument("input", metavar="MAP.json")
    p.add_argument("output", metavar="OUT.bin|OUT.enc")
    p = add("convert", cmd_convert, "convert a .enc container into a .bin container (a map with "
                                    "problems only with --force)", [common, force])
    p.add_argument("input", metavar="IN.enc")
    p.add_argument("output", metavar="OUT.bin")
    p = add("inspect", cmd_inspect, "show a map's container kind, entries and codes by plane; --check "
                                    "lists its problems (exit status 1 when there are any)", [check_level])
    p.add_argument("map", metavar="MAP", help="morpheme map: .json, .enc or .bin")
    p.add_argument("--json", action="store_true", help="print one JSON object")
    p.add_argument("--check", action="store_true",
                   help="check the map: codes outside the Private Use Area, shared or empty codes, empty "
                        "morphemes, morphemes that normalization at --level changes")
    return parser


def _quiet_broken_pipe() -> None:
    # The reader went away (`| head`): stop quietly, and keep the interpreter's final flush of
    # stdout from raising again on exit.
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())


_SIGNAL_WORDS: dict[int, str] = {signal.SIGINT: "interrupted", signal.SIGTERM: "terminated", signal.SIGHUP: "hangup"}


def _report(text: str) -> None:
    try:
        print(f"{PROG}: {text}", file=sys.stderr)
    except OSError:  # after SIGHUP the terminal may be gone
        pass


def main(argv: list[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    try:
        with _stop_signals_handled():
            status: int = args.func(args)
            return status
    except CliError as e:
        _report(str(e))
        return 1
    except KeyboardInterrupt:
        _report(_SIGNAL_WORDS[signal.SIGINT])
        return 128 + signal.SIGINT
    except Stopped as e:
        _report(_SIGNAL_WORDS.get(e.signum, f"stopped by signal {e.signum}"))
        return 128 + e.signum
    except BrokenPipeError:
        _quiet_broken_pipe()
        return 141
    except OSError as e:  # stdout/stdin failures and the like: one line, no traceback
        _report(str(e))
        return 1


if __name__ == "__main__":
    sys.exit(main())
