"""The two entries of add, and of mul, which the same code makes: the function
object's own vectorcall, which every call the interpreter does not specialise
takes, and the record's entry, which the specialised calls take. Each takes
shorter roads where a call allows, and each gives what the long road, the
general binder and the guarded reading, gives."""

import dis
import sys
import sysconfig
import types

import pytest

from helpers import Index, Key, caused, raised_by, stable_abi
from tarvex import add

LONG_NAMES = (sys.intern("alpha"), sys.intern("beta"))

# (positional, keywords) makers: each road gets fresh arguments.
CALLS = {
    "positional": lambda: ((1, 2), {}),
    "keywords": lambda: ((), {"a": 1, "b": 2}),
    "keywords reversed": lambda: ((), {"b": 2, "a": 1}),
    "mixed": lambda: ((1,), {"b": 2}),
    "large values": lambda: ((2**64 - 1, 2**63), {}),
    "large by keyword": lambda: ((), {"a": 2**64 - 1, "b": 2**63}),
    "index": lambda: ((Index(5),), {"b": Index(2**63)}),
    "str subclass keys": lambda: ((), {Key("a"): 1, Key("b"): 2}),
    "too many": lambda: ((1, 2, 3), {"c": 4}),
    "missing": lambda: ((1,), {}),
    "missing by keyword": lambda: ((), {"b": 1}),
    "multiple values": lambda: ((1,), {"a": 2}),
    "unexpected keyword": lambda: ((1,), {"c": 2}),
    "surrogate key": lambda: ((1,), {"\ud800": 2}),
    "float by keyword": lambda: ((), {"a": 1, "b": 2.0}),
    "both wrong, reversed": lambda: ((), {"b": "x", "a": 1.0}),
    "both wrong, mixed": lambda: ((1.0,), {"b": "x"}),
    "float first": lambda: ((1.0, 2.0), {}),
    "negative by keyword": lambda: ((1,), {"b": -1}),
    "too large": lambda: ((2**64, 0), {}),
    "reworded with cause": lambda: ((Index(fresh=caused), 1), {}),
    "pass-through": lambda: ((), {"b": Index(fresh=lambda: ValueError("v")), "a": 0}),
}


def outcome(call, args, kwargs):
    """What a call gives, in every part a caller can see."""
    indexes = [value for value in (*args, *kwargs.values()) if isinstance(value, Index)]
    try:
        result = call(args, tuple(kwargs), tuple(kwargs.values()))
    except Exception as error:
        cause = error.__cause__
        seen = (type(error), error.args, type(cause), cause and cause.args, error.__suppress_context__)
        return "raised", seen, error.__context__ is None, [i.calls for i in indexes]
    return "returned", (type(result), result), [i.calls for i in indexes]


def test_each_function_has_its_own_vectorcall(testing):
    assert testing.same_vectorcall(testing.bind_none, testing.bind_range)
    assert not testing.same_vectorcall(testing.mul, testing.bind_none)
    # The build for the stable ABI cannot reach the function object's
    # vectorcall: add keeps the interpreter's, which goes on to the entry.
    assert testing.same_vectorcall(add, testing.bind_none) == stable_abi()
    assert not testing.same_vectorcall(add, testing.mul)


def specialised(function, first, second):
    """The instructions that a loop's calls of function, by position and by
    its two first parameters' names, are specialised to."""
    namespace = {}
    exec(f"def loop(f):\n    for _ in range(100):\n        f(1, 2)\n        f({first}=1, {second}=2)", namespace)
    loop = namespace["loop"]
    loop(function)
    return [i.opname for i in dis.get_instructions(loop, adaptive=True) if i.opname.startswith("CALL")]


def test_the_interpreter_specialises_add_as_any_such_built_in(testing):
    # bind_range is a built-in of add's calling convention, with no vectorcall of its own.
    calls = specialised(add, "a", "b")
    assert calls == specialised(testing.bind_range, "p", "q") == specialised(testing.mul, "a", "b")
    # 3.13's free-threaded build specialises nothing.
    specialises = not (sysconfig.get_config_var("Py_GIL_DISABLED") and sys.version_info < (3, 14))
    assert any("BUILTIN" in name for name in calls) == specialises


@pytest.mark.parametrize("function", ["add", "mul"])
@pytest.mark.parametrize("name", CALLS)
def test_both_entries_give_what_a_call_gives(testing, function, name):
    f = add if function == "add" else testing.mul
    roads = {
        "long road": lambda args, keys, values: testing.long_road(function, args, keys, values),
        "call": lambda args, keys, values: f(*args, **dict(zip(keys, values))),
        "vectorcall": lambda args, keys, values: testing.call_with_keys(f, args, keys, values),
        "record's entry": lambda args, keys, values: testing.call_entry_with_keys(f, args, keys, values),
    }
    seen = {road: outcome(call, *CALLS[name]()) for road, call in roads.items()}
    assert all(seen[road] == seen["long road"] for road in roads), seen
    assert sys.exc_info() == (None, None, None)


def test_a_second_function_is_its_record_alone(testing):
    # mul differs from add in its name and its combining step, and nowhere else.
    mul = testing.mul
    assert (mul(2**63, 3), mul(a=2**32, b=2**32), mul(b=7, a=6)) == (2**63, 0, 42)
    assert (type(mul), mul.__name__, mul.__text_signature__, mul.__doc__) == (type(add), "mul", "(a, b)", None)
    for call in (lambda f: f(1), lambda f: f(1, a=2), lambda f: f(1, c=2), lambda f: f(1.0, 2)):
        kind, text = raised_by(lambda: call(add))
        assert raised_by(lambda: call(mul)) == (kind, text.replace("add()", "mul()"))


@pytest.mark.parametrize(
    "signature, nargs, keys, expected",
    [
        ("add", 2, (), True),
        ("add", 1, ("b",), True),
        ("add", 0, ("a", "b"), True),
        ("add", 0, ("b", "a"), False),
        ("add", 1, ("a",), False),
        ("add", 0, ("a",), False),
        ("add", 1, ("b", "b"), False),
        ("add", 1, ("b", "c"), False),
        ("add", 0, (Key("a"), "b"), False),
        ("add", 1, (), False),
        ("add", 3, (), False),
        ("long", 0, LONG_NAMES, True),
        ("long", 1, LONG_NAMES[1:], True),
        ("long", 0, ("".join(["al", "pha"]), LONG_NAMES[1]), False),
    ],
)
def test_only_the_parameters_in_order_bind_in_place(testing, signature, nargs, keys, expected):
    # The names are interned by the first call that passes keywords: the
    # test-only module's own add is made for it.
    module = types.ModuleType("made")
    testing.populate(module)
    module.add(a=1, b=2)
    testing.bind_long(alpha=1, beta=2)
    assert testing.bind_in_place(signature, nargs, keys) is expected
    if signature == "long":
        args = tuple(range(nargs + len(keys)))
        bound = testing.call_with_keys(testing.bind_long, args[:nargs], keys, args[nargs:])
        assert bound == dict(zip(LONG_NAMES, args))


class Recursing:
    """An __index__ that calls add with itself, by keyword or by position."""

    def __init__(self, by_keyword):
        self.by_keyword = by_keyword

    def __index__(self):
        return add(a=self, b=1) if self.by_keyword else add(self, 1)


@pytest.mark.parametrize("by_keyword", [True, False], ids=["keywords", "positional"])
def test_runaway_recursion_through_either_entry_is_a_recursion_error(by_keyword):
    # Neither entry counts the call against the recursion limit itself; the
    # interpreter's own checks still end the recursion, with its own text.
    with pytest.raises(RecursionError):
        Recursing(by_keyword).__index__()
    assert sys.exc_info() == (None, None, None) and add(a=1, b=2) == 3

