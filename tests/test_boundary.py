"""The entry guard: native faults surface as InternalFailure, or end the process
when they cannot be handed back; InternalFailure coming back out of Python code
is resumed."""

import concurrent.futures
import pathlib
import re
import sys

import pytest

from conftest import WORKERS, needs_testcapi, run_python
from helpers import ABORTED, TRAP

DIAGNOSTIC = re.compile(r"tarvex: internal failure in thread '[^']*' \(\d+\) at (?P<place>\S+:\d+):\n  (?P<text>.*)")
BANNER = "tarvex: resuming an internal failure: an InternalFailure exception was fetched from the interpreter"
FALLBACK = "an internal failure occurred in native code"
RESUMED_FALLBACK = "an internal failure came back out of interpreter code, and its text could not be read"


def diagnostics(stderr):
    """(source file, text) of each failure diagnostic."""
    return [(pathlib.PurePath(m["place"].rsplit(":", 1)[0]).as_posix(), m["text"]) for m in DIAGNOSTIC.finditer(stderr)]


def assert_internal_failure(error, text):
    assert type(error).__name__ == "InternalFailure"
    assert isinstance(error, BaseException) and not isinstance(error, Exception)
    assert type(error).__bases__ == (BaseException,)
    assert error.args == (text,) and str(error) == text
    assert error.__cause__ is None and error.__context__ is None


@pytest.mark.smoke
@pytest.mark.parametrize(
    "kind, outcome, diagnostic",
    [
        ("value", 1, None),
        ("error", ValueError("an error value"), None),
        ("owned", "owned text\0after a NUL", ("tests/native/testing_module.cpp", "owned text\0after a NUL")),
        ("constant", "constant text", ("tests/native/testing_module.cpp", "constant text")),
        ("other", FALLBACK, None),
    ],
)
def test_guard_outcomes(testing, capfd, kind, outcome, diagnostic):
    held = object()
    before = sys.getrefcount(held)
    if isinstance(outcome, int):
        assert testing.guarded(kind, held) == outcome
    elif isinstance(outcome, Exception):
        with pytest.raises(type(outcome)) as caught:
            testing.guarded(kind, held)
        assert caught.value.args == outcome.args
    else:
        with pytest.raises(BaseException) as caught:
            testing.guarded(kind, held)
        assert_internal_failure(caught.value, outcome)
    # The body's clean-ups ran while the failure unwound through it.
    assert sys.getrefcount(held) == before
    assert sys.exc_info() == (None, None, None)
    stderr = capfd.readouterr().err
    assert diagnostics(stderr) == ([diagnostic] if diagnostic else [])
    if diagnostic is None:
        assert stderr == ""


def test_the_failure_type_is_made_once(testing):
    types = set()
    for kind in ("constant", "other"):
        try:
            testing.guarded(kind)
        except BaseException as error:
            types.add(type(error))
    failure_type, = types
    assert failure_type.__module__ == "_tarvex_testing" and failure_type.__name__ == "InternalFailure"
    assert [c for c in BaseException.__subclasses__() if c is failure_type] == [failure_type]


@pytest.mark.smoke
def test_a_broken_invariant_is_an_internal_failure(testing, capfd):
    # The general binder is handed one slot for two parameters.
    with pytest.raises(BaseException) as caught:
        testing.bind_short_slots(1, 2)
    assert_internal_failure(caught.value, "slot array is shorter than the signature")
    assert diagnostics(capfd.readouterr().err) == [("src/binding.cpp", "slot array is shorter than the signature")]


@pytest.mark.smoke
def test_failure_type_of_tarvex():
    completed = run_python(
        """
        from helpers import internal_failure_type

        failure = internal_failure_type()  # also checks that there is one
        assert failure.__qualname__ == "InternalFailure" and failure.__bases__ == (BaseException,)
        assert len(failure.__doc__.splitlines()) > 2 and "BaseException" in failure.__doc__
        """
    )
    assert completed.stderr == ""


RESUME = """
import sys
import tarvex
from helpers import Index, Unprintable, internal_failure_type

InternalFailure = internal_failure_type()

class Subclass(InternalFailure):
    pass

raised = {raised}
try:
    tarvex.add(Index(raised), 1)
except Exception:
    print("caught as Exception")
except BaseException as error:
    sys.stderr.flush()
    print("type:", type(error).__qualname__, "same:", error is raised)
    print("args:", ascii(error.args))
    print("chained:", error.__cause__, error.__context__)
"""


@pytest.mark.parametrize(
    "raised, args",
    [
        ("InternalFailure('the text')", "('the text',)"),
        ("InternalFailure('lone \\ud800')", "('lone \\ufffd\\ufffd\\ufffd',)"),
        ("InternalFailure(Unprintable())", repr((RESUMED_FALLBACK,))),
    ],
)
def test_internal_failure_from_python_code_is_resumed(raised, args):
    completed = run_python(RESUME.format(raised=raised))
    assert completed.stdout.splitlines() == [
        "type: InternalFailure same: False",
        f"args: {args}",
        "chained: None None",
    ]
    lines = completed.stderr.splitlines()
    assert lines[:3] == [BANNER, "Python stack trace below:", "Traceback (most recent call last):"]
    assert "in __index__" in completed.stderr
    assert lines[-1].startswith("tarvex.InternalFailure")
    assert diagnostics(completed.stderr) == []


def test_subclass_of_internal_failure_is_an_ordinary_error():
    completed = run_python(RESUME.format(raised="Subclass('x')"))
    assert completed.stdout.splitlines()[0] == "type: Subclass same: True"
    assert completed.stderr == ""


@needs_testcapi
def test_interpreter_out_of_memory_for_the_result():
    # The sum 2**62 is an int that no free list holds. Whether the first
    # allocation after the hook makes the result is the interpreter's own
    # affair: its own addition of the same ints shows it.
    completed = run_python(
        """
        import _testcapi, operator
        import tarvex
        from helpers import internal_failure_type

        internal_failure_type()  # made now, not while memory is short
        x = 2**61

        def with_first_allocation_failing(add):
            _testcapi.set_nomemory(0, 1)
            try:
                add(x, x)
            except BaseException as error:
                _testcapi.remove_mem_hooks()
                return error

        print(type(with_first_allocation_failing(operator.add)).__name__)
        error = with_first_allocation_failing(tarvex.add)
        print(type(error).__name__, error.args, isinstance(error, Exception))
        print(tarvex.add(x, x))
        """
    )
    assert completed.stdout.splitlines() == [
        "MemoryError",
        "InternalFailure ('Python API call failed',) False",
        str(2**62),
    ]
    memory_error = completed.stderr.index("MemoryError")
    assert memory_error < completed.stderr.index("tarvex: internal failure")
    assert diagnostics(completed.stderr) == [("src/function.hpp", "Python API call failed")]


def assert_trapped(completed, first_texts):
    assert completed.returncode == ABORTED, completed
    texts = [text for _, text in diagnostics(completed.stderr)]
    assert texts[: len(first_texts)] == first_texts and texts[-1].startswith(TRAP)
    assert len(texts) == len(first_texts) + 1
    assert completed.stdout == ""


@needs_testcapi
@pytest.mark.parametrize(
    "call, texts",
    [
        ("testing.guarded('constant')", ["constant text", "Python API call failed"]),
        ("testing.guarded('other')", ["Python API call failed"]),
        ("testing.guarded('error')", ["Python API call failed"]),
        ("tarvex.add(1)", ["Python API call failed"]),
    ],
)
def test_failure_while_handing_back_ends_the_process(call, texts):
    # With the interpreter out of memory the outcome cannot be handed back.
    completed = run_python(
        f"""
        import _testcapi
        import _tarvex_testing as testing
        import tarvex
        for warm_up in (lambda: testing.guarded('other'), lambda: tarvex.add(-1, 0)):
            try:
                warm_up()
            except BaseException:
                pass
        _testcapi.set_nomemory(0)
        {call}
        print("returned")
        """,
        check=False,
    )
    assert_trapped(completed, texts)


@needs_testcapi
def test_failure_type_that_cannot_be_made_twice_ends_the_process():
    # The first try fails inside the body and is caught; handing that failure
    # back needs the type, whose second try fails outside the guard.
    completed = run_python(
        """
        import _testcapi
        import _tarvex_testing as testing
        error = ValueError("taken")
        _testcapi.set_nomemory(0)
        testing.take_pending_of(error)
        """,
        check=False,
    )
    texts = [text for _, text in diagnostics(completed.stderr)]
    assert completed.returncode == ABORTED, completed
    assert [t.split(":")[0] for t in texts[:2]] == ["Failed to initialize new exception type."] * 2
    assert texts[-1].startswith(TRAP)


# The module's initialisation entry is called directly, as the import system
# calls it, so that only its own allocations are counted and failed.
INIT_WITH_FAILED_ALLOCATION = """
import ctypes, importlib.util, sys, _testcapi
init = ctypes.PyDLL(importlib.util.find_spec("tarvex").origin).PyInit_tarvex
init.restype = ctypes.py_object
_testcapi.set_nomemory({k}, {k} + 1)
try:
    module = init()
    _testcapi.remove_mem_hooks()
    print("created")
except BaseException as error:
    _testcapi.remove_mem_hooks()
    print(f"{{type(error).__name__}}: {{error}}")
    module = init()
import tarvex
assert tarvex is module
print(tarvex.add(2, 3), tarvex.__all__)
"""


@needs_testcapi
@pytest.mark.processes
def test_init_survives_each_failed_allocation():
    # One allocation of the initialisation fails, the k-th, in a fresh process
    # each; a failed creation leaves nothing behind, so the retry starts afresh.
    with concurrent.futures.ThreadPoolExecutor(max_workers=WORKERS) as pool:
        runs = list(pool.map(lambda k: run_python(INIT_WITH_FAILED_ALLOCATION.format(k=k)), range(100)))
    outcomes = []
    for completed in runs:
        outcome, after = completed.stdout.splitlines()
        assert after == "5 ['add']"
        outcomes.append(outcome)
    assert outcomes[-20:] == ["created"] * 20, "the sweep did not reach the end of the initialisation"
    memory = "type: <class 'MemoryError'>, value: MemoryError(), traceback: None"
    failures = {
        "InternalFailure: Python API call failed",
        f"InternalFailure: Failed to initialize new exception type.: {memory}",
        f"InternalFailure: could not append __name__ to __all__: {memory}",
    }
    # Which allocation each step makes, and so which failures a sweep meets,
    # is the interpreter's affair and moves with its hash seed.
    assert {"created", "MemoryError: "} <= set(outcomes) <= {"created", "MemoryError: "} | failures
    assert set(outcomes) & failures


def test_exhausting_the_modules_own_memory_ends_the_process():
    # Larger than any object may be, on a 32-bit machine too: every allocator refuses it.
    size = sys.maxsize + 1
    completed = run_python(f"import _tarvex_testing\n_tarvex_testing.allocate_bytes({size})\n", check=False)
    assert completed.returncode == ABORTED
    # (A sanitizer build's allocator may say so too, and in development mode
    # the fault handler adds its dump, each on lines of their own.)
    assert f"memory allocation of {size} bytes failed" in completed.stderr.splitlines()
    assert diagnostics(completed.stderr) == []
