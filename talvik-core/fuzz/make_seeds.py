"""Writes the small seed corpora of the fuzz targets (talvik-core/fuzz/corpus/<target>/).

Run from the repository root; the files are committed, so this is only needed
when a seed changes. The fuzzers never write here: `make fuzz` grows its
working corpora under the build directory.
"""

import json
import os

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "..", "tests", "data")


def read(name):
    with open(os.path.join(DATA, name), "rb") as f:
        return f.read()


SEEDS = {
    "plain_map_fuzz": {
        "empty": "{}",
        "arabic": json.dumps({"ال": "\ue000", "كتاب": "\ue001", "ات": "\U000f0000"}, ensure_ascii=False),
        "escapes": '{"q\\"uote\\nline": "\\ue003", "\\ud83d\\ude00": "x", "a": "b", "a": "c"}',
    },
    "enc_container_fuzz": {
        "fixture": read("fixture_map.enc"),
        "array": '["1.0", "AES-256-GCM", "AAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAAAAAAAA==", "' + "A" * 43 + '=", 0]',
    },
    "bin_container_fuzz": {"fixture": read("fixture_map.bin")},
    "base64_fuzz": {"one": "QQ==", "two": "QUI=", "three": "QUJD"},
    # Two bytes of settings, then the text.
    "normalize_fuzz": {
        "arabic": b"\xff\x2a" + "الْكِتَابُ ـــ أإآ ى ة ٠١٢٣ \u200d\u200c\t\n  x".encode(),
        "nfkc": b"\x00\x04" + "ﷺ ﻻ ①".encode(),
    },
    # Map entries (key 0x01 code, separated by 0x00), 0x02 0x02, then the text.
    "codec_fuzz": {
        "map": "ال\x01\ue000\x00كتاب\x01\ue001\x00ات\x01\U000f0000\x02\x02الكتاب في المدرسة والكتابات".encode(),
        "bytes": "a\x01\ue000\x00\ue000\x01b\x02\x02a\ue000b".encode() + b"\xc3\xff",
    },
    # One byte of switches (and length limit), then the text.
    "protect_fuzz": {
        "spans": b"\x0f" + "الكتاب http://user@ex.com/a/b C:\\d\\e \\\\h\\s x@y.org 1/2 \U0001f44d\U0001f3fd".encode(),
        "limit": b"\x27" + "\ue800URL0\ue8ff http://a\x01\u0085b ſ@k.\u212a\u017f".encode(),
    },
}

for target, files in SEEDS.items():
    directory = os.path.join(HERE, "corpus", target)
    os.makedirs(directory, exist_ok=True)
    for name, content in files.items():
        with open(os.path.join(directory, name), "wb") as f:
            f.write(content.encode() if isinstance(content, str) else content)
