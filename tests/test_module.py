"""The module object: its attributes, its import, and the one exported symbol."""

import ctypes
import importlib
import inspect
import re
import subprocess
import sys
import types

import pytest

import tarvex
from conftest import run_python

REFUSED = re.compile(r"does not support (loading in )?sub-?interpreters")


def test_module_attributes():
    assert tarvex.__name__ == "tarvex"
    assert tarvex.__doc__ == ""
    assert tarvex.__all__ == ["add"] and type(tarvex.__all__) is list
    assert type(tarvex.__all__[0]) is str
    names = list(vars(tarvex))
    assert names.index("__all__") < names.index("add")
    assert not hasattr(tarvex, "InternalFailure")


def test_add_is_a_builtin_function_of_the_module():
    add = tarvex.add
    assert type(add) is types.BuiltinFunctionType
    assert add.__name__ == "add" and add.__qualname__ == "add"
    assert add.__module__ == "tarvex"
    assert add.__self__ is tarvex
    assert add.__text_signature__ == "(a, b)"
    assert add.__doc__ is None
    signature = inspect.signature(add)
    assert str(signature) == "(a, b)"
    assert [p.kind for p in signature.parameters.values()] == [inspect.Parameter.POSITIONAL_OR_KEYWORD] * 2


def test_star_import_binds_only_add():
    namespace = {}
    exec("from tarvex import *", namespace)
    assert set(namespace) - {"__builtins__"} == {"add"}
    assert namespace["add"] is tarvex.add


def test_reimport_gives_the_same_module():
    module, add = tarvex, tarvex.add
    del sys.modules["tarvex"]
    again = importlib.import_module("tarvex")
    assert again is module and again.add is add
    assert again.__all__ == ["add"]


def test_init_called_twice_returns_the_cached_module_with_a_new_reference_each_time():
    init = ctypes.PyDLL(tarvex.__file__).PyInit_tarvex
    init.restype = ctypes.py_object
    before = sys.getrefcount(tarvex)
    first, second = init(), init()
    assert first is tarvex and second is tarvex
    # ctypes takes over the reference that a py_object result carries.
    assert sys.getrefcount(tarvex) - before == 2
    del first, second
    assert sys.getrefcount(tarvex) == before


def test_only_the_init_function_is_exported():
    listing = subprocess.run(
        ["nm", "-D", "--defined-only", tarvex.__file__], capture_output=True, text=True, check=True
    ).stdout
    assert [line.split()[-1] for line in listing.splitlines()] == ["PyInit_tarvex"]


SUB_IMPORT = """try:
    import tarvex
    print("sub:", tarvex.add(2, 3), flush=True)
except ImportError as error:
    print("sub: ImportError:", error, flush=True)
"""


def _in_subinterpreter(kind):
    """Code that runs SUB_IMPORT in a fresh sub-interpreter of the given kind."""
    if kind == "testcapi":
        return f"import _testcapi\n_testcapi.run_in_subinterp({SUB_IMPORT!r})\n"
    isolated = kind == "isolated"
    return (
        "import _xxsubinterpreters as interpreters\n"
        f"sub = interpreters.create(isolated={isolated})\n"
        f"interpreters.run_string(sub, {SUB_IMPORT!r})\n"
        "interpreters.destroy(sub)\n"
    )


MAIN_IMPORT = """try:
    import tarvex
    print("main:", tarvex.add(2, 3), flush=True)
except ImportError as error:
    print("main: ImportError:", error, flush=True)
"""


@pytest.mark.parametrize(
    "order, kind, expected",
    [
        ("main first", "legacy", ["main: 5", "sub: ImportError", "main: 5"]),
        ("main first", "testcapi", ["main: 5", "sub: ImportError", "main: 5"]),
        ("main first", "isolated", ["main: 5", "sub: ImportError", "main: 5"]),
        ("sub first", "legacy", ["sub: 5", "main: ImportError"]),
        ("sub first", "testcapi", ["sub: 5", "main: ImportError"]),
        # An isolated interpreter refuses single-phase modules anyway; it must
        # not take the module from the rest of the process while doing so.
        ("sub first", "isolated", ["sub: ImportError", "main: 5"]),
    ],
)
def test_only_the_first_interpreter_gets_the_module(order, kind, expected):
    if order == "main first":
        code = MAIN_IMPORT + _in_subinterpreter(kind) + "print('main:', tarvex.add(2, 3), flush=True)\n"
    else:
        code = _in_subinterpreter(kind) + MAIN_IMPORT
    lines = run_python(code).stdout.splitlines()
    assert [line[: len(prefix)] for line, prefix in zip(lines, expected)] == expected
    assert len(lines) == len(expected)
    for line in lines:
        if "ImportError" in line:
            assert REFUSED.search(line), line
