"""tessarline: Arabic text preparation for language models.

Normalization, a morpheme codec that swaps known morphemes for Private Use Area
codes, encrypted morpheme-map files and a byte-level BPE tokenizer, all in native
code in :mod:`tessarline._tessarline`, which this package re-exports; it adds
:func:`train_tokenizer` (the BPE trainer, :mod:`tessarline.training`), :func:`encode_corpus`
(a tokenizer on every core, :mod:`tessarline.corpus`) and map checks (:func:`check_map`,
:mod:`tessarline.maps`). :mod:`tessarline.hf` carries a tokenizer to Hugging Face's
``tokenizer.json`` and back.
"""

from ._tessarline import *  # noqa: F401,F403
from .corpus import encode_corpus
from .maps import MapProblem, check_map, read_map
from .training import train_tokenizer

# Written out rather than taken from the module at run time, so that type checkers and stubtest
# see the package's exports: the native module's names in its order, then the package's own.
__all__ = [
    "SarfCodec", "TalvikTokenizer", "NormalizationConfig", "encode", "decode", "normalize", "is_arabic",
    "is_pua", "version", "decode_bytes", "encrypt_morf_map", "encrypt_morf_map_binary", "is_binary_morf_map",
    "convert_enc_to_bin", "__version__",
    "train_tokenizer", "check_map", "MapProblem", "read_map", "encode_corpus",
]


def __getattr__(name: str) -> object:
    # tessarline.hf loads on first use: it is most of the package's import time, which every
    # command and every data-loader worker pays.
    if name == "hf":
        import importlib

        return importlib.import_module(".hf", __name__)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
