"""Failed allocations on every path of a call: one allocation at a time, and
every allocation from one on. Each case runs in a fresh process."""

import concurrent.futures
import os
import re
import signal

import pytest

from conftest import run_python
from helpers import CALL_PATHS, TRAP

pytestmark = pytest.mark.deep

SETUP = """
import sys, _testcapi
import _tarvex_testing as testing
from tarvex import add

from helpers import *

InternalFailure = internal_failure_type()
sys.unraisablehook = lambda report: None
"""

# Between the two hooks nothing runs but the call: the outcome lands in a
# local variable, which a failed allocation cannot disturb, as a global could.
CASE = SETUP + """
{setup}
call = lambda: {call}

def attempt(fail, restore):
    fail({start}, {stop})
    try:
        call()
        outcome = None
    except BaseException as error:
        outcome = error
    restore()
    return outcome

for warm_up in range(2):  # whatever is made once is made before
    attempt(lambda start, stop: None, lambda: None)
outcome = attempt(_testcapi.set_nomemory, _testcapi.remove_mem_hooks)
print("returned" if outcome is None else f"{{type(outcome).__name__}}: {{outcome}}")
assert add(2, 3) == 5 and sys.exc_info() == (None, None, None)
print("after: ok")
"""

ALLOCATIONS = 40
# Printing the traceback of a resumed failure reads its source file.
ALLOCATIONS_FOR = {"resumed failure": 200}
# Out of memory, the interpreter itself can lose an exception while it
# unwinds a Python frame (the lambda's, or an __index__'s), and raises its own
# SystemError for that frame instead; a builtin such as operator.add meets the
# same. It passes through as any other exception.
INTERPRETER_SYSTEM_ERROR = re.compile(
    r"SystemError: (error return without exception set"
    r"|<function Index.__index__ at 0x[0-9a-f]+> returned NULL without setting an exception)"
)


def name_of(expected):
    if expected is None:
        return "returned"
    return expected if isinstance(expected, str) else expected.__name__


def cases():
    for path, (setup, call, expected) in CALL_PATHS.items():
        for k in range(ALLOCATIONS_FOR.get(path, ALLOCATIONS)):
            for stop in (k + 1, 0):  # the k-th allocation alone; every one from the k-th on
                yield path, k, stop, CASE.format(setup=setup, call=call, start=k, stop=stop), name_of(expected)


def run_case(case):
    path, k, stop, code, expected = case
    completed = run_python(code, check=False)
    return path, k, stop, expected, completed


def outcome_of(completed):
    """(outcome, whether the process ended as the rules allow some outcome)."""
    if completed.returncode == 0:
        shown, after = completed.stdout.splitlines()
        if INTERPRETER_SYSTEM_ERROR.fullmatch(shown):
            return "SystemError", after == "after: ok"
        return shown.split(":")[0], after == "after: ok"
    if completed.returncode == -signal.SIGABRT:
        # The trap: the outcome could not be handed back, so the process ends.
        return "trap", TRAP in completed.stderr
    return f"exit {completed.returncode}", False


def test_every_failed_allocation_gives_an_outcome_the_rules_allow():
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count()) as pool:
        results = list(pool.map(run_case, cases()))
    outcomes = {(path, k, stop): (expected, *outcome_of(completed), completed) for path, k, stop, expected, completed in results}
    # A path that gives its own outcome with every allocation failing, from
    # the first on, allocates nothing: each of its cases must give just that.
    # On the others a failed allocation may also end the call in a failure.
    allowed = {}
    for path in CALL_PATHS:
        name = outcomes[path, 0, 0][0]
        allocates = outcomes[path, 0, 0][1] != name
        allowed[path] = {name, "MemoryError", "InternalFailure", "SystemError", "trap"} if allocates else {name}
    bad, tally, last = [], {}, {}
    for (path, k, stop), (expected, outcome, ended_well, completed) in outcomes.items():
        tally[outcome] = tally.get(outcome, 0) + 1
        if stop == 0 and k == ALLOCATIONS_FOR.get(path, ALLOCATIONS) - 1:
            last[path] = outcome == expected
        if not ended_well or outcome not in allowed[path]:
            bad.append((path, k, stop, completed.returncode, completed.stdout[-300:], completed.stderr[-600:]))
    assert bad == []
    # With every allocation from the last k on failing, the call still
    # completes: the range covers all of each path's allocations.
    assert last == {path: True for path in CALL_PATHS}
    # Every kind of outcome was met somewhere, and the plain calls allocate nothing.
    assert {"returned", "MemoryError", "InternalFailure", "trap"} <= set(tally)
    assert allowed["positional"] == allowed["keywords"] == {"returned"}
    print(f"{len(results)} cases: {tally}")
    print("allocating nothing:", [path for path, kinds in allowed.items() if len(kinds) == 1])


def test_init_with_every_allocation_failing_from_one_on():
    # The retry runs with the allocator restored: it creates the module.
    from test_boundary import INIT_WITH_FAILED_ALLOCATION

    code = INIT_WITH_FAILED_ALLOCATION.replace("{k} + 1", "0")
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count()) as pool:
        runs = list(pool.map(lambda k: run_python(code.format(k=k), check=False), range(100)))
    outcomes = set()
    for completed in runs:
        if completed.returncode == -signal.SIGABRT:
            assert TRAP in completed.stderr
            outcomes.add("trap")
            continue
        assert completed.returncode == 0, completed.stderr
        outcome, after = completed.stdout.splitlines()
        assert after == "5 ['add']"
        outcomes.add(outcome.split(":")[0])
    assert outcomes <= {"created", "MemoryError", "InternalFailure", "trap"} and "created" in outcomes
