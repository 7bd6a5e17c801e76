# Stubs of tessarline._tools, the package's second extension module: native helpers
# beyond the core module (each area adds its functions here as it adds them there).

from collections.abc import Callable, Iterable, Sequence
from typing import Any, overload

from ._tessarline import TalvikTokenizer

__all__ = ["prepare", "train_bpe", "read_morpheme_map"]

# A str is a sequence of str too: it matches the first overload.
@overload
def prepare(tok: TalvikTokenizer, text_or_texts: str) -> str:  # type: ignore[overload-overlap]
    """The text a tokenizer's byte-pair merges start from: its normalization and morpheme codes."""

@overload
def prepare(tok: TalvikTokenizer, text_or_texts: Sequence[str]) -> list[str]: ...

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
