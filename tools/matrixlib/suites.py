"""The flavours of the suite a row runs, and how deep a run of the checks
goes: at full depth (make check) every row runs the flavour the table gives
it; at the machine's depth (CI) a machine of fewer than 8 processors runs
the whole suites of make test's rows and the smoke flavour of every other
row, and sweeps make test's rows alone."""

import os
import pathlib
import shlex

from .commands import CHECKOUT, processors
from .table import MatrixError

# pytest's marks of each flavour. The smoke flavour shows every behaviour
# once, through the installed wheel and the test-only module: under
# emulation, in well under a minute.
MARKS = {"whole": "not deep", "lean": "not deep and not processes", "deep": "deep",
         "smoke": "smoke and not deep and not processes"}
# The make target of each flavour, which names the suite's results.
TARGETS = {"whole": "test", "lean": "lean-test", "deep": "check-deep", "smoke": "smoke-test"}
DEPTHS = ("full", "machine")
# From this many processors on, the machine's depth is the full one.
FULL_FROM = 8


def shallow(depth):
    if depth not in DEPTHS:
        raise MatrixError(f"DEPTH={depth}: one of {', '.join(DEPTHS)}")
    return depth == "machine" and processors() < FULL_FROM


def flavour(row, depth):
    """The flavour a row's aggregate check runs at a depth."""
    return "smoke" if shallow(depth) and not row.test else row.suite


def swept(row, depth):
    """Whether check-deep sweeps the row at a depth."""
    return row.deep and (row.test or not shallow(depth))


def stable_row(row, rows):
    """The row of the stable-ABI wheel of row's platform, or None."""
    stable = [r for r in rows.values() if r.stable_abi and (r.platform, r.libc) == (row.platform, row.libc)]
    return stable[0] if stable and not stable[0].missing else None


def choice(row, rows):
    """The wheels pip chooses among in a row's suite, its version's own and
    its platform's stable-ABI wheel, where a pip of the row's runs its
    interpreter; else none."""
    stable = stable_row(row, rows)
    return [rows[row.own], stable] if not row.way.host_pip and stable else []


def test(row, name, arguments, table):
    if name not in MARKS:
        raise MatrixError(f"no suite flavour {name!r}: {', '.join(MARKS)}")
    env = dict(row.test_env) | row.way.suite_env()
    workers = row.way.workers(name, processors())
    env["TARVEX_TESTING_DIR"] = str(CHECKOUT / "build" / f"testing-{row.own}")
    # Relative to the checkout, where every runner starts the suite, Wine too.
    results = pathlib.Path("build", "results", f"{TARGETS[name]}-{row.name}.json")
    (CHECKOUT / results).unlink(missing_ok=True)
    env["TARVEX_RESULTS"] = str(results)
    what = f"{results.stem}: pytest -m {shlex.quote(MARKS[name])} {shlex.join(workers + list(arguments))}".rstrip()
    if among := choice(row, table.rows):
        env["TARVEX_PIP_PYTHON"] = str(CHECKOUT / f".venv-{row.own}" / "bin" / "python")
        env["TARVEX_CHOICE_WHEELS"] = os.pathsep.join(
            str(w) for r in among for w in (CHECKOUT / "build" / "wheels" / r.name).glob("tarvex-*.whl"))
    if name == "deep":
        # A sweep spreads over every processor: it runs at a lower priority,
        # on what the suites beside it leave (those that run in one process,
        # under emulation, are the longest chain of a run that holds them
        # all); alone, it yields to nothing.
        os.nice(10)
    row.way.suite(MARKS[name], workers, env, arguments, what)
