"""Calls a second with the global lock off: 8 threads against 1, on a
free-threaded CPython, for tarvex.add, the floor's add and operator.add.

    python bench/threads.py --build build/bench-3.14t --out bench/threads-3.14t

Each thread makes the same number of calls in a loop of its own, started
together at a barrier; the wall time runs from the barrier to the last
thread's end, best of the repeats. The function is called through a local
of the loop, or through its module's attribute as most code writes it.
"""

import argparse
import operator
import os
import sys
import threading
import time

# name -> (module name, attribute)
FUNCTIONS = {"tarvex": ("tarvex", "add"), "floor": ("floor_add", "add"), "operator.add": ("operator", "add")}
VALUES = {"small": (1, 2), "large": (2**63, 2**64 - 1)}
LOOPS = {
    "local": "def loop(n, a, b):\n    f = {module}.{attribute}\n    for _ in range(n):\n        f(a, b)\n",
    "module attribute": "def loop(n, a, b):\n    for _ in range(n):\n        {module}.{attribute}(a, b)\n",
}


def make_loop(shape, function):
    module, attribute = FUNCTIONS[function]
    namespace = {module: __import__(module)}
    exec(LOOPS[shape].format(module=module, attribute=attribute), namespace)
    return namespace["loop"]


def wall_time(shape, function, threads, calls, values):
    barrier = threading.Barrier(threads + 1)

    def run(loop):
        barrier.wait()
        loop(calls, *values)

    # A loop of each thread's own: no function object of a loop is shared.
    workers = [threading.Thread(target=run, args=(make_loop(shape, function),)) for _ in range(threads)]
    for worker in workers:
        worker.start()
    barrier.wait()
    start = time.perf_counter()
    for worker in workers:
        worker.join()
    return time.perf_counter() - start


def throughput(shape, function, threads, calls, values, repeats):
    best = min(wall_time(shape, function, threads, calls, values) for _ in range(repeats))
    return threads * calls / best


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="folder of the comparison modules")
    parser.add_argument("--out", help="path stem of the table (.md)")
    parser.add_argument("--calls", type=int, default=2_000_000, help="calls a thread")
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--repeats", type=int, default=3)
    options = parser.parse_args()
    sys.path.insert(0, os.path.abspath(options.build))
    for module, _ in FUNCTIONS.values():
        __import__(module)
    if getattr(sys, "_is_gil_enabled", lambda: True)():
        sys.exit("threads.py: the global lock is on; run it on a free-threaded build")

    rows = []
    for shape in LOOPS:
        for size, values in VALUES.items():
            for function in FUNCTIONS:
                one = throughput(shape, function, 1, options.calls, values, options.repeats)
                many = throughput(shape, function, options.threads, options.calls, values, options.repeats)
                rows.append((shape, size, function, one, many))
                print(f"{shape}, {size}, {function}: {many / one:.2f}x", file=sys.stderr, flush=True)

    n = options.threads
    lines = [
        f"| loop | values | function | 1 thread, calls/s | {n} threads, calls/s | {n} against 1 |",
        "|---|---|---|---|---|---|",
    ]
    for shape, size, function, one, many in rows:
        lines.append(f"| {shape} | {size} | {function} | {one / 1e6:.1f} M | {many / 1e6:.1f} M | {many / one:.2f}x |")
    lines += ["", f"python {sys.version.split()[0]}, {os.cpu_count()} cores, {options.calls} calls a thread", ""]
    table = "\n".join(lines)
    print(table)
    if options.out:
        with open(options.out + ".md", "w", encoding="utf-8") as file:
            file.write(table)


if __name__ == "__main__":
    main()
