"""How a call's arguments bind to parameters, and the TypeError of each wrong call."""

import sys

import pytest

from helpers import Key
from tarvex import add

MISSING_B = "add() missing 1 required positional argument: 'b'"
TOO_MANY = "add() takes 2 positional arguments but 3 were given"
UNEXPECTED_C = "add() got an unexpected keyword argument 'c'"

# (args, kwargs, message), in the order the checks run.
WRONG_CALLS = [
    ((1, 2, 3), {}, TOO_MANY),
    ((1, 2, 3), {"c": 4}, TOO_MANY),
    (("x", 2, 3), {}, TOO_MANY),
    ((1,), {"a": 2}, "add() got multiple values for argument 'a'"),
    ((1, 2), {"b": 3}, "add() got multiple values for argument 'b'"),
    ((), {"a": 1, "c": 2}, UNEXPECTED_C),
    ((), {"c": 2}, UNEXPECTED_C),
    ((1,), {"B": 2}, "add() got an unexpected keyword argument 'B'"),
    ((1,), {"\u00e4": 2}, "add() got an unexpected keyword argument '\u00e4'"),
    ((1,), {"\ud800": 2}, "add() got an unexpected keyword argument '\ufffd\ufffd\ufffd'"),
    ((1,), {"k" * 300: 2}, f"add() got an unexpected keyword argument '{'k' * 300}'"),
    ((1,), {}, MISSING_B),
    (("x",), {}, MISSING_B),
    ((1.0,), {}, MISSING_B),
    ((), {}, "add() missing 2 required positional arguments: 'a' and 'b'"),
    ((), {"b": 1}, "add() missing 1 required positional argument: 'a'"),
]


@pytest.mark.smoke
@pytest.mark.parametrize("args, kwargs, message", WRONG_CALLS)
def test_wrong_calls_raise_the_exact_type_error(args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        add(*args, **kwargs)
    assert type(caught.value) is TypeError
    assert caught.value.args == (message,)
    assert caught.value.__cause__ is None
    assert sys.exc_info() == (None, None, None)


@pytest.mark.smoke
@pytest.mark.parametrize(
    "a, b",
    [("a", "b"), (chr(97), "".join(["b"])), (Key("a"), Key("b"))],
    ids=["literal keys", "runtime keys", "str subclass keys"],
)
def test_keywords_bind_by_name(a, b):
    assert add(**{a: 1, b: 2}) == 3
    assert add(**{b: 2, a: 1}) == 3
    assert add(1, **{b: 2}) == 3


def test_keys_match_by_bytes_when_not_the_interned_name(testing):
    alpha, beta = "".join(["al", "pha"]), "".join(["be", "ta"])
    assert alpha is not sys.intern("alpha")
    assert testing.bind_long(**{beta: 2, alpha: 1}) == {"alpha": 1, "beta": 2}
    assert testing.bind_long(alpha=1, beta=2) == {"alpha": 1, "beta": 2}
    assert testing.bind_long(**{Key("alpha"): 1, "beta": 2}) == {"alpha": 1, "beta": 2}
    with pytest.raises(TypeError, match="unexpected keyword argument 'alph'"):
        testing.bind_long(alph=1, beta=2)


def test_unexpected_str_subclass_key_uses_its_str():
    class Shown(str):
        def __str__(self):
            return "shown"

    with pytest.raises(TypeError, match=r"^add\(\) got an unexpected keyword argument 'shown'$"):
        add(1, **{Shown("c"): 2})


# Signatures that add does not have, through the test-only module. Each binder
# returns the filled slots by parameter name.
GENERIC_CALLS = [
    ("bind_none", (1,), {}, "f() takes 0 positional arguments but 1 was given"),
    ("bind_none", (), {}, {}),
    ("bind_range", (1, 2, 3, 4), {}, "f() takes from 1 to 3 positional arguments but 4 were given"),
    ("bind_range", (1,), {}, {"p": 1}),
    ("bind_range", (1,), {"r": 3}, {"p": 1, "r": 3}),
    ("bind_range", (), {"q": 2}, "f() missing 1 required positional argument: 'p'"),
    ("bind_required3", (), {}, "f() missing 3 required positional arguments: 'p', 'q', and 'r'"),
    ("bind_owner", (1, 2, 3, 4), {}, "C.f() takes 3 positional arguments but 4 were given"),
    ("bind_owner", (1,), {"p": 1}, "C.f() got multiple values for argument 'p'"),
    ("bind_owner", (), {"s": 1}, "C.f() got an unexpected keyword argument 's'"),
    ("bind_owner", (), {"q": 2}, "C.f() missing 2 required positional arguments: 'p' and 'r'"),
    ("bind_owner", (1,), {"r": 3, "q": 2}, {"p": 1, "q": 2, "r": 3}),
    (
        "bind_posonly",
        (),
        {"x": 1, "y": 2, "z": 3},
        "f() got some positional-only arguments passed as keyword arguments: 'x' and 'y'",
    ),
    ("bind_posonly", (), {"x": 1, "w": 2}, "f() got an unexpected keyword argument 'w'"),
    ("bind_posonly", (), {"x": 1}, "f() got some positional-only arguments passed as keyword arguments: 'x'"),
    ("bind_posonly", (1, 2), {"z": 3}, {"x": 1, "y": 2, "z": 3}),
    ("bind_kwonly", (1,), {}, "f() missing 1 required keyword argument: 'k'"),
    ("bind_kwonly", (), {}, "f() missing 1 required positional argument: 'a'"),
    ("bind_kwonly", (1,), {"k": 2}, {"a": 1, "k": 2}),
    ("bind_kwonly", (1,), {"m": 3, "k": 2}, {"a": 1, "k": 2, "m": 3}),
    ("bind_kwonly", (1, 2), {}, "f() takes 1 positional arguments but 2 were given"),
]


@pytest.mark.parametrize("binder, args, kwargs, outcome", GENERIC_CALLS)
def test_generic_signatures(testing, binder, args, kwargs, outcome):
    bind = getattr(testing, binder)
    if isinstance(outcome, dict):
        assert bind(*args, **kwargs) == outcome
        return
    with pytest.raises(TypeError) as caught:
        bind(*args, **kwargs)
    assert caught.value.args == (outcome,)


def test_repeated_keys_give_multiple_values(testing):
    # Python code cannot repeat a key, but a vectorcall from C can; the test
    # module's call_with_keys passes the keyword names as given.
    with pytest.raises(TypeError) as caught:
        testing.call_with_keys(testing.bind_kwonly, (1,), ("k", "k"), (2, 3))
    assert caught.value.args == ("f() got multiple values for argument 'k'",)
    with pytest.raises(TypeError) as caught:
        testing.call_with_keys(add, (), ("b", "b"), (2, 3))
    assert caught.value.args == ("add() got multiple values for argument 'b'",)


def test_non_str_key_is_an_unexpected_keyword(testing):
    with pytest.raises(TypeError) as caught:
        testing.call_with_keys(add, (1,), (42,), (2,))
    assert caught.value.args == ("add() got an unexpected keyword argument '42'",)
    assert sys.exc_info() == (None, None, None)
