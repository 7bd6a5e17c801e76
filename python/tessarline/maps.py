"""Morpheme-map files as the package sees them: reading a map file of any of the three kinds as a
dict, telling what a file that is no map looks like, and checking a map for entries that cannot
work.

A codec takes any map without a word (it validates nothing, by design), so a code outside the
Private Use Area, a code shared by two morphemes or a morpheme that normalization changes only
shows up later as wrong text. :func:`check_map` finds them before a map is sealed or used.
"""

from __future__ import annotations

import json
import os
import unicodedata
from collections.abc import Mapping
from dataclasses import dataclass
from pathlib import Path

from . import _tessarline as _t
from . import _tools

__all__ = ["MapProblem", "check_map", "read_map"]

LEVELS = ("light", "medium", "aggressive")
PUA_RANGES = "U+E000..U+F8FF, U+F0000..U+FFFFD"
# The members of an encrypted JSON container; a plain map with all six names as morphemes is
# still told apart by its string "num_morphemes".
ENC_FIELDS = frozenset({"version", "algorithm", "iv", "data", "checksum", "num_morphemes"})

@dataclass(frozen=True)
class MapProblem:
    """One entry (or, for a shared code, several) that cannot work as meant.

    ``kind`` is one of "empty-morpheme", "empty-code", "outside-pua", "shared-code" and
    "changed-by-normalization"; ``morphemes`` are the morphemes concerned, in map order;
    ``code`` is their code; ``str()`` gives the message."""

    kind: str
    morphemes: tuple[str, ...]
    code: str
    message: str

    def __str__(self) -> str:
        return self.message


class _NotAMap(ValueError):
    """A readable file that holds no morpheme map; the text says what it looks like."""

    def __init__(self, looks_like: str, detail: str) -> None:
        super().__init__(detail)
        self.looks_like = looks_like


def _code_points(text: str) -> str:
    return " ".join(f"U+{ord(c):04X}" for c in text)


def _show(text: str) -> str:
    """A quoted text, with its code points when any character would not show on a terminal."""
    hidden = any(unicodedata.category(c) in ("Cc", "Cf", "Co", "Cs", "Cn", "Zl", "Zp") for c in text)
    return f'"{text}" ({_code_points(text)})' if hidden or not text.isprintable() else f'"{text}"'


def _show_code(code: str) -> str:
    """Codes as code points (Private Use Area characters show as nothing or as boxes)."""
    if code and all(_t.is_pua(c) for c in code):
        return _code_points(code)
    return f'"{code}" ({_code_points(code)})' if code else '""'



def _sniff(path: str) -> tuple[str, dict[str, str] | None]:
    """The kind of map in the file, and the map itself when it is plain JSON.
    Raises OSError when the file cannot be read and _NotAMap when it holds no map."""
    if os.path.isdir(path):
        tokenizer = os.path.exists(os.path.join(path, "vocab.json"))
        raise _NotAMap("is a tokenizer directory" if tokenizer else "is a directory",
                       "a directory, not a map file" + (" (a tokenizer directory)" if tokenizer else ""))
    if _t.is_binary_morf_map(path):
        return "binary", None
    raw = Path(path).read_bytes()
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        raise _NotAMap("is neither UTF-8 text nor a SARF .bin file",
                       "neither a binary container nor UTF-8 JSON") from None
    try:
        data = json.loads(text)
    except ValueError as e:
        raise _NotAMap(f"is not JSON ({e})", f"invalid JSON: {e}") from None
    if not isinstance(data, dict):
        kind = type(data).__name__
        raise _NotAMap(f"is JSON but not an object (a {kind})",
                       f"expected a JSON object of morpheme to code, got {kind}")
    if ENC_FIELDS <= data.keys() and not isinstance(data["num_morphemes"], str):
        return "encrypted", None
    for key, value in data.items():
        if not isinstance(value, str):
            kind = type(value).__name__
            raise _NotAMap(f"is a JSON object whose values are not all strings (a {kind} for {key!r})",
                           f"the code of {key!r} is {kind}, not a string")
    return "plain", data


# What a file of each kind looks like, for messages about a file of the wrong kind.
LOOKS_LIKE = {
    "plain": "looks like a plain JSON map",
    "encrypted": "looks like a sealed .enc file",
    "binary": "looks like a SARF .bin file",
}


def read_map(path: str | os.PathLike[str]) -> tuple[str, dict[str, str]]:
    """The kind of map file and its map, in file order: a plain JSON map is read as JSON, a sealed
    .enc or .bin file is opened natively. Raises OSError when the file cannot be read (or, for a
    sealed file, is no valid container) and ValueError when its content is no map or does not
    decrypt."""
    name = os.fspath(path)
    kind, plain = _sniff(name)
    if plain is not None:
        return "plain", plain
    return kind, _tools.read_morpheme_map(name)


def check_map(map_or_path: Mapping[str, str] | str | os.PathLike[str], level: str = "medium") -> list[MapProblem]:
    """The problems of a morpheme map (a dict, or the path of a .json, .enc or .bin file): empty
    morphemes, empty codes, codes with characters outside the two Private Use Area ranges, codes
    shared by several morphemes, and morphemes that normalization at ``level`` (the codec's level,
    "light", "medium" or "aggressive") changes, which therefore never match. An empty list means
    none. Raises ValueError for an unknown level; reading a path raises as :func:`read_map`."""
    if level not in LEVELS:
        raise ValueError(f"unknown level {level!r}: expected one of {', '.join(LEVELS)}")
    if isinstance(map_or_path, Mapping):
        entries = dict(map_or_path)
    else:
        _, entries = read_map(map_or_path)
    for key, code in entries.items():
        if not isinstance(key, str) or not isinstance(code, str):
            raise TypeError(f"a morpheme map maps str to str, not {type(key).__name__} to {type(code).__name__}")

    problems: list[MapProblem] = []
    by_code: dict[str, list[str]] = {}
    for key, code in entries.items():
        if code:
            by_code.setdefault(code, []).append(key)
        if not key:
            problems.append(MapProblem("empty-morpheme", (key,), code,
                                       f"an empty morpheme (code {_show_code(code)}): it never matches"))
        if not code:
            problems.append(MapProblem("empty-code", (key,), code,
                                       f"{_show(key)} has an empty code: encoding deletes it"))
        elif not all(_t.is_pua(c) for c in code):
            problems.append(MapProblem(
                "outside-pua", (key,), code,
                f"{_show(key)} has the code {_show_code(code)}, outside the Private Use Area ({PUA_RANGES}): "
                f"decoding turns that text into {_show(key)} wherever it occurs"))
        if key and (normalized := _t.normalize(key, level)) != key:
            problems.append(MapProblem(
                "changed-by-normalization", (key,), code,
                f"{_show(key)} becomes {_show(normalized)} at the \"{level}\" level: text is normalized "
                "before morphemes are replaced, so it never matches"))
    for code, keys in by_code.items():
        if len(keys) > 1:
            problems.append(MapProblem(
                "shared-code", tuple(keys), code,
                f"the code {_show_code(code)} belongs to {len(keys)} morphemes, "
                f"{', '.join(map(_show, keys))}: decoding gives back only one of them"))
    return problems
