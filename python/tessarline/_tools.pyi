# Stubs of tessarline._tools, the package's second extension module: native helpers
# beyond the core module (each area adds its functions here as it adds them there).

from collections.abc import Callable, Iterable, Sequence
from typing import Any, Literal, overload

from ._tessarline import TalvikTokenizer

__all__ = ["prepare", "encode_batch", "train_bpe", "read_morpheme_map"]

# A str is a sequence of str too: it matches the first overload.
@overload
def prepare(tok: TalvikTokenizer, text_or_texts: str) -> str:  # type: ignore[overload-overlap]
    """The text a tokenizer's byte-pair merges start from: its normalization and morpheme codes."""

@overload
def prepare(tok: TalvikTokenizer, text_or_texts: Sequence[str]) -> list[str]: ...

@overload
def encode_batch(
    tok: TalvikTokenizer,
    texts: Sequence[str],
    add_special_tokens: bool = True,
    num_threads: int | None = None,
    as_json: Literal[False] = False,
) -> list[list[int]]:
    """The ids of each text on the thread pool (tessarline.encode_corpus is the documented entry)."""

@overload
def encode_batch(
    tok: TalvikTokenizer,
    texts: Sequence[str],
    add_special_tokens: bool,
    num_threads: int | None,
    as_json: Literal[True],
) -> list[str]: ...

def train_bpe(
    files: Iterable[str],
    texts: Iterable[str] | None,
    vocab_size: int,
    morpheme_map: dict[str, str] | None,
    min_frequency: int,
    max_token_length: int | None,
    morpheme_boundaries: bool,
    num_threads: int | None,
    replace_invalid: bool,
    progress: Callable[[str, int, int], object] | None,
) -> dict[str, Any]: ...

def read_morpheme_map(path: str) -> dict[str, str]:
    """The morpheme map sealed in a .bin or .enc file, as a dict in file order"""
