"""tokenizer.json export and import: Hugging Face's tokenizers and transformers give our ids on
prepared text (the sample data, generated text, generated models), our own export round-trips,
and what a tokenizer.json cannot hold, or we cannot, is refused with a clear message."""

from __future__ import annotations

import json
import os
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from tokenizers import Tokenizer, models, pre_tokenizers, trainers
from transformers import AutoTokenizer, PreTrainedTokenizerFast

import tessarline as tl
from tessarline import hf

from support.reference import replace_longest

ROOT = Path(__file__).resolve().parents[1]
DATA = ROOT / "examples" / "data"
SAMPLE_LINES = [
    line
    for name in ("quran_vowelled", "quran_modern", "l10n_modern", "sentences")
    for line in (DATA / f"{name}.txt").read_text(encoding="utf-8").splitlines()
]
TT = tl.TalvikTokenizer
UNK = 1

# What the tokenizer's normalization removes: tatweel, zero-width and bidirectional formatting
# characters, C0 controls but TAB, LF and CR, DEL and the C1 controls.
REMOVED = frozenset(
    [0x0640, 0xFEFF, 0x7F]
    + [c for c in range(0x20) if c not in (0x09, 0x0A, 0x0D)]
    + [*range(0x80, 0xA0), *range(0x200B, 0x2010), *range(0x2060, 0x2065)]
    + [*range(0x202A, 0x202F), *range(0x2066, 0x206A)]
)


def reference_prepare(text: str, morphemes: dict[str, str]) -> str:
    """The definition: remove what normalization removes, then replace morphemes."""
    return replace_longest(text.translate(dict.fromkeys(REMOVED)), morphemes)


def morphemes_of(directory: Path) -> dict[str, str]:
    return json.loads((directory / "morphemes.json").read_text(encoding="utf-8"))


def hf_tokenizer(path: Path) -> Tokenizer:
    """The exported file in tokenizers, taking special texts in the input as text."""
    tokenizer = Tokenizer.from_file(str(path))
    tokenizer.encode_special_tokens = True
    return tokenizer


def first_unknown_id(directory: Path) -> int:
    config = json.loads((directory / "tokenizer_config.json").read_text(encoding="utf-8"))
    return config["tessarline"]["first_unknown_id"]


def as_ours(ids: list[int], first_unknown: int) -> list[int]:
    """HF's ids with the ids of symbols that have no vocabulary entry here turned into unk_id."""
    return [UNK if i >= first_unknown else i for i in ids]


@pytest.fixture(scope="module")
def sample():
    return TT.from_pretrained(str(DATA / "tokenizer"))


@pytest.fixture(scope="module")
def exported(sample, tmp_path_factory):
    directory = tmp_path_factory.mktemp("hf")
    hf.export_tokenizer_json(sample, directory)
    return directory


@pytest.fixture(scope="module")
def prepared_sample(sample):
    return hf.prepare(sample, SAMPLE_LINES)


# ---- prepare ----------------------------------------------------------------------------------

# Morphemes that overlap (one a prefix of another, one inside another), whose code stands in the
# text too, and a key the text never holds whole; codes in both Private Use Area planes.
TABLE = {"ال": "\ue000", "الك": "\ue001", "كتاب": "\U000f0000", "ب": "\ue002", "aé": "\ue003", "": "\ue004"}
PREPARE_PIECES = st.sampled_from(
    [*"الكتابé a\n\t\r\ue000\U0001f600", *map(chr, sorted(REMOVED)), "الكتاب", "aé"]
)
prepare_texts = st.lists(PREPARE_PIECES, max_size=30).map("".join)


@settings(max_examples=300, deadline=None)
@given(texts=st.lists(prepare_texts, max_size=6))
def test_prepare_equals_its_definition(texts):
    tok = TT({}, [], TABLE)
    expected = [reference_prepare(t, TABLE) for t in texts]
    assert hf.prepare(tok, texts) == expected
    assert hf.prepare(tok, tuple(texts)) == expected
    assert [hf.prepare(tok, t) for t in texts] == expected
    assert hf.prepare(TT(), texts) == [reference_prepare(t, {}) for t in texts]


def test_threads_prepare_with_one_tokenizer(sample):
    expected = hf.prepare(sample, SAMPLE_LINES)
    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda k: hf.prepare(sample, SAMPLE_LINES[k:] + SAMPLE_LINES[:k]), range(8)))
    assert results == [expected[k:] + expected[:k] for k in range(8)]


def test_prepare_is_what_encode_merges(sample, tmp_path):
    # The same model without a morpheme table, given the prepared text, gives encode's ids.
    vocab, merges, _ = saved(sample, tmp_path)
    rules = [(bytes(m["pair"][0]), bytes(m["pair"][1]), bytes(m["result"])) for m in merges]
    bare = TT(vocab, rules)
    assert bare.encode_batch(hf.prepare(sample, SAMPLE_LINES)) == sample.encode_batch(SAMPLE_LINES)


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((1, "a"), {}, TypeError, r"^argument 'tok': 'int' object cannot be converted to 'TalvikTokenizer'$"),
        (("tok", 5), {}, TypeError, r"^argument 'text_or_texts': 'int' object cannot be converted to 'Sequence'$"),
        (("tok", ["a", b"b"]), {}, TypeError, r"^argument 'text_or_texts': 'bytes' object cannot be converted to 'str'$"),
        (("tok", "\ud800"), {}, UnicodeEncodeError, r"surrogates not allowed"),
        (("tok", ["a", "b\udfff"]), {}, UnicodeEncodeError, r"surrogates not allowed"),
        (("tok",), {}, TypeError, r"^prepare\(\) missing 1 required positional argument: 'text_or_texts'$"),
        ((), {"tok": "tok", "text": "a"}, TypeError, r"^prepare\(\) got an unexpected keyword argument 'text'$"),
    ],
)
def test_prepare_argument_errors(args, kwargs, error, message):
    tok = TT({}, [], TABLE)
    args = tuple(tok if a == "tok" else a for a in args)
    kwargs = {k: tok if v == "tok" else v for k, v in kwargs.items()}
    with pytest.raises(error, match=message):
        hf.prepare(*args, **kwargs)


# ---- parity on the sample data ----------------------------------------------------------------


def test_tokenizers_gives_our_ids_on_the_sample_data(sample, exported, prepared_sample):
    tokenizer = hf_tokenizer(exported / "tokenizer.json")
    for special in (True, False):
        theirs = [e.ids for e in tokenizer.encode_batch(prepared_sample, add_special_tokens=special)]
        assert theirs == sample.encode_batch(SAMPLE_LINES, add_special_tokens=special)


@pytest.mark.parametrize(
    "load",
    [
        pytest.param(lambda d: AutoTokenizer.from_pretrained(str(d)), id="AutoTokenizer(directory)"),
        pytest.param(
            lambda d: PreTrainedTokenizerFast(tokenizer_file=str(d / "tokenizer.json"), split_special_tokens=True,
                                              pad_token="<pad>"),
            id="PreTrainedTokenizerFast(tokenizer_file)",
        ),
    ],
)
def test_transformers_gives_our_ids_and_padding(sample, exported, prepared_sample, load):
    tokenizer = load(exported)
    assert tokenizer(prepared_sample)["input_ids"] == sample.encode_batch(SAMPLE_LINES)
    batch = prepared_sample[:5]
    assert tokenizer(batch, padding=True)["input_ids"] == sample.encode_batch(SAMPLE_LINES[:5], padding=True)
    text = "<s>" + prepared_sample[0]  # a special text in the input is text, as here
    assert tokenizer(text)["input_ids"] == sample.encode("<s>" + SAMPLE_LINES[0])


def test_special_texts_in_the_input_are_found_by_default_in_tokenizers(sample, exported):
    tokenizer = Tokenizer.from_file(str(exported / "tokenizer.json"))
    assert tokenizer.encode("a<s>b").ids == [2, sample.encode("a", False)[0], 2, sample.encode("b", False)[0], 3]
    tokenizer.encode_special_tokens = True
    assert tokenizer.encode("a<s>b").ids == sample.encode("a<s>b")


# ---- parity on generated text -----------------------------------------------------------------

# Characters of the sample texts, characters they do not have (Arabic letters and an emoji, some
# sharing leading bytes with the vocabulary's characters, a Latin letter with a diacritic), what
# normalization removes, the special texts, and morphemes of the sample's table.
GENERATED_PIECES = st.sampled_from(
    list("ابتثجحخدذرسشصلمنهوي ًٌٍَُِّْ،.:\n0123456789abcXYZ")
    + ["ڤ", "پ", "😀", "é", "\u0640", "\u200c", "\u202b", "\x01", "\x85", "\t", "\r"]
    + ["<s>", "</s>", "<pad>", "<unk>", "الحمد", "لله", "الذين", "والله", "وما"]
)
generated_texts = st.lists(GENERATED_PIECES, max_size=40).map("".join)


@settings(max_examples=200, deadline=None)
@given(texts=st.lists(generated_texts, min_size=1, max_size=8))
def test_generated_text_gives_our_ids_but_for_unknown_characters(sample, exported, texts):
    tokenizer = hf_tokenizer(exported / "tokenizer.json")
    first_unknown = first_unknown_id(exported)
    theirs = tokenizer.encode_batch(hf.prepare(sample, texts))
    assert [as_ours(e.ids, first_unknown) for e in theirs] == sample.encode_batch(texts)


def test_unknown_characters_get_the_ids_of_their_partial_symbols(sample, exported):
    # "پ" (D9 BE) is not in the sample vocabulary, but its first byte starts known letters: the
    # byte stays a symbol of its own, which is unk_id here and an id of its own there.
    tokenizer = hf_tokenizer(exported / "tokenizer.json")
    first_unknown = first_unknown_id(exported)
    ours = sample.encode("پ", False)
    theirs = tokenizer.encode("پ", add_special_tokens=False).ids
    assert ours == [UNK, UNK]
    assert theirs[0] >= first_unknown and tokenizer.id_to_token(theirs[0]) == "Ù"
    assert as_ours(theirs, first_unknown) == ours
    assert first_unknown == max(json.loads((DATA / "tokenizer" / "vocab.json").read_text()).values()) + 1


# ---- generated models ---------------------------------------------------------------------------

# Bytes of "a", "b", " ", "é" (C3 A9), "ا" (D8 A7) and "ب" (D8 A8): rules meet halves of characters.
MODEL_TEXT = "ab éابت<s>"
BASE = sorted(set("ab éاب".encode()))


@st.composite
def generated_models(draw):
    """A model every tokenizer.json can hold: each rule joins two symbols made so far, ranks are
    positions; some symbols that are text have vocabulary entries, ids are unique, and ids 0 to 3
    hold the special texts or nothing."""
    symbols = [bytes([b]) for b in BASE]
    rules = []
    for i, j in draw(st.lists(st.tuples(st.integers(0, 60), st.integers(0, 60)), max_size=30)):
        left, right = symbols[i % len(symbols)], symbols[j % len(symbols)]
        if any(rule[:2] == (left, right) for rule in rules):
            continue
        rules.append((left, right, left + right))
        if left + right not in symbols:
            symbols.append(left + right)
    texts = []
    for symbol in symbols:
        try:
            texts.append(symbol.decode())
        except UnicodeDecodeError:
            continue
    chosen = draw(st.lists(st.sampled_from(texts), unique=True)) if texts else []
    vocab = {text: 10 + k for k, text in enumerate(chosen)}
    if draw(st.booleans()):
        vocab.update({"<pad>": 0, "<unk>": 1, "<s>": 2, "</s>": 3})
    return vocab, rules


@settings(max_examples=150, deadline=None)
@given(model=generated_models(), texts=st.lists(st.text(MODEL_TEXT, max_size=30), min_size=1, max_size=6))
def test_generated_models_give_our_ids(tmp_path_factory, model, texts):
    vocab, rules = model
    tok = TT(vocab, rules)
    directory = tmp_path_factory.mktemp("model")
    hf.export_tokenizer_json(tok, directory)
    tokenizer = hf_tokenizer(directory / "tokenizer.json")
    first_unknown = first_unknown_id(directory)
    assert [as_ours(e.ids, first_unknown) for e in tokenizer.encode_batch(texts)] == tok.encode_batch(texts)
    # The import gives Hugging Face's ids, but for the symbols that are not text.
    imported = hf.import_tokenizer_json(directory)
    assert imported.encode_batch(texts) == [
        [UNK if not is_text(tokenizer.id_to_token(i)) else i for i in e.ids] for e in tokenizer.encode_batch(texts)
    ]


def is_text(token: str) -> bool:
    try:
        hf.from_byte_level(token).decode()
    except UnicodeDecodeError:
        return False
    return True


def test_rules_that_never_apply_are_left_out_and_ranks_order_the_merges(tmp_path):
    never = 2**32 - 1
    # Ranks out of list order and with gaps; a pair listed twice ranks by its first rule; a rule
    # of the never-rank and one with an empty part cannot apply.
    (tmp_path / "t").mkdir()
    merges = [
        {"pair": [[98], [99]], "result": [98, 99], "rank": 7},
        {"pair": [[97], [98]], "result": [97, 98], "rank": 3},
        {"pair": [[98], [99]], "result": [98, 99], "rank": 1},
        {"pair": [[99], [99]], "result": [99, 99], "rank": never},
        {"pair": [[], [97]], "result": [97], "rank": 0},
    ]
    (tmp_path / "t" / "vocab.json").write_text('{"a": 4, "b": 5, "c": 6, "ab": 7, "bc": 8}')
    (tmp_path / "t" / "merges.json").write_text(json.dumps(merges))
    (tmp_path / "t" / "morphemes.json").write_text("{}")
    path = hf.export_tokenizer_json(tmp_path / "t", tmp_path / "out.json")
    assert path == tmp_path / "out.json" and sorted(p.name for p in tmp_path.iterdir()) == ["out.json", "t"]
    document = json.loads(path.read_text(encoding="utf-8"))
    assert document["model"]["merges"] == [["a", "b"], ["b", "c"]]
    tok = TT.from_pretrained(str(tmp_path / "t"))
    assert hf_tokenizer(path).encode("abcc").ids == tok.encode("abcc") == [2, 7, 6, 6, 3]


# ---- the file itself ---------------------------------------------------------------------------------


def test_exported_file_has_the_agreed_shape(exported):
    document = json.loads((exported / "tokenizer.json").read_text(encoding="utf-8"))
    byte_level = {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": False}
    assert document["pre_tokenizer"] == document["decoder"] == byte_level
    assert document["normalizer"] is None
    model = document["model"]
    assert model["type"] == "BPE" and model["unk_token"] == "<unk>" and not model["ignore_merges"]
    assert all(isinstance(m, list) and len(m) == 2 for m in model["merges"])
    assert [(t["id"], t["content"], t["special"]) for t in document["added_tokens"]] == [
        (0, "<pad>", True), (1, "<unk>", True), (2, "<s>", True), (3, "</s>", True)
    ]
    config = json.loads((exported / "tokenizer_config.json").read_text(encoding="utf-8"))
    assert config["split_special_tokens"] is True
    assert "tessarline.hf.prepare" in config["tessarline"]["note"]
    assert config["tessarline"]["morpheme_map"] == morphemes_of(DATA / "tokenizer")


def test_export_takes_a_directory_and_replaces_files_whole(sample, exported, tmp_path):
    again = hf.export_tokenizer_json(DATA / "tokenizer", tmp_path / "a" / "b")
    assert again.read_bytes() == (exported / "tokenizer.json").read_bytes()
    assert sorted(p.name for p in again.parent.iterdir()) == ["tokenizer.json", "tokenizer_config.json"]
    with pytest.raises(ValueError, match="IO error"):
        hf.export_tokenizer_json(tmp_path / "missing", tmp_path / "c.json")
    assert not (tmp_path / "c.json").exists()


def test_export_writes_through_a_link_with_the_umask_permissions(sample, tmp_path):
    real, link = tmp_path / "real.json", tmp_path / "link.json"
    real.write_text("old")
    link.symlink_to(real)
    umask = os.umask(0o027)
    try:
        hf.export_tokenizer_json(sample, link)
    finally:
        os.umask(umask)
    assert link.is_symlink() and json.loads(real.read_text(encoding="utf-8"))["model"]["type"] == "BPE"
    assert real.stat().st_mode & 0o777 == 0o640
    assert sorted(p.name for p in tmp_path.iterdir()) == ["link.json", "real.json"]


# ---- round trips and import --------------------------------------------------------------------------


def saved(tok: tl.TalvikTokenizer, directory: Path) -> tuple[dict, list, dict]:
    tok.save_pretrained(str(directory))
    return tuple(json.loads((directory / name).read_text(encoding="utf-8"))
                 for name in ("vocab.json", "merges.json", "morphemes.json"))


def sample_without_specials(tmp_path: Path) -> tuple[dict[str, int], list, dict[str, str]]:
    """The sample model's vocabulary without texts for ids 0 to 3, its rules as (left, right,
    result) in rank order, and its morpheme table."""
    vocab, merges, morphemes = saved(TT.from_pretrained(str(DATA / "tokenizer")), tmp_path / "sample")
    rules = [(bytes(m["pair"][0]), bytes(m["pair"][1]), bytes(m["result"]))
             for m in sorted(merges, key=lambda m: m["rank"])]
    return {text: i for text, i in vocab.items() if i > 3}, rules, morphemes


def test_round_trip_of_a_model_with_special_texts(tmp_path):
    # As the trainer makes them: the special texts at 0 to 3, ranks in list order.
    vocab, rules, morphemes = sample_without_specials(tmp_path)
    tok = TT({"<pad>": 0, "<unk>": 1, "<s>": 2, "</s>": 3, **vocab}, rules, morphemes)
    hf.export_tokenizer_json(tok, tmp_path / "hf")
    back = hf.import_tokenizer_json(tmp_path / "hf")
    assert saved(back, tmp_path / "back") == saved(tok, tmp_path / "tok")
    hf.export_tokenizer_json(back, tmp_path / "hf2")
    assert (tmp_path / "hf2" / "tokenizer.json").read_bytes() == (tmp_path / "hf" / "tokenizer.json").read_bytes()


def test_round_trip_of_a_model_without_special_texts_adds_them(tmp_path):
    vocab, rules, morphemes = sample_without_specials(tmp_path)
    tok = TT(vocab, rules, morphemes)
    hf.export_tokenizer_json(tok, tmp_path / "hf")
    back = hf.import_tokenizer_json(tmp_path / "hf" / "tokenizer.json")
    assert back.encode_batch(SAMPLE_LINES) == tok.encode_batch(SAMPLE_LINES)
    assert back.vocab_size == tok.vocab_size + 4
    assert back.decode([2, 1, 3], skip_special_tokens=False) == "<s><unk></s>"
    # Without the tokenizer_config.json beside it, or with a table given, the morphemes follow.
    (tmp_path / "t.json").write_bytes((tmp_path / "hf" / "tokenizer.json").read_bytes())
    assert hf.import_tokenizer_json(tmp_path / "t.json").encode("الله") != tok.encode("الله")
    assert hf.import_tokenizer_json(tmp_path / "t.json", morphemes).encode("الله") == tok.encode("الله")


def hf_trained(tmp_path: Path) -> Path:
    """A byte-level BPE trained by Hugging Face on the sample texts, the whole line one sequence."""
    tokenizer = Tokenizer(models.BPE())
    tokenizer.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=False)
    trainer = trainers.BpeTrainer(vocab_size=600, special_tokens=["<pad>", "<unk>", "<s>", "</s>"],
                                  initial_alphabet=pre_tokenizers.ByteLevel.alphabet(), show_progress=False)
    tokenizer.train_from_iterator(SAMPLE_LINES, trainer)
    tokenizer.save(str(tmp_path / "trained.json"))
    return tmp_path / "trained.json"


def test_import_of_a_tokenizer_trained_by_hugging_face_in_both_merge_forms(tmp_path):
    path = hf_trained(tmp_path)
    theirs = Tokenizer.from_file(str(path))
    texts = [*SAMPLE_LINES[:300], "😀 ڤ x"]
    prepared = hf.prepare(TT(), texts)
    expected = [[UNK if not is_text(theirs.id_to_token(i)) else i for i in e.ids]
                for e in theirs.encode_batch(prepared, add_special_tokens=False)]
    document = json.loads(path.read_text(encoding="utf-8"))
    assert isinstance(document["model"]["merges"][0], list)
    tok = hf.import_tokenizer_json(path)
    assert tok.encode_batch(texts, add_special_tokens=False) == expected
    document["model"]["merges"] = [" ".join(m) for m in document["model"]["merges"]]
    (tmp_path / "strings.json").write_text(json.dumps(document), encoding="utf-8")
    strings = hf.import_tokenizer_json(tmp_path / "strings.json")
    assert strings.encode_batch(texts, add_special_tokens=False) == expected
    assert expected[-1].count(UNK) > 0  # the emoji's partial symbols


# ---- refusals --------------------------------------------------------------------------------------------


def rules_of(*triples: tuple[bytes, bytes, bytes]) -> list[tuple[bytes, bytes, bytes]]:
    return list(triples)


@pytest.mark.parametrize(
    "vocab, merges, message",
    [
        ({"a": 4}, rules_of((b"a", b"b", b"x")), r"merges into b'x'; a tokenizer\.json merge always joins"),
        ({"a": 4, "é": 7}, rules_of((b"a", b"b", b"ab"), (b"\xc3", b"\xa9", b"\xc3\xa9")), None),
        ({"é x": 0}, [], r"id 0 has the text 'é x'; a special token keeps its id .* printable ASCII"),
        ({"<s>": 57}, [], r"id 2 has no text, and its usual text '<s>' has id 57"),
        ({"a": 1, "ab": 5}, rules_of((b"a", b"b", b"ab")), r"'a' takes part in merges but shares its id 1 with unknown"),
        ({"a": 5, "c": 5, "ab": 6}, rules_of((b"a", b"b", b"ab")), r"'a' takes part .* id 5 with 1 other text"),
        ({"<s>": 2}, rules_of((b"<", b"s", b"<s"), (b"<s", b">", b"<s>")), None),
    ],
)
def test_export_refuses_what_a_tokenizer_json_cannot_hold(tmp_path, vocab, merges, message):
    tok = TT(vocab, merges)
    if message is None:  # the controls: a close case that is exportable
        hf.export_tokenizer_json(tok, tmp_path / "ok.json")
        return
    with pytest.raises(ValueError, match=message):
        hf.export_tokenizer_json(tok, tmp_path / "t.json")
    assert not (tmp_path / "t.json").exists()


def test_export_refuses_two_pairs_of_one_rank(tmp_path):
    (tmp_path / "t").mkdir()
    merges = [{"pair": [[97], [98]], "result": [97, 98], "rank": 4},
              {"pair": [[98], [99]], "result": [98, 99], "rank": 4}]
    for name, text in (("vocab.json", "{}"), ("merges.json", json.dumps(merges)), ("morphemes.json", "{}")):
        (tmp_path / "t" / name).write_text(text)
    with pytest.raises(ValueError, match=r"share rank 4; the leftmost of them merges first here"):
        hf.export_tokenizer_json(tmp_path / "t", tmp_path / "t.json")


def exported_document(tmp_path: Path) -> dict:
    tok = TT({"<pad>": 0, "<unk>": 1, "<s>": 2, "</s>": 3, "a": 4, "b": 5, "ab": 6}, [(b"a", b"b", b"ab")])
    return json.loads(hf.export_tokenizer_json(tok, tmp_path / "base.json").read_text(encoding="utf-8"))


def changed(path: str, value):
    """A change to the exported document at a dotted path (None deletes a key)."""

    def apply(document: dict) -> None:
        *parents, last = path.split(".")
        for key in parents:
            document = document[key] if not isinstance(document, list) else document[int(key)]
        if isinstance(document, list):
            document[int(last)] = value
        elif value is None:
            del document[last]
        else:
            document[last] = value

    apply.__name__ = f"{path}={value!r}"  # the case's id
    return apply


@pytest.mark.parametrize(
    "change, message",
    [
        (changed("model.type", "WordPiece"), r"the model is WordPiece; only BPE models"),
        (changed("normalizer", {"type": "NFC"}), r"the normalizer \(NFC\) changes the text"),
        (changed("pre_tokenizer", {"type": "Whitespace"}), r"the pre-tokenizer is Whitespace; only a byte-level"),
        (changed("pre_tokenizer", None), r"the pre-tokenizer is none"),
        (changed("pre_tokenizer.use_regex", True), r"splits the text \(use_regex\)"),
        (changed("pre_tokenizer.add_prefix_space", True), r"adds a space in front"),
        (changed("decoder", {"type": "Metaspace"}), r"the decoder is Metaspace"),
        (changed("model.dropout", 0.1), r"drops merges at random"),
        (changed("model.continuing_subword_prefix", "##"), r"marks sub-words \(continuing_subword_prefix '##'\)"),
        (changed("model.fuse_unk", True), r"option fuse_unk changes the ids"),
        (changed("model.byte_fallback", True), r"option byte_fallback"),
        (changed("model.ignore_merges", True), r"option ignore_merges"),
        (changed("model.vocab.<unk>", 9), r"the unknown token '<unk>' has the id 9; here unknown symbols are id 1"),
        (changed("model.unk_token", None), r"the byte 0x00 has no token and the model has no unknown token"),
        (changed("model.vocab.Ѐ", 9), r"token 'Ѐ' holds 'Ѐ', which is not a byte-level character"),
        (changed("model.vocab.b", 4), r"the tokens 'a' and 'b' share the id 4"),
        (changed("model.vocab.a", "4"), r"token 'a' has the id '4'"),
        (changed("model.merges.0", "a b c"), r"the merge 'a b c' does not have two parts"),
        (changed("model.merges.0", ["a", "c"]), r"needs the token 'c', which the vocabulary lacks"),
        (changed("model.merges.0", ["<unk>", "a"]), r"joins the unknown token"),
        (changed("model.merges.0", 5), r"the merge 5 is neither"),
        (changed("model.vocab", None), r"not a tokenizer\.json: model has no 'vocab'"),
        (changed("added_tokens.2.special", False), r"the added token '<s>' is not special"),
        (changed("added_tokens.2.id", 7), r"the added token '<s>' has the id 7, its vocabulary entry another"),
    ],
)
def test_import_refuses_what_it_cannot_represent(tmp_path, change, message):
    document = exported_document(tmp_path)
    change(document)
    path = tmp_path / "changed.json"
    path.write_text(json.dumps(document, ensure_ascii=False), encoding="utf-8")
    with pytest.raises(ValueError, match=message) as caught:
        hf.import_tokenizer_json(path)
    assert str(caught.value).startswith(f"{path}: ")


def test_import_accepts_what_changes_no_id(tmp_path):
    document = exported_document(tmp_path)
    document["pre_tokenizer"] = {"type": "Sequence", "pretokenizers": [document["pre_tokenizer"]]}
    document["decoder"] = None
    document["post_processor"] = {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False,
                                  "use_regex": False}
    document["model"]["merges"].append(["a", "b"])  # listed twice: the later position counts
    path = tmp_path / "accepted.json"
    path.write_text(json.dumps(document), encoding="utf-8")
    assert hf.import_tokenizer_json(path).encode("abab") == [2, 6, 6, 3]
    path.write_text("{", encoding="utf-8")
    with pytest.raises(ValueError, match=r"accepted\.json: Expecting property name"):
        hf.import_tokenizer_json(path)
