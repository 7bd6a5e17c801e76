"""The BPE merge against a plain Python formulation of its definition: rescan the whole sequence
after every merge, take the lowest rank anywhere, the leftmost among equal ranks; a rank of
4294967295 never applies; a pair listed twice ranks by its first rule and yields its last result."""

import json
import tempfile
from pathlib import Path

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tessarline import _tessarline as T

NEVER = 2**32 - 1
UNK = 1


def rescanning_merge(data: bytes, rules: list[tuple[bytes, bytes, bytes, int]]) -> list[bytes]:
    first_rank: dict[tuple[bytes, bytes], int] = {}
    last_result: dict[tuple[bytes, bytes], bytes] = {}
    for left, right, result, rank in rules:
        first_rank.setdefault((left, right), rank)
        last_result[(left, right)] = result
    symbols = [bytes([b]) for b in data]
    while len(symbols) >= 2:
        best, best_rank = None, NEVER
        for i in range(len(symbols) - 1):
            pair = (symbols[i], symbols[i + 1])
            if pair in first_rank and first_rank[pair] < best_rank:
                best, best_rank = i, first_rank[pair]
        if best is None:
            break
        symbols[best : best + 2] = [last_result[(symbols[best], symbols[best + 1])]]
    return symbols


def reference_ids(text: str, vocab: dict[str, int], rules) -> list[int]:
    ids = []
    for symbol in rescanning_merge(text.encode(), rules):
        try:
            ids.append(vocab.get(symbol.decode(), UNK))
        except UnicodeDecodeError:
            ids.append(UNK)
    return ids


def write_model(directory: Path, vocab: dict[str, int], rules) -> None:
    merges = [{"pair": [list(l), list(r)], "result": list(res), "rank": rank} for l, r, res, rank in rules]
    (directory / "vocab.json").write_text(json.dumps(vocab), encoding="utf-8")
    (directory / "merges.json").write_text(json.dumps(merges), encoding="utf-8")
    (directory / "morphemes.json").write_text("{}", encoding="utf-8")


# Pieces small enough that random rules often meet in random texts; "é" is two bytes, so
# rules also see halves of a character, and "" lets a result vanish.
PIECES = [b"a", b"b", b" ", b"\xc3", b"\xa9", b"ab", b"ba", b"aa", b"a ", b"\xc3\xa9", b"", b"bab", b"x"]
piece = st.sampled_from(PIECES)
rank = st.one_of(st.integers(0, 6), st.just(NEVER))
rules = st.lists(st.tuples(piece, piece, piece, rank), max_size=14)
texts = st.lists(st.text(alphabet="ab é", max_size=40), min_size=1, max_size=4)


def model_vocab() -> dict[str, int]:
    vocab = {}
    for k, p in enumerate(PIECES):
        try:
            vocab[p.decode()] = 10 + k
        except UnicodeDecodeError:
            pass
    return vocab


@settings(max_examples=400, deadline=None)
@given(rules=rules, texts=texts)
def test_merge_equals_rescanning_definition(rules, texts):
    vocab = model_vocab()
    # Ranks as given, through the directory (the only way to give ranks of one's own).
    with tempfile.TemporaryDirectory() as tmp:
        write_model(Path(tmp), vocab, rules)
        loaded = T.TalvikTokenizer.from_pretrained(tmp)
    # Ranks by position, through the constructor.
    built = T.TalvikTokenizer(vocab, [(l, r, res) for l, r, res, _ in rules])
    by_position = [(l, r, res, k) for k, (l, r, res, _) in enumerate(rules)]
    for text in texts:
        assert loaded.encode(text, False) == reference_ids(text, vocab, rules)
        assert built.encode(text, False) == reference_ids(text, vocab, by_position)


def test_merge_of_long_text_equals_definition():
    # A few thousand symbols with chains of merges: the heap against the rescanning loop.
    rules = [(b"a", b"b", b"ab", 3), (b"ab", b"ab", b"abab", 1), (b"b", b"a", b"ba", 3), (b"ba", b"a", b"x", 0),
             (b"x", b"b", b"ab", 2), (b"abab", b"abab", b"a", 0)]
    text = ("abababaab" * 37 + "baab" * 11 + "ab" * 50) * 3
    vocab = model_vocab()
    with tempfile.TemporaryDirectory() as tmp:
        write_model(Path(tmp), vocab, rules)
        assert T.TalvikTokenizer.from_pretrained(tmp).encode(text, False) == reference_ids(text, vocab, rules)


@pytest.mark.parametrize(
    "rules, text, expected",
    [
        # lowest rank first, in two passes
        ([(b"a", b"b", b"ab", 0), (b"ab", b"c", b"abc", 1)], "abc", ["abc"]),
        # leftmost among equal candidates; the leftover pair has no rule
        ([(b"a", b"a", b"aa", 0)], "aaa", ["aa", "a"]),
        # equal ranks at positions 0 and 3: position 0 first, then position 3 (now 2)
        ([(b"a", b"b", b"X", 5), (b"c", b"d", b"Y", 5), (b"X", b"c", b"Z", 0)], "abxcd", ["X", "x", "Y"]),
        # rank 4294967295 never applies
        ([(b"a", b"b", b"ab", NEVER)], "ab", ["a", "b"]),
        # a result other than the concatenation
        ([(b"a", b"b", b"Q", 0)], "ab", ["Q"]),
        # a pair listed twice: the first rule's rank (7 loses to 5), the last rule's result
        ([(b"x", b"y", b"q", 7), (b"y", b"z", b"YZ", 5), (b"x", b"y", b"xy", 2)], "xyz", ["x", "YZ"]),
        ([(b"x", b"y", b"q", 7), (b"x", b"y", b"xy", 2)], "xy", ["xy"]),
        # ranks far apart compare as numbers
        ([(b"a", b"b", b"ab", 4000000000), (b"b", b"c", b"Q", 3000000000), (b"a", b"Q", b"X", 2**31)], "abc",
         ["X"]),
    ],
)
def test_merge_cases(tmp_path, rules, text, expected):
    vocab = {t: 10 + k for k, t in enumerate(["a", "b", "c", "d", "x", "y", "z", "ab", "abc", "aa", "X", "Y", "Z",
                                              "Q", "q", "xy", "YZ"])}
    write_model(tmp_path, vocab, rules)
    tokenizer = T.TalvikTokenizer.from_pretrained(str(tmp_path))
    assert tokenizer.tokenize(text) == expected
