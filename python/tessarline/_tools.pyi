# Stubs of tessarline._tools, the package's second extension module: native helpers
# beyond the core module (each area adds its functions here as it adds them there).

from collections.abc import Callable, Iterable
from typing import Any

__all__ = ["train_bpe", "read_morpheme_map"]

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

def read_morpheme_map(path: str) -> dict[str, str]: ...
