"""Runs the in-process tests of the call paths under valgrind's memcheck with
the interpreter's allocator off: no memory errors, and no block definitely
lost from a stack that passes through tarvex.

    python tests/memcheck.py
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

SUBSET = [
    "tests/test_add.py",
    "tests/test_binding.py",
    "tests/test_entries.py",
    "tests/test_leaks.py::test_argument_reference_counts_are_unchanged",
    "tests/test_boundary.py::test_guard_outcomes",
    "tests/test_boundary.py::test_a_broken_invariant_is_an_internal_failure",
    "tests/test_module.py::test_reimport_gives_the_same_module",
    "tests/test_module.py::test_public_names",
    "tests/test_properties.py",
]


def loss_records(log):
    """The stacks of the definitely lost blocks, one text each."""
    return re.findall(r"are definitely lost in loss record.*?\n((?:==\d+==    .*\n)+)", log)


def main():
    valgrind = shutil.which("valgrind")
    if valgrind is None:
        sys.exit("valgrind is not installed")
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    with tempfile.TemporaryDirectory() as directory:
        log_path = os.path.join(directory, "memcheck.log")
        completed = subprocess.run(
            [
                valgrind,
                "--tool=memcheck",
                "--error-exitcode=99",
                "--leak-check=full",
                "--show-leak-kinds=definite",
                "--errors-for-leak-kinds=none",
                "--num-callers=50",
                f"--suppressions={os.path.join(root, 'tests', 'valgrind.supp')}",
                f"--log-file={log_path}",
                sys.executable,
                "-m",
                "pytest",
                "-q",
                "-p",
                "no:cacheprovider",
                "-m",
                "not deep",
                *SUBSET,
            ],
            cwd=root,
            env={**os.environ, "PYTHONMALLOC": "malloc", "HYPOTHESIS_PROFILE": "memcheck"},
        )
        with open(log_path, encoding="utf-8", errors="replace") as file:
            log = file.read()
    errors = int(re.search(r"ERROR SUMMARY: (\d+) errors", log).group(1))
    ours = [record for record in loss_records(log) if "tarvex" in record]
    print(f"memcheck: {errors} errors, {len(loss_records(log))} definite-loss records, {len(ours)} through tarvex")
    for record in ours:
        print(record)
    if errors or ours or completed.returncode != 0:
        for error in re.findall(r"^==\d+== (?:Invalid|Conditional|Use of|Syscall|Mismatched|Source and).*?\n(?:==\d+==    .*\n)+", log, re.M):
            print(error)
        sys.exit(1)


if __name__ == "__main__":
    main()
