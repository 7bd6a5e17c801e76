"""Training a tokenizer from a corpus: :func:`train_tokenizer`.

The trainer sees the corpus exactly as :meth:`TalvikTokenizer.encode` sees text: every line goes
through the tokenizer's normalization and morpheme encoding, and merges are learned on the UTF-8
bytes of the result, so the tokenizer it returns is an ordinary ``TalvikTokenizer`` (save it with
``save_pretrained``, load it with ``from_pretrained``).

Lines are cut at ``"\\n"`` (a ``"\\r"`` before it goes too) in files and in texts alike, and a
line is cut into pieces before every space; pairs are counted within pieces only. No merge the
trainer learns has a right part that starts with a space, so ``encode`` on a whole text never
joins two pieces either, and the trainer's final token counts are ``encode``'s over the same lines.

Vocabulary: ids 0 to 3 hold ``"<pad>"``, ``"<unk>"``, ``"<s>"`` and ``"</s>"``; then the 128 ASCII
characters in byte order; then every other character seen at least ``min_frequency`` times, by
code point; then every morpheme code of the map not seen yet, by code point; then the learned
tokens, most frequent pair first (ties: the pair whose merged bytes sort first, then the shorter
left part). Ids are dense: ``vocab_size`` is the highest id plus one.
"""

from __future__ import annotations

import os
import sys
import warnings
from collections.abc import Callable, Iterable, Mapping
from dataclasses import dataclass
from typing import Literal, Union

from . import _tools, maps
from ._tessarline import TalvikTokenizer

__all__ = ["TrainingResult", "train", "train_tokenizer"]

PathLike = Union[str, "os.PathLike[str]"]
ProgressFn = Callable[[str, int, int], object]

_STOPS = {
    "vocab_size": "the vocabulary reached vocab_size",
    "min_frequency": "the most frequent pair left was seen fewer than min_frequency times",
    "no_pairs": "no pair was left that may be learned",
}


@dataclass(frozen=True)
class TrainingResult:
    """A trained tokenizer and what training saw."""

    tokenizer: TalvikTokenizer
    #: Tokens of the training lines under the final model, by id (id 1 counts the bytes of
    #: characters too rare for the base alphabet): what ``encode`` gives over the same lines.
    token_counts: list[int]
    #: Why learning ended: "vocab_size", "min_frequency" or "no_pairs".
    stop: str
    lines: int
    distinct_pieces: int
    #: Special texts, ASCII, corpus characters and morpheme codes: the smallest possible vocab_size.
    base_alphabet: int

    @property
    def stop_reason(self) -> str:
        return _STOPS[self.stop]


def _is_path(item: object) -> bool:
    return isinstance(item, (str, os.PathLike))


def _split_corpus(corpus: object) -> tuple[list[str], Iterable[str] | None]:
    """(files, texts): a path or a list/tuple of paths are files; any other iterable gives texts."""
    if corpus is None:
        return [], None
    if _is_path(corpus):
        return [os.fsdecode(corpus)], None  # type: ignore[arg-type]
    if isinstance(corpus, (list, tuple)):
        for item in corpus:
            if not _is_path(item):
                raise TypeError(
                    f"a list or tuple corpus holds file paths, not {type(item).__name__}; "
                    "pass texts as texts=[...] or as an iterator"
                )
        return [os.fsdecode(item) for item in corpus], None
    if isinstance(corpus, (bytes, bytearray)) or not isinstance(corpus, Iterable):
        raise TypeError(f"corpus must be a path, a list of paths or an iterable of str, not {type(corpus).__name__}")
    return [], corpus


def read_morpheme_map(source: Mapping[str, str] | PathLike | None) -> dict[str, str] | None:
    """A morpheme map as the trainer takes it: a dict as it is, or the map of a file (plain JSON,
    or sealed in a .bin or .enc container)."""
    if source is None or isinstance(source, Mapping):
        return dict(source) if source is not None else None
    try:
        return maps.read_map(source)[1]
    except ValueError as e:
        raise ValueError(f"morpheme map '{os.fspath(source)}': {e}") from None


def _whole(name: str, value: object, least: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if value < least:
        raise ValueError(f"{name} must be at least {least}, got {value}")
    return value


class _Bars:
    """One tqdm bar per phase (read, count, merge) on stderr."""

    _UNITS = {"read": ("B", True), "count": (" pieces", False), "merge": (" tokens", False)}

    def __init__(self) -> None:
        from tqdm import tqdm  # type: ignore[import-untyped,unused-ignore]

        self._tqdm = tqdm
        self._phase = ""
        self._bar: object = None

    def __call__(self, phase: str, done: int, total: int) -> None:
        if phase != self._phase:
            self.close()
            unit, scale = self._UNITS.get(phase, ("", False))
            self._phase = phase
            self._bar = self._tqdm(total=total or None, desc=phase, unit=unit, unit_scale=scale,
                                   unit_divisor=1024 if scale else 1000, file=sys.stderr, leave=False)
        bar = self._bar
        bar.update(done - bar.n)  # type: ignore[attr-defined]

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()  # type: ignore[attr-defined]
            self._bar = None


def train(
    corpus: PathLike | Iterable[PathLike] | Iterable[str] | None = None,
    *,
    texts: Iterable[str] | None = None,
    vocab_size: int = 32000,
    morpheme_map: Mapping[str, str] | PathLike | None = None,
    min_frequency: int = 2,
    max_token_length: int | None = None,
    morpheme_boundaries: bool = False,
    num_threads: int | None = None,
    errors: Literal["strict", "replace"] = "strict",
    progress: bool | ProgressFn = False,
) -> TrainingResult:
    """Like :func:`train_tokenizer`, and also returns what training saw (a :class:`TrainingResult`)."""
    files, corpus_texts = _split_corpus(corpus)
    if texts is not None:
        if isinstance(texts, (str, bytes)):
            raise TypeError("texts must be an iterable of str, not a single str")
        if corpus_texts is not None:
            raise TypeError("texts given twice: as the corpus and as texts=")
        corpus_texts = texts
    _whole("vocab_size", vocab_size, 1)
    _whole("min_frequency", min_frequency, 0)
    if max_token_length is not None:
        _whole("max_token_length", max_token_length, 1)
    if num_threads is not None:
        _whole("num_threads", num_threads, 1)
    if not isinstance(morpheme_boundaries, bool):
        raise TypeError(f"morpheme_boundaries must be a bool, not {type(morpheme_boundaries).__name__}")
    if errors not in ("strict", "replace"):
        raise ValueError(f"errors must be 'strict' or 'replace', not {errors!r}")
    codes = read_morpheme_map(morpheme_map)
    bars: _Bars | None = None
    report: ProgressFn | None = None
    if callable(progress):
        report = progress
    elif progress:
        try:
            bars = _Bars()
        except ImportError:
            bars = None
        report = bars
    try:
        model = _tools.train_bpe(files, corpus_texts, vocab_size, codes, min_frequency, max_token_length,
                                 morpheme_boundaries, num_threads, errors == "replace", report)
    finally:
        if bars is not None:
            bars.close()
    tokenizer = TalvikTokenizer(model["vocab"], model["merges"], codes)
    return TrainingResult(tokenizer, model["token_counts"], model["stop"], model["lines"],
                          model["distinct_pieces"], model["base_alphabet"])


def train_tokenizer(
    corpus: PathLike | Iterable[PathLike] | Iterable[str] | None = None,
    *,
    texts: Iterable[str] | None = None,
    vocab_size: int = 32000,
    morpheme_map: Mapping[str, str] | PathLike | None = None,
    min_frequency: int = 2,
    max_token_length: int | None = None,
    morpheme_boundaries: bool = False,
    num_threads: int | None = None,
    errors: Literal["strict", "replace"] = "strict",
    progress: bool | ProgressFn = True,
) -> TalvikTokenizer:
    """Train a byte-level BPE tokenizer on a corpus.

    ``corpus`` is a file path, a list or tuple of file paths, or any other iterable of texts (a
    generator, an open text file); ``texts=`` takes texts too, lists included. Files are UTF-8;
    invalid bytes raise ValueError naming the file and line, unless ``errors="replace"`` reads
    them as U+FFFD. ``morpheme_map`` (a dict of morpheme to one code character, or the path of a
    plain JSON map or of a sealed .bin/.enc container) is applied before merging, as ``encode`` applies it; every code becomes one
    token. ``morpheme_boundaries=True`` never merges a code with its neighbours, so every morpheme
    stays one token. ``max_token_length`` limits learned tokens, in characters. ``num_threads``
    defaults to the shared pool (``TESSARLINE_NUM_THREADS`` or one per CPU); the result is the same
    for any thread count and any file order. ``progress`` shows a bar per phase (read, count,
    merge) when tqdm is installed, or is a callable ``(phase, done, total)``.

    Training stops at ``vocab_size`` entries, or earlier (with a warning) when the most frequent
    pair left is seen fewer than ``min_frequency`` times. Raises ValueError for an empty corpus or
    a ``vocab_size`` below the base alphabet, OSError for a file that cannot be read;
    KeyboardInterrupt stops training within a fraction of a second.
    """
    result = train(corpus, texts=texts, vocab_size=vocab_size, morpheme_map=morpheme_map,
                   min_frequency=min_frequency, max_token_length=max_token_length,
                   morpheme_boundaries=morpheme_boundaries, num_threads=num_threads, errors=errors,
                   progress=progress)
    if result.stop != "vocab_size":
        warnings.warn(f"training stopped at {result.tokenizer.vocab_size} of {vocab_size} vocabulary entries: "
                      f"{result.stop_reason}", stacklevel=2)
    return result.tokenizer
