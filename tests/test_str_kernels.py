"""Single calls read the str's own storage (1, 2 or 4 bytes per character) and build the narrowest
result str at once. Checked against plain-Python definitions and against the batch forms, on texts
from every width: Latin-1, Arabic, invisible formatting characters, PUA codes (both planes), astral
characters, byte-level substitutes."""

import sys
import textwrap

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from support.helpers import at_every_width, needs_plain_allocator, run_python
from tessarline import _tessarline as T

LEVELS = ["light", "medium", "aggressive"]

CHARS = (
    list("ab .?@:/\t\n\r") + ["\x00", "\x1f", "\x7f", "\x85", "\xa0", "\xad", "\xe9", "\xff"]
    + [chr(c) for c in range(0x0621, 0x0630)] + [chr(c) for c in range(0x0640, 0x0673)]
    + ["\u061f", "\u066b", "\u06d3", "\u06f3", "\u0100", "\u010a", "\u0120", "\u0143", "\u0144", "\u07ff", "\u0800"]
    + ["\u200b", "\u200c", "\u200d", "\u200e", "\u202a", "\u202e", "\u2060", "\u2066", "\u2069", "\u3000", "\ufeff"]
    + ["\ue000", "\ue001", "\ue002", "\uf8ff", "\uffff", "\U000f0000", "\U000f0001", "\U0010fffd", "\U0001f600"]
)
text = st.lists(st.sampled_from(CHARS), max_size=30).map("".join)
latin1_text = st.text(alphabet=st.characters(max_codepoint=0xFF), max_size=30)

# Keys that are prefixes of others, codes in both PUA planes, codes of several characters.
MAP = {
    "\u0627\u0644": "\ue000",
    "\u0627\u0644\u0643": "\ue001",
    "\u0627\u0644\u0643\u062a\u0627\u0628": "\U000f0000",
    "\u0628": "\ue002\ue003",
    "ab": "\U000f0001",
    "a": "\xe9",
    "\u062a\u0627": "\u0120",
    "": "\ue00f",
}


def leftmost_longest(text: str, mapping: dict[str, str]) -> str:
    """The definition: at each position the longest key that matches, else the character."""
    keys = sorted((k for k in mapping if k), key=len, reverse=True)
    out, i = [], 0
    while i < len(text):
        key = next((k for k in keys if text.startswith(k, i)), None)
        if key is None:
            out.append(text[i])
            i += 1
        else:
            out.append(mapping[key])
            i += len(key)
    return "".join(out)


@pytest.mark.parametrize("level", LEVELS)
@settings(max_examples=150, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(s=text)
def test_single_calls_agree_with_the_batch_forms(level, s):
    codec = T.SarfCodec(MAP, level)
    assert codec.encode(s) == codec.encode_batch([s])[0] == leftmost_longest(codec.normalize(s), MAP)
    assert codec.decode(s) == codec.decode_batch([s])[0]
    assert codec.roundtrip(s) == codec.roundtrip_batch([s])[0]
    assert codec.normalize(s) == T.normalize(s, level) == T.SarfCodec({}, level).encode_batch([s])[0]


@settings(max_examples=200)
@given(s=text)
def test_module_functions_agree_with_the_codec(s):
    assert T.encode(s, MAP) == T.SarfCodec(MAP).encode(s)
    assert T.decode(s, MAP) == T.SarfCodec(MAP).decode(s)


@settings(max_examples=200)
@given(keys=st.lists(st.lists(st.sampled_from("ab\xe9\u0627\u0644\U0001f600"), max_size=4).map("".join), max_size=8),
       s=st.lists(st.sampled_from("ab\xe9\u0627\u0644\U0001f600 "), max_size=30).map("".join),
       at=st.integers(0, 30))
def test_trie_is_leftmost_longest_at_every_width(keys, s, at):
    mapping = {k: chr(0xE000 + i) for i, k in enumerate(keys)}
    codec = T.SarfCodec(mapping, "light")
    for w in at_every_width(s, at):
        # light folds nothing in this alphabet, so the trie alone decides
        assert codec.encode(w) == leftmost_longest(w, mapping)


@settings(max_examples=200)
@given(s=text)
def test_results_are_built_in_the_narrowest_width(s):
    # A str of a wider kind than its characters need compares unequal to the same text built by
    # Python (str equality compares the kinds first); rebuilding each result from chr() of its
    # code points catches that.
    codec = T.SarfCodec(MAP)
    for result in (codec.encode(s), codec.decode(s), codec.normalize(s), T.decode_bytes(s), *codec.roundtrip(s)[:2]):
        assert result == "".join([chr(ord(c)) for c in result])


@settings(max_examples=100)
@given(s=latin1_text)
def test_unchanged_latin1_strs_come_back_as_new_strs(s):
    s = "".join(["#", s])[1:]  # a str of its own, not one of the interpreter's cached ones
    codec = T.SarfCodec(MAP)
    for same in (T.normalize(s), T.normalize(s, "aggressive"), codec.normalize(s), T.decode_bytes(s)):
        assert same == s and type(same) is str
        assert same is not s or s == ""  # the interpreter has one empty str

    class Sub(str):
        pass

    sub = Sub(s)
    assert type(T.normalize(sub)) is str and T.normalize(sub) == s


def test_text_is_read_without_caching_utf8_on_it():
    s = "\u0627\u0644\u0643\u062a\u0627\u0628 \u0628" * 1000
    size = sys.getsizeof(s)
    codec = T.SarfCodec(MAP)
    codec.encode(s), codec.decode(s), codec.normalize(s), codec.roundtrip(s), T.normalize(s), T.encode(s, MAP)
    assert sys.getsizeof(s) == size


@pytest.mark.parametrize(
    "call",
    [
        lambda s: T.normalize(s, None),
        lambda s: T.encode(s, ["not", "a", "dict"]),
        lambda s: T.decode(s, {"k": 5}),
    ],
)
def test_a_surrogate_in_the_text_is_reported_before_a_later_bad_argument(call):
    # The text is converted first; its error wins over any later argument's.
    with pytest.raises(UnicodeEncodeError, match="surrogates not allowed"):
        call("a\ud800")
    with pytest.raises(TypeError):
        call("a")


@pytest.mark.parametrize("text", ["\ud800", "\u0628\udfff", "\U0001f600\udc00", "a\ud83d\ude00"])
def test_surrogates_raise_from_every_single_call(text):
    codec = T.SarfCodec(MAP)
    for call in (codec.encode, codec.decode, codec.normalize, codec.roundtrip, T.decode_bytes,
                 lambda s: T.encode(s, MAP), lambda s: T.decode(s, MAP)):
        with pytest.raises(UnicodeEncodeError, match="surrogates not allowed"):
            call(text)


def test_long_texts_and_buffers_reused_across_calls():
    # A large call followed by small ones: the per-thread buffers never leak one call's text
    # into the next.
    codec = T.SarfCodec(MAP)
    big = "\u0627\u0644\u0643\u062a\u0627\u0628 \u0120" * 200_000
    assert codec.encode(big) == leftmost_longest(codec.normalize(big), MAP)
    for s in ["", "a", "\u0628", "x \u0120 y", "\U0001f600"]:
        assert codec.decode(s) == codec.decode_batch([s])[0]
        assert codec.encode(s) == codec.encode_batch([s])[0]


# Just above the length from which roundtrip holds its intermediate texts in 16-bit units where
# they fit (kLongRoundtrip in the core).
LONG = 2**20 + 3
BMP_MAP = {k: v for k, v in MAP.items() if max(map(ord, v), default=0) < 0x10000}


@pytest.mark.parametrize("mapping", [BMP_MAP, MAP], ids=["bmp codes", "plane-15 codes"])
@pytest.mark.parametrize("piece", [
    "ab \xe9\xa0. ",
    "\u0627\u0644\u0643\u062a\u0627\u0628 \u0628\u064e \u0120 \ue000. ",
    "\u0627\u0644 \U0001f600 \u0628",
], ids=["latin-1", "arabic", "astral"])
def test_long_roundtrip_agrees_with_its_parts(mapping, piece):
    codec = T.SarfCodec(mapping)
    text = (piece * (LONG // len(piece) + 1))[:LONG]
    normalized, decoded, same = codec.roundtrip(text)
    assert (normalized, decoded, same) == (codec.normalize(text), codec.decode(codec.encode(text)), normalized == decoded)
    for result in (normalized, decoded):  # in the narrowest width (see above)
        assert result == result.encode().decode()
    with pytest.raises(UnicodeEncodeError, match="surrogates not allowed"):
        codec.roundtrip(text + "\ud800")


@needs_plain_allocator
@pytest.mark.parametrize("entry", ["long key", "long value"])
def test_long_keys_and_values_cost_memory_in_proportion(entry):
    # The tries store a run of single-child nodes as one chain: a 10 MB key or value costs a few
    # times its bytes (its code points are kept as such for the str kernels), not a node per byte.
    long_key = entry == "long key"
    script = textwrap.dedent(
        f"""
        import resource
        from tessarline import _tessarline as T
        long = "\\u0628" * 5_000_000  # 10 MB of UTF-8
        text, code = (long[:1000] + "x", "\\ue001") if {long_key} else ("k", long)
        entries = {{long: "\\ue000", text: code}} if {long_key} else {{text: code}}
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        codec = T.SarfCodec(entries)
        grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
        assert codec.encode(text) == code
        print(grown * 1024 / 10_000_000)
        """
    )
    out = run_python(script, timeout=120)
    assert out.returncode == 0, out.stderr
    assert float(out.stdout) < 12  # bytes per byte of the long string; a node per byte cost 27
