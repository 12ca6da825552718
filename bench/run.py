"""Per-call cost of tarvex.add against the floor, nanobind, pybind11, Cython,
operator.add and a Python def that converts and fails as tarvex does: wall
time and callgrind instructions.

    python bench/run.py --build build/bench --out bench/results [--stable-abi tarvex.abi3.so]

Wall time: in one process, every cell interleaved with the others, best of the
repeats, the empty loop's time taken off. Instructions: the same loops under
callgrind, as the difference of two loop lengths with the empty loop's
difference taken off, which leaves the cost of the calls alone.

With --stable-abi, the add of the stable-ABI library is measured beside the
version's own, and the cost of each success shape compared.
"""

import argparse
import glob
import itertools
import json
import operator
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

MASK = 2**64 - 1
# Two arguments of 2**63 and up whose sum, modulo 2**64, is no small int.
LARGE, LARGER = 2**63, 2**64 - 1
TOO_LARGE = 2**64


def converting_index(value, name):
    try:
        value = operator.index(value)
    except TypeError as error:
        raise TypeError(f"argument '{name}': {error}") from None
    if value < 0:
        raise OverflowError("can't convert negative int to unsigned")
    if value > MASK:
        raise OverflowError("int too big to convert")
    return value


def converting_def(a, b):
    """add(a, b) in Python: the same binding, conversions and errors."""
    return (converting_index(a, "a") + converting_index(b, "b")) & MASK


class Index:
    def __index__(self):
        return 1


ERROR = "try:\n    {call}\nexcept (TypeError, OverflowError):\n    pass"
# name, statement (f is the function under test), whether it succeeds
SHAPES = [
    ("add(1, 2)", "f(1, 2)", True),
    ("add(a=1, b=2)", "f(a=1, b=2)", True),
    ("add(1, b=2)", "f(1, b=2)", True),
    ("large values", "f(L, M)", True),
    ("__index__", "f(I, 2)", True),
    ("missing add(1)", ERROR.format(call="f(1)"), False),
    ("too many add(1, 2, 3)", ERROR.format(call="f(1, 2, 3)"), False),
    ("unexpected add(1, c=2)", ERROR.format(call="f(1, c=2)"), False),
    ("multiple add(1, a=2)", ERROR.format(call="f(1, a=2)"), False),
    ("float add(1.0, 2)", ERROR.format(call="f(1.0, 2)"), False),
    ("negative add(-1, 2)", ERROR.format(call="f(-1, 2)"), False),
    ("too large add(2**64, 2)", ERROR.format(call="f(T, 2)"), False),
]
SUCCESS_SHAPES = ["add(1, 2)", "add(a=1, b=2)", "add(1, b=2)", "large values"]
# What a call of each success shape costs with nothing of add in it: the
# interpreter's dispatch of a built-in of add's kind and the making of the
# shape's result, by functions of the floor's module that read nothing.
LIMITS = {
    "dispatch and a small result": ("dispatch", SUCCESS_SHAPES[:3]),
    "dispatch and the large result": ("dispatch_large", SUCCESS_SHAPES[3:]),
}
ERROR_SHAPES = [name for name, _, ok in SHAPES if not ok]
IMPLEMENTATIONS = ["tarvex", "floor", "nanobind", "pybind11", "cython", "operator.add", "converting def"]
# The stable-ABI library's add, where it is measured.
STABLE = "tarvex abi3"
ARGS = (LARGE, LARGER, Index(), TOO_LARGE)


def implementations(funcs):
    return IMPLEMENTATIONS + ([STABLE] if STABLE in funcs else [])


def stable_abi_add(path):
    """The add of a second tarvex library, loaded beside the installed one,
    which stays the process's tarvex."""
    import importlib.util

    import tarvex

    spec = importlib.util.spec_from_file_location("tarvex", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    sys.modules["tarvex"] = tarvex
    return module.add


def functions(build, stable=None):
    sys.path.insert(0, build)
    import cython_add
    import floor_add
    import nanobind_add
    import pybind11_add
    import tarvex

    limits = {name: getattr(floor_add, attribute) for name, (attribute, _) in LIMITS.items()}
    if stable:
        limits[STABLE] = stable_abi_add(stable)
    return limits | {
        "tarvex": tarvex.add,
        "floor": floor_add.add,
        "nanobind": nanobind_add.add,
        "pybind11": pybind11_add.add,
        "cython": cython_add.add,
        "operator.add": operator.add,
        "converting def": converting_def,
    }


def compile_loop(statement):
    body = textwrap.indent(statement, " " * 8)
    namespace = {}
    exec(f"def loop(it, f, L, M, I, T):\n    for _ in it:\n{body}\n", namespace)
    return namespace["loop"]


def empty_statement(statement):
    return ERROR.format(call="pass") if statement.startswith("try:") else "pass"


def repeat(n):
    """An iterator for a loop of n turns that allocates nothing a turn."""
    return itertools.repeat(None, n)


def outcome(function, statement, succeeds):
    """How the function meets the shape: "applies" where a success shape
    returns or an error shape raises, "returns" where an error shape returns,
    None where a success shape raises."""
    raising = statement.replace("except (TypeError, OverflowError):\n    pass", "except (TypeError, OverflowError):\n    raise")
    try:
        compile_loop(raising)(repeat(1), function, *ARGS)
    except (TypeError, OverflowError):
        return None if succeeds else "applies"
    return "applies" if succeeds else "returns"


def outcomes(funcs):
    return {(shape, name): outcome(funcs[name], statement, succeeds)
            for shape, statement, succeeds in SHAPES for name in implementations(funcs)}


def cells(funcs):
    for shape, statement, succeeds in SHAPES:
        names = [name for name in implementations(funcs) if outcome(funcs[name], statement, succeeds) == "applies"]
        names += [name for name, (_, shapes) in LIMITS.items() if shape in shapes]
        for name in names:
            yield shape, name, compile_loop(statement), compile_loop(empty_statement(statement))


def measure_wall(funcs, calls, repeats):
    """The best time a call of each cell, in ns, after the empty loop's; and
    the spread of the empty loop's own time over the repeats, below which a
    difference is noise."""
    table = list(cells(funcs))
    best, empties = {}, {}
    for _ in range(repeats):
        for shape, name, loop, empty in table:
            f = funcs[name]
            loop(repeat(1000), f, *ARGS)
            start = time.perf_counter_ns()
            loop(repeat(calls), f, *ARGS)
            middle = time.perf_counter_ns()
            empty(repeat(calls), f, *ARGS)
            end = time.perf_counter_ns()
            per_call = ((middle - start) - (end - middle)) / calls
            key = (shape, name)
            best[key] = min(best.get(key, float("inf")), per_call)
            empties.setdefault(key, []).append((end - middle) / calls)
    return {key: (best[key], max(times) - min(times)) for key, times in empties.items()}


def shown_time(per_call, noise):
    """A time a call, or where it is within the empty loop's noise, that bound."""
    if per_call <= noise:
        return f"below noise (< {max(noise, 0.1):.1f} ns)"
    return f"{per_call:.1f} ns"


def judged(value, goal, unit=""):
    return f"goal {goal}{unit}: {'met' if value <= goal else 'missed'}"


def callgrind_child(build, stable, short, long):
    """Runs under callgrind: each loop at two lengths, counters dumped after each."""
    funcs = functions(build, stable)
    import callgrind_probe as probe

    for shape, name, loop, empty in cells(funcs):
        f = funcs[name]
        for kind, body in (("call", loop), ("empty", empty)):
            body(repeat(2000), f, *ARGS)
            for length in (short, long):
                probe.zero()
                body(repeat(length), f, *ARGS)
                probe.dump(json.dumps([shape, name, kind, length]))


# What runs under callgrind hashes its strings with one seed, so that its
# dictionaries probe alike from run to run and its counts repeat, and at
# the same addresses, which the hashes of objects and the allocator's
# arenas follow.
COUNTED_ENV = {**os.environ, "PYTHONHASHSEED": "0"}
SAME_ADDRESSES = ["setarch", platform.machine(), "--addr-no-randomize"] if shutil.which("setarch") else []


def measure_instructions(build, stable, short=2000, long=12000):
    valgrind = shutil.which("valgrind")
    if valgrind is None:
        return {}
    with tempfile.TemporaryDirectory() as directory:
        out = os.path.join(directory, "callgrind.out")
        subprocess.run(
            [
                *SAME_ADDRESSES,
                valgrind,
                "--tool=callgrind",
                "--collect-atstart=yes",
                f"--callgrind-out-file={out}",
                sys.executable,
                __file__,
                "--callgrind-child",
                "--build",
                build,
                "--lengths",
                str(short),
                str(long),
                *(["--stable-abi", stable] if stable else []),
            ],
            check=True,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            env=COUNTED_ENV,
        )
        counts = {}
        for path in glob.glob(out + "*"):
            with open(path, encoding="utf-8", errors="replace") as dump:
                text = dump.read()
            label = re.search(r"^desc: Trigger: Client Request: (.*)$", text, re.M)
            total = re.search(r"^summary: (\d+)", text, re.M)
            if label and total:
                counts[tuple(json.loads(label.group(1)))] = int(total.group(1))
    result = {}
    for shape, name, kind, length in counts:
        if kind != "call" or length != long:
            continue
        calls = counts[shape, name, "call", long] - counts[shape, name, "call", short]
        empty = counts[shape, name, "empty", long] - counts[shape, name, "empty", short]
        result[shape, name] = (calls - empty) / (long - short)
    return result


IMPORT = (
    "import sys, time; sys.path.insert(0, sys.argv[1]); import callgrind_probe as probe; "
    "probe.zero(); t = time.perf_counter_ns(); import {module}; t = time.perf_counter_ns() - t; "
    "probe.dump('import'); print(t)"
)


def import_times(build, modules, runs=40):
    """Best and median wall time of a first import in a fresh interpreter,
    the modules taking turns."""
    times = {module: [] for module in modules}
    for _ in range(runs):
        for module in modules:
            code = IMPORT.format(module=module)
            completed = subprocess.run([sys.executable, "-c", code, build], capture_output=True, text=True, check=True)
            times[module].append(int(completed.stdout) / 1000)
    return {module: (min(ts), statistics.median(ts)) for module, ts in times.items()}


def import_instructions(build, module):
    valgrind = shutil.which("valgrind")
    if valgrind is None:
        return None
    with tempfile.TemporaryDirectory() as directory:
        out = os.path.join(directory, "callgrind.out")
        subprocess.run(
            [*SAME_ADDRESSES, valgrind, "--tool=callgrind", f"--callgrind-out-file={out}", sys.executable, "-c",
             IMPORT.format(module=module), build],
            check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=COUNTED_ENV,
        )
        for path in glob.glob(out + "*"):
            with open(path, encoding="utf-8", errors="replace") as dump:
                text = dump.read()
            if "Client Request: import" in text:
                return int(re.search(r"^summary: (\d+)", text, re.M).group(1))
    return None


def stripped_size(path):
    with tempfile.TemporaryDirectory() as directory:
        copy = os.path.join(directory, "stripped.so")
        subprocess.run(["strip", "--strip-all", "-o", copy, path], check=True)
        return os.path.getsize(copy)


def targets(instructions):
    """(description, ratio, limit) of each target that the run could judge."""

    def ratio(shape, other):
        mine, theirs = instructions.get((shape, "tarvex")), instructions.get((shape, other))
        return mine / theirs if mine and theirs else None

    rows = []
    for shape in SUCCESS_SHAPES:
        for other, limit in (("cython", 0.85), ("nanobind", 0.70), ("floor", 1.02)):
            rows.append((f"{shape} vs {other}", ratio(shape, other), limit))
    rows.append(("__index__ vs floor", ratio("__index__", "floor"), 1.03))
    for shape in ERROR_SHAPES:
        limit = 1.0 if shape.startswith("float") else 0.8
        rows.append((f"{shape} vs converting def", ratio(shape, "converting def"), limit))
    return [row for row in rows if row[1] is not None]


def stable_abi_rows(instructions):
    """Each success shape's cost with the stable-ABI library against the
    version's own: (shape, instructions of each, ratio)."""
    rows = []
    for shape in SUCCESS_SHAPES:
        stable, own = instructions.get((shape, STABLE)), instructions.get((shape, "tarvex"))
        if stable and own:
            rows.append((shape, stable, own, stable / own))
    return rows


def render_table(wall, instructions, extras, met_as):
    names = IMPLEMENTATIONS + ([STABLE] if any(name == STABLE for _, name in met_as) else [])
    lines = ["| shape | " + " | ".join(names) + " |", "|---" * (len(names) + 1) + "|"]
    for shape, _, _ in SHAPES:
        row = [shape]
        for name in names:
            if (shape, name) in wall:
                count = instructions.get((shape, name))
                shown = f"{count:.0f}" if count is not None else "?"
                row.append(f"{shown_time(*wall[shape, name])}, {shown} instr")
            elif met_as[shape, name] == "returns":
                row.append("returns")
            else:
                row.append("n/a")
        lines.append("| " + " | ".join(row) + " |")
    lines += ["", "| target (instructions a call) | ratio | limit | met |", "|---|---|---|---|"]
    for description, ratio, limit in targets(instructions):
        lines.append(f"| tarvex {description} | {ratio:.3f} | {limit} | {'yes' if ratio <= limit else 'no, missed'} |")
    lines += ["", "| limit: the call with nothing of add in it | shape | instructions | vs cython | vs nanobind |",
              "|---|---|---|---|---|"]
    for name, (_, shapes) in LIMITS.items():
        for shape in shapes:
            count = instructions.get((shape, name))
            if count is None:
                continue
            ratios = [f"{count / instructions[shape, peer]:.3f}" if instructions.get((shape, peer)) else "?"
                      for peer in ("cython", "nanobind")]
            lines.append(f"| {name} | {shape} | {count:.0f} | " + " | ".join(ratios) + " |")
    if stable := stable_abi_rows(instructions):
        lines += ["", "| the stable-ABI library (cp312-abi3) against this version's own | instructions, abi3 | "
                  "instructions, own | ratio |", "|---|---|---|---|"]
        for shape, mine, own, ratio in stable:
            aim = f" ({judged(ratio, 1.25)})" if shape == SUCCESS_SHAPES[0] else ""
            lines.append(f"| {shape}{aim} | {mine:.0f} | {own:.0f} | {ratio:.3f} |")
    lines += ["", "| library | figure |", "|---|---|"]
    lines += [f"| {name} | {value} |" for name, value in extras]
    return "\n".join(lines) + "\n"


def render_chart(instructions, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    shapes = [shape for shape, _, _ in SHAPES]
    names = [name for name in IMPLEMENTATIONS + [STABLE] if any(key[1] == name for key in instructions)]
    width = 0.8 / len(names)
    figure, axes = plt.subplots(figsize=(15, 5.5))
    for i, name in enumerate(names):
        xs = [j + i * width for j, shape in enumerate(shapes) if (shape, name) in instructions]
        ys = [instructions[shape, name] for shape in shapes if (shape, name) in instructions]
        axes.bar(xs, ys, width, label=name)
    axes.set_xticks([j + 0.4 - width / 2 for j in range(len(shapes))], shapes, rotation=15, ha="right")
    axes.set_ylabel("instructions a call (callgrind)")
    axes.set_yscale("log")
    axes.set_title(f"tarvex.add on CPython {sys.version.split()[0]}: cost a call, by call shape")
    axes.legend(ncol=4, fontsize="small")
    figure.tight_layout()
    figure.savefig(path, dpi=110)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="folder of the comparison modules")
    parser.add_argument("--out", help="path stem of the table (.md) and the chart (.png)")
    parser.add_argument("--calls", type=int, default=200_000)
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--callgrind-child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--lengths", type=int, nargs=2, default=(2000, 12000), help=argparse.SUPPRESS)
    parser.add_argument("--stable-abi", help="a tarvex library for the stable ABI, measured beside the installed one")
    options = parser.parse_args()
    build = os.path.abspath(options.build)
    stable = options.stable_abi and os.path.abspath(options.stable_abi)

    if options.callgrind_child:
        callgrind_child(build, stable, *options.lengths)
        return

    funcs = functions(build, stable)
    wall = measure_wall(funcs, options.calls, options.repeats)
    instructions = measure_instructions(build, stable)
    import floor_add
    import tarvex

    # Both imports find their library in the same folder, first on the path,
    # of the same name in every run: the import hashes the path's strings.
    side_by_side = os.path.join(build, "side-by-side")
    shutil.rmtree(side_by_side, ignore_errors=True)
    os.makedirs(side_by_side)
    for module in (tarvex, floor_add):
        shutil.copy(module.__file__, side_by_side)
    shutil.copy(glob.glob(os.path.join(build, "callgrind_probe*.so"))[0], side_by_side)
    imports = import_times(side_by_side, ["tarvex", "floor_add"])
    tarvex_count = import_instructions(side_by_side, "tarvex")
    floor_count = import_instructions(side_by_side, "floor_add")
    (tarvex_best, tarvex_median), (floor_best, floor_median) = imports["tarvex"], imports["floor_add"]
    size = stripped_size(tarvex.__file__)
    extras = [
        ("tarvex stripped size", f"{size / 1024:.1f} KiB ({judged(size / 1024, 100, ' KiB')})"),
        ("floor stripped size", f"{stripped_size(floor_add.__file__) / 1024:.1f} KiB"),
        ("tarvex import, best and median", f"{tarvex_best:.0f} us, {tarvex_median:.0f} us"),
        ("floor import, best and median", f"{floor_best:.0f} us, {floor_median:.0f} us"),
        ("import time ratio, best", f"{tarvex_best / floor_best:.2f} ({judged(tarvex_best / floor_best, 1.5)})"),
    ]
    if tarvex_count and floor_count:
        extras.append(("import instructions, tarvex and floor", f"{tarvex_count}, {floor_count}"))
    extras.append(("python", sys.version.split()[0]))
    table = render_table(wall, instructions, extras, outcomes(funcs))
    print(table)
    if options.out:
        with open(options.out + ".md", "w", encoding="utf-8") as file:
            file.write(table)
        if instructions:
            render_chart(instructions, options.out + ".png")


if __name__ == "__main__":
    main()
