# tarvex: set-up, demo, tests, wheels and benchmark. A fresh machine needs
# only `make demo` and `make test`; `make help` lists every target.
#
# Each Python version has a tools environment (.venv-X.Y) that builds the
# sdist, the wheel from that sdist, its manylinux repair and the test-only
# module; the tests run in a fresh environment (.venv-X.Y-test) that has
# nothing of tarvex but the repaired wheel, the file a user installs.
#
# 3.12 and 3.13 are the host's (pyenv). 3.14 and 3.15, and the debug build
# 3.14d, live in a Debian unstable root; the arm64 builds (X.Y-arm64) live in
# arm64 roots of trixie and unstable, and run under qemu's emulation; the
# musl build (3.13-musl) lives in a trixie root with Debian's musl, where it
# is built from trixie's sources. Their commands run inside their root, in
# this same folder (tools/debian-root).
#
# Every step is a file that records it, so a second `make test` with nothing
# changed only runs the tests again.

.DEFAULT_GOAL := help
# Ninja runs its own jobs: handed make's jobserver, whose descriptors do not
# reach it, it reports an error on every build under make -j.
unexport MAKEFLAGS

HOST_VERSIONS := 3.12 3.13
UNSTABLE_VERSIONS := 3.14 3.15
DEBUG_VERSIONS := 3.14d
# Free-threaded builds, without the global interpreter lock.
FREE_THREADED_VERSIONS := 3.13t 3.14t
# Emulated: 3.12 has no arm64 interpreter here.
ARM64_VERSIONS := 3.13-arm64 3.14-arm64 3.15-arm64
# Built against musl, the C library of Alpine, as the other Linux systems
# that have no glibc.
MUSL_VERSIONS := 3.13-musl
RELEASE_VERSIONS := $(HOST_VERSIONS) $(UNSTABLE_VERSIONS)
VERSIONS := $(RELEASE_VERSIONS) $(DEBUG_VERSIONS) $(FREE_THREADED_VERSIONS) $(ARM64_VERSIONS) $(MUSL_VERSIONS)
DEMO_VERSION := 3.12
# The oldest compilers that build the sdist (check-compilers), and the
# Debian package of each.
OLDEST_COMPILERS := g++-12 clang++-19
PACKAGE_g++-12 := g++-12
PACKAGE_clang++-19 := clang-19
# The host version that make dev builds in place.
DEV_VERSION ?= $(DEMO_VERSION)

# The roots are made once per machine, outside the checkout, and named by
# what they hold: a change to their packages makes a new root beside the old.
# `make clean` leaves them; `make distclean` removes them.
CPYTHON_CACHE ?= /var/cache/tarvex
ROOTS := $(CPYTHON_CACHE)/roots
UNSTABLE_PACKAGES := python3.14-dev python3.14-venv python3.14-dbg python3.15-dev python3.15-venv python3.15-dbg \
	g++ make binutils valgrind
ARM64_UNSTABLE_PACKAGES := python3.14-dev python3.14-venv python3.15-dev python3.15-venv g++
ARM64_TRIXIE_PACKAGES := python3.13-dev python3.13-venv g++
# Debian's musl, and what builds a CPython on it (tools/musl-cpython).
MUSL_PACKAGES := musl musl-dev musl-tools gcc make autoconf automake libtool libltdl-dev linux-libc-dev tcl
define debian_root
$(1) := $(ROOTS)/$(2)-$(3)-$$(shell echo $(2) $(3) $(4) | sha256sum | cut -c1-10)
$$($(1)):
	tools/debian-root make $$@ $(2) $(3) $(4)
endef
$(eval $(call debian_root,UNSTABLE_ROOT,sid,amd64,$(UNSTABLE_PACKAGES)))
$(eval $(call debian_root,ARM64_UNSTABLE_ROOT,sid,arm64,$(ARM64_UNSTABLE_PACKAGES)))
$(eval $(call debian_root,ARM64_TRIXIE_ROOT,trixie,arm64,$(ARM64_TRIXIE_PACKAGES)))
$(eval $(call debian_root,MUSL_ROOT,trixie,amd64,$(MUSL_PACKAGES)))
# An architecture the project makes no wheel for, which runs natively.
I386_PACKAGES := python3.14-dev python3.14-venv g++ binutils
$(eval $(call debian_root,I386_ROOT,sid,i386,$(I386_PACKAGES)))
ROOTED_VERSIONS := $(UNSTABLE_VERSIONS) $(DEBUG_VERSIONS) $(ARM64_VERSIONS) $(MUSL_VERSIONS)
$(foreach v,$(UNSTABLE_VERSIONS) $(DEBUG_VERSIONS),$(eval ROOT_$(v) := $(UNSTABLE_ROOT)))
ROOT_3.13-arm64 := $(ARM64_TRIXIE_ROOT)
$(foreach v,3.14-arm64 3.15-arm64,$(eval ROOT_$(v) := $(ARM64_UNSTABLE_ROOT)))
ROOT_3.13-musl := $(MUSL_ROOT)
$(foreach v,$(ROOTED_VERSIONS),$(eval IN_$(v) := tools/debian-root run $(ROOT_$(v))))
$(foreach v,$(UNSTABLE_VERSIONS) $(DEBUG_VERSIONS),$(eval PYTHON_$(v) := python$(v)))
$(foreach v,$(ARM64_VERSIONS),$(eval PYTHON_$(v) := python$(v:-arm64=)))
# What must be made before a version's interpreter runs: its root, or the
# interpreter itself where it is built from source.
$(foreach v,$(ROOTED_VERSIONS),$(eval MADE_$(v) := $(ROOT_$(v))))

# The musl interpreter is built in its root from trixie's sources, once per
# machine (tools/musl-cpython), and its C++ compiler is zig's, from PyPI,
# with its libc++ and musl (tools/musl-c++, linked into the tools environment).
MUSL_PREFIX := /opt/cpython-3.13-musl
PYTHON_3.13-musl := $(MUSL_PREFIX)/bin/python3.13
MADE_3.13-musl := $(MUSL_ROOT)$(MUSL_PREFIX)/.complete
$(MADE_3.13-musl): | $(MUSL_ROOT)
	tools/musl-cpython $(MUSL_ROOT) python3.13 $(MUSL_PREFIX)
$(foreach v,$(MUSL_VERSIONS),$(eval COMPILER_$(v) := $(CURDIR)/.venv-$(v)/bin/musl-c++)$(eval TOOL_GROUPS_$(v) := --group musl))

# Interpreters built here from source live outside the checkout, once per
# machine (tools/cpython-from-source). 3.13t comes from Debian trixie's
# source package; 3.14t and its thread-sanitized build from the CPython
# 3.14.7 release beside the project (SHARED_SOURCES, checked against its
# SHA256SUMS). Where that is missing, 3.14t is taken from PATH, from this
# cache or from PYTHON_3.14t, and a sanitized one from the cache or
# PYTHON_3.14t_TSAN; the targets of one that is not there say so and skip.
PYTHON_3.13t := $(CPYTHON_CACHE)/cpython-3.13.5t/bin/python3.13t
MADE_3.13t := $(PYTHON_3.13t)
SHARED_SOURCES ?= $(abspath $(CURDIR)/../shared/sources)
SOURCE_3.14 := $(wildcard $(SHARED_SOURCES)/Python-3.14.7.tar.xz)
BUILT_3.14t := $(CPYTHON_CACHE)/cpython-3.14.7t/bin/python3.14t
BUILT_3.14t_TSAN := $(CPYTHON_CACHE)/cpython-3.14.7t-tsan/bin/python3.14t
# Looked up once, where the command line or the environment names none.
ifeq ($(origin PYTHON_3.14t),undefined)
PYTHON_3.14t := $(if $(SOURCE_3.14),$(BUILT_3.14t),$(firstword $(shell command -v python3.14t) \
	$(wildcard $(CPYTHON_CACHE)/cpython-3.14.*t/bin/python3.14t)))
endif
ifeq ($(origin PYTHON_3.14t_TSAN),undefined)
PYTHON_3.14t_TSAN := $(if $(SOURCE_3.14),$(BUILT_3.14t_TSAN),$(firstword \
	$(wildcard $(CPYTHON_CACHE)/cpython-3.14.*t-tsan/bin/python3.14t)))
endif
MISSING_3.14t := $(if $(PYTHON_3.14t),,$(SHARED_SOURCES)/Python-3.14.7.tar.xz is missing, python3.14t is not on \
	PATH nor in $(CPYTHON_CACHE), and PYTHON_3.14t names none)
ifneq ($(SOURCE_3.14),)
MADE_3.14t := $(filter $(BUILT_3.14t),$(PYTHON_3.14t))
$(BUILT_3.14t):
	tools/cpython-from-source tarball $(SOURCE_3.14) $(CPYTHON_CACHE)/cpython-3.14.7t --disable-gil
$(BUILT_3.14t_TSAN):
	tools/cpython-from-source tarball $(SOURCE_3.14) $(CPYTHON_CACHE)/cpython-3.14.7t-tsan --disable-gil \
		--with-thread-sanitizer
endif
# The debug interpreter runs the suite in development mode, its subprocesses too.
$(foreach v,$(DEBUG_VERSIONS),$(eval TEST_ENV_$(v) := PYTHONDEVMODE=1)$(eval TEST_FLAGS_$(v) := -X dev))

# What the sdist and the wheels are made from, and the test-only module.
SOURCES := CMakeLists.txt pyproject.toml README.md LICENSE $(wildcard src/* stubs/tarvex-stubs/*)
TESTING_SOURCES := $(SOURCES) $(wildcard tests/native/*)

# A host interpreter that a goal needs, or that the command line or the
# environment names (PYTHON_X.Y=...), is checked before anything is built:
# it must run and be that CPython version, with the global lock.
needs_test := $(HOST_VERSIONS)
needs_dev := $(DEV_VERSION)
needs_check := $(HOST_VERSIONS)
needs_check-deep := $(HOST_VERSIONS)
needs_prepare := $(HOST_VERSIONS)
needs_dist := $(HOST_VERSIONS)
needs_demo := $(DEMO_VERSION)
needs_bench := $(HOST_VERSIONS)
named := $(foreach v,$(HOST_VERSIONS),$(if $(filter command line environment,$(origin PYTHON_$(v))),$(v)))
needed := $(sort $(named) $(foreach goal,$(MAKECMDGOALS),$(needs_$(goal)) \
	$(filter $(HOST_VERSIONS),$(patsubst test-%,%,$(goal)) $(patsubst bench-%,%,$(goal)) \
	$(patsubst check-deep-%,%,$(goal)))))
$(foreach v,$(HOST_VERSIONS),$(eval PYTHON_$(v) ?= python$(v)))
# What each host interpreter is: its version as make names it (a "t" for a
# free-threaded build), the file it runs from and its full version.
$(foreach v,$(HOST_VERSIONS),$(eval FOUND_$(v) := $(shell $(PYTHON_$(v)) -c 'import sys, sysconfig; \
	print("%d.%d%s" % (*sys.version_info[:2], "t" if sysconfig.get_config_var("Py_GIL_DISABLED") else ""), \
	sys.executable, sys.version.split()[0])' 2>/dev/null)))
missing := $(strip $(foreach v,$(filter-out $(named),$(needed)),$(if $(FOUND_$(v)),,$(v))))
$(if $(missing),$(error $(foreach v,$(missing),python$(v)) missing: install CPython $(missing) so that \
	$(foreach v,$(missing),python$(v)) are on PATH, with pyenv ("pyenv install $(missing)", and the versions in \
	.python-version) or your system's packages, or name one with PYTHON_X.Y=))
$(foreach v,$(needed),$(if $(filter $(v),$(firstword $(FOUND_$(v)))),,$(if $(FOUND_$(v)),\
	$(error PYTHON_$(v)=$(PYTHON_$(v)) is CPython $(firstword $(FOUND_$(v))), not $(v)),\
	$(if $(filter $(v),$(named)),$(error PYTHON_$(v)=$(PYTHON_$(v)) does not run: name a CPython $(v) \
	interpreter, or leave PYTHON_$(v) unset for python$(v) on PATH)))))

# What each host interpreter is, in a file rewritten only when it changes:
# that version's environments depend on it, so another PYTHON_X.Y, or
# another interpreter behind the same name, makes them anew.
$(foreach v,$(HOST_VERSIONS),$(shell mkdir -p build/interpreters && \
	{ [ "$$(cat build/interpreters/$(v) 2>/dev/null)" = "$(FOUND_$(v))" ] || \
	echo "$(FOUND_$(v))" >build/interpreters/$(v); }))
$(foreach v,$(HOST_VERSIONS),$(eval INTERPRETER_$(v) := build/interpreters/$(v)))

.PHONY: help demo dev test check check-native check-suites check-emulated check-arm64 check-deep check-sanitizers prepare \
	check-thread-sanitizer check-memcheck check-compilers check-i386 dist bench clean distclean \
	$(foreach v,$(VERSIONS),test-$(v) check-deep-$(v) bench-$(v)) $(addprefix lean-test-,$(ARM64_VERSIONS)) \
	$(addprefix check-compiler-,$(OLDEST_COMPILERS))
.SECONDEXPANSION:

help:
	@echo "make TARGET. (root) marks the targets that need root: they make Debian roots with debootstrap, once per"
	@echo "machine, in $(ROOTS), and build interpreters from Debian's sources."
	@echo "  demo                    build and install the 3.12 wheel, then run a short example"
	@echo "  dev                     rebuild in place and run the suite on that build, in seconds (DEV_VERSION=3.12)"
	@echo "  test                    the suite on the 3.12 and 3.13 wheels (the README's test command)"
	@echo "  test-X.Y                the suite on one version: 3.12, 3.13; (root) 3.14, 3.15, 3.14d (debug), 3.13t, 3.14t,"
	@echo "                          3.13-arm64, 3.14-arm64, 3.15-arm64 (emulated), 3.13-musl"
	@echo "  lean-test-X.Y-arm64     (root) the suite on one arm64 version, without the tests marked processes"
	@echo "  check                   (root) every check: test, check-native and check-emulated"
	@echo "  check-native            (root) check-deep and check-suites"
	@echo "  check-suites            (root) check-sanitizers, check-thread-sanitizer, check-memcheck, and the suite on"
	@echo "                          3.14, 3.15, 3.14d, 3.13t, 3.14t and 3.13-musl"
	@echo "  check-emulated          (root) the whole suite on 3.14-arm64, a lean one on 3.13-arm64 and 3.15-arm64"
	@echo "  check-arm64             (root) the whole suite on every arm64 version"
	@echo "  check-deep              (root) the slow sweeps and stress tests on 3.12 to 3.15, 3.13t, 3.14t and 3.13-musl"
	@echo "  check-deep-X.Y          the slow sweeps on one version, (root) but for 3.12 and 3.13"
	@echo "  check-sanitizers        the suite on an address- and undefined-behaviour-sanitized 3.12 build"
	@echo "  check-thread-sanitizer  the threaded tests on a thread-sanitized 3.14t, where there is one"
	@echo "  check-memcheck          valgrind's memcheck over every call path, on 3.12"
	@echo "  check-compilers         (root) the sdist built with g++-12 and with clang++-19, the suite on each build"
	@echo "  check-i386              (root) the sdist built in a Debian i386 root for itself, the suite on that build"
	@echo "  dist                    (root) the sdist and every wheel, in dist/"
	@echo "  bench                   (root) the benchmarks on every version, written to docs/benchmarks.md"
	@echo "  bench-X.Y               the benchmarks on one version, (root) but for 3.12 and 3.13; none on the debug,"
	@echo "                          emulated or musl builds"
	@echo "  prepare                 (root) every environment, wheel and test-only module the checks use"
	@echo "  clean                   remove what the build and the tests leave in the checkout"
	@echo "  distclean               clean, and remove the Debian roots, which every checkout on the machine shares"
	@echo "  help                    this list"

$(PYTHON_3.13t):
	tools/cpython-from-source trixie python3.13 $(CPYTHON_CACHE)/cpython-3.13.5t --disable-gil

# Static patterns: .venv-3.12-test/.ready must never be taken for a tools
# environment of a version "3.12-test".
TOOL_VENVS := $(foreach v,$(VERSIONS),.venv-$(v)/.ready)
TEST_VENVS := $(foreach v,$(VERSIONS),.venv-$(v)-test/.ready)
FILLED_TOOL_VENVS := $(foreach v,$(ARM64_VERSIONS) $(MUSL_VERSIONS),.venv-$(v)/.ready)
FILLED_TEST_VENVS := $(foreach v,$(ARM64_VERSIONS) $(MUSL_VERSIONS),.venv-$(v)-test/.ready)
WHEELS := $(foreach v,$(VERSIONS),build/wheels/$(v)/.ready)
SDIST_WHEELS := $(foreach v,$(ARM64_VERSIONS) $(MUSL_VERSIONS),build/wheels/$(v)/.ready)
TESTING_MODULES := $(foreach v,$(VERSIONS),build/testing-$(v)/.ready)
EMULATED_TESTING_MODULES := $(foreach v,$(ARM64_VERSIONS),build/testing-$(v)/.ready)

# What the tools say (pip, build, CMake, auditwheel, twine) goes to a log of
# the target's own under build/logs, and is shown when a step fails.
LOG = tools/logged $(CURDIR)/build/logs/$(subst /,_,$(patsubst .%,%,$(patsubst %/.ready,%,$@))).log

# The tools come as wheels only: built from source on the spot, some need a
# Rust toolchain, which a free-threaded interpreter without their wheels would
# ask for. A tools environment holds what builds; the targets that need more
# (dev, dist, bench) add their group to it.
PIP_INSTALL := pip install --quiet --only-binary :all:
$(filter-out $(FILLED_TOOL_VENVS),$(TOOL_VENVS)): .venv-%/.ready: pyproject.toml $$(INTERPRETER_$$*) | $$(MADE_$$*)
	rm -rf .venv-$*
	$(IN_$*) $(PYTHON_$*) -m venv .venv-$*
	$(LOG) $(IN_$*) .venv-$*/bin/python -m pip install --quiet --upgrade pip
	$(LOG) $(IN_$*) .venv-$*/bin/python -m $(PIP_INSTALL) --group dev
	touch $@

# The sdist, the wheel built from it alone, and the wheel repaired into the
# oldest manylinux policy its symbols allow. The wheels, and the test-only
# modules beside them, are built to load on old glibc.
WHEEL_DEFINES := -C cmake.define.TARVEX_WERROR=ON -C cmake.define.TARVEX_OLD_GLIBC=ON
REPAIR = $(LOG) $(IN_$*) env PATH=$(CURDIR)/.venv-$*/bin:/usr/bin:/bin .venv-$*/bin/auditwheel repair \
	--wheel-dir build/wheels/$* build/wheels/$*/raw/tarvex-*.whl
$(filter-out $(SDIST_WHEELS),$(WHEELS)): build/wheels/%/.ready: .venv-%/.ready $(SOURCES)
	rm -rf build/wheels/$*
	$(LOG) $(IN_$*) .venv-$*/bin/python -m build --no-isolation --outdir build/wheels/$*/raw \
		$(WHEEL_DEFINES) .
	$(REPAIR)
	touch $@

# Under emulation, and on musl, the sdist is the demo version's, made on the
# host: making it means matching every file of the checkout against its
# exclusions, which takes minutes under emulation.
$(SDIST_WHEELS): build/wheels/%/.ready: .venv-%/.ready build/wheels/$(DEMO_VERSION)/.ready
	rm -rf build/wheels/$*
	mkdir -p build/wheels/$*/sdist
	tar -xzf build/wheels/$(DEMO_VERSION)/raw/tarvex-*.tar.gz -C build/wheels/$*/sdist --strip-components=1
	$(LOG) $(IN_$*) .venv-$*/bin/python -m build --wheel --no-isolation --outdir build/wheels/$*/raw \
		$(WHEEL_DEFINES) $(if $(COMPILER_$*),-C cmake.define.CMAKE_CXX_COMPILER=$(COMPILER_$*)) \
		build/wheels/$*/sdist
	$(REPAIR)
	touch $@

$(filter-out $(EMULATED_TESTING_MODULES),$(TESTING_MODULES)): build/testing-%/.ready: .venv-%/.ready $(TESTING_SOURCES)
	$(LOG) $(IN_$*) .venv-$*/bin/cmake -S . -B build/testing-$* -G Ninja -DCMAKE_BUILD_TYPE=Release \
		-DTARVEX_TESTING=ON -DTARVEX_WERROR=ON -DTARVEX_OLD_GLIBC=ON -DPython_EXECUTABLE=$(CURDIR)/.venv-$*/bin/python \
		$(if $(COMPILER_$*),-DCMAKE_CXX_COMPILER=$(COMPILER_$*)) -DCMAKE_MAKE_PROGRAM=$(CURDIR)/.venv-$*/bin/ninja
	$(LOG) $(IN_$*) .venv-$*/bin/cmake --build build/testing-$* --target _tarvex_testing
	touch $@

# Under emulation the compiler takes minutes a file (the test-only module's
# own, at -O3, 136 s of a processor), so the test-only module, which no user
# builds, is cross-compiled on the host against the root's headers, in
# seconds. FindPython asks the root's interpreter, run under emulation, what
# it needs; the module's file name then has no ABI tag, and the tests find it
# by its stem.
$(EMULATED_TESTING_MODULES): build/testing-%/.ready: .venv-$(DEMO_VERSION)/.ready $(TESTING_SOURCES) | $$(MADE_$$*)
	tools/apt-install g++-aarch64-linux-gnu
	tools/debian-root emulation arm64
	mkdir -p build/testing-$*
	printf '#!/bin/sh\nQEMU_LD_PREFIX=%s exec %s "$$@"\n' $(ROOT_$*) $(ROOT_$*)/usr/bin/$(PYTHON_$*) \
		>build/testing-$*/python
	chmod +x build/testing-$*/python
	$(LOG) .venv-$(DEMO_VERSION)/bin/cmake -S . -B build/testing-$* -G Ninja -DCMAKE_BUILD_TYPE=Release \
		-DTARVEX_TESTING=ON -DTARVEX_WERROR=ON -DTARVEX_OLD_GLIBC=ON -DCMAKE_SYSTEM_NAME=Linux \
		-DCMAKE_SYSTEM_PROCESSOR=aarch64 \
		-DCMAKE_CXX_COMPILER=aarch64-linux-gnu-g++ "-DCMAKE_CXX_FLAGS=-idirafter $(ROOT_$*)/usr/include" \
		-DPython_EXECUTABLE=$(CURDIR)/build/testing-$*/python \
		-DPython_INCLUDE_DIR=$(ROOT_$*)/usr/include/$(PYTHON_$*) \
		-DCMAKE_MAKE_PROGRAM=$(CURDIR)/.venv-$(DEMO_VERSION)/bin/ninja
	$(LOG) .venv-$(DEMO_VERSION)/bin/cmake --build build/testing-$* --target _tarvex_testing
	touch $@

$(filter-out $(FILLED_TEST_VENVS),$(TEST_VENVS)): .venv-%-test/.ready: build/wheels/%/.ready
	rm -rf .venv-$*-test
	$(IN_$*) $(PYTHON_$*) -m venv .venv-$*-test
	$(LOG) $(IN_$*) .venv-$*-test/bin/python -m pip install --quiet --upgrade pip
	$(LOG) $(IN_$*) .venv-$*-test/bin/python -m $(PIP_INSTALL) --group test build/wheels/$*/tarvex-*.whl
	touch $@

# Under emulation, and on musl, whose interpreter has no ssl module, the
# host's pip fills the environments (tools/root-venv); the wheel under test
# is installed by the root's own pip, which takes only a wheel its
# interpreter can load.
FILLED_VENV = tools/root-venv $(ROOT_$*) $(PYTHON_$*) $(CURDIR)/$(1) .venv-$(DEMO_VERSION)/bin/python
$(FILLED_TOOL_VENVS): .venv-%/.ready: pyproject.toml .venv-$(DEMO_VERSION)/.ready | $$(MADE_$$*)
	$(LOG) $(call FILLED_VENV,.venv-$*) --group dev $(TOOL_GROUPS_$*)
	$(if $(COMPILER_$*),ln -sf $(CURDIR)/tools/musl-c++ $(COMPILER_$*))
	touch $@

$(FILLED_TEST_VENVS): .venv-%-test/.ready: build/wheels/%/.ready .venv-$(DEMO_VERSION)/.ready
	$(LOG) $(call FILLED_VENV,.venv-$*-test) --group test pip
	$(LOG) $(IN_$*) .venv-$*-test/bin/python -m pip install --quiet --no-deps --no-index --no-compile \
		build/wheels/$*/tarvex-*.whl
	touch $@

define newline


endef

# A version whose interpreter is missing has its targets print why, once.
AVAILABLE_VERSIONS := $(foreach v,$(VERSIONS),$(if $(MISSING_$(v)),,$(v)))
$(foreach v,$(filter-out $(AVAILABLE_VERSIONS),$(VERSIONS)),$(foreach t,test check-deep bench,\
	$(eval $(t)-$(v): ; @echo "$$@: skipped: $(MISSING_$(v))")))

$(addprefix test-,$(AVAILABLE_VERSIONS)): test-%: .venv-%-test/.ready build/testing-%/.ready
	$(IN_$*) env $(TEST_ENV_$*) TARVEX_TESTING_DIR=$(CURDIR)/build/testing-$* \
		.venv-$*-test/bin/python $(TEST_FLAGS_$*) -m pytest -m "not deep" $(PYTEST_WORKERS_$*) $(PYTEST_ARGS)

# Under emulation a fresh interpreter takes seconds to start, and the suite
# a quarter of an hour on one core: its tests are spread over workers, one
# for every four cores. The lean run leaves out the tests that start fresh
# interpreters by the dozen or type-check in them.
ifeq ($(origin EMULATED_WORKERS),undefined)
EMULATED_WORKERS := $(shell echo $$(( $$(nproc) / 4 > 1 ? $$(nproc) / 4 : 1 )))
endif
$(foreach v,$(ARM64_VERSIONS),$(eval PYTEST_WORKERS_$(v) := $(if $(filter 1,$(EMULATED_WORKERS)),,-n $(EMULATED_WORKERS))))
# A round of the interpreters' race is a process of eight threads, seconds
# under emulation: each emulated suite runs four.
$(foreach v,$(ARM64_VERSIONS),$(eval TEST_ENV_$(v) := TARVEX_RACE_ROUNDS=4))
$(addprefix lean-test-,$(ARM64_VERSIONS)): lean-test-%: .venv-%-test/.ready build/testing-%/.ready
	$(IN_$*) env $(TEST_ENV_$*) TARVEX_TESTING_DIR=$(CURDIR)/build/testing-$* \
		.venv-$*-test/bin/python -m pytest -m "not deep and not processes" $(PYTEST_WORKERS_$*) $(PYTEST_ARGS)

# The whole suite on 3.14-arm64 and the lean run on the other two, side by
# side; check-arm64, the whole suite on all three.
EMULATED_CHECKS := test-3.14-arm64 lean-test-3.13-arm64 lean-test-3.15-arm64
check-emulated:
	$(MAKE) -j$(words $(EMULATED_CHECKS)) $(EMULATED_CHECKS)
check-arm64:
	$(MAKE) -j$(words $(ARM64_VERSIONS)) $(addprefix test-,$(ARM64_VERSIONS))

# The slow sweeps and stress tests, on one version.
$(addprefix check-deep-,$(AVAILABLE_VERSIONS)): check-deep-%: .venv-%-test/.ready build/testing-%/.ready
	$(IN_$*) env $(TEST_ENV_$*) TARVEX_TESTING_DIR=$(CURDIR)/build/testing-$* \
		.venv-$*-test/bin/python $(TEST_FLAGS_$*) -m pytest -m deep $(PYTEST_ARGS)

test: $(addprefix test-,$(HOST_VERSIONS))

# The fast inner loop: the extension and the test-only module built in place
# from the checkout for one host interpreter, incrementally, and the suite
# run against that build, less the tests of an installed wheel. Compiler
# errors name the checkout's files. make test stays what CI runs: the wheel
# built from the sdist, as a user installs it.
DEV_WORKERS ?= $(shell nproc)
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
		-m pytest -p no:cacheprovider -m "not deep and not wheel" -n $(DEV_WORKERS) $(PYTEST_ARGS)

# What a release uploads: the sdist and one repaired wheel a version.
DIST_VERSIONS := $(filter-out $(DEBUG_VERSIONS),$(AVAILABLE_VERSIONS))
dist: $(foreach v,$(DIST_VERSIONS),build/wheels/$(v)/.ready)
	$(foreach v,$(filter-out $(AVAILABLE_VERSIONS),$(VERSIONS)),@echo "dist: no $(v) wheel: $(MISSING_$(v))"$(newline))
	$(LOG) .venv-$(DEMO_VERSION)/bin/python -m $(PIP_INSTALL) --group release
	rm -rf dist
	mkdir dist
	cp build/wheels/$(DEMO_VERSION)/raw/tarvex-*.tar.gz $(foreach v,$(DIST_VERSIONS),build/wheels/$(v)/tarvex-*.whl) dist/
	$(LOG) .venv-$(DEMO_VERSION)/bin/twine check --strict dist/*
	@echo "dist: twine check --strict passed on $$(ls dist | wc -l) files:"
	@ls dist

# Deeper than make test: the slow sweeps and stress tests, the suite on a
# sanitizer build, memcheck over the call paths, and the suite on the
# interpreters of the unstable root.
check: test check-native check-emulated
check-native: check-deep check-suites
check-suites: check-sanitizers check-thread-sanitizer check-memcheck check-compilers check-i386 \
	$(addprefix test-,$(UNSTABLE_VERSIONS) $(DEBUG_VERSIONS) $(FREE_THREADED_VERSIONS) $(MUSL_VERSIONS))

# Every environment, wheel and test-only module that the checks test, made
# first (under make -j, side by side), so that checks run side by side
# after it make nothing they share.
prepare: $(foreach v,$(AVAILABLE_VERSIONS),.venv-$(v)-test/.ready build/testing-$(v)/.ready) \
	$(filter $(BUILT_3.14t_TSAN),$(PYTHON_3.14t_TSAN))

check-deep: $(addprefix check-deep-,$(RELEASE_VERSIONS) $(FREE_THREADED_VERSIONS) $(MUSL_VERSIONS))

# The suite on an address- and undefined-behaviour-sanitized build. It leaves
# warnings as warnings: the instrumentation makes gcc's flow analysis see
# uninitialised values where there are none.
SANITIZE := address,undefined
SANITIZER_ENV := TARVEX_SANITIZED=1 LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libstdc++.so)" PYTHONMALLOC=malloc \
	ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:allocator_may_return_null=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
check-sanitizers: .venv-$(DEMO_VERSION)/.ready
	rm -rf build/sanitized-wheel .venv-sanitized build/sanitized build/testing-sanitized
	$(LOG) .venv-$(DEMO_VERSION)/bin/python -m build --wheel --no-isolation --outdir build/sanitized-wheel \
		-C cmake.define.TARVEX_SANITIZE=$(SANITIZE) -C build-dir=build/sanitized .
	$(LOG) .venv-$(DEMO_VERSION)/bin/cmake -S . -B build/testing-sanitized -G Ninja -DCMAKE_BUILD_TYPE=Release \
		-DTARVEX_TESTING=ON -DTARVEX_SANITIZE=$(SANITIZE) \
		-DPython_EXECUTABLE=$(CURDIR)/.venv-$(DEMO_VERSION)/bin/python
	$(LOG) .venv-$(DEMO_VERSION)/bin/cmake --build build/testing-sanitized --target _tarvex_testing
	$(PYTHON_$(DEMO_VERSION)) -m venv .venv-sanitized
	$(LOG) .venv-sanitized/bin/python -m pip install --quiet --upgrade pip
	$(LOG) .venv-sanitized/bin/python -m $(PIP_INSTALL) --group test build/sanitized-wheel/tarvex-*.whl
	$(SANITIZER_ENV) TARVEX_TESTING_DIR=$(CURDIR)/build/testing-sanitized .venv-sanitized/bin/python -m pytest -p no:cacheprovider

# The threaded tests on a thread-sanitized 3.14t, with the extension and
# the test-only module sanitized too; any report fails the run.
TSAN_ROOT = $(patsubst %/bin/python3.14t,%,$(PYTHON_3.14t_TSAN))
TSAN_ENV = TSAN_OPTIONS="halt_on_error=1 exitcode=66 suppressions=$(TSAN_ROOT)/share/tsan/suppressions_free_threading.txt"
ifeq ($(PYTHON_3.14t_TSAN),)
check-thread-sanitizer:
	@echo "$@: skipped: no thread-sanitized python3.14t in $(CPYTHON_CACHE), and PYTHON_3.14t_TSAN names none"
else
check-thread-sanitizer: .venv-3.14t/.ready $(filter $(BUILT_3.14t_TSAN),$(PYTHON_3.14t_TSAN))
	rm -rf build/tsan .venv-tsan
	$(LOG) .venv-3.14t/bin/cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVEX_TESTING=ON \
		-DTARVEX_SANITIZE=thread -DPython_EXECUTABLE=$(PYTHON_3.14t_TSAN) \
		-DCMAKE_MAKE_PROGRAM=$(CURDIR)/.venv-3.14t/bin/ninja
	$(LOG) .venv-3.14t/bin/cmake --build build/tsan
	$(PYTHON_3.14t_TSAN) -m venv .venv-tsan
	$(LOG) .venv-tsan/bin/python -m $(PIP_INSTALL) pytest
	$(TSAN_ENV) PYTHONPATH=$(CURDIR)/build/tsan TARVEX_TESTING_DIR=$(CURDIR)/build/tsan \
		.venv-tsan/bin/python -m pytest -p no:cacheprovider tests/test_threads.py tests/test_stress.py
endif

# The oldest compilers that build the sdist, as the README names them, each
# building it on its own, the test-only module too, and the suite run on
# the demo version against that build.
check-compilers: $(addprefix check-compiler-,$(OLDEST_COMPILERS))
# The sdist built for the machine it runs on, as a user builds it (no
# old-glibc pins, no repair), the test-only module with the same compiler,
# and the suite run on that build, in an environment of its own that also
# holds what builds. $(1): the name of its folder in build/ and of its
# environment; $(2): what runs a command where it builds (a root), or
# nothing; $(3): the interpreter; $(4): CMake definitions, such as the
# compiler's.
define build_for_itself
	rm -rf build/$(1) .venv-$(1)
	mkdir -p build/$(1)/sdist
	tar -xzf build/wheels/$(DEMO_VERSION)/raw/tarvex-*.tar.gz -C build/$(1)/sdist --strip-components=1
	$(2) $(3) -m venv .venv-$(1)
	$(LOG) $(2) .venv-$(1)/bin/python -m pip install --quiet --upgrade pip
	$(LOG) $(2) .venv-$(1)/bin/python -m $(PIP_INSTALL) --group dev --group test
	$(LOG) $(2) .venv-$(1)/bin/python -m build --wheel --no-isolation --outdir build/$(1)/wheel \
		-C cmake.define.TARVEX_WERROR=ON $(addprefix -C cmake.define.,$(4)) build/$(1)/sdist
	$(LOG) $(2) .venv-$(1)/bin/python -m pip install --quiet --no-deps build/$(1)/wheel/tarvex-*.whl
	$(LOG) $(2) .venv-$(1)/bin/cmake -S . -B build/$(1)/testing -G Ninja -DCMAKE_BUILD_TYPE=Release \
		-DTARVEX_TESTING=ON -DTARVEX_WERROR=ON $(addprefix -D,$(4)) \
		-DPython_EXECUTABLE=$(CURDIR)/.venv-$(1)/bin/python -DCMAKE_MAKE_PROGRAM=$(CURDIR)/.venv-$(1)/bin/ninja
	$(LOG) $(2) .venv-$(1)/bin/cmake --build build/$(1)/testing --target _tarvex_testing
	$(2) env TARVEX_LOCAL_BUILD=1 TARVEX_TESTING_DIR=$(CURDIR)/build/$(1)/testing \
		.venv-$(1)/bin/python -m pytest -p no:cacheprovider -m "not deep" -n $(DEV_WORKERS) $(PYTEST_ARGS)
endef

$(addprefix check-compiler-,$(OLDEST_COMPILERS)): check-compiler-%: build/wheels/$(DEMO_VERSION)/.ready
	tools/apt-install $(PACKAGE_$*)
	$(call build_for_itself,compiler-$*,,$(PYTHON_$(DEMO_VERSION)),CMAKE_CXX_COMPILER=$*)

# The sdist where the project makes no wheel, as a user there builds it:
# Debian unstable's i386 builds it for itself, and the suite runs on that
# build.
check-i386: build/wheels/$(DEMO_VERSION)/.ready | $(I386_ROOT)
	$(call build_for_itself,i386,tools/debian-root run $(I386_ROOT),python3.14)

check-memcheck: .venv-$(DEMO_VERSION)-test/.ready build/testing-$(DEMO_VERSION)/.ready
	TARVEX_TESTING_DIR=$(CURDIR)/build/testing-$(DEMO_VERSION) \
		.venv-$(DEMO_VERSION)-test/bin/python tests/memcheck.py

demo: build/wheels/$(DEMO_VERSION)/.ready
	$(LOG) .venv-$(DEMO_VERSION)/bin/python -m pip install --quiet --no-deps --force-reinstall build/wheels/$(DEMO_VERSION)/tarvex-*.whl
	.venv-$(DEMO_VERSION)/bin/python examples/demo.py

# Per-call cost against the floor and the binding libraries, on every
# version: writes bench/results-X.Y.md and .png, then docs/benchmarks.md
# from all of them (bench/report.py). Its own command: no test times
# anything. bench-X.Y measures one version.
# On a free-threaded build the comparison modules that do not declare
# themselves free of the global lock would turn it on: it stays off, and
# bench/threads.py measures calls a second on 1 thread and on 8.
BENCHES := $(addprefix bench-,$(filter $(RELEASE_VERSIONS) $(FREE_THREADED_VERSIONS),$(AVAILABLE_VERSIONS)))
# The rows with nothing to measure say why, and fail.
NO_BENCH_debug := a debug build measures its own checks, not the call
NO_BENCH_emulated := under emulation the figures would be qemu's
NO_BENCH_musl := the comparison modules are not built for musl
$(foreach v,$(DEBUG_VERSIONS),$(eval NO_BENCH_$(v) := $(NO_BENCH_debug)))
$(foreach v,$(ARM64_VERSIONS),$(eval NO_BENCH_$(v) := $(NO_BENCH_emulated)))
$(foreach v,$(MUSL_VERSIONS),$(eval NO_BENCH_$(v) := $(NO_BENCH_musl)))
$(addprefix bench-,$(DEBUG_VERSIONS) $(ARM64_VERSIONS) $(MUSL_VERSIONS)): bench-%:
	@echo "$@: no benchmark on $*: $(NO_BENCH_$*)" >&2; exit 1
bench: $(BENCHES) $(if $(filter 3.14t,$(AVAILABLE_VERSIONS)),,bench-3.14t)
$(foreach v,$(FREE_THREADED_VERSIONS),$(eval BENCH_ENV_$(v) := PYTHON_GIL=0))
$(BENCHES): bench-%: build/wheels/%/.ready
	$(LOG) $(IN_$*) .venv-$*/bin/python -m $(PIP_INSTALL) --group bench
	$(LOG) $(IN_$*) .venv-$*/bin/python -m pip install --quiet --no-deps --force-reinstall build/wheels/$*/tarvex-*.whl
	$(LOG) $(IN_$*) .venv-$*/bin/cmake -S bench -B build/bench-$* -G Ninja \
		-DPython_EXECUTABLE=$(CURDIR)/.venv-$*/bin/python -DCMAKE_MAKE_PROGRAM=$(CURDIR)/.venv-$*/bin/ninja \
		-Dnanobind_DIR="$$($(IN_$*) .venv-$*/bin/python -m nanobind --cmake_dir)" \
		-Dpybind11_DIR="$$($(IN_$*) .venv-$*/bin/python -m pybind11 --cmakedir)" \
		-DCYTHON=$(CURDIR)/.venv-$*/bin/cython
	$(LOG) $(IN_$*) .venv-$*/bin/cmake --build build/bench-$*
	$(IN_$*) env $(BENCH_ENV_$*) .venv-$*/bin/python bench/run.py --build build/bench-$* --out bench/results-$*
	$(if $(filter $(FREE_THREADED_VERSIONS),$*),.venv-$*/bin/python bench/threads.py --build build/bench-$* \
		--out bench/threads-$*)
	$(PYTHON_$(DEMO_VERSION)) bench/report.py


clean:
	rm -rf build dist .venv-* .hypothesis .pytest_cache .mypy_cache tests/.mypy_cache
	find . -name __pycache__ -type d -prune -exec rm -rf {} +

distclean: clean
	@echo "distclean: removing the Debian roots in $(ROOTS), which every checkout on this machine shares;"
	@echo "distclean: the interpreters built in $(CPYTHON_CACHE) stay"
	rm -rf $(ROOTS)
