"""The tokenizer in the Hugging Face ecosystem: ``tokenizer.json`` export and import.

A ``TalvikTokenizer`` works in two stages: it *prepares* text (removes tatweel, invisible and
control characters, then replaces every known morpheme by its code character) and then merges
the UTF-8 bytes of the prepared text by its ranked byte-pair rules. A ``tokenizer.json`` has no
step for the first stage, so the exported tokenizer expects prepared text::

    import tessarline as tl
    from tokenizers import Tokenizer

    tok = tl.TalvikTokenizer.from_pretrained("examples/data/tokenizer")
    path = tl.hf.export_tokenizer_json(tok, "hf_tokenizer")      # a directory for transformers
    hf = Tokenizer.from_file(str(path))
    hf.encode(tl.hf.prepare(tok, "الحمد لله")).ids == tok.encode("الحمد لله")   # True

What the exported file holds, and where it differs from the tokenizer it came from:

- a BPE model whose merges are the pair list (``[left, right]``) in priority order, a ByteLevel
  pre-tokenizer and decoder with ``use_regex``, ``add_prefix_space`` and ``trim_offsets`` off (the
  whole text is one sequence, as here), no normalizer, and a post-processor that puts the begin
  and end ids around a text, as ``encode`` does by default;
- the four special ids (0 pad, 1 unknown, 2 begin, 3 end) as special added tokens, with the
  tokenizer's own texts for them, or ``<pad>``, ``<unk>``, ``<s>``, ``</s>`` where it has none;
- symbols that merging passes through without having a vocabulary entry (the bytes of a
  character before they are joined, such as the first byte of a two-byte letter) get ids of
  their own from the highest id plus one upward, because Hugging Face's merges need an id for
  every part and result. Where such a symbol is left over (a character the vocabulary does not
  know), ``encode`` gives ``unk_id`` (1) and Hugging Face gives the symbol's own id: map every id
  at or above the first of these to 1 and the two agree exactly;
- Hugging Face finds the special tokens' texts (``<s>``) in the input and gives their ids; here
  they are ordinary text. ``split_special_tokens=True`` (transformers, set by the exported
  ``tokenizer_config.json``) or ``encode_special_tokens = True`` (tokenizers) turns that off.

Refused with a ``ValueError`` that says why: a rule whose result is not its two parts joined,
two different pairs of one rank, a special id whose text is not printable ASCII, and ids that
Hugging Face would confuse (a text of id 1 or of a shared id that is a merge part).

``import_tokenizer_json`` reads a byte-level BPE ``tokenizer.json`` (merges in either form, ``"a
b"`` or ``["a", "b"]``) and builds the ``TalvikTokenizer`` that gives the same ids on prepared
text; what it cannot represent is refused.
"""

from __future__ import annotations

import json
import os
import secrets
import tempfile
from collections.abc import Mapping
from pathlib import Path
from typing import Any

from ._tessarline import TalvikTokenizer
from ._tools import prepare

__all__ = ["export_tokenizer_json", "import_tokenizer_json", "prepare"]

PAD_ID, UNK_ID, BOS_ID, EOS_ID = 0, 1, 2, 3
# The texts a special id gets in the export when the vocabulary has none for it.
SPECIAL_TEXTS = ("<pad>", "<unk>", "<s>", "</s>")
# A rule of this rank never applies.
NEVER = 2**32 - 1

NOTE = (
    "This tokenizer expects text prepared by tessarline: tessarline.hf.prepare(tok, text) applies "
    "the TalvikTokenizer's normalization (tatweel, invisible and control characters removed) and "
    "replaces its morphemes by their code characters. Ids at or above first_unknown_id stand for "
    "symbols without a vocabulary entry there (partial characters), which TalvikTokenizer.encode "
    "reports as unk_id (1)."
)

Json = dict[str, Any]


# ---- the byte-level alphabet ---------------------------------------------------------------------


def _byte_level_alphabet() -> tuple[str, ...]:
    """The GPT-2 rule: printable bytes stand for themselves, the 68 others for U+0100 upward."""
    printable = set(range(0x21, 0x7F)) | set(range(0xA1, 0xAD)) | set(range(0xAE, 0x100))
    others = iter(range(0x100, 0x144))
    return tuple(chr(b) if b in printable else chr(next(others)) for b in range(256))


_TO_CHAR = _byte_level_alphabet()
_TO_BYTE = {c: b for b, c in enumerate(_TO_CHAR)}
_LATIN1_TO_CHAR = {b: c for b, c in enumerate(_TO_CHAR)}


def to_byte_level(data: bytes) -> str:
    """The byte-level text of a byte string: one alphabet character per byte."""
    return data.decode("latin-1").translate(_LATIN1_TO_CHAR)


def from_byte_level(token: str) -> bytes:
    """The bytes a byte-level text stands for; ValueError for a character outside the alphabet."""
    try:
        return bytes(_TO_BYTE[c] for c in token)
    except KeyError as e:
        raise ValueError(f"token {token!r} holds {e.args[0]!r}, which is not a byte-level character") from None


# ---- export ------------------------------------------------------------------------------------


def export_tokenizer_json(
    tok_or_dir: TalvikTokenizer | str | os.PathLike[str], path: str | os.PathLike[str]
) -> Path:
    """Write a tokenizer as a Hugging Face ``tokenizer.json``; return the file's path.

    ``tok_or_dir`` is a ``TalvikTokenizer`` or its saved directory. A ``path`` ending in ``.json``
    names the file to write; any other ``path`` is a directory (created with its parents) that
    receives ``tokenizer.json`` and a ``tokenizer_config.json`` for ``transformers.AutoTokenizer``
    with the special tokens, ``split_special_tokens`` on, a note on prepared text and the
    morpheme table (which ``import_tokenizer_json`` reads back). Files are replaced whole.

    The exported tokenizer expects *prepared* text, ``prepare(tok, text)``: it has no step for
    the tokenizer's normalization and morpheme codes. On prepared text its ids equal
    ``tok.encode`` except where ``encode`` gives ``unk_id`` for a partial character (see the
    module's documentation). A model that cannot be written exactly raises ``ValueError``.
    """
    vocab, rules, morphemes = _saved_model(tok_or_dir)
    document, first_unknown_id = _tokenizer_document(vocab, rules)
    target = Path(path)
    if target.suffix == ".json":
        _write_json(target, document)
        return target
    target.mkdir(parents=True, exist_ok=True)
    _write_json(target / "tokenizer.json", document)
    _write_json(target / "tokenizer_config.json", _config_document(document, first_unknown_id, morphemes))
    return target / "tokenizer.json"


def _saved_model(
    tok_or_dir: TalvikTokenizer | str | os.PathLike[str],
) -> tuple[dict[str, int], list[tuple[bytes, bytes, bytes, int]], dict[str, str]]:
    """Vocabulary, rules (left, right, result, rank) and morpheme table, as the tokenizer saves them.

    A directory is loaded first, so that it is read exactly as ``from_pretrained`` reads it.
    """
    tok = tok_or_dir if isinstance(tok_or_dir, TalvikTokenizer) else TalvikTokenizer.from_pretrained(os.fspath(tok_or_dir))
    with tempfile.TemporaryDirectory() as tmp:
        tok.save_pretrained(tmp)
        files = Path(tmp)
        vocab = json.loads((files / "vocab.json").read_text(encoding="utf-8"))
        merges = json.loads((files / "merges.json").read_text(encoding="utf-8"))
        morphemes = json.loads((files / "morphemes.json").read_text(encoding="utf-8"))
    rules = [(bytes(m["pair"][0]), bytes(m["pair"][1]), bytes(m["result"]), m["rank"]) for m in merges]
    return vocab, rules, morphemes


def _live_rules(rules: list[tuple[bytes, bytes, bytes, int]]) -> list[tuple[bytes, bytes]]:
    """The pairs that can merge, in priority order. A pair ranks by its first rule and yields
    its last rule's result; a pair whose first rank is NEVER never merges and is left out, and so
    is a pair with an empty part, since no symbol is empty when every result joins its pair."""
    first_rank: dict[tuple[bytes, bytes], int] = {}
    last_result: dict[tuple[bytes, bytes], bytes] = {}
    for left, right, result, rank in rules:
        first_rank.setdefault((left, right), rank)
        last_result[(left, right)] = result
    live = sorted((rank, pair) for pair, rank in first_rank.items() if rank != NEVER)
    for _, (left, right) in live:
        if last_result[(left, right)] != left + right:
            raise ValueError(
                f"the pair ({left!r}, {right!r}) merges into {last_result[(left, right)]!r}; a tokenizer.json "
                "merge always joins its two parts"
            )
    live = [(rank, (left, right)) for rank, (left, right) in live if left and right]
    for (rank, pair), (next_rank, next_pair) in zip(live, live[1:]):
        if rank == next_rank:
            raise ValueError(
                f"the pairs {pair!r} and {next_pair!r} share rank {rank}; the leftmost of them merges "
                "first here, while a tokenizer.json gives every pair a priority of its own"
            )
    return [pair for _, pair in live]


def _tokenizer_document(
    vocab: dict[str, int], rules: list[tuple[bytes, bytes, bytes, int]]
) -> tuple[Json, int]:
    """The tokenizer.json document and the first id given to a symbol without a vocabulary entry."""
    pairs = _live_rules(rules)
    hf_vocab = {to_byte_level(text.encode()): token_id for text, token_id in vocab.items()}
    texts_of_id: dict[int, list[str]] = {}
    for text, token_id in vocab.items():
        texts_of_id.setdefault(token_id, []).append(text)

    # Every part and result of a merge needs an id there; the intermediate symbols that have no
    # vocabulary entry here get new ones, above every id in use (the special ids included).
    first_unknown_id = max([*vocab.values(), EOS_ID]) + 1
    next_id = first_unknown_id
    parts: set[str] = set()
    for left, right in pairs:
        parts.update((to_byte_level(left), to_byte_level(right)))
        for symbol in (left, right, left + right):
            key = to_byte_level(symbol)
            if key not in hf_vocab:
                hf_vocab[key] = next_id
                next_id += 1

    specials = []
    for special_id, usual in enumerate(SPECIAL_TEXTS):
        text = texts_of_id.get(special_id, [usual])[0]
        if to_byte_level(text.encode()) != text:
            raise ValueError(
                f"id {special_id} has the text {text!r}; a special token keeps its id in a tokenizer.json "
                "only when its text is printable ASCII without spaces"
            )
        if special_id not in texts_of_id:
            if hf_vocab.get(text, special_id) != special_id:
                raise ValueError(
                    f"id {special_id} has no text, and its usual text {text!r} has id {hf_vocab[text]} there"
                )
            hf_vocab[text] = special_id
            texts_of_id[special_id] = [text]
        specials.append(text)

    # Hugging Face merges symbols by their ids, and every character without a token is unknown,
    # id 1: a merge part must be the only symbol with its id.
    for token_id, texts in texts_of_id.items():
        if len(texts) > 1 or token_id == UNK_ID:
            merged = [t for t in texts if to_byte_level(t.encode()) in parts]
            if merged:
                sharer = "unknown characters" if len(texts) == 1 else f"{len(texts) - 1} other text(s)"
                raise ValueError(
                    f"the text {merged[0]!r} takes part in merges but shares its id {token_id} with {sharer}; "
                    "a tokenizer.json merges by ids and could not tell them apart"
                )

    byte_level = {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": False}
    document: Json = {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [
            {
                "id": special_id,
                "content": text,
                "single_word": False,
                "lstrip": False,
                "rstrip": False,
                "normalized": False,
                "special": True,
            }
            for special_id, text in enumerate(specials)
        ],
        "normalizer": None,
        "pre_tokenizer": byte_level,
        "post_processor": _begin_end_template(specials[BOS_ID], specials[EOS_ID]),
        "decoder": byte_level,
        "model": {
            "type": "BPE",
            "dropout": None,
            "unk_token": specials[UNK_ID],
            "continuing_subword_prefix": None,
            "end_of_word_suffix": None,
            "fuse_unk": False,
            "byte_fallback": False,
            "ignore_merges": False,
            "vocab": dict(sorted(hf_vocab.items(), key=lambda item: item[1])),
            "merges": [[to_byte_level(left), to_byte_level(right)] for left, right in pairs],
        },
    }
    return document, first_unknown_id


def _begin_end_template(bos: str, eos: str) -> Json:
    """The begin and end ids around a text, as encode(add_special_tokens=True) puts them; a pair
    of texts is encoded as the two texts one after the other."""

    def special(text: str, type_id: int) -> Json:
        return {"SpecialToken": {"id": text, "type_id": type_id}}

    def sequence(name: str, type_id: int) -> Json:
        return {"Sequence": {"id": name, "type_id": type_id}}

    return {
        "type": "TemplateProcessing",
        "single": [special(bos, 0), sequence("A", 0), special(eos, 0)],
        "pair": [special(bos, 0), sequence("A", 0), special(eos, 0), special(bos, 1), sequence("B", 1), special(eos, 1)],
        "special_tokens": {
            bos: {"id": bos, "ids": [BOS_ID], "tokens": [bos]},
            eos: {"id": eos, "ids": [EOS_ID], "tokens": [eos]},
        },
    }


def _config_document(document: Json, first_unknown_id: int, morphemes: dict[str, str]) -> Json:
    pad, unk, bos, eos = (token["content"] for token in document["added_tokens"])
    return {
        "tokenizer_class": "PreTrainedTokenizerFast",
        "bos_token": bos,
        "eos_token": eos,
        "unk_token": unk,
        "pad_token": pad,
        # Special texts in the input are text here, not special tokens.
        "split_special_tokens": True,
        # Decoding gives the prepared text back as it is.
        "clean_up_tokenization_spaces": False,
        "tessarline": {"note": NOTE, "first_unknown_id": first_unknown_id, "morpheme_map": morphemes},
    }


def _write_json(path: Path, document: Json) -> None:
    """Writes the file whole: a temporary file beside the target (the umask's permissions, as for
    any new file), renamed over it, so that a failed write leaves the old file. A link is
    followed; a FIFO or a device is written in place."""
    data = (json.dumps(document, ensure_ascii=False, indent=2) + "\n").encode("utf-8")
    target = path.resolve()
    if target.exists() and not target.is_file() and not target.is_dir():
        with open(target, "wb") as f:
            f.write(data)
        return
    temporary = target.with_name(f".{target.name}.{secrets.token_hex(6)}.tmp")
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.replace(temporary, target)
    except BaseException:
        temporary.unlink(missing_ok=True)
        raise


# ---- import --------------------------------------------------------------------------------------


def import_tokenizer_json(
    path: str | os.PathLike[str], morpheme_map: Mapping[str, str] | None = None
) -> TalvikTokenizer:
    """Build a ``TalvikTokenizer`` from a byte-level BPE ``tokenizer.json``.

    ``path`` is the file or a directory holding it. The tokenizer gives the file's ids on
    prepared text: the vocabulary takes every token whose bytes are UTF-8 text, the merges keep
    their order (both forms, ``"a b"`` and ``["a", "b"]``). A token whose bytes are not text (a lone
    byte of a character) cannot be a vocabulary key here: it stays a merge symbol, and where it is
    left over ``encode`` gives ``unk_id`` (1). The morpheme table is ``morpheme_map`` when given,
    else the one an export left in the ``tokenizer_config.json`` beside the file, else empty.

    Ids 0 to 3 keep their roles here (pad, unknown, begin, end) whatever the file's
    post-processor does: ``encode`` puts 2 and 3 around a text unless ``add_special_tokens`` is
    False. Refused with ``ValueError``: other models, a normalizer, a pre-tokenizer that splits
    or changes the text, options that change the ids (dropout, prefixes, suffixes, fused or
    byte-fallback unknowns, ``ignore_merges``), an unknown token other than id 1, bytes without a
    token and no unknown token, tokens outside the byte-level alphabet, non-special added tokens,
    and merges whose parts or result have no token.
    """
    file = Path(path)
    if file.is_dir():
        file = file / "tokenizer.json"
    try:
        document = json.loads(file.read_text(encoding="utf-8"))
        vocab, merges = _imported_model(document)
    except ValueError as e:
        raise ValueError(f"{file}: {e}") from None
    if morpheme_map is None:
        morpheme_map = _exported_morphemes(file.parent / "tokenizer_config.json")
    return TalvikTokenizer(vocab, merges, dict(morpheme_map))


def _field(document: Json, name: str, kind: type | tuple[type, ...], where: str) -> Any:
    if not isinstance(document, dict) or name not in document:
        raise ValueError(f"not a tokenizer.json: {where} has no {name!r}")
    value = document[name]
    if not isinstance(value, kind):
        raise ValueError(f"not a tokenizer.json: {where}.{name} is {type(value).__name__}")
    return value


def _check_pipeline(document: Json) -> None:
    if document.get("normalizer") is not None:
        raise ValueError(f"the normalizer ({_kind(document['normalizer'])}) changes the text; only a tokenizer without one can be imported")
    pre = document.get("pre_tokenizer")
    if isinstance(pre, dict) and pre.get("type") == "Sequence" and len(pre.get("pretokenizers", [])) == 1:
        pre = pre["pretokenizers"][0]
    if not isinstance(pre, dict) or pre.get("type") != "ByteLevel":
        raise ValueError(f"the pre-tokenizer is {_kind(pre)}; only a byte-level tokenizer (ByteLevel) can be imported")
    if pre.get("use_regex", True):
        raise ValueError("the ByteLevel pre-tokenizer splits the text (use_regex); here the whole text merges as one")
    if pre.get("add_prefix_space", True):
        raise ValueError("the ByteLevel pre-tokenizer adds a space in front (add_prefix_space)")
    decoder = document.get("decoder")
    if decoder is not None and _kind(decoder) != "ByteLevel":
        raise ValueError(f"the decoder is {_kind(decoder)}; decoding here turns byte-level text back into bytes (ByteLevel)")


def _kind(component: object) -> str:
    return str(component.get("type")) if isinstance(component, dict) else "none" if component is None else repr(component)


def _check_model_options(model: Json) -> None:
    if model.get("dropout") not in (None, 0, 0.0):
        raise ValueError("the model drops merges at random (dropout)")
    for option in ("continuing_subword_prefix", "end_of_word_suffix"):
        if model.get(option):
            raise ValueError(f"the model marks sub-words ({option} {model[option]!r})")
    for option in ("fuse_unk", "byte_fallback", "ignore_merges"):
        if model.get(option):
            raise ValueError(f"the model's option {option} changes the ids")


def _imported_model(document: Json) -> tuple[dict[str, int], list[tuple[bytes, bytes, bytes]]]:
    model = _field(document, "model", dict, "the file")
    if model.get("type", "BPE") != "BPE":
        raise ValueError(f"the model is {model['type']}; only BPE models can be imported")
    _check_pipeline(document)
    _check_model_options(model)
    hf_vocab: dict[str, int] = _field(model, "vocab", dict, "model")
    token_bytes = {}
    token_of_id: dict[int, str] = {}
    for token, token_id in hf_vocab.items():
        if not isinstance(token_id, int) or isinstance(token_id, bool) or not 0 <= token_id < 2**32:
            raise ValueError(f"token {token!r} has the id {token_id!r}")
        if token_id in token_of_id:
            raise ValueError(f"the tokens {token_of_id[token_id]!r} and {token!r} share the id {token_id}")
        token_of_id[token_id] = token
        token_bytes[token] = from_byte_level(token)
    _check_unknown(model, hf_vocab, token_bytes)
    vocab: dict[str, int] = {}
    for token, data in token_bytes.items():
        try:
            vocab[data.decode("utf-8")] = hf_vocab[token]
        except UnicodeDecodeError:
            pass  # a merge symbol only: encode gives unk_id where it is left over
    _add_special_tokens(document, hf_vocab, vocab)
    return vocab, _imported_merges(_field(model, "merges", list, "model"), token_bytes, model.get("unk_token"))


def _check_unknown(model: Json, hf_vocab: dict[str, int], token_bytes: dict[str, bytes]) -> None:
    """Unknown symbols are id 1 here; Hugging Face gives its unk_token's id, or drops the byte
    when there is none."""
    unk = model.get("unk_token")
    if unk is not None:
        if hf_vocab.get(unk) != UNK_ID:
            has = "no token" if unk not in hf_vocab else f"the id {hf_vocab[unk]}"
            raise ValueError(f"the unknown token {unk!r} has {has}; here unknown symbols are id 1")
        return
    singles = {data[0] for data in token_bytes.values() if len(data) == 1}
    # The bytes UTF-8 text can hold: every byte but C0, C1 and F5 to FF.
    missing = [b for b in range(0xF5) if b not in singles and b not in (0xC0, 0xC1)]
    if missing:
        raise ValueError(
            f"the byte 0x{missing[0]:02X} has no token and the model has no unknown token: it would drop "
            "that byte, where this tokenizer gives unk_id"
        )


def _add_special_tokens(document: Json, hf_vocab: dict[str, int], vocab: dict[str, int]) -> None:
    """Added tokens are raw text: a special one becomes a vocabulary entry (Hugging Face finds it
    in the input, this tokenizer merges it as text); a non-special one cannot be represented."""
    added = document.get("added_tokens") or []
    for token in added:
        content = _field(token, "content", str, "an added token")
        token_id = _field(token, "id", int, "an added token")
        if not token.get("special", False):
            raise ValueError(
                f"the added token {content!r} is not special: the file finds it in any input, "
                "here it is merged as text"
            )
        if hf_vocab.get(content, token_id) != token_id or vocab.get(content, token_id) != token_id:
            raise ValueError(f"the added token {content!r} has the id {token_id}, its vocabulary entry another")
        vocab[content] = token_id


def _merge_parts(merge: object) -> tuple[str, str]:
    if isinstance(merge, str):
        parts = merge.split(" ")
    elif isinstance(merge, list):
        parts = merge
    else:
        raise ValueError(f"the merge {merge!r} is neither 'a b' nor ['a', 'b']")
    if len(parts) != 2 or not all(isinstance(p, str) for p in parts):
        raise ValueError(f"the merge {merge!r} does not have two parts")
    return parts[0], parts[1]


def _imported_merges(
    merges: list[object], token_bytes: dict[str, bytes], unknown: str | None
) -> list[tuple[bytes, bytes, bytes]]:
    """The rules in list order. A pair listed twice takes its later position, as there."""
    position: dict[tuple[str, str], int] = {}
    for k, merge in enumerate(merges):
        left, right = _merge_parts(merge)
        if unknown in (left, right):
            raise ValueError(f"the merge {merge!r} joins the unknown token, which every character without a token is there")
        for token in (left, right, left + right):
            if token not in token_bytes:
                raise ValueError(f"the merge {merge!r} needs the token {token!r}, which the vocabulary lacks")
        position.pop((left, right), None)
        position[(left, right)] = k
    rules = []
    for left, right in position:
        a, b = token_bytes[left], token_bytes[right]
        rules.append((a, b, a + b))
    return rules


def _exported_morphemes(config: Path) -> dict[str, str]:
    """The morpheme table an export wrote beside its tokenizer.json, or none."""
    try:
        document = json.loads(config.read_text(encoding="utf-8"))
    except FileNotFoundError:
        return {}
    section = document.get("tessarline") if isinstance(document, dict) else None
    table = section.get("morpheme_map") if isinstance(section, dict) else None
    return dict(table) if isinstance(table, dict) else {}
