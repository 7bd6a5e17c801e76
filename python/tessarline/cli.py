"""The ``tessarline`` command: normalize, encode and decode corpora from the shell.

    tessarline normalize [--level L] [IN] [-o OUT]
    tessarline encode --map MAP [IN] [-o OUT]
    tessarline decode --map MAP [IN] [-o OUT]
    tessarline tokenize --tokenizer DIR [IN] [-o OUT] [--tokens]
    tessarline train CORPUS... -o DIR --vocab-size N [--map MAP] [--threads N]
    tessarline seal MAP.json OUT.bin|OUT.enc
    tessarline convert IN.enc OUT.bin
    tessarline inspect MAP

Text commands are line-oriented and stream: they read blocks of lines (about ``--block-size``
bytes), run one batch call per block on the module's thread pool and write the results in input
order, so memory stays bounded however large the input. IN and OUT default to stdin and stdout.
An output file is written under a temporary name in its directory and renamed into place only
when the whole input has been processed; a failed or interrupted run leaves no partial file.

Exit status: 0 on success, 1 on an error (one line on stderr), 2 on a usage error,
130 when interrupted.
"""

from __future__ import annotations

import argparse
import json
import os
import signal
import sys
import tempfile
import threading
import time
from collections import deque
from collections.abc import Callable, Iterator
from concurrent.futures import Future, ThreadPoolExecutor
from contextlib import contextmanager
from pathlib import Path
from typing import BinaryIO

from . import _tessarline as _t

PROG = "tessarline"
DEFAULT_BLOCK_BYTES = 1 << 20
LEVELS = ("light", "medium", "aggressive")
_BASIC_PUA = "U+E000..U+F8FF"
_PLANE15_PUA = "U+F0000..U+FFFFD"
_ENC_FIELDS = {"version", "algorithm", "iv", "data", "checksum", "num_morphemes"}


class CliError(Exception):
    """A failure the user can act on: reported as one line on stderr, exit status 1."""


# ---- input and output -----------------------------------------------------------------------------


def _describe_os_error(e: OSError) -> str:
    return e.strerror or str(e)


@contextmanager
def _open_input(path: str | None) -> Iterator[tuple[BinaryIO, int | None]]:
    """The input stream and its size in bytes when known (a regular file)."""
    if path is None or path == "-":
        yield sys.stdin.buffer, None
        return
    try:
        f = open(path, "rb")
    except OSError as e:
        raise CliError(f"cannot read '{path}': {_describe_os_error(e)}") from None
    with f:
        try:
            st = os.fstat(f.fileno())
            size = st.st_size if st.st_size > 0 and not os.path.isdir(path) else None
        except OSError:
            size = None
        yield f, size


def _default_mode() -> int:
    umask = os.umask(0)
    os.umask(umask)
    return 0o666 & ~umask


@contextmanager
def _open_output(path: str | None) -> Iterator[BinaryIO]:
    """Stdout, or a temporary file beside ``path`` that replaces it only on success."""
    if path is None or path == "-":
        yield sys.stdout.buffer
        sys.stdout.buffer.flush()
        return
    target = Path(path)
    tmp: Path | None = None
    try:
        # Ctrl-C between creating the file and recording its name would leave it behind.
        with _interrupts_deferred():
            try:
                fd, tmp_name = tempfile.mkstemp(dir=target.parent, prefix=f".{target.name}.", suffix=".part")
            except OSError as e:
                raise CliError(f"cannot write '{path}': {_describe_os_error(e)}") from None
            tmp = Path(tmp_name)
        try:
            mode = target.stat().st_mode & 0o7777
        except OSError:
            mode = _default_mode()
        os.fchmod(fd, mode)
        with open(fd, "wb") as f:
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


@contextmanager
def _interrupts_deferred() -> Iterator[None]:
    """Holds back SIGINT for the block and raises KeyboardInterrupt after it, if one came."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    received: list[int] = []
    previous = signal.signal(signal.SIGINT, lambda signum, frame: received.append(signum))
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)
    if received:
        if callable(previous):
            previous(signal.SIGINT, None)  # the default handler raises KeyboardInterrupt
        elif previous == signal.SIG_DFL:
            raise KeyboardInterrupt


def _blocks(stream: BinaryIO, block_bytes: int) -> Iterator[bytes]:
    """Raw blocks of about ``block_bytes`` that end at a line ending (all but perhaps the last)."""
    # read1: one read of what is there, so a pipe's lines are processed as they arrive
    read = getattr(stream, "read1", stream.read)
    carry = b""
    while True:
        chunk = read(block_bytes)
        if not chunk:
            if carry:
                yield carry
            return
        data = carry + chunk if carry else chunk
        cut = data.rfind(b"\n") + 1
        if cut == 0:  # a line longer than the block: keep reading until it ends
            carry = data
            continue
        carry = data[cut:]
        yield data[:cut]


class _Block:
    """One block of input lines: the texts without their line endings, and how to put the
    endings back around the results."""

    __slots__ = ("texts", "ends", "final_newline")

    def __init__(self, raw: bytes, first_line: int, name: str) -> None:
        try:
            text = raw.decode("utf-8")
        except UnicodeDecodeError as e:
            before = raw[: e.start]
            line = first_line + before.count(b"\n")
            column = e.start - (before.rfind(b"\n") + 1) + 1
            raise CliError(f"{name}: line {line}: invalid UTF-8 (byte 0x{raw[e.start]:02x} at byte {column})") from None
        self.final_newline = text.endswith("\n")
        self.texts = (text[:-1] if self.final_newline else text).split("\n")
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


class _Progress:
    """A progress bar on stderr when it is a terminal (tqdm, when installed); silent otherwise.
    Counts input bytes and lines for the ``-v`` summary either way."""

    def __init__(self, label: str, total: int | None, enabled: bool) -> None:
        self.label = label
        self.bytes = 0
        self.lines = 0
        self.chars_in = 0
        self.chars_out = 0
        self.start = time.perf_counter()
        self._bar = None
        if enabled and sys.stderr.isatty():
            try:
                from tqdm import tqdm  # type: ignore[import-untyped,unused-ignore]
            except ImportError:
                return
            try:
                sized = os.get_terminal_size(sys.stderr.fileno()).columns > 0
            except OSError:
                sized = False
            # A terminal that reports no width (some pseudo-terminals) still gets an 80-column bar.
            self._bar = tqdm(total=total, unit="B", unit_scale=True, unit_divisor=1024, desc=label,
                             file=sys.stderr, dynamic_ncols=sized, ncols=None if sized else 80,
                             nrows=None if sized else 24, leave=False)

    def update(self, nbytes: int, nlines: int) -> None:
        self.bytes += nbytes
        self.lines += nlines
        if self._bar is not None:
            self._bar.update(nbytes)

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()

    def summary(self) -> str:
        seconds = max(time.perf_counter() - self.start, 1e-9)
        text = (f"{PROG} {self.label}: {self.lines:,} lines, {self.bytes / 1e6:,.2f} MB in {seconds:.2f} s "
                f"({self.bytes / 1e6 / seconds:,.1f} MB/s, {self.lines / seconds:,.0f} lines/s)")
        if self.chars_in:
            text += (f"; {self.chars_in:,} -> {self.chars_out:,} characters "
                     f"({self.chars_out / self.chars_in:.1%})")
        return text


# ---- the streaming driver -------------------------------------------------------------------------


def _stream(args: argparse.Namespace, label: str, process: Callable[[list[str]], list[str]],
            count_chars: bool = False) -> int:
    """Runs ``process`` over the input block by block and writes the results in input order.
    One worker thread processes and writes the blocks in turn (the batch calls release the GIL)
    while this thread reads and decodes the next one; at most two blocks are in flight."""
    name = args.input if args.input not in (None, "-") else "<stdin>"
    count_chars = count_chars and args.verbose
    with _open_input(args.input) as (src, size), _open_output(args.output) as dst:
        progress = _Progress(label, size, not args.quiet)

        def process_and_write(block: _Block, nbytes: int) -> None:
            results = process(block.texts)
            if count_chars:
                progress.chars_in += sum(map(len, block.texts))
                progress.chars_out += sum(map(len, results))
            dst.write(block.join(results).encode("utf-8"))
            if size is None:  # a pipe: pass each block on as soon as it is done
                dst.flush()
            progress.update(nbytes, len(block.texts))

        pool = ThreadPoolExecutor(max_workers=1, thread_name_prefix="tessarline")
        pending: deque[Future[None]] = deque()
        try:
            line_no = 1
            for raw in _blocks(src, args.block_size):
                block = _Block(raw, line_no, name)
                line_no += len(block.texts)
                if len(pending) == 2:
                    pending.popleft().result()
                pending.append(pool.submit(process_and_write, block, len(raw)))
            while pending:
                pending.popleft().result()
        finally:
            pool.shutdown(wait=True, cancel_futures=True)
            progress.close()
    if args.verbose:
        print(progress.summary(), file=sys.stderr)
    return 0


# ---- maps -----------------------------------------------------------------------------------------


def _container_kind(path: str) -> tuple[str, dict[str, str] | None]:
    """("binary", None), ("encrypted", None) or ("plain", the map as a dict)."""
    if _t.is_binary_morf_map(path):
        return "binary", None
    try:
        text = Path(path).read_text(encoding="utf-8")
    except UnicodeDecodeError:
        raise CliError(f"bad map '{path}': neither a binary container nor UTF-8 JSON") from None
    except OSError as e:
        raise CliError(f"cannot read map '{path}': {_describe_os_error(e)}") from None
    try:
        data = json.loads(text)
    except ValueError as e:
        raise CliError(f"bad map '{path}': invalid JSON: {e}") from None
    if not isinstance(data, dict):
        raise CliError(f"bad map '{path}': expected a JSON object of morpheme to code, got {type(data).__name__}")
    if _ENC_FIELDS <= data.keys() and not isinstance(data.get("num_morphemes"), str):
        return "encrypted", None
    for key, value in data.items():
        if not isinstance(value, str):
            raise CliError(f"bad map '{path}': the code of {key!r} is {type(value).__name__}, not a string")
    return "plain", data


def _load_codec(path: str, level: str = "medium") -> tuple[_t.SarfCodec, str]:
    kind, plain = _container_kind(path)
    try:
        if plain is not None:
            return _t.SarfCodec(plain, level), kind
        return _t.SarfCodec.from_encrypted(path, level), kind
    except (OSError, ValueError, TypeError) as e:
        raise CliError(f"bad map '{path}': {e}") from None


def _batch(method: Callable[..., list[str]], threads: int | None) -> Callable[[list[str]], list[str]]:
    if threads is None:
        return method
    return lambda texts: method(texts, num_threads=threads)


# ---- commands -------------------------------------------------------------------------------------


def cmd_normalize(args: argparse.Namespace) -> int:
    # A codec with an empty map encodes by normalizing only, on the parallel batch path.
    codec = _t.SarfCodec({}, args.level)
    return _stream(args, "normalize", _batch(codec.encode_batch, args.threads))


def cmd_encode(args: argparse.Namespace) -> int:
    codec, _ = _load_codec(args.map, args.level)
    return _stream(args, "encode", _batch(codec.encode_batch, args.threads), count_chars=True)


def cmd_decode(args: argparse.Namespace) -> int:
    codec, _ = _load_codec(args.map)
    return _stream(args, "decode", _batch(codec.decode_batch, args.threads), count_chars=True)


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
                       morpheme_boundaries=args.morpheme_boundaries, num_threads=args.threads,
                       errors=args.errors, progress=not args.quiet and sys.stderr.isatty())
    except (OSError, ValueError) as e:
        raise CliError(str(e)) from None
    # Ctrl-C while the three files are written would leave a directory of two models.
    with _interrupts_deferred():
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


def cmd_seal(args: argparse.Namespace) -> int:
    suffix = Path(args.output).suffix
    if suffix not in (".bin", ".enc"):
        raise CliError(f"'{args.output}': the output name must end in .bin (binary container) or .enc (JSON container)")
    seal = _t.encrypt_morf_map_binary if suffix == ".bin" else _t.encrypt_morf_map
    try:
        count = seal(args.input, args.output)
    except OSError as e:
        raise CliError(f"cannot seal '{args.input}': {e}") from None
    except ValueError as e:
        raise CliError(f"bad map '{args.input}': {e}") from None
    if not args.quiet:
        print(f"sealed {count:,} morphemes into {args.output}", file=sys.stderr)
    return 0


def cmd_convert(args: argparse.Namespace) -> int:
    try:
        count = _t.convert_enc_to_bin(args.input, args.output)
    except (OSError, ValueError) as e:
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
    codec, kind = _load_codec(args.map)
    stats = codec.stats()
    info = {
        "path": args.map,
        "container": kind,
        "entries": codec.num_morphemes,
        "basic_pua_codes": stats["basic_pua_codes"],
        "supplementary_pua_codes": stats["supplementary_pua_codes"],
    }
    if args.json:
        print(json.dumps(info))
        return 0
    print(f"{args.map}")
    print(f"  container:             {_KIND_TEXT[kind]}")
    print(f"  entries:               {info['entries']:,}")
    print(f"  codes in basic PUA:    {info['basic_pua_codes']:,}  ({_BASIC_PUA})")
    print(f"  codes in plane 15 PUA: {info['supplementary_pua_codes']:,}  ({_PLANE15_PUA})")
    return 0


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
    stream.add_argument("input", nargs="?", metavar="IN", help="input file (default: stdin)")
    stream.add_argument("-o", "--output", metavar="OUT", help="output file (default: stdout)")
    stream.add_argument("-v", "--verbose", action="store_true", help="print a throughput summary at the end")
    stream.add_argument("--block-size", type=_positive, default=DEFAULT_BLOCK_BYTES, metavar="BYTES",
                        help="bytes of lines per batch (default: %(default)s)")

    def add(name: str, fn: Callable[[argparse.Namespace], int], help_text: str,
            parents: list[argparse.ArgumentParser]) -> argparse.ArgumentParser:
        p = sub.add_parser(name, parents=parents, help=help_text, description=help_text)
        p.set_defaults(func=fn)
        return p

    threads = argparse.ArgumentParser(add_help=False)
    threads.add_argument("--threads", type=_positive, metavar="N",
                         help="worker threads (default: the shared pool, TESSARLINE_NUM_THREADS or one per CPU)")
    level = argparse.ArgumentParser(add_help=False)
    level.add_argument("--level", choices=LEVELS, default="medium", help="normalization level (default: medium)")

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

    p = add("seal", cmd_seal, "seal a plain JSON map into a .bin or .enc container", [common])
    p.add_argument("input", metavar="MAP.json")
    p.add_argument("output", metavar="OUT.bin|OUT.enc")
    p = add("convert", cmd_convert, "convert a .enc container into a .bin container", [common])
    p.add_argument("input", metavar="IN.enc")
    p.add_argument("output", metavar="OUT.bin")
    p = add("inspect", cmd_inspect, "show a map's container kind, entries and codes by plane", [])
    p.add_argument("map", metavar="MAP", help="morpheme map: .json, .enc or .bin")
    p.add_argument("--json", action="store_true", help="print one JSON object")
    return parser


def _quiet_broken_pipe() -> None:
    # The reader went away (`| head`): stop quietly, and keep the interpreter's final flush of
    # stdout from raising again on exit.
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())


def main(argv: list[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    try:
        status: int = args.func(args)
        return status
    except CliError as e:
        print(f"{PROG}: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        _quiet_broken_pipe()
        return 141
    except OSError as e:  # stdout/stdin failures and the like: one line, no traceback
        print(f"{PROG}: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
