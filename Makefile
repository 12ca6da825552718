# tarvex: set-up, demo, tests and benchmark. A fresh machine needs only
# `make demo` and `make test`.
#
# Each Python version has a tools environment (.venv-X.Y) that builds the
# sdist, the wheel from that sdist and the test-only module; the tests run in
# a fresh environment (.venv-X.Y-test) that has nothing of tarvex but the
# installed wheel.
#
# 3.12 and 3.13 are the host's (pyenv). 3.14 and 3.15, and the debug build
# 3.14d, live in a Debian unstable root made once in $(UNSTABLE_ROOT); their
# commands run inside it, in this same folder (tools/unstable-root).

HOST_VERSIONS := 3.12 3.13
UNSTABLE_VERSIONS := 3.14 3.15
DEBUG_VERSIONS := 3.14d
VERSIONS := $(HOST_VERSIONS) $(UNSTABLE_VERSIONS) $(DEBUG_VERSIONS)
DEMO_VERSION := 3.12

UNSTABLE_ROOT := .unstable-root
$(foreach v,$(UNSTABLE_VERSIONS) $(DEBUG_VERSIONS),\
	$(eval IN_$(v) := tools/unstable-root run $(UNSTABLE_ROOT))$(eval ROOT_$(v) := $(UNSTABLE_ROOT)))
# The debug interpreter runs the suite in development mode, its subprocesses too.
$(foreach v,$(DEBUG_VERSIONS),$(eval TEST_ENV_$(v) := PYTHONDEVMODE=1))

DIST := $(addprefix dist-,$(VERSIONS))
TESTING_MODULE := $(addprefix testing-module-,$(VERSIONS))
TESTS := $(addprefix test-,$(VERSIONS))
.PHONY: demo test check check-deep check-sanitizers check-memcheck bench clean $(DIST) $(TESTING_MODULE) $(TESTS)

.SECONDEXPANSION:

$(UNSTABLE_ROOT):
	tools/unstable-root make $@

.venv-%/.ready: pyproject.toml | $$(ROOT_$$*)
	rm -rf .venv-$*
	$(IN_$*) python$* -m venv .venv-$*
	$(IN_$*) .venv-$*/bin/python -m pip install --quiet --upgrade pip
	$(IN_$*) .venv-$*/bin/python -m pip install --quiet --group dev --group test
	touch $@

# The sdist, and the wheel built from it alone.
$(DIST): dist-%: .venv-%/.ready
	rm -rf dist/$*
	$(IN_$*) .venv-$*/bin/python -m build --no-isolation --outdir dist/$* -C cmake.define.TARVEX_WERROR=ON . >/dev/null

$(TESTING_MODULE): testing-module-%: .venv-%/.ready
	$(IN_$*) .venv-$*/bin/cmake -S . -B build/testing-$* -G Ninja -DCMAKE_BUILD_TYPE=Release \
		-DTARVEX_TESTING=ON -DTARVEX_WERROR=ON -DPython_EXECUTABLE=$(CURDIR)/.venv-$*/bin/python \
		-DCMAKE_MAKE_PROGRAM=$(CURDIR)/.venv-$*/bin/ninja >/dev/null
	$(IN_$*) .venv-$*/bin/cmake --build build/testing-$* --target _tarvex_testing >/dev/null

$(TESTS): test-%: dist-% testing-module-%
	rm -rf .venv-$*-test
	$(IN_$*) python$* -m venv .venv-$*-test
	$(IN_$*) .venv-$*-test/bin/python -m pip install --quiet --upgrade pip
	$(IN_$*) .venv-$*-test/bin/python -m pip install --quiet --group test dist/$*/tarvex-*.whl
	$(IN_$*) env $(TEST_ENV_$*) TARVEX_TESTING_DIR=$(CURDIR)/build/testing-$* \
		.venv-$*-test/bin/python -m pytest -m "not deep" $(PYTEST_ARGS)

test: $(addprefix test-,$(HOST_VERSIONS))

# Deeper than make test: the slow sweeps and stress tests, the suite on a
# sanitizer build, and memcheck over the call paths. (The sanitizer build
# leaves warnings as warnings: the instrumentation makes gcc's flow analysis
# see uninitialised values where there are none.)
check: check-deep check-sanitizers check-memcheck $(addprefix test-,$(UNSTABLE_VERSIONS) $(DEBUG_VERSIONS))

check-deep: test-$(DEMO_VERSION)
	TARVEX_TESTING_DIR=$(CURDIR)/build/testing-$(DEMO_VERSION) \
		.venv-$(DEMO_VERSION)-test/bin/python -m pytest -m deep

SANITIZE := address,undefined
SANITIZER_ENV := LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libstdc++.so)" PYTHONMALLOC=malloc \
	ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:allocator_may_return_null=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
check-sanitizers: .venv-$(DEMO_VERSION)/.ready
	rm -rf dist/sanitized .venv-sanitized build/sanitized build/testing-sanitized
	.venv-$(DEMO_VERSION)/bin/python -m build --wheel --no-isolation --outdir dist/sanitized \
		-C cmake.define.TARVEX_SANITIZE=$(SANITIZE) -C build-dir=build/sanitized . >/dev/null
	.venv-$(DEMO_VERSION)/bin/cmake -S . -B build/testing-sanitized -G Ninja -DCMAKE_BUILD_TYPE=Release \
		-DTARVEX_TESTING=ON -DTARVEX_SANITIZE=$(SANITIZE) \
		-DPython_EXECUTABLE=$(CURDIR)/.venv-$(DEMO_VERSION)/bin/python >/dev/null
	.venv-$(DEMO_VERSION)/bin/cmake --build build/testing-sanitized --target _tarvex_testing >/dev/null
	python$(DEMO_VERSION) -m venv .venv-sanitized
	.venv-sanitized/bin/python -m pip install --quiet --upgrade pip
	.venv-sanitized/bin/python -m pip install --quiet --group test dist/sanitized/tarvex-*.whl
	$(SANITIZER_ENV) TARVEX_TESTING_DIR=$(CURDIR)/build/testing-sanitized .venv-sanitized/bin/python -m pytest -p no:cacheprovider

check-memcheck: test-$(DEMO_VERSION)
	TARVEX_TESTING_DIR=$(CURDIR)/build/testing-$(DEMO_VERSION) \
		.venv-$(DEMO_VERSION)-test/bin/python tests/memcheck.py

demo: dist-$(DEMO_VERSION)
	.venv-$(DEMO_VERSION)/bin/python -m pip install --quiet --no-deps --force-reinstall dist/$(DEMO_VERSION)/tarvex-*.whl
	.venv-$(DEMO_VERSION)/bin/python examples/demo.py

# Per-call cost against the floor and the binding libraries; writes
# bench/results.md and bench/results.png. Its own command: no test times.
# BENCH_VERSION picks another interpreter, BENCH_OUT another place.
BENCH_VERSION := $(DEMO_VERSION)
BENCH_OUT := bench/results
BENCH_IN := $(IN_$(BENCH_VERSION))
BENCH_VENV := $(CURDIR)/.venv-$(BENCH_VERSION)/bin
bench: dist-$(BENCH_VERSION)
	$(BENCH_IN) $(BENCH_VENV)/python -m pip install --quiet --group bench
	$(BENCH_IN) $(BENCH_VENV)/python -m pip install --quiet --no-deps --force-reinstall dist/$(BENCH_VERSION)/tarvex-*.whl
	$(BENCH_IN) $(BENCH_VENV)/cmake -S bench -B build/bench-$(BENCH_VERSION) -G Ninja \
		-DPython_EXECUTABLE=$(BENCH_VENV)/python -DCMAKE_MAKE_PROGRAM=$(BENCH_VENV)/ninja \
		-Dnanobind_DIR="$$($(BENCH_IN) $(BENCH_VENV)/python -m nanobind --cmake_dir)" \
		-Dpybind11_DIR="$$($(BENCH_IN) $(BENCH_VENV)/python -m pybind11 --cmakedir)" \
		-DCYTHON=$(BENCH_VENV)/cython >/dev/null
	$(BENCH_IN) $(BENCH_VENV)/cmake --build build/bench-$(BENCH_VERSION) >/dev/null
	$(BENCH_IN) $(BENCH_VENV)/python bench/run.py --build build/bench-$(BENCH_VERSION) --out $(BENCH_OUT)

clean:
	rm -rf build dist .venv-*
