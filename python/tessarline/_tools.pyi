# Stubs of tessarline._tools, the package's second extension module: native helpers
# beyond the core module (each area adds its functions here as it adds them there).

__all__: list[str]
