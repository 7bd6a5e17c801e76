"""Encoding a corpus: :func:`encode_corpus`.

``TalvikTokenizer.encode_batch`` works through its texts on the calling thread; a corpus wants
every core. :func:`encode_corpus` takes any iterable of texts (a list, a generator over the lines
of a file), reads it ``batch_size`` texts at a time, encodes each batch on ``num_threads`` threads
with the GIL released and yields the id lists in input order, so memory stays bounded by one batch
of texts and its results however large the corpus. The ids are exactly ``encode``'s.
"""

from __future__ import annotations

from collections.abc import Iterable, Iterator
from itertools import islice

from . import _tools
from ._tessarline import TalvikTokenizer

__all__ = ["encode_corpus"]

#: Texts per batch: large enough to keep every worker busy, small enough that a batch of short
#: texts and its results take a few megabytes.
DEFAULT_BATCH_SIZE = 8192


def encode_corpus(
    tok: TalvikTokenizer,
    texts: Iterable[str],
    num_threads: int | None = None,
    batch_size: int = DEFAULT_BATCH_SIZE,
    add_special_tokens: bool = True,
) -> Iterator[list[int]]:
    """The ids of every text of ``texts``, as ``tok.encode(text, add_special_tokens)`` gives them,
    in input order: an iterator that encodes ``batch_size`` texts at a time on the thread pool.

    ``num_threads`` is as for ``SarfCodec.encode_batch``: None runs on the process-wide pool
    (``TESSARLINE_NUM_THREADS`` workers, or one per CPU), a number on a pool of that many workers.
    Arguments are checked when it is called; each text when its batch is read (a str without
    surrogates). Ctrl-C stops a batch within milliseconds.

        >>> ids = list(encode_corpus(tok, open("corpus.txt", encoding="utf-8"), num_threads=4))
    """
    if not isinstance(tok, TalvikTokenizer):
        raise TypeError(f"tok must be a TalvikTokenizer, not {type(tok).__name__}")
    if isinstance(texts, str):
        raise TypeError("texts must be an iterable of str, not a str")
    if isinstance(batch_size, bool) or not isinstance(batch_size, int) or batch_size < 1:
        raise ValueError(f"batch_size must be a positive int, not {batch_size!r}")
    if num_threads is not None and (isinstance(num_threads, bool) or not isinstance(num_threads, int)
                                    or num_threads < 0):
        raise ValueError(f"num_threads must be None or an int >= 0, not {num_threads!r}")
    if not isinstance(add_special_tokens, bool):
        raise TypeError(f"add_special_tokens must be a bool, not {type(add_special_tokens).__name__}")
    source = iter(texts)

    def batches() -> Iterator[list[int]]:
        while batch := list(islice(source, batch_size)):
            yield from _tools.encode_batch(tok, batch, add_special_tokens, num_threads)

    return batches()
