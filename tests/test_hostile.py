"""Hostile use: interpreter exit during a batch, and input files built to hurt."""

import os
import subprocess
import sys
import textwrap

import pytest


def run_python(script, *args, timeout=60):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script), *args],
                          capture_output=True, text=True, env=env, timeout=timeout)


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
