"""tessarline.train_tokenizer: the native trainer against its plain definition, counts equal to
encode's, determinism, bad input and Ctrl-C."""

from __future__ import annotations

import fcntl
import filecmp
import os
import random
import signal
import struct
import subprocess
import sys
import termios
import textwrap
import time
from collections import Counter
from pathlib import Path

import pytest
from support import bpe_reference
from support.helpers import child_env, run_cli

import tessarline as tl
from tessarline import _tools
from tessarline.training import train

DATA = Path(__file__).resolve().parents[1] / "examples" / "data"
SAMPLE_FILES = [DATA / "quran_vowelled.txt", DATA / "quran_modern.txt", DATA / "l10n_modern.txt"]

# Material for generated lines: letters that merge a lot, Arabic letters, removed characters
# (tatweel, zero-width joiner, a control), two emoji that share their first three bytes, a
# code-like PUA character, the text of a special token, carriage returns and runs of spaces.
_ATOMS = ["a", "b", "c", "ab", "ba", "ا", "ل", "ب", "ت", "ال", "ـ", "\u200d", "\x07", "😀", "😁", "\ue000",
          "<s>", "<", ">", "\r", "é"]
MAP = {"ال": "\ue000", "ب": "\ue001", "cab": "\U000f0000"}


def generated_lines(seed: int, count: int = 40) -> list[str]:
    rng = random.Random(seed)
    lines = []
    for _ in range(count):
        words = ["".join(rng.choice(_ATOMS) for _ in range(rng.randint(1, 4))) for _ in range(rng.randint(0, 6))]
        lines.append(rng.choice([" ", "  "]).join(words) + rng.choice(["", " "]))
    return lines


def native(lines, vocab_size, morphemes=None, num_threads=1, **options):
    defaults = {"min_frequency": 2, "max_token_length": None, "morpheme_boundaries": False}
    o = {**defaults, **options}
    return _tools.train_bpe([], lines, vocab_size, morphemes, o["min_frequency"], o["max_token_length"],
                            o["morpheme_boundaries"], num_threads, False, None)


CASES = [
    # seed, vocab_size, map, options
    (1, 400, None, {}),
    (2, 400, MAP, {}),
    (3, 400, MAP, {"morpheme_boundaries": True}),
    (4, 400, None, {"min_frequency": 1}),
    (5, 400, MAP, {"max_token_length": 2, "min_frequency": 3}),
    (6, 170, None, {"min_frequency": 0}),
    (7, 400, MAP, {"min_frequency": 1, "morpheme_boundaries": True}),
    (8, 400, None, {}),
]


@pytest.mark.parametrize("seed, vocab_size, morphemes, options", CASES)
def test_native_trainer_is_its_definition(seed, vocab_size, morphemes, options):
    lines = generated_lines(seed)
    vocab, merges, stop, counts = bpe_reference.train(lines, vocab_size, morphemes, **options)
    for threads in (1, 2, 4):
        got = native(lines, vocab_size, morphemes, threads, **options)
        assert got["merges"] == merges
        assert list(got["vocab"].items()) == list(vocab.items())
        assert got["stop"] == stop
        assert got["token_counts"] == counts
    assert not any(right.startswith(b" ") for _, right, _ in merges)


def encode_counts(tokenizer, lines):
    counts: Counter[int] = Counter()
    for line in lines:
        counts.update(tokenizer.encode(line, False))
    return counts


def test_final_counts_are_encode_counts_on_the_sample_corpus():
    # Pairs are counted within pieces cut before spaces, yet encode merges whole lines: equal
    # counts show that no learned rule joins two pieces.
    morphemes = tl.training.read_morpheme_map(DATA / "morf_map.json")
    result = train(SAMPLE_FILES, vocab_size=2500, morpheme_map=morphemes)
    lines = [line for f in SAMPLE_FILES for line in bpe_reference.lines_of(f.read_text(encoding="utf-8"))]
    assert result.lines == len(lines)
    expected = encode_counts(result.tokenizer, lines)
    assert {i: n for i, n in enumerate(result.token_counts) if n} == dict(expected)


def test_vocabulary_layout_and_dense_ids(tmp_path):
    result = train(texts=["قال ال😀 x"] * 3, vocab_size=160, morpheme_map={"ال": "\ue000", "x": "\ue001"})
    tok = result.tokenizer
    tok.save_pretrained(str(tmp_path))
    import json

    vocab = json.loads((tmp_path / "vocab.json").read_text(encoding="utf-8"))
    assert list(vocab.items())[:6] == [("<pad>", 0), ("<unk>", 1), ("<s>", 2), ("</s>", 3), ("\x00", 4), ("\x01", 5)]
    assert sorted(vocab.values()) == list(range(len(vocab))) and tok.vocab_size == len(vocab)
    base = [t for t, i in vocab.items() if 132 <= i < result.base_alphabet]
    assert base == ["ق", "\ue000", "\ue001", "😀"]  # corpus characters (U+FFFD-free) by code point, codes after
    assert tok.decode(tok.encode("قال 😀 x")) == "قال 😀 x"


def test_special_texts_are_never_learned():
    model = native(["<s>x</s> <pad> <unk>"] * 50, 400, min_frequency=1)
    results = {result for _, _, result in model["merges"]}
    assert not results & {b"<s>", b"</s>", b"<pad>", b"<unk>"}
    assert [model["vocab"][t] for t in ("<pad>", "<unk>", "<s>", "</s>")] == [0, 1, 2, 3]
    assert b"<s>x</s>" in results  # only the exact texts are kept out: learning goes around them


def test_determinism_over_threads_and_file_order(tmp_path):
    files = []
    for k in range(4):
        f = tmp_path / f"part{k}.txt"
        f.write_text("\n".join(generated_lines(100 + k, 300)), encoding="utf-8")
        files.append(f)
    dirs = []
    for n, order in enumerate([files, files[::-1], files[1:] + files[:1]]):
        for threads in (1, 2, 3):
            d = tmp_path / f"out{n}-{threads}"
            train([str(f) for f in order], vocab_size=600, morpheme_map=MAP, num_threads=threads,
                  min_frequency=1).tokenizer.save_pretrained(str(d))
            dirs.append(d)
    names = ["vocab.json", "merges.json", "morphemes.json"]
    for d in dirs[1:]:
        match, mismatch, errors = filecmp.cmpfiles(dirs[0], d, names, shallow=False)
        assert match == names, (d, mismatch, errors)


def test_texts_and_files_and_line_endings_train_alike(tmp_path):
    lines = [line.replace("\r", "") for line in generated_lines(9, 100)]
    f = tmp_path / "corpus.txt"
    f.write_bytes("\r\n".join(lines).encode())
    from_file = train(str(f), vocab_size=500)
    from_texts = train(iter(lines), vocab_size=500)
    from_one_text = train(texts=["\n".join(lines)], vocab_size=500)
    for other in (from_texts, from_one_text):
        assert other.token_counts == from_file.token_counts
        assert other.tokenizer.encode("ab ba") == from_file.tokenizer.encode("ab ba")


@pytest.fixture
def corpus_file(tmp_path):
    f = tmp_path / "c.txt"
    f.write_text("ab ab ab\nba ba\n", encoding="utf-8")
    return f


def _bad_utf8(tmp_path):
    f = tmp_path / "bad.txt"
    f.write_bytes(b"ab ab\nba\nx\xffy ab\n")
    return f


@pytest.mark.parametrize(
    "make_args, error, message",
    [
        (lambda p, f: ([], {"texts": ["", "\u0640\u200b"]}), ValueError, "the corpus is empty"),
        (lambda p, f: ([str(p / "missing.txt")], {}), OSError, "cannot read '{p}/missing.txt': No such file"),
        (lambda p, f: ([str(p)], {}), OSError, "cannot read '{p}': Is a directory"),
        (lambda p, f: ([str(_bad_utf8(p))], {}), ValueError,
         "{p}/bad.txt: line 3: invalid UTF-8 (byte 0xff at column 2)"),
        (lambda p, f: ([str(f)], {"vocab_size": 131}), ValueError,
         "vocab_size 131 is below the base alphabet of 132 entries"),
        (lambda p, f: ([str(f)], {"vocab_size": 0}), ValueError, "vocab_size must be at least 1"),
        (lambda p, f: ([str(f)], {"errors": "ignore"}), ValueError, "errors must be 'strict' or 'replace'"),
        (lambda p, f: ([str(f), 3], {}), TypeError, "holds file paths, not int"),
        (lambda p, f: (iter(["ab"]), {"texts": ["a"]}), TypeError, "texts given twice"),
        (lambda p, f: (None, {"texts": iter(["ab", 5])}), TypeError, "texts must be str, not 'int'"),
        (lambda p, f: (None, {"texts": ["ab"], "morpheme_map": {"ab": "xy"}}), ValueError,
         "expected a string of length 1"),
    ],
)
def test_bad_input(tmp_path, corpus_file, make_args, error, message):
    corpus, options = make_args(tmp_path, corpus_file)
    with pytest.raises(error) as e:
        train(corpus, **options)
    assert message.format(p=tmp_path) in str(e.value)


def test_below_base_alphabet_names_the_figures(corpus_file):
    with pytest.raises(ValueError, match=r"vocab_size 150 is below the base alphabet of 151 entries \(4 special texts, "
                                         r"128 ASCII characters, 19 characters seen"):
        train(texts=["ابتثجحخدذرزسشصضطظعغ " * 2], vocab_size=150)


def test_morpheme_maps_come_from_any_map_file():
    fixtures = Path(__file__).resolve().parent / "data"
    plain = tl.training.read_morpheme_map(fixtures / "fixture_map.json")
    for sealed in ("fixture_map.bin", "fixture_map.enc"):
        assert tl.training.read_morpheme_map(fixtures / sealed) == plain


def test_errors_replace_reads_invalid_bytes_as_replacement_character(tmp_path):
    tok = train([str(_bad_utf8(tmp_path))], vocab_size=200, errors="replace", min_frequency=1).tokenizer
    assert "\ufffd" in tok.tokenize("\ufffd")


def test_iterator_failure_propagates():
    def texts():
        yield "ab ab"
        raise RuntimeError("source broke")

    with pytest.raises(RuntimeError, match="source broke"):
        train(texts=texts(), vocab_size=300)


def test_early_stop_warns_and_says_why():
    with pytest.warns(UserWarning, match="min_frequency"):
        tok = tl.train_tokenizer(texts=["ab ab cd"], vocab_size=1000, progress=False)
    assert tok.vocab_size < 1000


def test_progress_reports_each_phase():
    seen = []
    train(texts=generated_lines(3), vocab_size=300, progress=lambda phase, done, total: seen.append(phase))
    assert [p for k, p in enumerate(seen) if k == 0 or seen[k - 1] != p] == ["read", "count", "merge"]


# ---- Ctrl-C --------------------------------------------------------------------------------

_INTERRUPTED_CHILD = textwrap.dedent(
    """
    import sys, time
    from tessarline.training import train
    phase, threads = sys.argv[1], int(sys.argv[2])
    reports = 0  # in the phase

    def report(p, done, total):
        global reports
        if p == phase:
            reports += 1
            if reports == 1:
                print("started", flush=True)

    def lines():
        import random
        rng = random.Random(5)
        words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))
                 for _ in range(100000)]
        k = 0
        while phase == "read" or k < 20000:  # endless while reading, a long merge after
            yield " ".join(rng.choice(words) for _ in range(12))
            k += 1

    try:
        train(texts=lines(), vocab_size=200000, min_frequency=1, progress=report, num_threads=threads)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), reports, flush=True)
    """
)


# One thread merges alone; two make the frequent merges as a team and the rare ones alone. While
# merging, only the hook lets Python see the signal: it must keep being asked, not first at the
# phase's end (reading asks the texts' iterator, which Python interrupts itself).
@pytest.mark.parametrize("phase, threads, reports_at_least", [("read", 2, 1), ("merge", 1, 3), ("merge", 2, 3)])
def test_ctrl_c_stops_training_promptly(phase, threads, reports_at_least):
    child = subprocess.Popen([sys.executable, "-c", _INTERRUPTED_CHILD, phase, str(threads)], stdout=subprocess.PIPE,
                             text=True, env=child_env())
    try:
        assert child.stdout.readline().strip() == "started"
        time.sleep(0.3)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        word, when, reports = child.stdout.readline().split()
        assert word == "interrupted"
        assert int(reports) >= reports_at_least
        # 100 ms is the goal (bench/README.md gives the figure); a loaded machine gets slack.
        assert float(when) - sent < 1.0
    finally:
        child.kill()
        child.wait()


# ---- the command ------------------------------------------------------------------------------


def run_training(*args: object, **kwargs) -> subprocess.CompletedProcess:
    return run_cli(*args, text=True, timeout=300, **kwargs)


def test_cli_trains_the_sample_corpus_into_a_loadable_directory(tmp_path):
    out = tmp_path / "tok"
    r = run_training("train", *SAMPLE_FILES, "-o", out, "--vocab-size", 2000, "--map", DATA / "morf_map.bin", "-v")
    assert r.returncode == 0, r.stderr
    assert "2,000 vocabulary entries" in r.stderr and "saved to" in r.stderr
    tok = tl.TalvikTokenizer.from_pretrained(str(out))
    assert tok.vocab_size == 2000
    api = train(SAMPLE_FILES, vocab_size=2000, morpheme_map=DATA / "morf_map.json").tokenizer
    assert tok.encode("بسم الله الرحمن الرحيم") == api.encode("بسم الله الرحمن الرحيم")


def test_cli_says_when_learning_ends_early(tmp_path):
    corpus = tmp_path / "c.txt"
    corpus.write_text("ab ab cd\n", encoding="utf-8")
    r = run_training("train", corpus, "-o", tmp_path / "tok", "--vocab-size", 500)
    assert r.returncode == 0
    assert r.stderr == ("tessarline train: 133 of 500 vocabulary entries: the most frequent pair left was seen "
                        "fewer than min_frequency times\n")  # 132 base entries and "ab"


@pytest.mark.parametrize(
    "args, message",
    [
        (["missing.txt"], "tessarline: cannot read 'missing.txt': No such file or directory (os error 2)"),
        ([DATA / "quran_modern.txt", "--vocab-size", 100], "tessarline: vocab_size 100 is below the base alphabet"),
        ([DATA / "quran_modern.txt", "--map", "missing.json"], "tessarline: bad map 'missing.json'"),
    ],
)
def test_cli_failures_write_nothing(tmp_path, args, message):
    r = run_training("train", *args, "-o", tmp_path / "tok", cwd=tmp_path)
    assert r.returncode == 1
    assert r.stderr.startswith(message), r.stderr
    assert not (tmp_path / "tok").exists()


def _unread(fd: int) -> int:
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]


def test_cli_ctrl_c_writes_nothing(tmp_path):
    # The corpus is a FIFO kept open, as `train <(zcat corpus.gz)` with a slow writer: the trainer
    # waits for input when the signal comes, however fast the machine.
    corpus = tmp_path / "corpus.fifo"
    os.mkfifo(corpus)
    child = subprocess.Popen([sys.executable, "-m", "tessarline", "train", str(corpus), "-o", str(tmp_path / "tok"),
                              "--vocab-size", "500", "--min-frequency", "1"], stderr=subprocess.PIPE, text=True,
                             env=child_env())
    writer = os.open(corpus, os.O_RDWR)  # does not wait for the reader, and holds the FIFO open
    try:
        os.write(writer, "one line of the corpus\n".encode() * 1000)
        deadline = time.monotonic() + 60
        while _unread(writer) and time.monotonic() < deadline:  # the child has started and read it
            time.sleep(0.05)
        time.sleep(0.2)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=60)
        stopped = time.monotonic()
    finally:
        os.close(writer)
        child.kill()
        child.wait()
    assert child.returncode == 130 and "interrupted" in err, err
    assert stopped - sent < 5  # promptly, not when the writer closes
    assert not (tmp_path / "tok").exists()
