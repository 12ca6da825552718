"""The module object: its attributes, its import, and the one exported symbol."""

import ctypes
import importlib
import inspect
import re
import subprocess
import sys
import sysconfig
import types

import pytest

import tarvex
from conftest import needs_testcapi, run_python
from helpers import EMULATED, pe_tables



@pytest.mark.smoke
def test_module_attributes():
    assert tarvex.__name__ == "tarvex"
    assert tarvex.__doc__ == ""
    assert tarvex.__all__ == ["add"] and type(tarvex.__all__) is list
    assert type(tarvex.__all__[0]) is str
    names = list(vars(tarvex))
    assert names.index("__all__") < names.index("add")
    assert not hasattr(tarvex, "InternalFailure")


@pytest.mark.smoke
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


@pytest.mark.smoke
def test_star_import_binds_only_add():
    namespace = {}
    exec("from tarvex import *", namespace)
    assert set(namespace) - {"__builtins__"} == {"add"}
    assert namespace["add"] is tarvex.add


@pytest.mark.smoke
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
    # 3.13's free-threaded build makes the module immortal once a thread has
    # started, and then counts nothing.
    if before >= 2**32 - 1:
        return
    # ctypes takes over the reference that a py_object result carries.
    assert sys.getrefcount(tarvex) - before == 2
    del first, second
    assert sys.getrefcount(tarvex) == before


def exported_names(path):
    if sys.platform == "win32":
        return pe_tables(path)[0]
    listing = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True, check=True).stdout
    return [line.split()[-1] for line in listing.splitlines()]


def test_only_the_init_function_is_exported():
    assert exported_names(tarvex.__file__) == ["PyInit_tarvex"]


@pytest.mark.skipif(sys.platform != "win32", reason="the DLLs of a Windows build")
def test_a_windows_build_needs_only_the_interpreter_and_the_c_runtime():
    # Nothing of zig's or MinGW's own runtimes, and the Universal CRT that the
    # interpreter's DLL uses too, not the old msvcrt.dll.
    _, imports = pe_tables(tarvex.__file__)
    interpreter = "python%d%d.dll" % sys.version_info[:2]
    assert interpreter in imports and "KERNEL32.dll" in imports
    others = [name for name in imports if name not in (interpreter, "KERNEL32.dll")]
    assert others and all(re.fullmatch(r"api-ms-win-crt-[a-z]+-l1-1-0\.dll", name) for name in others), imports


@pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"), reason="needs a debug interpreter")
def test_a_debug_interpreter_gets_a_debug_build():
    # Built without Py_DEBUG, the module would change reference counts without
    # the interpreter's total knowing, and every release would look like a leak.
    listing = subprocess.run(
        ["nm", "-D", "--undefined-only", tarvex.__file__], capture_output=True, text=True, check=True
    ).stdout
    assert "_Py_INCREF_IncRefTotal" in listing.split()


SUB_IMPORT = """try:
    import tarvex
    print("sub:", tarvex.add(2, 3), flush=True)
except ImportError as error:
    print("sub: ImportError:", error, flush=True)
"""
# Under the override an isolated interpreter loads single-phase modules as a
# legacy one does. A free-threaded build has no override.
OVERRIDE = """import _imp
try:
    _imp._override_multi_interp_extensions_check(-1)
except RuntimeError:
    print("sub: no override", flush=True)
"""


def _in_subinterpreter(kind):
    """Code that runs SUB_IMPORT in a fresh sub-interpreter of the given kind."""
    code = OVERRIDE + SUB_IMPORT if kind == "isolated, override" else SUB_IMPORT
    if kind == "testcapi":
        return f"import _testcapi\n_testcapi.run_in_subinterp({code!r})\n"
    isolated = kind.startswith("isolated")
    if sys.version_info >= (3, 13):
        config = "'isolated'" if isolated else "'legacy'"
        create = f"import _interpreters as interpreters\nsub = interpreters.create(interpreters.new_config({config}))\n"
    else:
        create = f"import _xxsubinterpreters as interpreters\nsub = interpreters.create(isolated={isolated})\n"
    return create + f"interpreters.run_string(sub, {code!r})\ninterpreters.destroy(sub)\n"


MAIN_IMPORT = """try:
    import tarvex
    print("main:", tarvex.add(2, 3), flush=True)
except ImportError as error:
    print("main: ImportError:", error, flush=True)
"""

# The refusals: tarvex's own, or the import system's, whose text is the
# interpreter's; and the lines each order of imports prints.
OURS = "ImportError: tarvex does not support sub-interpreters"
THEIRS = "ImportError (the interpreter's)"
NEW_IMPORT = sys.version_info >= (3, 13)
# From 3.13 the interpreter runs a single-phase initialisation in the main
# interpreter first, whichever interpreter imports: the main one claims.
SUB_FIRST_LEGACY = [f"sub: {OURS}", "main: 5"] if NEW_IMPORT else ["sub: 5", f"main: {OURS}"]
# A free-threaded build checks every sub-interpreter, a legacy one too, for
# modules built for several interpreters, and refuses tarvex itself.
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


def shown(line):
    """A line as the tables give it: a refusal not of tarvex's own making is
    the interpreter's, which names the module."""
    if "ImportError" in line and OURS not in line:
        assert "tarvex" in line, line
        return line.split(":")[0] + ": " + THEIRS
    return line


WITH_THE_GIL = [
    ("main first", "legacy", ["main: 5", f"sub: {OURS}", "main: 5"]),
    ("main first", "testcapi", ["main: 5", f"sub: {OURS}", "main: 5"]),
    # Once the main interpreter has the module, the import system itself
    # refuses it to an isolated one.
    ("main first", "isolated", ["main: 5", f"sub: {THEIRS}", "main: 5"]),
    ("main first", "isolated, override", ["main: 5", f"sub: {OURS}", "main: 5"]),
    ("sub first", "legacy", SUB_FIRST_LEGACY),
    ("sub first", "testcapi", SUB_FIRST_LEGACY),
    # An isolated interpreter refuses single-phase modules anyway; it must
    # not take the module from the rest of the process while doing so.
    ("sub first", "isolated", [f"sub: {THEIRS if NEW_IMPORT else OURS}", "main: 5"]),
    ("sub first", "isolated, override", SUB_FIRST_LEGACY),
]
FREE_THREADED_ROWS = [
    *[("main first", kind, ["main: 5", f"sub: {THEIRS}", "main: 5"]) for kind in ("legacy", "testcapi", "isolated")],
    ("main first", "isolated, override", ["main: 5", "sub: no override", f"sub: {THEIRS}", "main: 5"]),
    *[("sub first", kind, [f"sub: {THEIRS}", "main: 5"]) for kind in ("legacy", "testcapi", "isolated")],
    ("sub first", "isolated, override", ["sub: no override", f"sub: {THEIRS}", "main: 5"]),
]


SUB_INTERPRETER_ROWS = FREE_THREADED_ROWS if FREE_THREADED else WITH_THE_GIL


def with_marks(rows):
    return [pytest.param(*row, marks=needs_testcapi) if row[1] == "testcapi" else row for row in rows]


@pytest.mark.parametrize("order, kind, expected", with_marks(SUB_INTERPRETER_ROWS))
def test_only_the_first_interpreter_gets_the_module(order, kind, expected):
    if order == "main first":
        code = MAIN_IMPORT + _in_subinterpreter(kind) + "print('main:', tarvex.add(2, 3), flush=True)\n"
    else:
        code = _in_subinterpreter(kind) + MAIN_IMPORT
    assert [shown(line) for line in run_python(code).stdout.splitlines()] == expected


# The failure type belongs to the interpreter that owns the module, whoever
# was refused before it: made in the owner's heap, listed among its own
# BaseException's subclasses, and changed, and freed at exit, without harm.
# The OverflowError is the type's first need; the InternalFailure that
# __index__ raises comes back as a new one.
FAILURE_TYPE_OF_THE_OWNER = """
try:
    tarvex.add(-1, 0)
except OverflowError:
    pass
[failure_type] = [t for t in BaseException.__subclasses__() if t.__qualname__ == "InternalFailure"
                  and t.__module__ == "tarvex"]

class Failing:
    def __index__(self):
        raise failure_type("from __index__")

try:
    tarvex.add(Failing(), 1)
except BaseException as error:
    print("main:", type(error).__name__, error.args, flush=True)
failure_type.__doc__ = "changed"
failure_type.added = 1
print("main: the type changed", flush=True)
"""


@pytest.mark.parametrize(
    "order, kind, expected",
    with_marks(row for row in SUB_INTERPRETER_ROWS if row[0] == "sub first" and row[2][-1] == "main: 5"),
)
def test_an_interpreter_refused_first_leaves_the_failure_type_to_the_owner(order, kind, expected):
    completed = run_python(_in_subinterpreter(kind) + MAIN_IMPORT + FAILURE_TYPE_OF_THE_OWNER)
    assert [shown(line) for line in completed.stdout.splitlines()] == [
        *expected, "main: InternalFailure ('from __index__',)", "main: the type changed"]


# The population steps, run by the test-only module on modules made here.


def test_population_of_a_fresh_module(testing):
    module = types.ModuleType("fresh")
    testing.populate(module)
    assert module.__all__ == ["add"] and module.add(2, 3) == 5
    assert module.add.__module__ == "fresh" and module.add.__self__ is module
    assert list(vars(module))[-2:] == ["__all__", "add"]


class ListSubclass(list):
    pass


class MyAttributeError(AttributeError):
    pass


def module_with(**attributes):
    module = types.ModuleType("m")
    for name, value in attributes.items():
        setattr(module, name, value)
    return module


def raising(error):
    def getattr_(name):
        raise error

    return getattr_


@pytest.mark.parametrize(
    "module, outcome",
    [
        (module_with(__all__=["x"]), ["x"]),
        (module_with(__all__=ListSubclass(["x"])), ["x"]),
        (module_with(), []),
        (module_with(__getattr__=raising(MyAttributeError("sub"))), []),
        (module_with(__all__=("x",)), TypeError("'tuple' object cannot be converted to 'list'")),
        (module_with(__getattr__=raising(KeyError("other"))), KeyError("other")),
    ],
)
def test_public_names(testing, module, outcome):
    if isinstance(outcome, list):
        names = testing.public_names_of(module)
        assert names == outcome and names is module.__all__
        return
    with pytest.raises(type(outcome)) as caught:
        testing.public_names_of(module)
    assert caught.value.args == outcome.args
    assert sys.exc_info() == (None, None, None)


class Named:
    def __init__(self, name):
        self.__name__ = name


class Str(str):
    pass


def test_register_function_under_its_own_name(testing):
    module, function = module_with(), Named(Str("f"))
    before = sys.getrefcount(function)
    testing.register_in(module, function)
    assert module.__all__ == ["f"] and module.f is function
    assert sys.getrefcount(function) == before + 1  # the attribute's own reference
    with pytest.raises(TypeError) as caught:
        testing.register_in(module, Named(5))
    assert caught.value.args == ("'int' object cannot be converted to 'str'",)
    with pytest.raises(AttributeError):
        testing.register_in(module, object())
    assert module.__all__ == ["f"]


def test_name_stays_listed_when_the_attribute_cannot_be_set(testing):
    class Frozen(types.ModuleType):
        def __setattr__(self, name, value):
            if name != "__all__":
                raise PermissionError(name)
            super().__setattr__(name, value)

    module = Frozen("frozen")
    with pytest.raises(PermissionError):
        testing.register_in(module, Named("g"))
    assert module.__all__ == ["g"] and not hasattr(module, "g")


@pytest.mark.deep
def test_many_sub_interpreters_come_and_go():
    # 50 rounds of create, import (refused) and destroy, of both kinds.
    rounds = "".join(_in_subinterpreter(kind) for kind in ("legacy", "isolated")) * 25
    lines = run_python(MAIN_IMPORT + rounds + "print('main:', tarvex.add(2, 3), flush=True)\n").stdout.splitlines()
    assert lines[0] == "main: 5" and lines[-1] == "main: 5"
    refused = [shown(line) for line in lines[1:-1]]
    assert refused == [f"sub: {THEIRS if FREE_THREADED else OURS}", f"sub: {THEIRS}"] * 25


# Interpreters with a lock of their own each enter the module at the same
# moment, on threads released together: one claims it, every other is
# refused, and nothing crashes. They call the export through ctypes, since
# the import system of an isolated interpreter refuses a single-phase module
# before its initialisation runs. Each imports ctypes and loads the library
# beforehand, one at a time, so that only the call races: _ctypes fills a
# process-wide table of formats as an interpreter imports it (3.13 on the
# first import, behind a flag it sets before the table; 3.14 on every one,
# an entry in steps), and interpreters that import it at once can read the
# table half filled, and fail or crash.
RACE = """
import _interpreters, threading

racers = [_interpreters.create() for _ in range({racers})]
for sub in racers:
    _interpreters.run_string(sub, {load!r})
start = threading.Barrier(len(racers))

def race(sub):
    start.wait()
    _interpreters.run_string(sub, {call!r})

threads = [threading.Thread(target=race, args=(sub,)) for sub in racers]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
for sub in racers:
    _interpreters.destroy(sub)
"""
LOAD = """
import ctypes, os
init = ctypes.PyDLL({path!r}).PyInit_tarvex
init.restype = ctypes.py_object
"""
CALL = """
try:
    try:
        line = type(init()).__name__
    except ImportError as error:
        line = "ImportError: " + str(error)
except BaseException as error:  # shown, where the interpreter would keep it to itself
    line = "racer failed: " + repr(error)
os.write(1, (line + "\\n").encode())
"""
RACERS = 8
# Each round is a process of its own, since a process is claimed once. Under
# emulation a round takes seconds: half as many run there.
RACE_ROUNDS = 4 if EMULATED else 8


@pytest.mark.skipif(sys.version_info < (3, 13), reason="ctypes loads in an isolated interpreter from 3.13 on")
@pytest.mark.parametrize("round_", range(RACE_ROUNDS))
def test_interpreters_that_race_for_the_module(round_):
    code = RACE.format(racers=RACERS, load=LOAD.format(path=tarvex.__file__), call=CALL)
    completed = run_python(code)
    assert sorted(completed.stdout.splitlines()) == sorted(["module"] + [OURS] * (RACERS - 1)), completed.stderr
