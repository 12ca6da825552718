"""Failed allocations on every path of a call: one allocation at a time, and
every allocation from one on. Each case runs in a process of its own, forked
from an interpreter that has made the case's imports."""

import concurrent.futures
import re
import signal

import pytest

from conftest import WORKERS, run_python
from forked import forked_cases
from helpers import CALL_PATHS, FUNCTIONS, TRAP

pytestmark = pytest.mark.deep

# The interpreter prints a traceback with its traceback module from 3.13:
# loaded here, as in a program that has printed one, so that a call that ends
# in a printed traceback (the trap's) is not timed with the module's import.
# The forking interpreters make these imports; each case makes the rest of
# its setup. Where the helpers were imported before a case, 3.14 and 3.15
# made an allocation less on some paths that raise: they are not, and each
# path allocates as often as in an interpreter started for the case.
IMPORTS = """
import faulthandler, signal, sys, _testcapi, traceback
import _tarvex_testing as testing
from tarvex import add
"""
SETUP = IMPORTS + """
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
{watch}
outcome = attempt(_testcapi.set_nomemory, _testcapi.remove_mem_hooks)
{unwatch}
print("returned" if outcome is None else f"{{type(outcome).__name__}}: {{outcome}}")
assert add(2, 3) == 5 and sys.exc_info() == (None, None, None)
print("after: ok")
{watch_exit}
"""

# From 3.13 the interpreter prints a traceback with its traceback module,
# which can spin for good once every allocation from one on fails, and which
# a single failed allocation can leave with a freed object in a tuple, on
# which the collection at exit crashes (or, free-threaded, with its
# allocator's lists corrupted, on which it hangs at exit). A case whose
# call runs on past its watch (below) is stopped, with its Python stack
# written out; it counts as that spin where the stack is the printer's. A case that
# printed a traceback and crashed or hung after its last line counts as that
# crash. Either counts only where the interpreter alone, printing a
# traceback of its own with no tarvex in the process, meets the same on this
# version.
#
# The watch covers the one call alone, and it counts the processor's time,
# not the clock's: a spin holds a processor all the while, and there are
# hundreds, where a loaded machine can hold a call up for far longer than it
# runs (a clock's half second stopped a call of 3.13t's that had not
# finished). Once the call has used SPIN_CPU_SECONDS, many times the few
# milliseconds the longest finished call of a sweep takes, the kernel's
# profiling timer signals the process: faulthandler writes every thread's
# stack and lets the signal end it. A call that waits instead of running is
# stopped the same way by the clock's timer, after WAIT_SECONDS. Both are
# timers of the kernel's, not faulthandler's watchdog thread: that thread,
# started just before the hooks, frees its start-up block when it first
# runs, and on a loaded machine that can be while the hooks are swapped,
# reading the allocator half changed (cases crashed with nothing written,
# about one a sweep, while the watch had that thread).
#
# A hang at exit spins too, and the exit is watched the same way, with
# EXIT_CPU_SECONDS, where a sound one takes milliseconds. The clock only
# backs the watches up, with HUNG_SECONDS for the whole process: a loaded
# machine has held cases up for more than ten seconds, one for more than
# thirty, before their first line.
SPIN_CPU_SECONDS = 0.1
EXIT_CPU_SECONDS = 1
WAIT_SECONDS = 60
HUNG_SECONDS = 300
WATCH = """
faulthandler.register(signal.SIGPROF, file={file}, all_threads=True, chain=True)
faulthandler.register(signal.SIGALRM, file={file}, all_threads=True, chain=True)
signal.setitimer(signal.ITIMER_REAL, %s)
signal.setitimer(signal.ITIMER_PROF, %s)
""" % (WAIT_SECONDS, SPIN_CPU_SECONDS)
UNWATCH = """
signal.setitimer(signal.ITIMER_PROF, 0)
signal.setitimer(signal.ITIMER_REAL, 0)
"""
WATCH_EXIT = """
signal.setitimer(signal.ITIMER_PROF, %s)
""" % EXIT_CPU_SECONDS


def watched(template, file, **fields):
    """template filled with fields and with the watches on its call, whose
    stacks go to file, and on its exit."""
    return template.format(watch=WATCH.format(file=file), unwatch=UNWATCH, watch_exit=WATCH_EXIT, **fields)


RESUMING = "tarvex: resuming an internal failure"
INTERPRETERS_OWN = ("interpreter spin", "interpreter crash at exit")
PRINTER_FRAME = re.compile(r'File ".*traceback\.py", line \d+ in _print_exception_bltin')
# Forked as the cases are, from an interpreter that never loaded tarvex.
ALONE_IMPORTS = "import faulthandler, signal, sys, _testcapi\n"
INTERPRETER_ALONE = ALONE_IMPORTS + """

def fails():
    raise ValueError("t")

try:
    fails()
except ValueError as error:
    caught = error
sys.stderr = open("/dev/null", "w")
for warm_up in range(2):
    sys.excepthook(type(caught), caught, caught.__traceback__)
{watch}
_testcapi.set_nomemory({start}, {stop})
sys.excepthook(type(caught), caught, caught.__traceback__)
_testcapi.remove_mem_hooks()
{unwatch}
print("after: ok")
{watch_exit}
"""

# What each path allocates between the two hooks, counted on this
# interpreter in a process forked as the cases are; the sweep goes a few
# allocations past that, where nothing fails any more.
COUNT = SETUP + """
{setup}
call = lambda: {call}

def between_the_hooks():
    try:
        call()
        outcome = None
    except BaseException as error:
        outcome = error

for warm_up in range(2):
    between_the_hooks()
print(testing.count_allocations(between_the_hooks))
"""
MARGIN = 5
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


def allocation_counts(run):
    counted = list(run([COUNT.format(setup=setup, call=call) for setup, call, _ in CALL_PATHS.values()],
                       HUNG_SECONDS))
    assert [(c.returncode, c.stderr) for c in counted if c.returncode != 0] == []
    return {path: int(completed.stdout) for path, completed in zip(CALL_PATHS, counted)}


def cases(ranges):
    for path, (setup, call, expected) in CALL_PATHS.items():
        for k in range(ranges[path]):
            for stop in (k + 1, 0):  # the k-th allocation alone; every one from the k-th on
                code = watched(CASE, "sys.stderr", setup=setup, call=call, start=k, stop=stop)
                yield path, k, stop, code, name_of(expected)


def outcome_of(completed):
    """(outcome, whether the process ended as the rules allow some outcome)."""
    if completed.returncode == 0:
        shown, after = completed.stdout.splitlines()
        if INTERPRETER_SYSTEM_ERROR.fullmatch(shown):
            return "SystemError", after == "after: ok"
        return shown.split(":")[0], after == "after: ok"
    if completed.returncode == -signal.SIGABRT and TRAP in completed.stderr:
        # The trap: the outcome could not be handed back, so the process ends.
        return "trap", True
    if is_spin(completed):
        return "interpreter spin", True
    if is_crash_at_exit(completed) and RESUMING in completed.stderr:
        return "interpreter crash at exit", completed.stdout.endswith("after: ok\n")
    return f"exit {completed.returncode}", False


def is_spin(completed):
    """Whether the watch stopped the process while the interpreter's
    traceback printer was running."""
    stopped = completed.returncode in (-signal.SIGPROF, -signal.SIGALRM)
    return stopped and bool(PRINTER_FRAME.search(completed.stderr))


def is_crash_at_exit(completed):
    """A crash, glibc's abort on a corrupted heap with no trap of tarvex's,
    or a hang in the allocator's corrupted lists, stopped by the exit's
    watch (or, waiting, by the clock)."""
    died = completed.returncode in (-signal.SIGSEGV, -signal.SIGABRT) and TRAP not in completed.stderr
    hung = completed.returncode in (-signal.SIGPROF, None) and completed.stdout.endswith("after: ok\n")
    return died or hung


def interpreter_alone_meets(outcome):
    """The first allocation whose failure, alone ("interpreter crash at
    exit") or with all after it ("interpreter spin"), gives that outcome to
    the interpreter's own traceback printer in a process without tarvex; None
    where none does."""
    single = outcome == "interpreter crash at exit"
    met = is_crash_at_exit if single else is_spin
    candidates = range(0, 600, 1 if single else 3)

    with forked_cases(ALONE_IMPORTS) as run:
        for batch in range(0, len(candidates), WORKERS):
            starts = candidates[batch : batch + WORKERS]
            codes = [watched(INTERPRETER_ALONE, "sys.__stderr__", start=k, stop=k + 1 if single else 0) for k in starts]
            found = [k for k, completed in zip(starts, run(codes, HUNG_SECONDS)) if met(completed)]
            if found:
                return found[0]
    return None


def test_every_failed_allocation_gives_an_outcome_the_rules_allow():
    with forked_cases(IMPORTS) as run:
        counts = allocation_counts(run)
        ranges = {path: count + MARGIN for path, count in counts.items()}
        swept = list(cases(ranges))
        completed = list(run([code for _, _, _, code, _ in swept], HUNG_SECONDS))
    outcomes = {(path, k, stop): (expected, *outcome_of(done), done)
                for (path, k, stop, _, expected), done in zip(swept, completed)}
    # A path that gives its own outcome with every allocation failing, from
    # the first on, allocates nothing: each of its cases must give just that.
    # On the others a failed allocation may also end the call in a failure.
    allowed = {}
    for path in CALL_PATHS:
        name = outcomes[path, 0, 0][0]
        allocates = outcomes[path, 0, 0][1] != name
        allowed[path] = (
            {name, "MemoryError", "InternalFailure", "SystemError", "trap", *INTERPRETERS_OWN} if allocates else {name}
        )
    bad, tally, last = [], {}, {}
    for (path, k, stop), (expected, outcome, ended_well, completed) in outcomes.items():
        tally[outcome] = tally.get(outcome, 0) + 1
        if stop == 0 and k == ranges[path] - 1:
            last[path] = outcome == expected
        if not ended_well or outcome not in allowed[path]:
            bad.append((path, k, stop, completed.returncode, completed.stdout[-300:], completed.stderr[-600:]))
    assert bad == []
    for interpreters_own in INTERPRETERS_OWN:
        if interpreters_own in tally:
            assert interpreter_alone_meets(interpreters_own) is not None, f"{interpreters_own}, not the interpreter's alone"
    # With every allocation from the last k on failing, the call still
    # completes: the range covers all of each path's allocations.
    assert last == {path: True for path in CALL_PATHS}
    # Every kind of outcome was met somewhere, and the plain calls allocate nothing.
    assert {"returned", "MemoryError", "InternalFailure", "trap"} <= set(tally)
    plain = [f"{function}: {road}" for function in FUNCTIONS for road in ("positional", "keywords")]
    assert all(allowed[path] == {"returned"} and counts[path] == 0 for path in plain)
    print(f"{len(swept)} cases: {tally}")
    print("allocations a path makes:", counts)
    print("allocating nothing:", [path for path, kinds in allowed.items() if len(kinds) == 1])


def test_init_with_every_allocation_failing_from_one_on():
    # The retry runs with the allocator restored: it creates the module.
    from test_boundary import INIT_WITH_FAILED_ALLOCATION

    code = INIT_WITH_FAILED_ALLOCATION.replace("{k} + 1", "0")
    with concurrent.futures.ThreadPoolExecutor(max_workers=WORKERS) as pool:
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
