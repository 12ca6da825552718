"""Writes docs/benchmarks.md from the per-version results that bench/run.py
and bench/threads.py leave in bench/: the tables as they were measured,
and each version's chart. make bench runs it after the measurements.

usage: python bench/report.py [--out docs/benchmarks.md]
"""

import argparse
import pathlib

BENCH = pathlib.Path(__file__).resolve().parent

INTRO = """\
# Benchmarks

Written by `make bench` from its measurements (`bench/results-X.Y.md` and
`bench/threads-X.Y.md`); edit `bench/report.py`, not this file.

`make bench` measures, on each of CPython 3.12 to 3.15 and the free-threaded
3.13t and 3.14t (`make bench-X.Y` for one), in one process and interleaved,
the cost of a call of `tarvex.add` against a floor (a minimal hand-written
fast-call add with the same binding and conversions and no message work),
the same function bound with nanobind, pybind11 and Cython, `operator.add`,
and a Python def that binds, converts with `operator.index` and raises the
same errors. Wall time is the best of several repeats; instructions are
counted with `valgrind --tool=callgrind` as the difference of two loop
lengths, so they repeat exactly from run to run, where wall times do not.
The loops turn over `itertools.repeat`, which allocates nothing, and the
loop's own cost is taken off both. An error row is timed only where the call
really raises: "returns" marks a binding that accepts the call (Cython and
`operator.add` take `1.0`, and `operator.add` any int).

The targets: every success shape at most 0.85 of Cython, 0.70 of nanobind
and 1.02 of the floor; `__index__` at most 1.03 of the floor; every wrong
call at most 0.8 of the converting def, the float one 1.0. Each version's
second table says which are met. Its third gives the limits: the same calls
of two functions of the floor's module that read nothing at all and only
make the shape's result, a small int (no allocation) or the large values'
sum (one allocation). That is what the interpreter's dispatch of a built-in
and the result cost alone, the least any binding can cost; where a target
is not met, it shows how little the target leaves for reading two ints.
Where the platform has a stable-ABI wheel and the build has the global
lock, the library of that wheel (`tarvex.abi3.so`, built for the limited API
of 3.12) is measured beside the version's own, as "tarvex abi3", and a table
compares the instructions of each success shape; the aim is at most 1.25
times the version's own on `add(1, 2)`. The last table gives the library's
size and its import time.

On a free-threaded build the comparison modules that do not declare
themselves free of the global lock would turn it on: it stays off
(`PYTHON_GIL=0`), and `bench/threads.py` measures calls a second with one
thread against eight, each thread in a loop of its own, through a local and
through the module attribute, for tarvex, the floor and `operator.add`.
"""


def measured_versions():
    """The versions with results, the builds with the lock first, each in version order."""
    versions = [path.stem.removeprefix("results-") for path in BENCH.glob("results-*.md")]
    return sorted(versions, key=lambda v: (v.endswith("t"), tuple(int(n) for n in v.rstrip("t").split("."))))


def section(version):
    results = BENCH / f"results-{version}.md"
    parts = [f"## CPython {version}\n", results.read_text(encoding="utf-8").strip() + "\n"]
    chart = BENCH / f"results-{version}.png"
    if chart.exists():
        parts.append(f"![instructions a call on {version}](../bench/{chart.name})\n")
    threads = BENCH / f"threads-{version}.md"
    if threads.exists():
        parts.append(f"### Threads on {version}\n")
        parts.append(threads.read_text(encoding="utf-8").strip() + "\n")
    return "\n".join(parts)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", default=str(BENCH.parent / "docs" / "benchmarks.md"))
    options = parser.parse_args()
    sections = [INTRO] + [section(version) for version in measured_versions()]
    pathlib.Path(options.out).write_text("\n".join(sections), encoding="utf-8")


if __name__ == "__main__":
    main()
