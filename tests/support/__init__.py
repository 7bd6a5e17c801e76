"""What several test files share: helpers (helpers.py) and plain-Python reference formulations of
the module's rules (reference.py, also the benchmarks' baselines)."""
