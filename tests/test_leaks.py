"""Every path of a call releases what it takes: allocations and reference counts stay flat."""

import gc
import sys

import pytest

from helpers import Index, Key, Unprintable, caused, internal_failure_type
from tarvex import add
from conftest import _load_testing_module, run_python

testing = _load_testing_module()


BIG = 2**64 - 5


InternalFailure = internal_failure_type()

PATHS = {
    "positional": lambda: add(1, 2),
    "keywords": lambda: add(b=2, a=1),
    "large values": lambda: add(BIG, BIG),
    "index": lambda: add(Index(BIG), 1),
    "too many": lambda: add(1, 2, 3),
    "missing": lambda: add(),
    "multiple values": lambda: add(1, a=2),
    "unexpected keyword": lambda: add(1, c=2),
    "surrogate key": lambda: add(1, **{"\ud800": 2}),
    "str subclass key": lambda: add(1, **{Key("b"): 2}),
    "reworded": lambda: add(1.5, 2),
    "reworded with cause": lambda: add(Index(fresh=caused), 1),
    "unprintable message": lambda: add(Index(fresh=lambda: TypeError(Unprintable())), 1),
    "overflow": lambda: add(-1, 0),
    "pass-through": lambda: add(Index(fresh=lambda: ValueError("v")), 0),
    "resumed failure": lambda: add(Index(fresh=lambda: InternalFailure("t")), 0),
    "failure caught by the guard": lambda: testing.guarded("constant"),
    "error value of the guard": lambda: testing.guarded("other"),
}


def run_many(call, times):
    for _ in range(times):
        try:
            call()
        except BaseException:
            pass


@pytest.mark.parametrize("path", PATHS)
def test_path_leaves_allocations_flat(path, monkeypatch):
    monkeypatch.setattr(sys, "unraisablehook", lambda report: None)
    call = PATHS[path]
    run_many(call, 1000)  # caches of the interpreter's own fill up first
    gc.collect()
    before = sys.getallocatedblocks()
    run_many(call, 2000)
    gc.collect()
    assert sys.getallocatedblocks() - before < 20


def test_argument_reference_counts_are_unchanged():
    big, index, bad, key = BIG, Index(BIG), 1.5, Key("b")
    objects = (big, index, bad, key)
    before = [sys.getrefcount(o) for o in objects]
    for _ in range(100):
        add(big, big)
        add(index, big)
        add(1, **{key: big})
        for call in (lambda: add(bad, big), lambda: add(big, bad)):
            try:
                call()
            except TypeError:
                pass
    assert [sys.getrefcount(o) for o in objects] == before


def test_normal_calls_and_binding_errors_write_nothing_to_stderr():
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
