"""tessarline.encode_corpus: a tokenizer over an iterable of texts on the thread pool, and the
native batch under it (tessarline._tools.encode_batch)."""

import json
import random
from pathlib import Path

import pytest

import tessarline as tl
from tessarline import _tools

EXAMPLES = Path(__file__).resolve().parents[1] / "examples" / "data"


@pytest.fixture(scope="module")
def tok():
    return tl.TalvikTokenizer.from_pretrained(str(EXAMPLES / "tokenizer"))


def texts(count: int, seed: int = 5) -> list[str]:
    """Sentences of the sample data, cut at random and joined at random, with an empty text, a
    text of removed characters only and texts of every str width among them."""
    lines = (EXAMPLES / "sentences.txt").read_text(encoding="utf-8").splitlines()
    rnd = random.Random(seed)
    out = []
    for _ in range(count):
        line = rnd.choice(lines)
        cut = rnd.randrange(len(line) + 1)
        out.append(rnd.choice([line[:cut], line[cut:] + " " + rnd.choice(lines), "", "\u0640\u200b",
                               line + "\U0001f600", "caf\xe9 " + line[:cut]]))
    return out


@pytest.mark.parametrize("num_threads, batch_size", [(None, 8192), (1, 3), (2, 1), (2, 50), (0, 7)])
def test_equals_a_loop_of_encode(tok, num_threads, batch_size):
    corpus = texts(700)
    for special in (True, False):
        expected = [tok.encode(t, special) for t in corpus]
        got = tl.encode_corpus(tok, corpus, num_threads, batch_size, add_special_tokens=special)
        assert list(got) == expected
        # From a generator, read as it goes.
        assert list(tl.encode_corpus(tok, (t for t in corpus), num_threads, batch_size, special)) == expected


def test_reads_its_texts_a_batch_at_a_time(tok):
    pulled = 0

    def lines():
        nonlocal pulled
        for t in texts(100):
            pulled += 1
            yield t

    ids = tl.encode_corpus(tok, lines(), batch_size=30)
    assert pulled == 0  # nothing happens before the first id list is asked for
    next(ids)
    assert pulled == 30
    assert len(list(ids)) == 99 and pulled == 100


@pytest.mark.parametrize(
    "args, kwargs, error, match",
    [
        (("not a tokenizer", []), {}, TypeError, "tok must be a TalvikTokenizer"),
        ((None, "a text"), {}, TypeError, "not a str"),
        ((None, []), {"batch_size": 0}, ValueError, "batch_size must be a positive int"),
        ((None, []), {"num_threads": -1}, ValueError, "num_threads must be None or an int >= 0"),
        ((None, []), {"add_special_tokens": 1}, TypeError, "add_special_tokens must be a bool"),
    ],
)
def test_argument_errors_are_raised_at_the_call(tok, args, kwargs, error, match):
    args = tuple(tok if a is None else a for a in args)
    with pytest.raises(error, match=match):
        tl.encode_corpus(*args, **kwargs)


def test_a_bad_text_is_raised_when_its_batch_is_read(tok):
    ids = tl.encode_corpus(tok, ["a", "b", 3, "c"], batch_size=2)
    assert next(ids) == tok.encode("a")
    next(ids)
    with pytest.raises(TypeError, match="'int' object cannot be converted to 'str'"):
        next(ids)
    with pytest.raises(UnicodeEncodeError, match="surrogates not allowed"):
        list(tl.encode_corpus(tok, ["a", "\ud800"]))


def test_json_form_is_the_json_of_the_ids(tok):
    corpus = texts(200)
    lines = _tools.encode_batch(tok, corpus, True, 2, True)
    assert lines == [json.dumps(tok.encode(t), separators=(", ", ": ")) for t in corpus]
    assert _tools.encode_batch(tok, ["", "\u0640"], False, None, True) == ["[]", "[]"]
