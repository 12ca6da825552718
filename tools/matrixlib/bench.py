"""A row's benchmarks: the comparison modules built beside the row's wheel,
bench/run.py's figures, and docs/benchmarks.md written from every row's."""

import subprocess

from .commands import CHECKOUT, PIP_INSTALL, run, venv_python, wheels_of
from .suites import stable_row


def bench(row, table):
    venv = f".venv-{row.name}"
    python = f"{venv}/bin/python"
    log = f"bench-{row.name}"
    runs = row.way.runs
    run(runs([python, "-m", "pip", *PIP_INSTALL, "--group", "bench"]), log=log)
    run(runs([python, "-m", "pip", "install", "--quiet", "--no-deps", "--force-reinstall", *wheels_of(row.name)]),
        log=log)

    def ask(*command):
        return subprocess.run(runs([python, *command]), capture_output=True, text=True, check=True,
                              cwd=CHECKOUT).stdout.strip()
    folder = f"build/bench-{row.name}"
    run(runs([f"{venv}/bin/cmake", "-S", "bench", "-B", folder, "-G", "Ninja",
              f"-DPython_EXECUTABLE={CHECKOUT / python}", f"-DCMAKE_MAKE_PROGRAM={CHECKOUT / venv}/bin/ninja",
              f"-Dnanobind_DIR={ask('-m', 'nanobind', '--cmake_dir')}",
              f"-Dpybind11_DIR={ask('-m', 'pybind11', '--cmakedir')}", f"-DCYTHON={CHECKOUT / venv}/bin/cython"]),
        log=log)
    run(runs([f"{venv}/bin/cmake", "--build", folder]), log=log)
    # The stable-ABI library of its platform, measured beside the version's
    # own, where the interpreter loads it.
    stable = []
    if (built := stable_row(row, table.rows)) and not row.free_threaded:
        wheel, = (CHECKOUT / "build" / "wheels" / built.name).glob("tarvex-*.whl")
        run(["unzip", "-q", "-o", wheel, "tarvex.abi3.so", "-d", CHECKOUT / folder / "stable-abi"])
        stable = ["--stable-abi", f"{folder}/stable-abi/tarvex.abi3.so"]
    # The comparison modules that do not declare themselves free of the
    # global lock would turn it on: it stays off.
    run(runs(["env", *(["PYTHON_GIL=0"] if row.free_threaded else []), python, "bench/run.py", "--build", folder,
              "--out", f"bench/results-{row.name}", *stable]))
    if row.free_threaded:
        run(runs([python, "bench/threads.py", "--build", folder, "--out", f"bench/threads-{row.name}"]))
    run([venv_python(table.demo), "bench/report.py"])
