# tarvex: set-up, demo and tests. A fresh machine needs only `make demo` and `make test`.

PYTHON ?= python3.12
VENV := .venv
VPY := $(VENV)/bin/python
TESTING_BUILD := build/testing

.PHONY: demo test install testing-module clean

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

clean:
	rm -rf build $(VENV)
