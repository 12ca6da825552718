"""tools/matrix's steps, each for one record of the table."""

import os
import sys

from . import ways
from .bench import bench
from .checks import kind_of
from .commands import CACHE
from .documents import docs
from .interpreters import make_build, make_libraries, make_root
from .makefile import makefile
from .suites import DEPTHS, test
from .table import MatrixError

USAGE = """\
tools/matrix STEP ...: each step of the platform matrix (platforms.toml).

    makefile OUT GOALS...       write the Makefile's rules of the rows and
                                checks to OUT, and check the host
                                interpreters that GOALS need
    make-root ROOT              make a root of the table
    make-libraries ROOT         the libraries its interpreters built from
                                source link, once for all of them
    make-build BUILD            build an interpreter of the table
    runtimes NAME               zig's runtimes for the rows that share them
    tools-venv ROW              the environment that builds ROW's wheel
    wheel ROW                   ROW's sdist-built, repaired wheel
    testing-module ROW          ROW's test-only module
    test-venv ROW               a fresh environment holding the wheel
    test ROW FLAVOUR [PYTEST-ARGUMENT...]
                                the suite: whole, lean, deep or smoke
    check CHECK [PYTEST-ARGUMENT...]
                                a check of the table's
    bench ROW                   ROW's benchmarks
    help                        the lines of make help that the table gives
    docs [--check]              write the documents' tables, or say which
                                are stale

The Makefile passes CPYTHON_CACHE, SHARED_SOURCES, DEPTH and DEV_WORKERS in
the environment, and each PYTHON_NAME= it was given: an interpreter of its
own for a row or a check. TARVEX_PLATFORMS names another table than
platforms.toml. Every step logs what its tools say to build/logs
(tools/logged)."""


def help_lines(table):
    """What make help shows of the table: its rows and its checks."""
    lines = ["NAME is a row of platforms.toml:"]
    words, line = list(table.rows), "   "
    for word in words:
        if len(line) + len(word) + 1 > 104:
            lines.append(line)
            line = "   "
        line += " " + word
    lines.append(line)
    lines.append("The checks of platforms.toml, each in check-suites (make check), and its groups:")
    for check in table.checks.values():
        kind = kind_of(check, table)
        lines.append(f"  {check.target:<28}{'(root) ' if kind.needs_root else ''}{check.about}")
    groups = {}
    for check in table.checks.values():
        if check.group:
            groups.setdefault(check.group, []).append(check.target)
    for group, members in groups.items():
        lines.append(f"  {'check-' + group:<28}{' '.join(members)}")
    return lines


def main(argv):
    if len(argv) < 2:
        print(USAGE, file=sys.stderr)
        return 2
    # zig keeps its runtimes for each target in the machine's cache, beside
    # the roots, where every checkout finds them.
    os.environ.setdefault("ZIG_GLOBAL_CACHE_DIR", str(CACHE / "zig-cache"))
    table = ways.load()
    step, arguments = argv[1], argv[2:]

    def one(records, what):
        if not arguments or arguments[0] not in records:
            raise MatrixError(f"{step}: name a {what} of platforms.toml: {', '.join(records)}")
        return records[arguments[0]]

    def row():
        return one(table.rows, "row")
    if step == "makefile":
        depth = os.environ.get("DEPTH") or "full"
        if depth not in DEPTHS:
            raise MatrixError(f"DEPTH={depth}: one of {', '.join(DEPTHS)}")
        makefile(arguments[0], arguments[1:], table, depth)
    elif step == "make-root":
        make_root(one(table.roots, "root"))
    elif step == "make-libraries":
        make_libraries(one(table.roots, "root"))
    elif step == "make-build":
        make_build(one(table.builds, "build"), table)
    elif step == "runtimes":
        sharing = {name: row for row in table.rows.values() for name in row.way.runtimes()}
        one(sharing, "runtime of zig's for a row").way.warm(arguments[0])
    elif step == "tools-venv":
        row().way.tools_venv()
    elif step == "wheel":
        row().way.wheel()
    elif step == "testing-module":
        row().way.testing_module()
    elif step == "test-venv":
        row().way.test_venv()
    elif step == "test":
        test(row(), arguments[1] if len(arguments) > 1 else "whole", arguments[2:], table)
    elif step == "check":
        kind_of(one(table.checks, "check"), table).run(arguments[1:])
    elif step == "bench":
        bench(row(), table)
    elif step == "help":
        print("\n".join(help_lines(table)))
    elif step == "docs":
        return docs(table.rows, arguments)
    else:
        raise MatrixError(f"no step {step!r}: see tools/matrix")
    return 0


def entry(argv):
    try:
        return main(argv)
    except MatrixError as error:
        print(f"matrix: {error}", file=sys.stderr)
        return 1
