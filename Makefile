# The newcomer's commands: `make demo` and `make test`. Both set everything up.
SHELL := /bin/bash
.DEFAULT_GOAL := test

VENV   := .venv
PY     := $(VENV)/bin/python
BUILD  := build
SANBUILD := build-sanitize
FUZZBUILD := build-fuzz
# libFuzzer comes with clang; 16 is the oldest Debian clang that compiles the
# core (std::expected).
FUZZ_CXX ?= clang++-16
# Seconds each fuzz target runs (CI's smoke run passes 20).
FUZZ_SECONDS ?= 60
export PATH := $(CURDIR)/$(VENV)/bin:$(PATH)

.PHONY: setup build test test-core test-python demo bench sanitize fuzz wheel clean

setup:
	@bash tools/bootstrap.sh

# Configure once; later builds are incremental (ninja in a persistent build dir).
$(BUILD)/build.ninja: | setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALVIK_WERROR=ON -DPython_EXECUTABLE=$(abspath $(PY))

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD)

test: build
	ctest --test-dir $(BUILD) --output-on-failure --no-tests=error -j2
	TALVIK_PROBE_DIR=$(abspath $(BUILD))/probe PYTHONPATH=python $(PY) -m pytest -q tests

demo: build
	PYTHONPATH=python $(PY) examples/quickstart.py

# `make bench QUICK=1`: a quick pass (short measurements, fewer repetitions), under a minute.
bench: build
	@bash tools/bootstrap.sh tools/requirements-bench.txt
	PYTHONPATH=python BENCH_QUICK=$(QUICK) $(PY) bench/run.py

# A wheel that needs nothing from the system but glibc: libcrypto, utf8proc and
# the C++ runtime linked in (TALVIK_STATIC_DEPS), then checked by auditwheel,
# which tags it manylinux (the oldest glibc its symbols allow) into $(WHEELDIR).
# Its own build dir, since a dynamic build's cached library paths would stick.
WHEELDIR ?= dist
wheel: setup
	rm -rf $(WHEELDIR)/linux
	$(PY) -m pip wheel . --no-deps --no-build-isolation --disable-pip-version-check -q -w $(WHEELDIR)/linux \
	  -Ccmake.define.TALVIK_STATIC_DEPS=ON -Cbuild-dir=build-wheel/static-{wheel_tag}
	$(PY) -m auditwheel repair --wheel-dir $(WHEELDIR) $(WHEELDIR)/linux/tessarline-*.whl
	rm -rf $(WHEELDIR)/linux

# Core tests and Python tests under AddressSanitizer and UBSan (a separate build dir).
sanitize: setup
	cmake -S . -B $(SANBUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTALVIK_SANITIZE=address,undefined -DTALVIK_WERROR=ON -DPython_EXECUTABLE=$(abspath $(PY)) \
	  -DTALVIK_MODULE_DIR=$(abspath $(SANBUILD))/pkg/tessarline
	cmake --build $(SANBUILD)
	cp python/tessarline/*.py python/tessarline/*.pyi python/tessarline/py.typed $(SANBUILD)/pkg/tessarline/
	ctest --test-dir $(SANBUILD) --output-on-failure --no-tests=error
	ASAN_OPTIONS=detect_leaks=0 LD_PRELOAD=$$(g++ -print-file-name=libasan.so) \
	  TALVIK_PROBE_DIR=$(abspath $(SANBUILD))/probe PYTHONPATH=$(SANBUILD)/pkg $(PY) -m pytest -q -x -m "not heavy" tests -p no:cacheprovider

# Every libFuzzer target of talvik-core/fuzz for FUZZ_SECONDS each, with ASan
# and UBSan, starting from the committed seeds. New inputs go to a working
# corpus in the build dir (kept between runs); a crash, a leak, a timeout or a
# broken invariant stops the run and leaves the input in $(FUZZBUILD)/.
fuzz:
	@bash tools/bootstrap.sh --fuzz
	cmake -S . -B $(FUZZBUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) \
	  -DTALVIK_FUZZ=ON -DTALVIK_WERROR=OFF
	cmake --build $(FUZZBUILD)
	@set -e; for target in $(FUZZBUILD)/*_fuzz; do \
	  name=$$(basename $$target); mkdir -p $(FUZZBUILD)/corpus/$$name; \
	  printf '[fuzz] %s for %s s: ' $$name $(FUZZ_SECONDS); \
	  if $$target -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
	       -artifact_prefix=$(FUZZBUILD)/$$name- $(FUZZBUILD)/corpus/$$name talvik-core/fuzz/corpus/$$name \
	       > $(FUZZBUILD)/$$name.log 2>&1; then \
	    grep -E 'DONE' $(FUZZBUILD)/$$name.log | tail -1; \
	  else \
	    echo FAILED; tail -40 $(FUZZBUILD)/$$name.log; exit 1; \
	  fi; \
	done

clean:
	rm -rf $(BUILD) $(SANBUILD) $(FUZZBUILD) build-wheel dist python/tessarline/*.so
