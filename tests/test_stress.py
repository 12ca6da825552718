"""Many threads calling add at once, with the interpreter switching between them
as often as it can, also in the middle of a call."""

import operator
import sys
import threading
import time

import pytest

from conftest import _load_testing_module
from helpers import raised_by
from tarvex import add

pytestmark = pytest.mark.deep


class YieldingIndex:
    """An __index__ that lets the other threads run before it answers."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        time.sleep(0)
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


def worker(seed, rounds, failures):
    top = 2**64 - 1
    non_int = raised_by(lambda: operator.index(YieldingIndex(1.5)))[1]
    negative = raised_by(lambda: _load_testing_module().unsigned_long_long(-1))[1]
    for i in range(rounds):
        x = (seed * 7919 + i * 104729) % 2**64
        cases = [
            (lambda: add(x, i), (x + i) % 2**64),
            (lambda: add(b=top, a=x), (x + top) % 2**64),
            (lambda: add(YieldingIndex(x), YieldingIndex(i)), (x + i) % 2**64),
            (lambda: add(x), TypeError("add() missing 1 required positional argument: 'b'")),
            (lambda: add(1, c=x), TypeError("add() got an unexpected keyword argument 'c'")),
            (lambda: add(YieldingIndex(1.5), x), TypeError(f"argument 'a': {non_int}")),
            (lambda: add(x, YieldingIndex(TypeError(f"t{i}"))), TypeError(f"argument 'b': t{i}")),
            (lambda: add(-1 - x, 0), OverflowError(negative)),
        ]
        for call, expected in cases:
            try:
                outcome = call()
            except Exception as error:  # noqa: BLE001 - compared below
                outcome = error
            if isinstance(expected, BaseException):
                same = type(outcome) is type(expected) and outcome.args == expected.args
            else:
                same = outcome == expected and type(outcome) is int
            if not same:
                failures.append((seed, i, expected, outcome))


def test_threads_get_exact_results_and_messages():
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        failures = []
        threads = [threading.Thread(target=worker, args=(seed, 400, failures)) for seed in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        sys.setswitchinterval(interval)
    assert failures == []
