"""TalvikTokenizer: the encode/decode pipeline, morpheme codes, batches, the constructor's
conversions, arguments that change while they are converted, and threads."""

import threading

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from support.reference import Decoder, tokenizer_prepare
from tessarline import _tessarline as T

TT = T.TalvikTokenizer


def char_level(chars: str, morphemes=None, extra_vocab=None) -> T.TalvikTokenizer:
    """A tokenizer whose rules join the bytes of every character in `chars` (left to right) and
    whose vocabulary gives each character an id from 10: tokenize() shows the prepared text."""
    rules, vocab = [], {}
    for c in dict.fromkeys(chars):
        data = c.encode()
        for k in range(1, len(data)):
            rules.append((data[:k], data[k : k + 1], data[: k + 1]))
        vocab[c] = 10 + len(vocab)
    vocab.update(extra_vocab or {})
    return TT(vocab, rules, morphemes)


ARABIC = "الكتاب"
CODES = {"ال": "\ue000", "كتاب": "\ue001"}


# ---- encode ---------------------------------------------------------------------------

@pytest.mark.parametrize(
    "text, special, expected",
    [
        ("", True, [2, 3]),
        ("", False, []),
        ("\u0640\u200b\ufeff\u202a\x07", True, [2, 3]),  # only removed characters
        ("\u0628", False, [1, 1]),  # no rule joins the two bytes: one unk per byte
        ("ab", True, [2, 10, 11, 3]),
    ],
)
def test_encode_cases(text, special, expected):
    assert TT({"a": 10, "b": 11}).encode(text, special) == expected


def test_encode_removes_only_what_normalization_removes():
    tok = char_level("بكa\u064e\u0623")
    assert tok.encode("ب\u0640ك") == tok.encode("بك")  # tatweel
    assert tok.encode("a\u200db\u2066") == tok.encode("ab")  # zero-width, bidi
    # diacritics and alef forms stay: the tokenizer does not fold spelling variants
    assert tok.tokenize("\u0623\u064e") == ["\u0623", "\u064e"]


def test_merges_cross_spaces():
    tok = TT({"a ": 7, "b": 8}, [(b"a", b" ", b"a ")])
    assert tok.encode("a b", False) == [7, 8]


def test_code_points_become_ids_of_their_vocab_entry():
    alef = "\u0627".encode()
    assert TT({"\u0627": 9}, [(alef[:1], alef[1:], alef)]).encode("\u0627\u0627", False) == [9, 9]


# ---- morpheme codes -----------------------------------------------------------------------

@pytest.mark.parametrize(
    "morphemes, text, tokens",
    [
        (CODES, ARABIC, ["\ue000", "\ue001"]),
        ({}, "اب", ["ا", "ب"]),
        ({"ال": "\ue000", "الك": "\ue001"}, ARABIC, ["\ue001", "ت", "ا", "ب"]),  # the longest wins
        ({"x": "\ue000", "y": "\ue000"}, "xy", ["\ue000", "\ue000"]),  # a shared code
        ({"": "\ue002"}, "ab", ["a", "b"]),  # an empty morpheme never matches
        (CODES, "\ue001ال", ["\ue001", "\ue000"]),  # a code in the input passes through
    ],
)
def test_morphemes_become_codes(morphemes, text, tokens):
    tok = char_level(ARABIC + "abxy\ue000\ue001\ue002", morphemes)
    assert tok.tokenize(text) == tokens


@pytest.mark.parametrize(
    "morphemes, ids_of, expected",
    [
        (CODES, ARABIC, ARABIC),
        (CODES, "\ue001 \ue000", "كتاب ال"),
        ({"": "\ue002"}, "a\ue002b", "ab"),  # its code decodes to nothing
        ({}, "a\ue002b", "a\ue002b"),
    ],
)
def test_decode_turns_codes_into_morphemes(morphemes, ids_of, expected):
    tok = char_level(ARABIC + "ab \ue000\ue001\ue002", morphemes)
    plain = char_level(ARABIC + "ab \ue000\ue001\ue002")
    assert tok.decode(plain.encode(ids_of)) == expected


def test_shared_code_decodes_to_one_of_its_morphemes():
    tok = char_level("xy\ue000", {"x": "\ue000", "y": "\ue000"})
    assert tok.decode(tok.encode("x")) in ("x", "y")


# ---- against the reference, on str of every width ------------------------------------------------

# Removed and kept characters, Latin-1 and Arabic, codes in and beyond the BMP, byte-level
# substitutes, an emoji.
ALPHABET = "ab \t\n\r\x07\x85\xe9\u0627\u0644\u0643\u062a\u0628\u0640\u200b\u200d\u2066\ufeff" \
           "\ue000\ue001\U000f0000\u0120\u010a\U0001f600"
MORPHEME_KEYS = ["\u0627\u0644", "\u0643\u062a\u0627\u0628", "\u0628", "a", "ab", "\xe9", "", "\U0001f600a", "b\u0640a"]
MORPHEME_CODES = ["\ue000", "\ue001", "\ue002", "\U000f0000", "\U000f0001", "a"]
morpheme_tables = st.lists(st.sampled_from(MORPHEME_KEYS), unique=True, max_size=5).flatmap(
    lambda keys: st.permutations(MORPHEME_CODES).map(lambda codes: dict(zip(keys, codes))))


def widths(text: str) -> list[str]:
    """The text in 1-byte storage (its Latin-1 characters), in 2-byte storage (its BMP characters
    and one beyond Latin-1) and in 4-byte storage (one beyond the BMP added)."""
    return ["".join(c for c in text if c <= "\xff"), "\u0628" + "".join(c for c in text if c <= "\uffff"),
            text + "\U0001f600"]


@settings(max_examples=300, deadline=None)
@given(text=st.text(alphabet=ALPHABET, max_size=30), morphemes=morpheme_tables)
def test_prepare_and_decode_equal_the_reference_at_every_width(text, morphemes):
    chars = ALPHABET + "".join(MORPHEME_CODES)
    tok = char_level(chars, morphemes)
    plain = char_level(chars)
    for variant in widths(text):
        prepared = tokenizer_prepare(variant, morphemes)
        tokens = tok.tokenize(variant)
        assert all(len(token) == 1 for token in tokens)
        assert "".join(tokens) == prepared
        plain_ids = plain.encode(variant, False)
        assert tok.decode(plain_ids) == Decoder(morphemes).decode(tokenizer_prepare(variant, {}))
        assert tok.decode_batch([plain_ids, []]) == [tok.decode(plain_ids), ""]
        assert tok.encode_batch([variant]) == [tok.encode(variant)]


def test_surrogates_are_refused_as_str_encode_refuses_them():
    tok = char_level("ab")
    for call in (lambda: tok.encode("a\ud800b"), lambda: tok.tokenize("\udfff"),
                 lambda: tok.encode_batch(["a", "b\ud800"])):
        with pytest.raises(UnicodeEncodeError, match="surrogates not allowed"):
            call()


# ---- decode -------------------------------------------------------------------------------

VOCAB = {"<pad>": 0, "<unk>": 1, "<s>": 2, "</s>": 3, "hello": 5, "\u0120b": 6, "a": 7}


@pytest.mark.parametrize(
    "ids, skip, expected",
    [
        ([2, 5, 3, 0], True, "hello"),
        ([2, 5, 3, 0], False, "<s>hello</s><pad>"),
        ([1], True, "<unk>"),  # unk is never skipped
        ([5, 999, 77], True, "hello"),  # ids without a text are left out
        ([], True, ""),
        ([7, 6], True, "a b"),  # byte-level substitutes become what they stand for
    ],
)
def test_decode_cases(ids, skip, expected):
    assert TT(VOCAB).decode(ids, skip) == expected


def test_special_ids_in_vocab_encode_normally_and_are_skipped_by_decode():
    tok = TT({"x": 0, "y": 2, "z": 3, "w": 4})
    ids = tok.encode("xyzw", False)
    assert ids == [0, 2, 3, 4]
    assert tok.decode(ids) == "w"
    assert tok.decode(ids, False) == "xyzw"


def test_tokenize_keeps_vocab_texts_as_they_stand():
    g = "\u0120".encode()
    tok = TT({"\u0120b": 6, "<unk>": 1}, [(g[:1], g[1:], g), (g, b"b", g + b"b")])
    assert tok.tokenize("\u0120b\u0628") == ["\u0120b", "<unk>", "<unk>"]
    assert TT({"a": 7}).tokenize("ab") == ["a"]  # 'b' is unk, and unk has no text


# ---- batches --------------------------------------------------------------------------------

def test_encode_batch_and_padding():
    tok = TT({"a": 7, "b": 8})
    assert tok.encode_batch(["a", "abb"]) == [[2, 7, 3], [2, 7, 8, 8, 3]]
    assert tok.encode_batch(["a", "abb"], padding=True) == [[2, 7, 3, 0, 0], [2, 7, 8, 8, 3]]
    assert tok.encode_batch(("ab", "", "b"), False, True) == [[7, 8], [0, 0], [8, 0]]
    assert tok.encode_batch([], padding=True) == []


def test_batches_equal_single_calls():
    tok = char_level(ARABIC + " ab", CODES)
    texts = [ARABIC, "ab ال", "", "كتاب" * 40, "b"]
    assert tok.encode_batch(texts) == [tok.encode(t) for t in texts]
    ids = [tok.encode(t) for t in texts]
    assert tok.decode_batch(ids) == [tok.decode(i) for i in ids]
    assert tok.decode_batch(ids, False) == [tok.decode(i, False) for i in ids]


# ---- constructor and argument conversions ------------------------------------------------------

def test_empty_tokenizer():
    for tok in (TT(), TT(None, None, None), TT(vocab=None, merges=None, morpheme_map=None)):
        assert tok.vocab_size == 0
        assert repr(tok) == "TalvikTokenizer(vocab_size=0)"
        assert tok.encode("ab") == [2, 1, 1, 3]


def test_vocab_size_counts_entries_not_ids():
    tok = TT({"a": 5, "b": 5, "c": 4000000000})
    assert tok.vocab_size == 3 and repr(tok) == "TalvikTokenizer(vocab_size=3)"
    assert tok.decode([5]) in ("a", "b")
    assert tok.decode([4000000000]) == "c"


def test_constructor_accepts_byte_sequences_of_any_kind():
    a, b = "ا".encode(), "ب".encode()
    tok = TT({"ا": 9, "ب": 10}, [(a[:1], a[1:], a), ([b[0]], bytearray(b[1:]), tuple(b))])
    assert tok.encode("اب", False) == [9, 10]
    assert tok.encode("ا", False) == TT({"ا": 9}, ((a[:1], a[1:], list(a)),)).encode("ا", False)


class Id:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


OVERFLOW = "^out of range integral type conversion attempted$"


@pytest.mark.parametrize(
    "kwargs, error, match",
    [
        ({"vocab": {"a": -1}}, OverflowError, OVERFLOW),
        ({"vocab": {"a": 2**32}}, OverflowError, OVERFLOW),
        ({"vocab": {"a": "1"}}, TypeError, "^argument 'vocab': "),
        ({"vocab": {1: 1}}, TypeError, "^argument 'vocab': "),
        ({"vocab": [("a", 1)]}, TypeError, "^argument 'vocab': "),
        ({"merges": [("a", "b", "ab")]}, TypeError, "^argument 'merges': "),
        ({"merges": [[b"a", b"b", b"ab"]]}, TypeError, "^argument 'merges': "),
        ({"merges": "ab"}, TypeError, "^argument 'merges': "),
        ({"merges": {(b"a", b"b", b"ab")}}, TypeError, "^argument 'merges': "),
        ({"merges": [(b"a", b"b")]}, ValueError, r"^expected tuple of length 3, but got tuple of length 2$"),
        ({"merges": [(b"a", b"b", b"c", b"d")]}, ValueError, "^expected tuple of length 3, but got tuple of length 4$"),
        ({"merges": [(b"a", [256], b"")]}, OverflowError, OVERFLOW),
        ({"merges": [(b"a", [-1], b"")]}, OverflowError, OVERFLOW),
        ({"merges": [(b"a", ["x"], b"")]}, TypeError, "^argument 'merges': "),
        ({"morpheme_map": {"a": "xy"}}, ValueError, "^expected a string of length 1$"),
        ({"morpheme_map": {"a": ""}}, ValueError, "^expected a string of length 1$"),
        ({"morpheme_map": {"a": 0xE000}}, TypeError, "^argument 'morpheme_map': "),
        ({"morpheme_map": {1: "x"}}, TypeError, "^argument 'morpheme_map': "),
        # conversion order: vocab, merges, morpheme_map
        ({"vocab": {"a": "x"}, "merges": "bad", "morpheme_map": 1}, TypeError, "^argument 'vocab': "),
        ({"merges": "bad", "morpheme_map": 1}, TypeError, "^argument 'merges': "),
        ({"vocab": {"a": -1}, "merges": "bad"}, OverflowError, OVERFLOW),
    ],
)
def test_constructor_conversion_errors(kwargs, error, match):
    with pytest.raises(error, match=match):
        TT(**kwargs)


@pytest.mark.parametrize(
    "call, error, match",
    [
        (lambda t: t.encode("a", 1), TypeError, "^argument 'add_special_tokens': "),
        (lambda t: t.encode("a", None), TypeError, "^argument 'add_special_tokens': "),
        (lambda t: t.encode(b"a"), TypeError, "^argument 'text': "),
        (lambda t: t.encode("\ud800"), UnicodeEncodeError, "surrogates not allowed"),
        (lambda t: t.encode_batch("ab"), TypeError, "^argument 'texts': "),
        (lambda t: t.encode_batch(["a", 1]), TypeError, "^argument 'texts': "),
        (lambda t: t.encode_batch(["a"], True, 0), TypeError, "^argument 'padding': "),
        (lambda t: t.decode([-2]), OverflowError, OVERFLOW),
        (lambda t: t.decode([2**32]), OverflowError, OVERFLOW),
        (lambda t: t.decode("abc"), TypeError, "^argument 'ids': "),
        (lambda t: t.decode([1.0]), TypeError, "^argument 'ids': "),
        (lambda t: t.decode_batch(["ab"]), TypeError, "^argument 'batch_ids': "),
        (lambda t: t.decode_batch([[1], [-1]]), OverflowError, OVERFLOW),
        (lambda t: t.decode([1], skip_special_tokens="yes"), TypeError, "^argument 'skip_special_tokens': "),
        (lambda t: t.save_pretrained("/tmp/x", encrypt=None), TypeError, "^argument 'encrypt': "),
        (lambda t: t.tokenize(), TypeError, r"^TalvikTokenizer.tokenize\(\) missing 1 required positional"),
        (lambda t: t.encode("a", True, 1),
         TypeError, r"^TalvikTokenizer.encode\(\) takes from 1 to 2 positional arguments but 3 were given$"),
        (lambda t: TT.from_pretrained(1), TypeError, "^argument 'path': "),
    ],
)
def test_method_argument_errors(call, error, match):
    with pytest.raises(error, match=match):
        call(TT({"a": 5}))


def test_flags_accept_numpy_booleans_and_ids_accept_index():
    tok = TT({"a": 5})
    assert tok.encode("a", np.bool_(False)) == [5]
    assert tok.decode([Id(5), np.uint32(5)]) == "aa"
    assert tok.decode((5, 5)) == tok.decode(range(5, 6)) + "a"


# ---- arguments that change while they are converted -----------------------------------------

class Clearing:
    """An id whose conversion empties the list that holds it."""

    def __init__(self, victim: list, value: int = 5):
        self.victim, self.value = victim, value

    def __index__(self):
        self.victim.clear()
        return self.value


class ShrinkingList(list):
    def __len__(self):
        self.clear()
        return 100


def test_lists_changed_during_conversion_are_safe():
    tok = TT({"a": 5, "b": 6})
    ids = [5, 6, 5]
    ids.insert(1, Clearing(ids))
    assert tok.decode(ids) in ("a", "aa", "ab", "aba")
    outer = [[5], [6]]
    outer[0].append(Clearing(outer))
    assert isinstance(tok.decode_batch(outer), list)
    assert tok.decode(ShrinkingList([5, 6])) in ("", "ab")
    rule_bytes = [97]
    rules = [(b"a", rule_bytes, b"aa")]
    rule_bytes.append(Clearing(rules, 97))
    TT({"aa": 1}, rules)
    texts = ["a", "b"]
    assert tok.encode_batch(ShrinkingList(texts)) in ([], [[2, 5, 3], [2, 6, 3]])


def test_dict_changed_during_conversion_raises():
    vocab = {"a": 1}

    class Growing:
        def __index__(self):
            vocab["new"] = 2
            return 1

    vocab["b"] = Growing()
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        TT(vocab)


# ---- threads ----------------------------------------------------------------------------------

def test_threads_share_one_tokenizer():
    tok = char_level(ARABIC + " ab", CODES)
    texts = [ARABIC + " ab " * k for k in range(200)]
    expected = tok.encode_batch(texts)
    decoded = [tok.decode(i) for i in expected]
    results = [None] * 4

    def work(k):
        results[k] = (tok.encode_batch(texts), [tok.decode(i) for i in expected])

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert results == [(expected, decoded)] * 4
