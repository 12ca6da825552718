"""Shared fixtures: fresh interpreters and the test-only extension module."""

import functools
import importlib.util
import json
import os
import pathlib
import subprocess
import sys
import textwrap
import time

import pytest

TESTS = pathlib.Path(__file__).resolve().parent
# The processors this process may run on, which a machine's count overstates
# under an affinity mask or a container's limits; Windows has no such call
# before 3.13's os.process_cpu_count.
WORKERS = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (
    getattr(os, "process_cpu_count", os.cpu_count)() or 1)


# The interpreter's allocation hooks and sub-interpreters, for the tests that
# fail its allocations or start interpreters: CPython's own test module, which
# an interpreter may leave out (the official Windows builds do).
needs_testcapi = pytest.mark.skipif(
    importlib.util.find_spec("_testcapi") is None, reason="this interpreter has no _testcapi module"
)


def python_env(env=None):
    """The environment of a fresh interpreter, with env's variables, where
    the test-only module imports as _tarvex_testing and the shared helpers as
    helpers."""
    full_env = {**os.environ, **(env or {})}
    full_env["PYTHONPATH"] = os.pathsep.join(
        filter(None, [os.environ.get("TARVEX_TESTING_DIR"), str(TESTS), os.environ.get("PYTHONPATH")])
    )
    return full_env


# Wine's CreateProcess now and then fails with ERROR_INTERNAL_ERROR when
# threads start many processes at once on a loaded machine: a start that
# fails so is tried again, twice at most.
WINE_INTERNAL_ERROR = 1359


def run_python(code, *, check=True, env=None, flags=(), timeout=120):
    """Runs code in a fresh interpreter (python_env), with the given
    command-line flags; returns the completed process."""
    for attempt in range(3):
        try:
            completed = subprocess.run(
                [sys.executable, "-X", "utf8", *flags, "-c", textwrap.dedent(code)],
                capture_output=True,
                text=True,
                env=python_env(env),
                timeout=timeout,
            )
            break
        except OSError as error:
            if getattr(error, "winerror", None) != WINE_INTERNAL_ERROR or attempt == 2:
                raise
    if check and completed.returncode != 0:
        raise AssertionError(
            f"exit {completed.returncode}\nstdout:\n{completed.stdout}\nstderr:\n{completed.stderr}"
        )
    return completed


@functools.cache
def _load_testing_module():
    """The test-only module, loaded once for the whole run."""
    directory = os.environ.get("TARVEX_TESTING_DIR")
    if not directory:
        raise RuntimeError("TARVEX_TESTING_DIR is not set: run the suite with `make test`")
    paths = sorted(p for p in pathlib.Path(directory).glob("_tarvex_testing*") if p.suffix in (".so", ".pyd"))
    if not paths:
        raise RuntimeError(f"no _tarvex_testing module in {directory}")
    spec = importlib.util.spec_from_file_location("_tarvex_testing", paths[0])
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="session")
def testing():
    return _load_testing_module()


# A run's counts, for the table that make test, make check and CI end with:
# where TARVEX_RESULTS names a file, the run that reports (not an xdist
# worker) writes its passed, failed and skipped counts and its seconds
# there, the path taken from where pytest started.
RESULTS = pytest.StashKey()


def pytest_configure(config):
    if os.environ.get("TARVEX_RESULTS") and not hasattr(config, "workerinput"):
        config.stash[RESULTS] = (os.path.abspath(os.environ["TARVEX_RESULTS"]), time.monotonic())


def pytest_unconfigure(config):
    if RESULTS not in config.stash:
        return
    path, start = config.stash[RESULTS]
    reporter = config.pluginmanager.get_plugin("terminalreporter")
    if reporter is None:  # -p no:terminal: nothing was counted
        return
    stats = reporter.stats
    counts = {kind: len(stats.get(kind, [])) for kind in ("passed", "failed", "skipped", "error")}
    counts["seconds"] = round(time.monotonic() - start, 1)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as file:
        json.dump(counts, file)
