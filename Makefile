# tarvex: set-up, demo, tests, wheels and benchmark. A fresh machine needs
# only `make demo` and `make test`; `make help` lists every target.
#
# The platforms are rows of platforms.toml: one for each interpreter, with
# where it lives (the host, a Debian root, one under qemu's emulation, a
# Windows build under Wine) and what is its own; the checks of their own
# kinds (sanitizers, memcheck, the oldest compilers, ...) are entries there
# too. tools/matrix does each step for a row or a check; the rules below
# run those steps over the rows, from the lists, the prerequisites and the
# checks' rules it writes to build/matrix.mk when make starts. Nothing here
# names an interpreter, a build or a root.
#
# Each row has a tools environment (.venv-NAME) that builds the sdist, the
# wheel from that sdist, its repair and the test-only module, where the
# row's code is not cross-compiled on the host; the tests run in a fresh
# environment (.venv-NAME-test) that has nothing of tarvex but the repaired
# wheel, the file a user installs.
#
# Every step is a file that records it, so a second `make test` with nothing
# changed only runs the tests again.

.DEFAULT_GOAL := help
# Quiet: each step says in one line what it makes or runs, and shows its
# whole command and log when it fails; make V=1 shows every command.
ifneq ($(V),1)
.SILENT:
endif
# Ninja runs its own jobs: handed make's jobserver, whose descriptors do not
# reach it, it reports an error on every build under make -j.
unexport MAKEFLAGS

# The roots and the interpreters built from source are made once per
# machine, outside the checkout, and named by what they hold: a change to
# their packages makes a new root beside the old. `make clean` leaves them;
# `make distclean` removes the roots. The CPython release source that some
# are built from is beside the project, in SHARED_SOURCES; where it is
# missing, their rows say so and skip.
CPYTHON_CACHE ?= /var/cache/tarvex
ROOTS := $(CPYTHON_CACHE)/roots
SHARED_SOURCES ?= $(abspath $(CURDIR)/../shared/sources)
# How deep the checks go: "full", every row at the flavour the table gives
# it (make check); "machine", as deep as the machine's processors allow
# (CI): with fewer than 8, the smoke flavour of every row that make test
# does not run, and the sweeps of make test's rows alone.
DEPTH ?= full
# The driver, told where the cache and the sources are, how deep to go, and
# every PYTHON_NAME= given to make: an interpreter of its own for a row or
# a check.
OVERRIDES := $(foreach v,$(filter PYTHON_%,$(.VARIABLES)),$(if $(filter command line environment,$(origin $(v))),$(v)=$($(v))))
MATRIX = env CPYTHON_CACHE=$(CPYTHON_CACHE) SHARED_SOURCES=$(SHARED_SOURCES) DEPTH=$(DEPTH) DEV_WORKERS=$(DEV_WORKERS) \
	$(OVERRIDES) tools/matrix
# The host interpreters the goals need are checked before anything is built.
MATRIX_GOALS := $(MAKECMDGOALS) $(if $(filter dev,$(MAKECMDGOALS)),dev=$(DEV_VERSION))
MATRIX_MK ?= build/matrix.mk
MATRIX_FAILED := $(shell $(MATRIX) makefile $(MATRIX_MK) $(MATRIX_GOALS) >&2 || echo failed)
$(if $(MATRIX_FAILED),$(error tools/matrix could not write $(MATRIX_MK): it says why above))
include $(MATRIX_MK)
# The host version that make dev builds in place.
DEV_VERSION ?= $(DEMO_VERSION)
# The counts of processes a target is given are checked before any work.
DEV_WORKERS ?= $(shell nproc)
positive = $(if $(shell [ "$($(1))" -ge 1 ] 2>/dev/null && echo yes),,$(error $(1)=$($(1)): a count of processes, 1 or more))
$(call positive,DEV_WORKERS)
$(if $(EMULATED_WORKERS),$(call positive,EMULATED_WORKERS))

# What the sdist and the wheels are made from, and the test-only module.
SOURCES := CMakeLists.txt pyproject.toml README.md LICENSE $(wildcard src/* stubs/tarvex-stubs/*)
TESTING_SOURCES := $(SOURCES) $(wildcard tests/native/*)
# What the tools say (pip, build, CMake, auditwheel, twine) goes to a log of
# the target's own under build/logs, and is shown when a step fails.
LOG = tools/logged $(CURDIR)/build/logs/$(subst /,_,$(patsubst .%,%,$(patsubst %/.ready,%,$@))).log
PIP_INSTALL := pip install --quiet --only-binary :all:
# Where a suite leaves its counts, for tools/summary: under its target's name.
RESULTS = TARVEX_RESULTS=build/results/$@.json

PER_ROW := test lean-test smoke-test check-deep bench
.PHONY: help demo dev test check check-native check-suites check-emulated check-arm64 check-deep prepare interpreters dist bench \
	clean distclean $(foreach t,$(PER_ROW),$(addprefix $(t)-,$(ROWS))) $(TABLE_CHECKS) $(CHECK_GROUPS)

help:
	@echo "make TARGET. (root) marks the targets that need root: they make Debian roots with debootstrap, once per"
	@echo "machine, in $(ROOTS), build interpreters from Debian's sources, or install Debian's packages."
	$(MATRIX) help
	@echo "The targets:"
	@echo "  demo                    build and install the $(DEMO_VERSION) wheel, then run a short example"
	@echo "  dev                     rebuild in place and run the suite on that build, in seconds"
	@echo "                          (DEV_VERSION=$(DEV_VERSION), one of $(DEV_VERSIONS))"
	@echo "  test                    the suite on the $(TEST_ROWS) wheels (the README's test command)"
	@echo "  test-NAME               the suite on one row, (root) but for $(HOST_ROWS)"
	@echo "  lean-test-NAME          the same, without the tests marked processes"
	@echo "  smoke-test-NAME         the same, the tests marked smoke alone: every behaviour once"
	@echo "  check                   (root) every check: test, check-native and check-emulated, at DEPTH"
	@echo "  check-native            (root) check-deep and check-suites"
	@echo "  check-suites            (root) the checks above, and $(SUITE_CHECKS)"
	@echo "  check-emulated          (root) $(EMULATED_CHECKS), side by side"
	@echo "  check-arm64             (root) the whole suite on every emulated row"
	@echo "  check-deep              (root) the slow sweeps and stress tests on $(DEEP_ROWS)"
	@echo "  check-deep-NAME         the slow sweeps on one row"
	@echo "  dist                    (root) the sdist and the wheels of $(DIST_ROWS), in dist/"
	@echo "  bench                   (root) the benchmarks on $(BENCH_ROWS), written to docs/benchmarks.md"
	@echo "  bench-NAME              the benchmarks on one row"
	@echo "  prepare                 (root) every environment, wheel and test-only module the checks use"
	@echo "  interpreters            (root) every root and interpreter built from source that they need, and"
	@echo "                          the runtimes of zig's that their compiles need"
	@echo "  clean                   remove what the build and the tests leave in the checkout"
	@echo "  distclean               clean, and remove the Debian roots, which every checkout on the machine shares"
	@echo "  help                    this list"
	@echo "Values a target takes, each checked before it does any work:"
	@echo "  DEPTH=full|machine      how deep make check goes: full (the default), every row at the flavour the"
	@echo "                          table gives it; machine (CI), on fewer than 8 processors the smoke flavour"
	@echo "                          of every row make test does not run, and the sweeps of $(TEST_ROWS) alone"
	@echo "  DEV_VERSION=V           the host version make dev builds for: $(DEV_VERSIONS)"
	@echo "  PYTHON_NAME=PATH        the interpreter of a host row, where $(addprefix python,$(DEV_VERSIONS)) on PATH"
	@echo "                          are not it (pyenv finds them by the checkout's .python-version), or of a"
	@echo "                          check on an interpreter built here, where none is built"
	@echo "  DEV_WORKERS=N           the suite's workers in make dev and the self-built checks (default: processors)"
	@echo "  EMULATED_WORKERS=N      the workers of an emulated suite (default: 1 for lean and smoke, one for every"
	@echo "                          two processors)"
	@echo "  PYTEST_ARGS=...         more arguments for pytest, in every suite"
	@echo "  CPYTHON_CACHE=DIR       where the roots, built interpreters and zig's cache live (default /var/cache/tarvex)"
	@echo "  SHARED_SOURCES=DIR      where the CPython release source is (default ../shared/sources)"

# Each step of a row, by tools/matrix; build/matrix.mk adds what differs
# between rows: their roots, their interpreters, the demo version's sdist
# and tools where a row builds with them, the wheel each row's suite tests
# and the test-only module it loads (TESTED_NAME), which a row on another's
# interpreter takes from that row.
$(foreach v,$(TOOL_ROWS),.venv-$(v)/.ready): .venv-%/.ready: pyproject.toml
	$(MATRIX) tools-venv $*
$(foreach v,$(WHEEL_ROWS),build/wheels/$(v)/.ready): build/wheels/%/.ready: $(SOURCES)
	$(MATRIX) wheel $*
$(foreach v,$(TESTING_ROWS),build/testing-$(v)/.ready): build/testing-%/.ready: $(TESTING_SOURCES)
	$(MATRIX) testing-module $*
$(foreach v,$(AVAILABLE_ROWS),.venv-$(v)-test/.ready): .venv-%-test/.ready:
	$(MATRIX) test-venv $*

$(addprefix test-,$(AVAILABLE_ROWS)): test-%:
	$(MATRIX) test $* whole $(PYTEST_ARGS)
$(addprefix lean-test-,$(AVAILABLE_ROWS)): lean-test-%:
	$(MATRIX) test $* lean $(PYTEST_ARGS)
$(addprefix smoke-test-,$(AVAILABLE_ROWS)): smoke-test-%:
	$(MATRIX) test $* smoke $(PYTEST_ARGS)
$(addprefix check-deep-,$(AVAILABLE_ROWS)): check-deep-%:
	$(MATRIX) test $* deep $(PYTEST_ARGS)
$(addprefix bench-,$(BENCH_ROWS)): bench-%: build/wheels/%/.ready
	$(MATRIX) bench $*

test: $(addprefix test-,$(TEST_ROWS))
	@tools/summary $^

# The emulated suites: each row's check, at its flavour (DEPTH);
# check-arm64, the whole suite on all. They run as this make's other jobs do, as many at once as
# it is given: more emulated processes than processors cost more processor
# time (the ten lean suites on 2 processors: 1,716 s side by side, 1,446
# two at a time).
check-emulated: $(EMULATED_CHECKS)
check-arm64: $(addprefix test-,$(EMULATED_ROWS))

# The fast inner loop: the extension and the test-only module built in place
# from the checkout for one host interpreter, incrementally, and the suite
# run against that build, less the tests of an installed wheel. Compiler
# errors name the checkout's files. make test stays what CI runs: the wheel
# built from the sdist, as a user installs it.
.venv-$(DEV_VERSION)/.test-group: .venv-$(DEV_VERSION)/.ready
	$(LOG) .venv-$(DEV_VERSION)/bin/python -m $(PIP_INSTALL) --group test
	touch $@
DEV_BUILD := build/dev-$(DEV_VERSION)
dev: .venv-$(DEV_VERSION)/.test-group
	test -f $(DEV_BUILD)/build.ninja || .venv-$(DEV_VERSION)/bin/cmake -S . -B $(DEV_BUILD) -G Ninja \
		-DCMAKE_BUILD_TYPE=Release -DTARVEX_TESTING=ON -DTARVEX_WERROR=ON \
		-DPython_EXECUTABLE=$(CURDIR)/.venv-$(DEV_VERSION)/bin/python \
		-DCMAKE_MAKE_PROGRAM=$(CURDIR)/.venv-$(DEV_VERSION)/bin/ninja >/dev/null
	.venv-$(DEV_VERSION)/bin/cmake --build $(DEV_BUILD)
	PYTHONPATH=$(CURDIR)/$(DEV_BUILD) TARVEX_TESTING_DIR=$(CURDIR)/$(DEV_BUILD) .venv-$(DEV_VERSION)/bin/python \
		-m pytest -p no:cacheprovider -m "not deep and not wheel" -n $(DEV_WORKERS) --dist loadgroup $(PYTEST_ARGS)

define newline


endef

# What a release uploads: the sdist and one repaired wheel a row, made on
# every processor unless make is told how many (-j): make dist runs itself
# again with them, since -j is known only once a recipe runs.
MISSING_ROWS := $(filter-out $(AVAILABLE_ROWS),$(ROWS))
# The make it runs is told make's own one-letter flags (-n, -k, ...), which
# it would otherwise not see.
ifndef DIST_JOBS
dist:
	$(MAKE) --no-print-directory $(if $(filter-out -%,$(firstword $(MAKEFLAGS))),-$(firstword $(MAKEFLAGS))) \
		$(or $(filter -j%,$(MAKEFLAGS)),-j$(shell nproc)) dist DIST_JOBS=set
else
dist: $(foreach v,$(DIST_ROWS),build/wheels/$(v)/.ready)
	$(foreach v,$(MISSING_ROWS),@echo "dist: no $(v) wheel: its interpreter is missing"$(newline))
	$(LOG) .venv-$(DEMO_VERSION)/bin/python -m $(PIP_INSTALL) --group release
	rm -rf dist
	mkdir dist
	cp build/wheels/$(DEMO_VERSION)/raw/tarvex-*.tar.gz $(foreach v,$(DIST_ROWS),build/wheels/$(v)/tarvex-*.whl) dist/
	$(LOG) .venv-$(DEMO_VERSION)/bin/twine check --strict dist/*
	@echo "dist: twine check --strict passed on $$(ls dist | wc -l) files, their sizes written to docs/packaging.md:"
	@ls dist
	tools/sizes dist
endif

# Every suite of make check, by its target: what its summary table lists,
# written to docs/reliability.md.
CHECK_RESULTS = $(addprefix test-,$(TEST_ROWS)) $(addprefix check-deep-,$(DEEP_ROWS)) $(TABLE_CHECKS) \
	$(SUITE_CHECKS) $(EMULATED_CHECKS)
# Deeper than make test: the slow sweeps and stress tests, the checks of
# the table (sanitizers, memcheck, the oldest compilers, the architectures
# without wheels), and the suite on the interpreters of the other rows.
check: test check-native check-emulated
	@tools/summary --write docs/reliability.md $(CHECK_RESULTS)
check-native: check-deep check-suites
check-suites: $(TABLE_CHECKS) $(SUITE_CHECKS)

# Every environment, wheel and test-only module that the checks test, made
# first (under make -j, side by side, in the order build/matrix.mk gives),
# so that checks run side by side after it make nothing they share; the
# roots and the interpreters built from source first of all, the longest
# work.
prepare: interpreters $(PREPARED)
# The roots and the interpreters built from source alone, the interpreters
# that build others first, then the roots builds go into: under make -j,
# these have the processors to themselves, as nothing else competes with
# the longest chain; zig's runtimes beside them, on what they leave, and
# the demo version's wheel and sdist, which the rows that build none of
# their own are built from: made here, before the checks' make, none of
# their wheels waits for it there. With them what the rows built by their
# own tools alone make, each once its interpreter is there: with the
# interpreters made, the demo version's environment and sdist hold one
# processor for the first 15 s, and these fill the others.
interpreters: $(MADE_FIRST) $(CHECKS_PREPARED) $(RUNTIMES) build/wheels/$(DEMO_VERSION)/.ready $(ALONE_PREPARED)

check-deep: $(addprefix check-deep-,$(DEEP_ROWS))

demo: build/wheels/$(DEMO_VERSION)/.ready
	$(LOG) .venv-$(DEMO_VERSION)/bin/python -m pip install --quiet --no-deps --force-reinstall build/wheels/$(DEMO_VERSION)/tarvex-*.whl
	.venv-$(DEMO_VERSION)/bin/python examples/demo.py

# Per-call cost against the floor and the binding libraries, on every row
# that can measure it: writes bench/results-NAME.md and .png, then
# docs/benchmarks.md from all of them (bench/report.py). Its own command: no
# test times anything. bench-NAME measures one row; a row that cannot says
# why, and fails. On a free-threaded build bench/threads.py also measures
# calls a second on 1 thread and on 8.
bench: $(addprefix bench-,$(BENCH_ROWS))

clean:
	rm -rf build dist .venv-* .hypothesis .pytest_cache .mypy_cache tests/.mypy_cache
	find . -name __pycache__ -type d -prune -exec rm -rf {} +

distclean: clean
	@echo "distclean: removing the Debian roots in $(ROOTS), which every checkout on this machine shares;"
	@echo "distclean: the interpreters built in $(CPYTHON_CACHE) stay"
	rm -rf $(ROOTS)
