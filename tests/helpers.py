"""Argument objects and call paths that the tests share, in this process and in fresh ones."""

import os
import pathlib
import signal
import struct
import sys

# The suites that run under qemu say so: there a fresh process costs a
# second and a call a hundred times what it costs natively, and the tests
# that repeat themselves to meet a rare interleaving or growth repeat less.
EMULATED = os.environ.get("TARVEX_EMULATED") == "1"

def stable_abi():
    """Whether the tarvex under test is the build for the stable ABI, one
    library for every version from 3.12 on (tarvex.abi3.so)."""
    import tarvex

    return pathlib.Path(tarvex.__file__).suffixes[-2:] == [".abi3", ".so"]


# How a process that called abort() ends: on POSIX by the signal, on Windows
# with the exit status 3 that the C runtime's abort() gives.
ABORTED = 3 if sys.platform == "win32" else -signal.SIGABRT


def pe_tables(path):
    """The names a Windows DLL exports, and the DLLs it imports from, read
    from its PE headers."""
    data = pathlib.Path(path).read_bytes()
    header = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[header : header + 4] == b"PE\0\0"
    sections, optional_size = struct.unpack_from("<2xH12xH", data, header + 4)
    optional = header + 24
    assert struct.unpack_from("<H", data, optional)[0] == 0x20B, "not a PE32+ image"
    (export_rva, _), (import_rva, _) = struct.iter_unpack("<II", data[optional + 112 : optional + 128])
    table = optional + optional_size
    spans = [struct.unpack_from("<8xIIII", data, table + 40 * i) for i in range(sections)]

    def at(rva):
        for size, address, raw_size, raw in spans:
            if address <= rva < address + max(size, raw_size):
                return raw + rva - address
        raise AssertionError(f"RVA {rva:#x} is in no section")

    def text(rva):
        start = at(rva)
        return data[start : data.index(b"\0", start)].decode("ascii")

    exports = []
    if export_rva:
        count, names = struct.unpack_from("<I4xI", data, at(export_rva) + 24)
        exports = [text(struct.unpack_from("<I", data, at(names) + 4 * i)[0]) for i in range(count)]
    imports = []
    descriptor = at(import_rva)
    while (name := struct.unpack_from("<12xI", data, descriptor)[0]) != 0:
        imports.append(text(name))
        descriptor += 20
    return exports, imports


# The diagnostic's text when a failure escapes an entry's guard.
TRAP = "an internal failure was not caught at the boundary between native code and the interpreter"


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


class UnprintableKey(str):
    """A keyword that no parameter has, whose str() raises."""

    def __str__(self):
        raise RuntimeError("no str")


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


def raised_by(call):
    """(type, message) of the exception that call raises: how the tests take
    the interpreter's own texts, which change between versions."""
    try:
        call()
    except BaseException as error:
        return type(error), str(error)
    raise AssertionError("nothing was raised")


# The functions that the call machinery serves, each with the InternalFailure
# of its own module: add, and the test-only module's mul, which is made by the
# same code.
FUNCTIONS = {"add": ("add", "InternalFailure"), "mul": ("testing.mul", "testing.internal_failure_type()")}

# Every road through a call of f: name -> (setup, call, what the call raises
# when nothing fails). The setup makes the arguments; both run where the names
# of this module, add, testing (the test-only module), InternalFailure and
# Failure, the failure type of f's module, are bound.
ROADS = {
    "positional": ("", "f(1, 2)", None),
    "keywords": ("", "f(b=2, a=1)", None),
    "large values": ("x, y = 2**64 - 1, 2**63", "f(x, y)", None),
    "index": ("i = Index(2**63)", "f(i, 1)", None),
    "str subclass key": ("k = {Key('b'): 2}", "f(1, **k)", None),
    "too many": ("", "f(1, 2, 3)", TypeError),
    "missing": ("", "f()", TypeError),
    "multiple values": ("", "f(1, a=2)", TypeError),
    "unexpected keyword": ("", "f(1, c=2)", TypeError),
    "surrogate key": ("k = {'\\ud800': 2}", "f(1, **k)", TypeError),
    "unprintable key": ("k = {UnprintableKey('c'): 2}", "f(1, **k)", TypeError),
    "reworded": ("", "f(1.5, 2)", TypeError),
    "reworded with cause": ("i = Index(fresh=caused)", "f(i, 1)", TypeError),
    "unprintable message": ("i = Index(fresh=lambda: TypeError(Unprintable()))", "f(i, 1)", TypeError),
    "negative": ("", "f(-1, 0)", OverflowError),
    "too large": ("", "f(0, 2**64)", OverflowError),
    "pass-through": ("i = Index(fresh=lambda: ValueError('v'))", "f(0, i)", ValueError),
    "resumed failure": ("i = Index(fresh=lambda: Failure('t'))", "f(i, 0)", "InternalFailure"),
}

# The roads of each function, and the boundary's own, which call neither.
CALL_PATHS = {
    f"{function}: {road}": (f"f, Failure = {expression}, {failure}\n{setup}", call, raised)
    for function, (expression, failure) in FUNCTIONS.items()
    for road, (setup, call, raised) in ROADS.items()
} | {
    "caught failure": ("", "testing.guarded('constant')", "InternalFailure"),
    "caught failure without a text": ("", "testing.guarded('other')", "InternalFailure"),
}
