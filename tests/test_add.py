"""add(a, b): reading the arguments, the wrapping sum, and the errors of conversion."""

import operator
import sys

import pytest

from conftest import run_python
from helpers import Index, Unprintable, raised_by
from tarvex import add

TOP = 2**64 - 1


@pytest.mark.smoke
@pytest.mark.parametrize(
    "a, b, total",
    [
        (1, 2, 3),
        (0, 0, 0),
        (TOP, 1, 0),
        (2**63, 2**63, 0),
        (TOP, TOP, 2**64 - 2),
        (TOP, 0, TOP),  # all ones with nothing pending is a real value
        (2**63, 0, 2**63),
        (True, True, 2),
        (False, 5, 5),
    ],
)
def test_sum_wraps_modulo_2_to_the_64(a, b, total):
    result = add(a, b)
    assert result == total and type(result) is int


class IntWithIndex(int):
    def __index__(self):
        raise AssertionError("__index__ of an int subclass is not consulted")


@pytest.mark.smoke
def test_int_subclass_is_read_as_int():
    assert add(IntWithIndex(7), 1) == 8


@pytest.mark.smoke
def test_index_runs_once_and_gives_the_value():
    five = Index(5)
    assert add(five, 1) == 6 and five.calls == 1
    assert add(Index(TOP), Index(1)) == 0


EDGES = [0, 1, 2**30 - 1, 2**30, 2**30 + 1, 2**60 - 1, 2**60, 2**60 + 1, 2**63, TOP - 1, TOP, TOP + 1, 2**90]
EDGES += [-n for n in EDGES if n] + [True, False, IntWithIndex(2**63), IntWithIndex(-(2**40))]


@pytest.mark.parametrize("value", EDGES, ids=repr)
def test_quick_read_agrees_with_the_interpreter(testing, value):
    # The digit read of the common call against PyLong_AsUnsignedLongLong.
    quick = testing.read_quickly(value)
    try:
        expected = testing.unsigned_long_long(value)
    except OverflowError:
        assert quick is None
        with pytest.raises(OverflowError):
            add(value, 0)
        return
    assert quick in (expected, None) and add(value, 0) == expected
    # Where the read is compiled, every int it covers is read by it.
    if testing.reads_int_digits:
        assert quick == expected


PAIRED = [0, 1, 2**30 - 1, 2**30, 2**63, -1, -(2**30 - 1), -(2**31), True, False]
PAIRED += [IntWithIndex(5), IntWithIndex(0), IntWithIndex(-3)]


def test_pairs_of_ints_read_as_each_alone(testing):
    # Two ints are read together where both are small: each pair gives what
    # reading a, then b, with the interpreter's own conversion gives.
    def outcome(call):
        try:
            return "value", call()
        except OverflowError as error:
            return "raised", (type(error), str(error))

    for a in PAIRED:
        for b in PAIRED:
            read_a, read_b = (outcome(lambda: testing.unsigned_long_long(x)) for x in (a, b))
            if read_a[0] == "raised" or read_b[0] == "raised":
                expected = read_a if read_a[0] == "raised" else read_b
            else:
                expected = "value", (read_a[1] + read_b[1]) % 2**64
            assert outcome(lambda: add(a, b)) == expected, (a, b)


@pytest.mark.smoke
@pytest.mark.parametrize("value", [-1, -(2**70), 2**64, 2**70, Index(-1), Index(2**64)], ids=repr)
def test_out_of_range_raises_the_interpreters_overflow_error(testing, value):
    expected = raised_by(lambda: testing.unsigned_long_long(operator.index(value)))
    assert expected[0] is OverflowError
    for call in (lambda: add(value, 0), lambda: add(0, value)):
        assert raised_by(call) == expected


@pytest.mark.smoke
@pytest.mark.parametrize(
    "call, name, argument",
    [
        (lambda: add(1.0, 2), "a", 1.0),
        (lambda: add(1, 2.0), "b", 2.0),
        (lambda: add("1", 2), "a", "1"),
        (lambda: add(None, 2), "a", None),
        (lambda: add(1.0, 2.0), "a", 1.0),
        (lambda: add(b=1.0, a=2), "b", 1.0),
        (lambda: add(b=1.0, a=2.0), "a", 2.0),
        (lambda: add(Index(1.5), 1), "a", Index(1.5)),
    ],
)
def test_type_errors_are_reworded_to_name_the_parameter(call, name, argument):
    # The interpreter's own text, as operator.index gives it, behind the name.
    message = f"argument '{name}': {raised_by(lambda: operator.index(argument))[1]}"
    with pytest.raises(TypeError) as caught:
        call()
    error = caught.value
    assert type(error) is TypeError and error.args == (message,)
    assert error.__cause__ is None and error.__suppress_context__ is True
    assert sys.exc_info() == (None, None, None)


def test_second_argument_is_not_read_when_the_first_fails():
    untouched = Index(1)
    for first in (1.0, -1):
        with pytest.raises((TypeError, OverflowError)):
            add(first, untouched)
    assert untouched.calls == 0


@pytest.mark.parametrize("with_cause", [True, False])
def test_reworded_error_keeps_the_cause_and_drops_the_original(with_cause):
    raised = TypeError("boom")
    cause = raised.__cause__ = ValueError("cause") if with_cause else None
    with pytest.raises(TypeError) as caught:
        add(1, Index(raised))
    error = caught.value
    assert error is not raised and error.args == ("argument 'b': boom",)
    assert error.__cause__ is cause and error.__suppress_context__ is True
    assert error.__context__ is not raised


class MyTypeError(TypeError):
    pass


@pytest.mark.smoke
@pytest.mark.parametrize("raised", [ValueError("v"), MyTypeError("sub"), KeyboardInterrupt()])
def test_other_exceptions_pass_through_as_the_same_object(raised):
    with pytest.raises(BaseException) as caught:
        add(Index(raised), 1)
    assert caught.value is raised
    frames = []
    traceback = caught.value.__traceback__
    while traceback is not None:
        frames.append(traceback.tb_frame.f_code.co_name)
        traceback = traceback.tb_next
    assert "__index__" in frames


def test_lone_surrogate_in_the_message_becomes_replacement_characters():
    with pytest.raises(TypeError) as caught:
        add(Index(TypeError("bad \ud800 text")), 1)
    assert caught.value.args == ("argument 'a': bad \ufffd\ufffd\ufffd text",)
    assert sys.exc_info() == (None, None, None)


def test_unprintable_message_goes_to_the_unraisable_hook(monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    raised = TypeError(Unprintable())
    with pytest.raises(TypeError) as caught:
        add(Index(raised), 1)
    assert caught.value.args == ("argument 'a': <unprintable TypeError object>",)
    assert len(reports) == 1
    assert reports[0].object is raised and type(reports[0].exc_value) is RuntimeError


@pytest.mark.parametrize(
    "value, text",
    [
        ("plain", "plain"),
        ("\ud800", "\ufffd\ufffd\ufffd"),
        ("a\udfffb\ud83d", "a\ufffd\ufffd\ufffdb\ufffd\ufffd\ufffd"),
        ("caf\u00e9 \U0001f600", "caf\u00e9 \U0001f600"),
        ("nul\0inside", "nul\0inside"),
    ],
)
def test_object_text_is_lossy_utf8(testing, value, text):
    assert testing.render(value, False) == text


def test_object_text_of_an_unprintable_object(testing, monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    assert testing.render(Unprintable(), False) == "<unprintable Unprintable object>"
    assert testing.render(1.5, True) == "1.5"
    assert len(reports) == 1


def test_normal_calls_and_errors_write_nothing_to_stderr():
    completed = run_python(
        """
        from tarvex import add
        assert add(1, 2) == 3 and add(a=1, b=2) == 3 and add(2**64 - 1, 2**64 - 1) == 2**64 - 2
        for call in (lambda: add(1), lambda: add(1, 2, 3), lambda: add(1, c=2), lambda: add(1.0, 2)):
            try:
                call()
            except TypeError:
                pass
        """
    )
    assert completed.stderr == ""
