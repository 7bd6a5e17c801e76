"""Hostile use: interpreter exit during a batch, and input files built to hurt."""

import collections.abc
import functools
import json
import sys

import pytest
from support.helpers import needs_address_limit, run_python, under_address_sanitizer


# ---------------------------------------------------------------------------
# Interpreter exit while a daemon thread is inside a batch
# ---------------------------------------------------------------------------

# The main thread returns while a daemon thread keeps running batches. The
# objects with finalizers make the interpreter's shutdown take long enough that
# a batch ends during it and asks for the lock back, which the interpreter
# answers by ending the thread.
EXIT_DURING_BATCH = """
    import sys, threading, time
    from tessarline._tessarline import SarfCodec
    codec = SarfCodec({"كتب": "\\ue000"})
    texts = ["كتب الولد " * 20] * 64
    threads = None if sys.argv[1] == "shared" else 2

    class SlowToFinalize:
        def __del__(self):
            sum(range(100))

    keep = [SlowToFinalize() for _ in range(100_000)]
    started = threading.Event()

    def work():
        started.set()
        while True:
            codec.encode_batch(texts, num_threads=threads)

    threading.Thread(target=work, daemon=True).start()
    started.wait()
    time.sleep(0.05)
"""


@pytest.mark.parametrize("pool", ["shared", "per-call"])
def test_exit_while_a_daemon_thread_runs_batches(pool):
    for _ in range(3):
        result = run_python(EXIT_DURING_BATCH, pool)
        assert (result.returncode, result.stderr) == (0, "")


def test_a_batch_in_a_finalizer_still_runs():
    # The thread that runs the shutdown keeps the lock it asks for.
    result = run_python("""
        from tessarline._tessarline import SarfCodec
        codec = SarfCodec({"كتب": "\\ue000"})

        class Late:
            def __del__(self):
                print(codec.encode_batch(["كتب"] * 4, num_threads=2))

        keep = Late()
    """)
    assert (result.returncode, result.stdout, result.stderr) == (0, "['\\ue000', '\\ue000', '\\ue000', '\\ue000']\n", "")


# ---------------------------------------------------------------------------
# Hostile files: each gives its clean error (or loads) in bounded memory
# ---------------------------------------------------------------------------

MB = 1 << 20

# Runs one call in a fresh interpreter and reports what it raised (or
# returned), the message's length, and the process's peak memory.
PROBE = """
    import json, sys
    from tessarline import _tessarline as T
    from tessarline._tessarline import SarfCodec, TalvikTokenizer
    try:
        outcome = ["returned", repr(eval(sys.argv[1]))]
    except BaseException as e:
        outcome = [type(e).__name__, str(e)]
    # VmHWM starts afresh with this program; ru_maxrss would carry the
    # parent's peak over the fork.
    with open("/proc/self/status") as status:
        peak = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmHWM:"))
    print(json.dumps([outcome[0], outcome[1][:400], len(outcome[1]), peak]))
"""


@functools.cache
def baseline_peak():
    result = run_python(PROBE, "None")
    return json.loads(result.stdout)[3]


def enc_text(**members):
    """An .enc document: sound fields, with `members` replacing or adding some."""
    record = {"version": "1.0", "algorithm": "AES-256-GCM", "iv": "A" * 16, "data": "A" * 24,
              "checksum": "A" * 43 + "=", "num_morphemes": 0}
    record.update(members)
    return json.dumps(record)


def deep(depth):
    return "[" * depth + "]" * depth


def huge(char):
    return char * (100 * MB)

# id, file content (made when the case runs), call (with {path} and {out}),
# outcome, start of the message
HOSTILE_FILES = [
    ("bin announcing 2**32-1 bytes", lambda: b"SARF\x00\x01\x00\x00" + bytes(12) + b"\xff\xff\xff\xff" + bytes(40),
     "SarfCodec.from_binary({path!r})", "OSError",
     "Crypto error: File truncated: expected 4294967351 bytes, got 64"),
    ("enc with a 100 MB num_morphemes string", lambda: enc_text(num_morphemes=huge("x")),
     "SarfCodec.from_encrypted({path!r})", "OSError",
     'Crypto error: Invalid encrypted file: invalid type: string "xxxxxxxx'),
    ("enc with an odd-length Base64 iv", lambda: enc_text(iv="A" * 15),
     "SarfCodec.from_encrypted({path!r})", "OSError",
     "Crypto error: Invalid IV: invalid length 15: Base64 text must be a multiple of 4 characters long"),
    ("enc with odd-length Base64 data", lambda: enc_text(data="A" * 1_000_001),
     "SarfCodec.from_encrypted({path!r})", "OSError", "Crypto error: Invalid data: invalid length 1000001"),
    ("enc 10**5 deep", lambda: '{"extra": ' + deep(10**5) + "}",
     "SarfCodec.from_encrypted({path!r})", "OSError",
     "Crypto error: Invalid encrypted file: recursion limit exceeded at line 1 column 138"),
    ("enc as an array 10**5 deep", lambda: deep(10**5),
     "SarfCodec.from_encrypted({path!r})", "OSError",
     "Crypto error: Invalid encrypted file: invalid type: sequence, expected a string at line 1 column 2"),
    ("plain map 10**5 deep", lambda: '{"a": ' + deep(10**5) + "}",
     "T.encrypt_morf_map({path!r}, {out!r})", "ValueError",
     "Invalid JSON: invalid type: sequence, expected a string at line 1 column 7"),
    ("plain map of 100 MB of quotation marks", lambda: "{" + huge('"'),
     "T.encrypt_morf_map({path!r}, {out!r})", "ValueError", "Invalid JSON: expected `:` at line 1 column 4"),
    ("plain map with a 100 MB morpheme", lambda: json.dumps({huge("x"): "\ue000"}),
     "T.encrypt_morf_map_binary({path!r}, {out!r})", "returned", "1"),
    ("plain map with a 100 MB number", lambda: '{"a": ' + huge("9") + "}",
     "T.encrypt_morf_map({path!r}, {out!r})", "ValueError", "Invalid JSON: invalid type: integer `99999999"),
]


TOKENIZER_FILES = ("vocab.json", "merges.json", "morphemes.json")


def tokenizer_dir(**files):
    """A tokenizer directory: sound empty files, with `files` (by stem) replacing some."""
    return {name: files.get(name.split(".")[0], "[]" if name == "merges.json" else "{}") for name in TOKENIZER_FILES}


def million_rules():
    # Distinct pairs of two-byte symbols, each with its result.
    rules = (f"[[[{a}, {b}], [{c}, {d}]], [{a}, {b}, {c}, {d}], {a * 100 + b}]"
             for a in range(97, 197) for b in range(97, 197) for c in range(97, 197) for d in range(97, 98 + 0))
    return "[" + ",\n".join(rules) + "]"


HOSTILE_FILES += [
    (f"tokenizer {stem} 10**5 deep", lambda stem=stem: tokenizer_dir(**{stem: deep(10**5)}),
     "TalvikTokenizer.from_pretrained({path!r})", "ValueError", "JSON error: ")
    for stem in ("vocab", "merges", "morphemes")
] + [
    ("tokenizer vocab with a 100 MB string", lambda: tokenizer_dir(vocab='{"' + huge("x") + '": "x"}'),
     "TalvikTokenizer.from_pretrained({path!r})", "ValueError", 'JSON error: invalid type: string "x"'),
    ("tokenizer with a million merge rules", lambda: tokenizer_dir(merges=million_rules()),
     "TalvikTokenizer.from_pretrained({path!r}).vocab_size", "returned", "0"),
]


@pytest.mark.heavy
@pytest.mark.parametrize("content, call, outcome, message", [c[1:] for c in HOSTILE_FILES],
                         ids=[c[0] for c in HOSTILE_FILES])
def test_hostile_files(tmp_path, content, call, outcome, message):
    path = tmp_path / "input"
    content = content()
    if isinstance(content, dict):  # a directory of files
        path.mkdir()
        for name, text in content.items():
            (path / name).write_text(text)
        size = sum((path / name).stat().st_size for name in content)
    else:
        path.write_bytes(content if isinstance(content, bytes) else content.encode())
        size = path.stat().st_size
    del content
    result = run_python(PROBE, call.format(path=str(path), out=str(tmp_path / "out")), timeout=120)
    assert result.returncode == 0, result.stderr
    raised, text, length, peak = json.loads(result.stdout)
    assert (raised, text[:len(message)]) == (outcome, message)
    assert length <= 300  # an offending value is quoted by a short prefix only
    if not under_address_sanitizer():
        # The file's bytes, a few working copies of them, the interpreter.
        assert peak - baseline_peak() <= 5 * size + 64 * MB


# ---------------------------------------------------------------------------
# Claims and limits: lying lengths, memory that runs out
# ---------------------------------------------------------------------------


class LyingSequence(collections.abc.Sequence):
    """Three texts, whatever length it claims."""

    def __init__(self, claim):
        self.claim = claim

    def __len__(self):
        return self.claim

    def __getitem__(self, i):
        if i >= 3:
            raise IndexError(i)
        return ["كتب", "الولد", "x"][i]


@pytest.mark.parametrize("claim", [sys.maxsize, 10**9, 0])
def test_a_lying_length_is_only_a_hint(t, claim):
    codec = t.SarfCodec({"كتب": "\ue000"})
    assert codec.encode_batch(LyingSequence(claim)) == ["\ue000", "الولد", "x"]
    assert [r[2] for r in codec.roundtrip_batch(LyingSequence(claim), num_threads=2)] == [True] * 3


# Memory running out inside the library is MemoryError, which a caller can
# catch and recover from, in single calls, in batches (on the workers) and in
# the loaders alike.
@needs_address_limit
def test_out_of_memory_is_memory_error(tmp_path):
    script = """
        import resource, sys
        from tessarline._tessarline import SarfCodec
        codec = SarfCodec({"كتب": "\\ue000"})
        text = "كتب " * (16 << 20)
        big = SarfCodec({"k" * (64 << 20): "v"})
        big.encrypt_to_binary_file(sys.argv[1])
        del big
        with open("/proc/self/status") as status:
            size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (size + (48 << 20), resource.RLIM_INFINITY))
        calls = [lambda: codec.normalize(text), lambda: codec.roundtrip(text),
                 lambda: codec.encode_batch([text, text], num_threads=2),
                 lambda: SarfCodec.from_binary(sys.argv[1])]
        for call in calls:
            try:
                call()
                print("returned")
            except BaseException as e:
                print(type(e).__name__)
        print(codec.encode("كتب"))
    """
    result = run_python(script, str(tmp_path / "big.bin"))
    assert result.stdout.split() == ["MemoryError"] * 4 + ["\ue000"], result.stderr
