"""Memory and latency figures for the reliability notes (not a timed test).

    PYTHONPATH=python .venv/bin/python bench/reliability_figures.py [--text-mb N]

Every figure is measured in a fresh interpreter, from the kernel's peak
resident size of that process (VmHWM, reset through /proc/self/clear_refs
right before the measured step), so figures do not disturb each other:

- bytes per entry of a 100,000-entry SarfCodec, against the same dict held by
  Python (both as the growth of the process's peak);
- bytes per rule of a TalvikTokenizer with 50,000 merges;
- peak growth of SarfCodec.normalize / encode / roundtrip on a large Arabic
  text, as a multiple of the text's UTF-8 size (200 MB by default);
- how long a long encode_batch takes to raise KeyboardInterrupt after SIGINT.
"""

import argparse
import json
import os
import subprocess
import sys
import textwrap

COMMON = """
import json, os, random, signal, sys, threading, time
from tessarline._tessarline import SarfCodec, TalvikTokenizer

def peak():
    with open("/proc/self/status") as status:
        return next(int(l.split()[1]) * 1024 for l in status if l.startswith("VmHWM:"))

def reset_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    return peak()

LETTERS = "ابتثجحخدذرزسشصضطظعغفقكلمنهوي"
def words(n, seed=1):
    rng = random.Random(seed)
    out = set()
    while len(out) < n:
        out.add("".join(rng.choice(LETTERS) for _ in range(rng.randint(2, 7))))
    return sorted(out)
"""

CODEC = """
keys = words(100_000)
codes = [chr(0xF0000 + i) for i in range(len(keys))]
base = reset_peak()
mapping = {k.encode().decode(): c.encode().decode() for k, c in zip(keys, codes)}  # fresh strs
as_dict = peak() - base
base = reset_peak()
codec = SarfCodec(mapping)
as_codec = peak() - base
print(json.dumps({"entries": len(mapping), "dict_bytes_per_entry": as_dict / len(mapping),
                  "codec_bytes_per_entry": as_codec / len(mapping)}))
"""

TOKENIZER = """
rng = random.Random(2)
rules, vocab, seen = [], {}, set()
while len(rules) < 50_000:
    left = bytes(rng.randrange(97, 123) for _ in range(rng.randint(1, 3)))
    right = bytes([rng.randrange(97, 123)])
    if left + right in seen:
        continue
    seen.add(left + right)
    rules.append((left, right, left + right))
    vocab[(left + right).decode()] = 10 + len(vocab)
base = reset_peak()
start = time.perf_counter()
tok = TalvikTokenizer(vocab, rules)
seconds = time.perf_counter() - start
grown = peak() - base
print(json.dumps({"merges": len(rules), "bytes_per_merge": grown / len(rules), "build_seconds": seconds}))
"""

TEXT = """
size_mb = int(sys.argv[1])
sentence = "وَالْكِتَابُ فِي الْمَدْرَسَةِ الْعَرَبِيَّةِ، كتب الطالب الدرس ٢٠٢٤. "
text = sentence * (size_mb * 2**20 // len(sentence.encode()))
utf8 = len(text.encode())
codec = SarfCodec({w: chr(0xE000 + i) for i, w in enumerate(["ال", "كتاب", "مدرس", "عرب", "طالب", "درس"])})
out = {"text_utf8_mb": utf8 / 2**20}
for name in ("normalize", "encode", "roundtrip"):
    base = reset_peak()
    result = getattr(codec, name)(text)
    out[name] = (peak() - base) / utf8
    del result
print(json.dumps(out))
"""

CTRL_C = """
texts = ["وَالْكِتَابُ فِي الْمَدْرَسَةِ " * 400] * 4_000 * int(sys.argv[1])
codec = SarfCodec({"كتاب": "\\ue000"})
sent = []
def interrupt():
    time.sleep(0.5)
    sent.append(time.perf_counter())
    os.kill(os.getpid(), signal.SIGINT)
threading.Thread(target=interrupt).start()
start = time.perf_counter()
try:
    codec.encode_batch(texts)
    print(json.dumps({"interrupted": False, "batch_seconds": time.perf_counter() - start}))
except KeyboardInterrupt:
    print(json.dumps({"interrupted": True, "latency_ms": (time.perf_counter() - sent[0]) * 1000}))
"""


def measure(script, *args):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(COMMON + script), *map(str, args)],
                            capture_output=True, text=True, env=env)
    if result.returncode != 0:
        return {"error": result.stderr.strip().splitlines()[-1] if result.stderr.strip() else result.returncode}
    return json.loads(result.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--text-mb", type=int, default=200, help="size of the large text (UTF-8 MB)")
    args = parser.parse_args()
    figures = {
        "codec_100k": measure(CODEC),
        "tokenizer_50k_merges": measure(TOKENIZER),
        "peak_rss_multiple_of_input": measure(TEXT, args.text_mb),
        "ctrl_c_latency": measure(CTRL_C, 60),
    }
    print(json.dumps(figures, indent=2))


if __name__ == "__main__":
    main()
