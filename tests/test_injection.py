"""Failed allocations on every path of a call: one allocation at a time, and
every allocation from one on. Each case runs in a fresh process."""

import concurrent.futures
import os
import re
import signal

import pytest

from conftest import run_python

pytestmark = pytest.mark.deep

TRAP = "an internal failure was not caught at the boundary between native code and the interpreter"

SETUP = """
import sys, _testcapi
import _tarvex_testing as testing
from tarvex import add

class Index:
    def __init__(self, value):
        self.value = value
    def __index__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value

class Unprintable:
    def __str__(self):
        raise RuntimeError("no str")

class Key(str):
    pass

def caused():
    error = TypeError("boom")
    error.__cause__ = ValueError("cause")
    return error

try:
    add(-1, 0)
except OverflowError:
    pass
InternalFailure, = [c for c in BaseException.__subclasses__() if c.__module__ == "tarvex"]
sys.unraisablehook = lambda report: None
"""

# path: (the arguments, made before any allocation fails; the call; what it raises when nothing fails)
PATHS = {
    "positional": ("", "add(1, 2)", None),
    "keywords": ("", "add(b=2, a=1)", None),
    "large values": ("x, y = 2**64 - 1, 2**63", "add(x, y)", None),
    "index": ("i = Index(2**63)", "add(i, 1)", None),
    "too many": ("", "add(1, 2, 3)", TypeError),
    "missing": ("", "add()", TypeError),
    "multiple values": ("", "add(1, a=2)", TypeError),
    "unexpected keyword": ("", "add(1, c=2)", TypeError),
    "surrogate key": ("k = {'\\ud800': 2}", "add(1, **k)", TypeError),
    "str subclass key": ("k = {Key('b'): 2}", "add(1, **k)", None),
    "reworded": ("", "add(1.5, 2)", TypeError),
    "reworded with cause": ("i = Index(caused())", "add(i, 1)", TypeError),
    "unprintable message": ("i = Index(TypeError(Unprintable()))", "add(i, 1)", TypeError),
    "overflow": ("", "add(-1, 0)", OverflowError),
    "pass-through": ("i = Index(ValueError('v'))", "add(0, i)", ValueError),
    "resumed failure": ("i = Index(InternalFailure('t'))", "add(i, 0)", "InternalFailure"),
    "caught failure": ("", "testing.guarded('constant')", "InternalFailure"),
}

CASE = SETUP + """
{setup}
call = lambda: {call}
for attempt in range(2):  # warm: whatever is made once is made
    try:
        call()
    except BaseException:
        pass
_testcapi.set_nomemory({start}, {stop})
try:
    call()
    outcome = "returned"
except BaseException as error:
    outcome = error
_testcapi.remove_mem_hooks()
print(outcome if outcome == "returned" else f"{{type(outcome).__name__}}: {{outcome}}")
assert add(2, 3) == 5 and sys.exc_info() == (None, None, None)
print("after: ok")
"""

ALLOCATIONS = range(40)
INTERPRETER_SYSTEM_ERROR = re.compile(r"SystemError: <function Index.__index__ at 0x[0-9a-f]+> returned NULL without setting an exception")


def name_of(expected):
    if expected is None:
        return "returned"
    return expected if isinstance(expected, str) else expected.__name__


def cases():
    for path, (setup, call, expected) in PATHS.items():
        for k in ALLOCATIONS:
            for stop in (k + 1, 0):  # the k-th allocation alone; every one from the k-th on
                yield path, k, stop, CASE.format(setup=setup, call=call, start=k, stop=stop), name_of(expected)


def run_case(case):
    path, k, stop, code, expected = case
    completed = run_python(code, check=False)
    return path, k, stop, expected, completed


def test_every_failed_allocation_gives_an_outcome_the_rules_allow():
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count()) as pool:
        results = list(pool.map(run_case, cases()))
    bad, tally, last = [], {}, {}
    for path, k, stop, expected, completed in results:
        if completed.returncode == 0:
            shown, after = completed.stdout.splitlines()
            outcome = shown.split(":")[0]
            ok = after == "after: ok" and (
                outcome in {expected, "MemoryError", "InternalFailure"}
                # Out of memory, the interpreter can lose the exception of the
                # Python-level __index__ and raise its own SystemError for
                # that call instead; it passes through as any other.
                or INTERPRETER_SYSTEM_ERROR.fullmatch(shown) is not None
            )
        elif completed.returncode == -signal.SIGABRT:
            # The trap: the outcome could not be handed back, so the process ends.
            outcome, ok = "trap", TRAP in completed.stderr
        else:
            outcome, ok = f"exit {completed.returncode}", False
        tally[outcome] = tally.get(outcome, 0) + 1
        if stop == 0 and k == ALLOCATIONS[-1]:
            last[path] = outcome == expected
        if not ok:
            bad.append((path, k, stop, completed.returncode, completed.stdout[-300:], completed.stderr[-600:]))
    assert bad == []
    # With every allocation from the last k on failing, the call still
    # completes: the range covers all of each path's allocations.
    assert last == {path: True for path in PATHS}
    # Every kind of outcome was met somewhere.
    assert {"returned", "MemoryError", "InternalFailure", "trap"} <= set(tally)
    print(f"{len(results)} cases: {tally}")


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
