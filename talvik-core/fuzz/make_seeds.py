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
    # A selector byte (0 vocab, 1 merges, 2 morphemes), then the file's text.
    "tokenizer_files_fuzz": {
        "vocab": b"\x00" + json.dumps({"a": 4, "b": 5, "ab": 6, "\u0627": 7, "q\"\\\n": 8, "a": 9}, ensure_ascii=False).encode(),
        "merges": b"\x01" + json.dumps([{"pair": [[97], [98]], "result": [97, 98], "rank": 0},
                                         [[[216], [167]], [216, 167], 4294967295]], indent=2).encode(),
        "morphemes": b"\x02" + json.dumps({"ال": "\ue000", "كتاب": "\ue001", "": "x"}, ensure_ascii=False).encode(),
    },
    # A flag byte; rules (left 0x01 right 0x01 result 0x01 rank byte, separated
    # by 0x00), 0x02 0x02, vocabulary (text 0x01 id byte), 0x02 0x02, morphemes
    # (morpheme 0x01 code), 0x02 0x02, the text.
    "bpe_fuzz": {
        "concatenating": b"\x01" + b"a\x01b\x01\x01\x05\x00ab\x01c\x01\x01\x06\x00a\x01a\x01\x01\x05"
        + b"\x00\xd8\x01\xa7\x01\x01\x03\x00 \x01a\x01\x01\xff\x02\x02\x02\x02"
        + "ال\x01\ue000".encode() + b"\x02\x02" + "abc aaa ab الكتاب ـا\u200b".encode(),
        "results": b"\x00" + b"x\x01y\x01q\x01\x07\x00x\x01y\x01xy\x01\x03\x00a\x01 \x01a \x01\x04\x02\x02"
        + b"xy\x01\x09\x00q\x01\x0a\x00a \x01\x0b\x00a\x01\x0c\x02\x02" + b"\x02\x02xyxy a b\xd8\xa7",
    },
    # A flag byte (min_frequency, morpheme_boundaries, max_token_length), the
    # map, 0x02 0x02, the corpus.
    "trainer_fuzz": {
        "plain": b"\x02\x02\x02" + "abc abc ab الكتاب الكتاب\naab aab\r\n<s> <s> 😀 😁 😀".encode(),
        "boundaries": b"\x0d" + "ال\x01\ue000\x00ab\x01\U000f0000\x02\x02".encode()
        + "الكتاب الكتاب abab ab\u0640\u200bab\nالا الا".encode(),
    },
    # A flag byte (URLs, e-mail, paths, emoji runs, controls kept, length
    # limit, level), the limit byte, the map, 0x02 0x02, the text.
    "protected_path_fuzz": {
        "all": b"\x0f\x00" + "ال\x01\ue000\x00كتاب\x01\ue001\x02\x02".encode()
        + "الكتاب https://example.com/a?b=1 user@mail.example.org C:\\Windows\\System32 /usr/local/bin 1/2 😀الكتاب\x07".encode(),
        "limit": b"\x27\x0a" + "ال\x01\ue000\x02\x02".encode() + "FTP://x.y/ال".encode(),
        "overlap": b"\x07\x00\x02\x02" + "http://user@host.example.com/p \\\\srv\\share\\f".encode(),
    },
}

for target, files in SEEDS.items():
    directory = os.path.join(HERE, "corpus", target)
    os.makedirs(directory, exist_ok=True)
    for name, content in files.items():
        with open(os.path.join(directory, name), "wb") as f:
            f.write(content.encode() if isinstance(content, str) else content)
