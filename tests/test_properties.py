"""Random call shapes against a model of the binding and conversion rules written
here, and, where the rules agree, against the interpreter's own binding of a
plain def add(a, b)."""

import operator
import os
import re

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from conftest import _load_testing_module
from helpers import EMULATED, Index, Key, raised_by
from tarvex import add

testing = _load_testing_module()

settings.register_profile("ci", derandomize=True, max_examples=400, suppress_health_check=[HealthCheck.too_slow])
settings.register_profile("dev", max_examples=400, suppress_health_check=[HealthCheck.too_slow])
settings.register_profile("memcheck", derandomize=True, max_examples=50, deadline=None,
                          suppress_health_check=list(HealthCheck))
# Under emulation an example costs fifty times what it costs natively.
settings.register_profile("emulated", derandomize=True, max_examples=100, deadline=None,
                          suppress_health_check=[HealthCheck.too_slow])
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE")
                      or ("emulated" if EMULATED else "ci" if os.environ.get("CI") else "dev"))

TOP = 2**64 - 1


class IntSubclass(int):
    def __index__(self):
        raise AssertionError("not consulted")


ints = st.integers(min_value=-(2**65), max_value=2**65)
values = st.one_of(
    ints,
    st.booleans(),
    ints.map(IntSubclass),
    st.one_of(ints, st.floats(allow_nan=False), st.just(ValueError("v")), st.just(TypeError("t"))).map(Index),
    st.floats(allow_nan=False),
    st.text(max_size=3),
    st.none(),
)
names = st.one_of(
    st.sampled_from(["a", "b", "A", "B", "c", "ab", "\u00e4", "\ud800", "a\udfff"]),
    st.sampled_from(["a", "b", "c"]).map(Key),
)


def lossy(text):
    return text.encode("utf-8", "surrogatepass").decode("utf-8", "replace")


def model(args, keywords):
    """The outcome the binding and conversion rules give: ('ok', value) or
    (exception type, message)."""
    n = len(args)
    if n > 2:
        return TypeError, f"add() takes 2 positional arguments but {n} {'was' if n == 1 else 'were'} given"
    slots = list(args) + [None] * (2 - n)
    filled = [True] * n + [False] * (2 - n)
    for key, value in keywords:
        try:
            text = str.encode(key, "utf-8")
        except UnicodeEncodeError:
            return TypeError, f"add() got an unexpected keyword argument '{lossy(str(key))}'"
        if text not in (b"a", b"b"):
            return TypeError, f"add() got an unexpected keyword argument '{lossy(str(key))}'"
        i = 0 if text == b"a" else 1
        if filled[i]:
            return TypeError, f"add() got multiple values for argument '{'ab'[i]}'"
        slots[i], filled[i] = value, True
    missing = [name for name, full in zip("ab", filled) if not full]
    if missing:
        names_ = " and ".join(f"'{m}'" for m in missing)
        noun = "argument" if len(missing) == 1 else "arguments"
        return TypeError, f"add() missing {len(missing)} required positional {noun}: {names_}"
    total = 0
    for name, value in zip("ab", slots):
        outcome = convert(value)
        if outcome[0] is not int:
            error_type, message = outcome
            if error_type is TypeError:
                message = f"argument '{name}': {message}"
            return error_type, message
        total += outcome[1]
    return "ok", total % 2**64


def convert(value):
    """(int, the value), or the interpreter's own exception type and text:
    operator.index reads as add does, and the test-only module's
    PyLong_AsUnsignedLongLong names the overflow."""
    try:
        number = operator.index(value)
    except BaseException as error:
        return type(error), str(error)
    if number < 0 or number > TOP:
        return raised_by(lambda: testing.unsigned_long_long(number))
    return int, number


def outcome_of(call):
    try:
        result = call()
    except (TypeError, OverflowError, ValueError) as error:
        return type(error), str(error)
    assert type(result) is int
    return "ok", result


def def_add(a, b):
    return a, b


def plain_keys(keywords):
    return all(type(key) is str and key.isascii() for key, _ in keywords)


@given(
    args=st.lists(values, max_size=4),
    keywords=st.lists(st.tuples(names, values), max_size=3, unique_by=lambda kv: str.__str__(kv[0])),
)
def test_calls_follow_the_rules(args, keywords):
    got = outcome_of(lambda: add(*args, **dict(keywords)))
    expected = model(args, keywords)
    assert got == expected
    # The interpreter's own binding of a plain def compares keys with their
    # __eq__ and shows them unchanged, so it is a reference for plain keys
    # only; within the positional count it binds the same arguments or fails
    # with the same message.
    if not plain_keys(keywords) or len(args) > 2:
        return
    try:
        bound = def_add(*args, **dict(keywords))
    except TypeError as error:
        # From 3.13 the interpreter suggests a near parameter name; tarvex does not.
        message = re.sub(r"\. Did you mean '\w+'\?$", "", str(error))
        assert expected == (TypeError, message.replace("def_add()", "add()"))
    else:
        assert model(list(bound), []) == expected
