"""Argument objects that the tests share, in this process and in fresh ones."""


class Index:
    """An object whose __index__ gives its value, or raises it when it is an
    exception; made with fresh=, it raises a new exception from that factory
    each time, so that no traceback grows across calls."""

    def __init__(self, value=None, *, fresh=None):
        self.value, self.fresh, self.calls = value, fresh, 0

    def __index__(self):
        self.calls += 1
        if self.fresh is not None:
            raise self.fresh()
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value

    def __repr__(self):
        return f"Index({self.value!r})"


class Unprintable:
    def __str__(self):
        raise RuntimeError("no str")


class Key(str):
    """A str subclass key: bound by its bytes, never by its own comparison."""

    def __eq__(self, other):
        raise AssertionError("key compared with __eq__")

    __hash__ = str.__hash__


def caused():
    """A TypeError with a cause, as an __index__ might raise."""
    error = TypeError("boom")
    error.__cause__ = ValueError("cause")
    return error


def internal_failure_type():
    """tarvex's InternalFailure, which exists once tarvex has taken any exception."""
    import tarvex

    try:
        tarvex.add(-1, 0)
    except OverflowError:
        pass
    (failure,) = [c for c in BaseException.__subclasses__() if c.__module__ == "tarvex"]
    return failure
