# Stubs of tessarline._tools, the package's second extension module: native helpers
# beyond the core module (each area adds its functions here as it adds them there).

__all__ = ["read_morf_map"]

def read_morf_map(path: str) -> dict[str, str]:
    """The morpheme map sealed in a .bin or .enc file, as a dict in file order"""
