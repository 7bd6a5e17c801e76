"""Parallel batches: same results as single calls, the lock released, fork-safe."""

import multiprocessing
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest
from support.helpers import child_env, needs_address_limit, run_python

from tessarline import _tessarline as T

MAP = {"\u0627\u0644": "\ue000", "\u0643\u062a\u0627\u0628": "\ue001", "\u0648": "\ue002", "\u0629": "\U000f0001"}
TEXTS = [
    "",
    "\u0627\u0644\u0643\u062a\u0627\u0628",
    "\u0648\u0627\u0644\u0643\u0650\u062a\u064e\u0627\u0628  \u0627\u0644\u0623\u0648\u0644 .",
    "\ue000 \ue001\ue002 1 2 3 @ x : // y . com",
    "plain ascii text\twith\ttabs\n",
    "\u0100\u0120\u0143",
    "\U0001f600 \u0627\u0644",
] * 50


@pytest.fixture(scope="module")
def codec():
    return T.SarfCodec(MAP, "aggressive")


@pytest.mark.parametrize("num_threads", [None, 0, 1, 2, 7])
def test_batches_equal_single_calls(codec, num_threads):
    encoded = codec.encode_batch(TEXTS, num_threads)
    assert encoded == [codec.encode(t) for t in TEXTS]
    assert codec.decode_batch(encoded, num_threads) == [codec.decode(t) for t in encoded]
    assert codec.roundtrip_batch(TEXTS, num_threads) == [codec.roundtrip(t) for t in TEXTS]


def test_argument_forms(codec):
    assert codec.encode_batch([]) == [] and codec.encode_batch([], 3) == []
    assert codec.encode_batch(tuple(TEXTS[:5])) == codec.encode_batch(TEXTS[:5])
    assert codec.decode_batch(texts=TEXTS[:3], num_threads=None) == codec.decode_batch(TEXTS[:3])

    class Texts(list):
        def __iter__(self):  # a subclass is read through its own iteration
            return iter(["\u0648"])

    assert codec.encode_batch(Texts(["ignored", "ignored"])) == ["\ue002"]
    results = codec.roundtrip_batch(["\u0648"])
    assert results == [("\u0648", "\u0648", True)] and type(results[0]) is tuple


@pytest.mark.parametrize(
    "texts, num_threads, exc, message",
    [
        ("\u0627\u0644", None, TypeError, "^argument 'texts': a str cannot be taken as a list"),
        ({"a": 1}, None, TypeError, "^argument 'texts': 'dict' object cannot be converted to 'Sequence'$"),
        ((t for t in ["a"]), None, TypeError, "^argument 'texts': 'generator' object cannot be converted"),
        (["a", 1], None, TypeError, "^argument 'texts': 'int' object cannot be converted to 'str'$"),
        (["a\ud800"], None, UnicodeEncodeError, "surrogates not allowed"),
        (["a"], -1, OverflowError, "negative"),
        (["a"], 2**64, OverflowError, "too big"),
        (["a"], 2.0, TypeError, "^argument 'num_threads': 'float' object cannot be interpreted as an integer$"),
        (["a"], "2", TypeError, "^argument 'num_threads': "),
    ],
)
def test_argument_errors(codec, texts, num_threads, exc, message):
    for method in (codec.encode_batch, codec.decode_batch, codec.roundtrip_batch):
        with pytest.raises(exc, match=message) as info:
            method(texts, num_threads)
        assert type(info.value) is exc


def test_thread_counts_shared_pool_and_parked_per_call_pools():
    # The calling thread is one of the workers: a pool of n workers starts n-1
    # threads. Argument errors start none; a per-call pool stays parked for the
    # next call of its size, which starts no thread of its own.
    out = run_python(
        """
        import os
        from tessarline import _tessarline as T
        tasks = lambda: set(os.listdir("/proc/self/task"))
        codec = T.SarfCodec({})
        before = tasks()
        for bad in [("x",), (["x"], -1), (["x"], 1.5), ([1],)]:
            try:
                codec.encode_batch(*bad)
            except (TypeError, OverflowError):
                pass
        print(len(tasks() - before))
        codec.encode_batch(["x"])                    # the shared pool starts here
        print(len(tasks() - before))
        codec.encode_batch(["x"] * 1000, 2)          # one helper, parked afterwards
        parked = tasks()
        print(len(parked - before))
        assert codec.decode_batch(["x"] * 1000, 2) == ["x"] * 1000
        print(tasks() == parked)
        """,
        env={"TESSARLINE_NUM_THREADS": "3"},
    )
    assert out.stdout.split() == ["0", "2", "3", "True"], out.stderr


def test_a_pool_gets_no_more_workers_than_chunks_of_work():
    # Two texts are at most two chunks: asking for thousands of workers must not
    # start thousands of threads. A watcher counts the threads while batches run.
    out = run_python(
        """
        import os, threading
        from tessarline import _tessarline as T
        codec = T.SarfCodec({})
        threads = lambda: len(os.listdir("/proc/self/task"))
        stop = threading.Event()
        peak = [0]
        def watch():
            while not stop.is_set():
                peak[0] = max(peak[0], threads())
        watcher = threading.Thread(target=watch)
        watcher.start()
        before = threads()
        for n in (4000, 65535, 0):
            assert codec.encode_batch(["a", "b"], n) == ["a", "b"]
            assert codec.roundtrip_batch(["a"], n) == [("a", "a", True)]
        stop.set()
        watcher.join()
        print(peak[0] - before)
        """,
        env={"TESSARLINE_NUM_THREADS": "64"},
    )
    assert out.stdout.strip() in {"0", "1", "2"}, (out.stdout, out.stderr)


@needs_address_limit
def test_pool_that_cannot_be_built_raises_internal_failure():
    # No room for worker stacks: the requested pool and the default-sized
    # fallback both fail, and the call raises InternalFailure.
    out = run_python(
        """
        import resource
        from tessarline import _tessarline as T
        codec = T.SarfCodec({})
        with open("/proc/self/statm") as f:
            limit = int(f.read().split()[0]) * resource.getpagesize() + (2 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        try:
            codec.encode_batch(["x"] * 1000, 4)  # enough work for four workers
        except Exception as e:
            print("Exception", type(e).__name__)
        except BaseException as e:
            print(type(e).__name__, str(e).startswith("Thread pool construction failed"))
        """,
        env={"TESSARLINE_NUM_THREADS": "2"},
    )
    assert out.stdout.split() == ["InternalFailure", "True"], out.stderr


def test_lock_is_released_while_a_batch_runs(codec):
    text = "\u0648\u0627\u0644\u0643\u0650\u062a\u064e\u0627\u0628 \u0627\u0644\u0639\u0631\u0628\u064a\u0629 " * 20000
    texts = [text] * 400
    window = {}

    def batch():
        window["start"] = time.monotonic()
        codec.encode_batch(texts, 2)
        window["end"] = time.monotonic()

    worker = threading.Thread(target=batch)
    stamps = []
    worker.start()
    while worker.is_alive():
        stamps.append(time.monotonic())
        codec.encode("\u0627\u0644")  # the same codec, from another thread
    worker.join()
    start, end = window["start"], window["end"]
    if end - start < 0.2:
        pytest.skip("batch too short on this machine to observe the lock")
    inside = [s for s in stamps if start + 0.05 < s < end - 0.05]
    assert len(inside) > 100


def test_concurrent_batches_from_several_threads_agree(codec):
    expected = codec.encode_batch(TEXTS, 1)
    results = [None] * 6

    def work(i):
        results[i] = codec.encode_batch(TEXTS, None if i % 2 else 2)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(6)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert all(r == expected for r in results)


def test_forked_child_runs_batches():
    out = run_python(
        """
        import os, sys
        from tessarline import _tessarline as T
        codec = T.SarfCodec({"ab": "\\ue000"})
        texts = ["xab"] * 1000
        assert codec.encode_batch(texts) == ["x\\ue000"] * 1000   # the parent's shared pool exists
        assert codec.encode_batch(texts, 2)[-1] == "x\\ue000"    # and a parked pool of two
        pid = os.fork()
        if pid == 0:
            ok = codec.encode_batch(texts) == ["x\\ue000"] * 1000 and codec.encode_batch(texts, 2)[0] == "x\\ue000"
            os._exit(0 if ok else 3)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status))
        """,
        timeout=30,
    )
    assert out.stdout.strip() == "0", out.stderr


def _child_batch(texts):
    return T.SarfCodec(MAP).encode_batch(texts)


# Forking a process that has pool threads is exactly the case under test.
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_multiprocessing_fork_workers(codec):
    codec.encode_batch(TEXTS)  # the shared pool exists before the fork
    ctx = multiprocessing.get_context("fork")
    with ctx.Pool(2) as pool:
        results = pool.map_async(_child_batch, [TEXTS[:20], TEXTS[20:40]]).get(timeout=30)
    plain = T.SarfCodec(MAP)
    assert results == [plain.encode_batch(TEXTS[:20]), plain.encode_batch(TEXTS[20:40])]


def test_every_storage_width_survives_a_batch(codec):
    # Texts travel to the workers in the str's own storage (1, 2 or 4 bytes
    # per character) and come back the same way.
    texts = ["ascii only", "caf\u00e9 \u00ff", "\u0627\u0644\u0643\u062a\u0627\u0628 \uffff", "\U0001f600\u0627\u0644",
             "\U000f0001\ue000", "", "\x00\x7f"]
    assert codec.encode_batch(texts) == [codec.encode(t) for t in texts]
    assert codec.decode_batch(texts) == [codec.decode(t) for t in texts]
    assert codec.roundtrip_batch(texts) == [codec.roundtrip(t) for t in texts]
    for text, result in zip(texts, codec.decode_batch(texts)):
        assert result == codec.decode(text) and result.isascii() == codec.decode(text).isascii()


# Diacritics only: medium normalization removes them all, so every result is
# the empty str (or a tuple of two) and a batch of any length costs next to no
# memory for its results. The batch is sized to take about eight seconds.
LONG_BATCH = """
import os, signal, sys, time
from tessarline import _tessarline as T
codec = T.SarfCodec({"ab": "\\ue000"})
text = "\\u064e" * 2000
probe = [text] * 4000
start = time.perf_counter()
codec.METHOD(probe, NUM_THREADS)
per_text = (time.perf_counter() - start) / len(probe)
count = min(int(8.0 / per_text), 20_000_000)
texts = [text] * count
"""


def long_batch(method, num_threads):
    return LONG_BATCH.replace("METHOD", method).replace("NUM_THREADS", repr(num_threads))


# The signal comes while the texts are read (the lock held), or while the
# workers run, depending on the delay.
@pytest.mark.parametrize("method, num_threads, delay", [("encode_batch", None, 0.3), ("roundtrip_batch", 2, 1.5)])
def test_ctrl_c_interrupts_a_long_batch(method, num_threads, delay):
    script = long_batch(method, num_threads) + textwrap.dedent(f"""
        print("ready", count * per_text, flush=True)
        try:
            codec.{method}(texts, {num_threads!r})
            print("finished")
        except KeyboardInterrupt:
            print("interrupted", time.monotonic(), flush=True)
        # the codec and the pools work as before
        small = ["xab", "\\u064e", "ab" * 3] * 300
        assert codec.{method}(small, {num_threads!r}) == [codec.{method[:-6]}(t) for t in small]
        assert codec.encode_batch(small, 3) == [codec.encode(t) for t in small]
        print("ok")
    """)
    interrupt(script, delay)


def interrupt(script, delay):
    """Runs `script` in a child, which prints "ready" and the seconds its batch would take, then
    "interrupted" and the time, then "ok"; sends SIGINT `delay` seconds after "ready" and checks
    that the batch ended within a second of it and that what followed worked."""
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=child_env())
    try:
        ready = child.stdout.readline().split()
        assert ready and ready[0] == "ready", child.stderr.read()
        time.sleep(delay)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
    lines = out.split("\n")
    assert lines[0].split()[0] == "interrupted", (out, err)
    latency = float(lines[0].split()[1]) - sent
    assert float(ready[1]) > 4.0  # the whole batch would have taken that long
    assert latency < 1.0, latency
    assert lines[1] == "ok", err


# The tokenizer's batches on the calling thread, and the package's on the pool:
# texts of tatweel only (which normalization removes) and id lists without a
# text, so that every result is empty; again about eight seconds of work.
TOKENIZER_BATCH = """
import os, signal, sys, time
from tessarline import _tessarline as T, _tools
tok = T.TalvikTokenizer({"a": 5})
def encode(items):
    return tok.encode_batch(items, False)
def encode_on_pool(items):
    return _tools.encode_batch(tok, items, False, 2)
def decode(items):
    return tok.decode_batch(items)
ITEM = [999] * 2000 if "METHOD" == "decode" else "\u0640" * 2000
probe = [ITEM] * 2000
start = time.perf_counter()
METHOD(probe)
per_item = (time.perf_counter() - start) / len(probe)
count = min(int(8.0 / per_item), 20_000_000)
items = [ITEM] * count
print("ready", count * per_item, flush=True)
try:
    METHOD(items)
    print("finished")
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
assert METHOD(probe[:10]) == [[] if "METHOD" != "decode" else ""] * 10
print("ok")
"""


@pytest.mark.parametrize("method", ["encode", "encode_on_pool", "decode"])
def test_ctrl_c_interrupts_a_tokenizer_batch(method):
    interrupt(TOKENIZER_BATCH.replace("METHOD", method), 1.0)


def test_a_signal_handler_runs_during_a_batch_and_its_exception_ends_it():
    out = run_python(long_batch("encode_batch", 2) + textwrap.dedent("""
        calls = []
        def note(signum, frame):
            calls.append(signum)
        def fail(signum, frame):
            raise LookupError("from the handler")
        import subprocess
        def send(signum):
            # From another process: a thread of ours would need the interpreter
            # lock, which the batch holds while it reads its texts.
            subprocess.Popen(["/bin/sh", "-c", f"sleep 0.2; kill -{int(signum)} {os.getpid()}"])

        # A handler that returns lets the batch go on to its full result.
        signal.signal(signal.SIGUSR1, note)
        short = texts[: len(texts) // 4]
        send(signal.SIGUSR1)
        results = codec.encode_batch(short, 2)
        print(len(results) == len(short) and set(results) == {""}, calls == [signal.SIGUSR1])

        # A handler's exception ends the batch and is raised from it.
        signal.signal(signal.SIGUSR2, fail)
        send(signal.SIGUSR2)
        start = time.monotonic()
        try:
            codec.encode_batch(texts, 2)
        except LookupError as e:
            print(str(e), time.monotonic() - start < count * per_text / 2)
        """))
    assert out.stdout.split("\n")[:2] == ["True True", "from the handler True"], out.stderr


def test_no_unfilled_result_list_is_ever_visible():
    # A thread walks every list the collector knows while batches run; an
    # unfilled slot would crash it.
    out = run_python(
        """
        import gc, threading
        from tessarline import _tessarline as T
        codec = T.SarfCodec({"ab": "\\ue000"})
        texts = ["xab" * 40] * 100_000
        done = False
        walked = 0
        def walk():
            global walked
            while not done:
                for o in gc.get_objects():
                    if type(o) is list and o is not texts:
                        walked += sum(1 for x in o if x is None)  # touches every slot
        walker = threading.Thread(target=walk)
        walker.start()
        for threads in (None, 2, 1):
            assert codec.encode_batch(texts, threads)[-1] == "x\\ue000" * 40
            assert codec.roundtrip_batch(texts[:20_000], threads)[0][2] is True
        done = True
        walker.join()
        print("ok")
        """,
    )
    assert out.stdout.strip() == "ok", out.stderr
