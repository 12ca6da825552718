"""Threads that reach the module's process-wide state first, together: each
case runs in fresh processes, where nothing is made yet; on a free-threaded
build they run in parallel, with the global lock off."""

import concurrent.futures
import sys
import sysconfig

import pytest

from conftest import run_python
from helpers import EMULATED

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
# Under emulation each process takes a second to start: a third as many.
PROCESSES = 4 if EMULATED else 12
THREADS = 8

# Every thread waits at the barrier, then makes its first calls: keyword
# calls, which intern the parameter names, and wrong calls, whose exceptions
# make InternalFailure. Each thread reports what it saw.
FIRST_CALLS = f"""
import gc, sys, threading
from tarvex import add

barrier = threading.Barrier({THREADS})
seen = [None] * {THREADS}

def first_calls(n):
    barrier.wait()
    outcomes = [add(a=n, b=1), add(n, b=2), add(b=3, a=n), add(n, 4)]
    try:
        add(-1, b=n)
    except OverflowError as error:
        outcomes.append(type(error).__name__)
    try:
        add(n, c=1)
    except TypeError as error:
        outcomes.append(str(error))
    seen[n] = outcomes

threads = [threading.Thread(target=first_calls, args=(n,)) for n in range({THREADS})]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
expected = [[n + 1, n + 2, n + 3, n + 4, "OverflowError", "add() got an unexpected keyword argument 'c'"]
            for n in range({THREADS})]
assert seen == expected, seen
gc.collect()
types = [c for c in BaseException.__subclasses__() if c.__module__ == "tarvex"]
assert len(types) == 1, types
print("gil", "on" if getattr(sys, "_is_gil_enabled", lambda: True)() else "off")
"""

# Threads call the module's init function at once, before any import: all
# of them must get the one module, which the import then gives too.
CONCURRENT_INIT = f"""
import ctypes, importlib.util, sys, threading

init = ctypes.PyDLL(importlib.util.find_spec("tarvex").origin).PyInit_tarvex
init.restype = ctypes.py_object
barrier = threading.Barrier({THREADS})
modules = [None] * {THREADS}

def initialise(n):
    barrier.wait()
    modules[n] = init()

threads = [threading.Thread(target=initialise, args=(n,)) for n in range({THREADS})]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
assert len({{id(m) for m in modules}}) == 1, modules
import tarvex
assert tarvex is modules[0] and tarvex.add(2, 3) == 5 and tarvex.__all__ == ["add"]
print("gil", "on" if getattr(sys, "_is_gil_enabled", lambda: True)() else "off")
"""


@pytest.mark.parametrize("code", [FIRST_CALLS, CONCURRENT_INIT], ids=["first calls", "concurrent init"])
def test_threads_that_arrive_together_share_one_state(code):
    with concurrent.futures.ThreadPoolExecutor(max_workers=PROCESSES) as pool:
        runs = list(pool.map(lambda _: run_python(code, check=False), range(PROCESSES)))
    for completed in runs:
        assert completed.returncode == 0 and completed.stderr == "", completed.stderr
        assert completed.stdout == ("gil off\n" if FREE_THREADED else "gil on\n")


@pytest.mark.skipif(not FREE_THREADED, reason="needs a free-threaded build")
@pytest.mark.parametrize("module", ["tarvex", "_tarvex_testing"])
def test_import_leaves_the_global_lock_off(module):
    # Under -W error the warning that the lock was turned on would raise.
    code = f"import sys\nimport {module}\nassert not sys._is_gil_enabled()\nprint('off')\n"
    completed = run_python(code, check=False, flags=["-W", "error"])
    assert (completed.returncode, completed.stdout, completed.stderr) == (0, "off\n", "")
    assert sys._is_gil_enabled() is False


# Free-threaded, a function whose count every call of every thread writes
# keeps the threads from scaling; the interpreter spares the functions of
# its own modules that write, each version in its own way (3.13t makes them
# immortal once a second thread has started). add must be counted as they
# are, on every build.
COUNTED_AS_THE_INTERPRETERS_OWN = """
import operator, sys, threading
import tarvex

thread = threading.Thread(target=lambda: None)
thread.start()
thread.join()

def growth(function):
    before = sys.getrefcount(function)
    held = [function] * 1000
    return sys.getrefcount(function) - before

print(growth(tarvex.add), growth(operator.add))
"""


def test_add_is_counted_as_the_interpreters_own_functions():
    completed = run_python(COUNTED_AS_THE_INTERPRETERS_OWN)
    ours, interpreters = completed.stdout.split()
    assert ours == interpreters, completed.stdout
