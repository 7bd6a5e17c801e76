"""What several test files share: helpers (helpers.py), the loader of the test-only probe extension
(probe.py), plain-Python reference formulations of the module's rules (reference.py) and the BPE
trainer written out as its definition (bpe_reference.py). The benchmarks import probe.py and
reference.py too."""
