"""Every path of a call releases what it takes: allocations, and on a debug
interpreter the total reference count, stay flat; argument reference counts
are unchanged."""

import gc
import sys

import pytest

import helpers
from conftest import _load_testing_module
from helpers import CALL_PATHS, Index, Key, internal_failure_type
from tarvex import add

BIG = 2**64 - 5
WARM_UP, ROUNDS, CALLS = 1000, 20, 100

# The measures of what a round of calls leaves behind; a debug interpreter
# also counts every reference.
MEASURES = {"allocated blocks": sys.getallocatedblocks}
if hasattr(sys, "gettotalrefcount"):
    MEASURES["total references"] = sys.gettotalrefcount


def path_call(name):
    setup, call, _ = CALL_PATHS[name]
    namespace = {
        **vars(helpers),
        "add": add,
        "testing": _load_testing_module(),
        "InternalFailure": internal_failure_type(),
    }
    exec(setup, namespace)
    return eval(f"lambda: {call}", namespace)


def run_many(call, times):
    for _ in range(times):
        try:
            call()
        except BaseException:
            pass


def round_growth(call, measure, enough):
    """What each of up to ROUNDS rounds of CALLS calls adds to the measure,
    until a round adds no more than enough: the rounds after it could not
    change the verdict, which asks for one such round. On a free-threaded
    build each collection and count walks the whole heap, seconds a path
    under emulation."""
    run_many(call, WARM_UP)  # caches of the interpreter's own fill up first
    growth = []
    # What exists already is left out of the collections, which then look at
    # what the rounds made alone: the same count, in a fraction of the time.
    gc.collect()
    gc.freeze()
    try:
        for _ in range(ROUNDS):
            gc.collect()
            before = measure()
            run_many(call, CALLS)
            gc.collect()
            growth.append(measure() - before)
            if growth[-1] <= enough:
                break
    finally:
        gc.unfreeze()
    return growth


@pytest.mark.parametrize("measure", MEASURES)
@pytest.mark.parametrize("path", CALL_PATHS)
def test_path_leaves_nothing_behind(path, measure, monkeypatch):
    monkeypatch.setattr(sys, "unraisablehook", lambda report: None)
    # A resumed failure hands its exception to sys.excepthook. The
    # interpreter's own printer there keeps a few blocks in most rounds of a
    # few dozen calls, its caches filling over thousands of calls, and
    # sometimes in every round: the hook still takes the exception, and
    # prints nothing.
    monkeypatch.setattr(sys, "excepthook", lambda kind, value, traceback: None)
    # A leak grows every round, as CPython's own refleak hunt judges it. What
    # the interpreter caches grows in some rounds only, and most rounds stay
    # at the measuring's own cost, which an empty call shows. That cost is
    # never below nothing: a free-threaded build frees some blocks late, in
    # rounds of later calls, what earlier tests left among them.
    baseline = max(0, min(round_growth(lambda: None, MEASURES[measure], 0)))
    growth = round_growth(path_call(path), MEASURES[measure], baseline)
    assert min(growth) <= baseline, growth


def test_the_measure_sees_a_call_that_keeps_what_it_makes():
    if sys.getallocatedblocks() == 0:
        pytest.skip("the interpreter counts no blocks: its own allocator is not in use (PYTHONMALLOC=malloc)")
    # Every round of a leak grows past the measuring's own cost, so the
    # rounds run to the end and the verdict above finds it. A round counts a
    # block a call, less what a free-threaded build frees late of earlier
    # tests' blocks meanwhile (a round of 100 calls counted 92).
    baseline = max(0, min(round_growth(lambda: None, sys.getallocatedblocks, 0)))
    kept = []
    growth = round_growth(lambda: kept.append(object()), sys.getallocatedblocks, baseline)
    assert len(growth) == ROUNDS and min(growth) > baseline, growth
    assert sum(growth) >= ROUNDS * CALLS * 9 // 10, growth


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
