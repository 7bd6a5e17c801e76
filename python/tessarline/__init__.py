"""tessarline: Arabic text preparation for language models.

Normalization, a morpheme codec that swaps known morphemes for Private Use Area
codes, encrypted morpheme-map files and a byte-level BPE tokenizer, all in native
code. Everything lives in :mod:`tessarline._tessarline`; this package re-exports it,
and adds :func:`train_tokenizer` (the BPE trainer, :mod:`tessarline.training`).
:mod:`tessarline.hf` carries a tokenizer to Hugging Face's ``tokenizer.json`` and back.
"""

from . import _tessarline, hf  # noqa: F401
from ._tessarline import *  # noqa: F401,F403
from .training import train_tokenizer

__all__ = [*_tessarline.__all__, "train_tokenizer"]
