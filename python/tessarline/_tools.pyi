# Stubs of tessarline._tools, the package's second extension module: native helpers
# beyond the core module (each area adds its functions here as it adds them there).

from collections.abc import Sequence
from typing import overload

from ._tessarline import TalvikTokenizer

__all__ = ["prepare", "read_morf_map"]

# A str is a sequence of str too: it matches the first overload.
@overload
def prepare(tok: TalvikTokenizer, text_or_texts: str) -> str:  # type: ignore[overload-overlap]
    """The text a tokenizer's byte-pair merges start from: its normalization and morpheme codes."""

@overload
def prepare(tok: TalvikTokenizer, text_or_texts: Sequence[str]) -> list[str]: ...

def read_morf_map(path: str) -> dict[str, str]:
    """The morpheme map sealed in a .bin or .enc file, as a dict in file order"""
