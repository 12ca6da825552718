# tarvex: set-up, demo and tests. A fresh machine needs only `make demo` and `make test`.

PYTHON ?= python3.12
VENV := .venv
VPY := $(VENV)/bin/python
TESTING_BUILD := build/testing
BENCH_BUILD := build/bench

.PHONY: demo test install testing-module bench clean

$(VENV)/.ready: pyproject.toml
	rm -rf $(VENV)
	$(PYTHON) -c 'import sys; assert sys.version_info[:2] == (3, 12), sys.version' 
	$(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install --quiet --upgrade pip
	$(VPY) -m pip install --quiet ".[test]" --config-settings=cmake.define.TARVEX_WERROR=ON
	touch $@

install: $(VENV)/.ready
	$(VPY) -m pip install --quiet --no-build-isolation --no-deps --force-reinstall . \
		--config-settings=cmake.define.TARVEX_WERROR=ON

testing-module: $(VENV)/.ready
	$(VENV)/bin/cmake -S . -B $(TESTING_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
		-DTARVEX_TESTING=ON -DTARVEX_WERROR=ON -DPython_EXECUTABLE=$(abspath $(VPY)) >/dev/null
	$(VENV)/bin/cmake --build $(TESTING_BUILD) --target _tarvex_testing

demo: install
	$(VPY) examples/demo.py

test: install testing-module
	TARVEX_TESTING_DIR=$(abspath $(TESTING_BUILD)) $(VPY) -m pytest

$(VENV)/.bench-ready: $(VENV)/.ready
	$(VPY) -m pip install --quiet --no-build-isolation ".[bench]" --config-settings=cmake.define.TARVEX_WERROR=ON
	touch $@

# Per-call cost against the floor and the binding libraries; writes
# bench/results.md and bench/results.png.
bench: install $(VENV)/.bench-ready
	$(VENV)/bin/cmake -S bench -B $(BENCH_BUILD) -G Ninja -DPython_EXECUTABLE=$(abspath $(VPY)) \
		-Dnanobind_DIR="$$($(VPY) -m nanobind --cmake_dir)" -Dpybind11_DIR="$$($(VPY) -m pybind11 --cmakedir)" \
		-DCYTHON=$(abspath $(VENV))/bin/cython >/dev/null
	$(VENV)/bin/cmake --build $(BENCH_BUILD)
	$(VPY) bench/run.py --build $(BENCH_BUILD) --out bench/results

clean:
	rm -rf build $(VENV)
