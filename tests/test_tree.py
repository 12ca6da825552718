"""The source tree itself: the tools that its comments and documents name, and
the platform table that the build and the documents follow."""

import importlib
import importlib.machinery
import importlib.util
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
HERE = pathlib.Path(__file__).resolve()

# Where comments and documents stand: everything of the tree but what the
# build and the environments leave in it.
SKIPPED = {".git", "build", "dist", ".hypothesis", ".pytest_cache", ".mypy_cache", "__pycache__"}
# tools/NAME, and the tools folder as a script names it, "$tools/NAME"; a
# name ends before the full stop of a sentence.
TOOL_MENTION = re.compile(r"(?<![\w.-])\$?tools/([A-Za-z0-9][\w.+-]*[\w+])")


def tree_texts():
    for directory, folders, files in os.walk(ROOT):
        folders[:] = sorted(f for f in folders if f not in SKIPPED and not f.startswith(".venv"))
        for name in sorted(files):
            path = pathlib.Path(directory, name)
            if path == HERE or path.suffix in {".png", ".whl", ".gz", ".so", ".o"}:
                continue
            try:
                yield path, path.read_text(encoding="utf-8")
            except UnicodeDecodeError:
                continue


def named_tools(text):
    return TOOL_MENTION.findall(text)


def test_every_tool_named_in_the_tree_exists():
    sample = 'see tools/root-venv, "$tools/apt-install" and tools/musl-c++. Not mytools/x nor a.tools/y'
    assert named_tools(sample) == ["root-venv", "apt-install", "musl-c++"]
    missing = {
        f"{path.relative_to(ROOT)}: tools/{name}"
        for path, text in tree_texts()
        for name in named_tools(text)
        if not (ROOT / "tools" / name).exists()
    }
    assert missing == set()


def tool(name):
    """tools/NAME, a script of the tree, as a module."""
    loader = importlib.machinery.SourceFileLoader(name, str(ROOT / "tools" / name))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(name, loader))
    loader.exec_module(module)
    return module


def driver(name):
    """A module of tools/matrixlib, the driver of the platform table."""
    if str(ROOT / "tools") not in sys.path:
        sys.path.insert(0, str(ROOT / "tools"))
    return importlib.import_module(f"matrixlib.{name}")


def test_the_documents_tables_are_the_platform_tables():
    documents = driver("documents")
    table = driver("ways").load(host="amd64")
    stale = [path for path in documents.DOCUMENTS if len(set(documents.rendered(path, table.rows))) != 1]
    assert stale == [], "run tools/matrix docs"


# A row that copies one of the table's under another name, and another
# flavour, as a new platform would be added.
MADE_UP_ROW = """
[[row]]
name = "3.15-arm64-lean"
root = "sid-arm64"
version = "3.15"
interpreter = "root"
python = "python3.15"
policy = "manylinux_2_17"
suite = "lean"
deep = false
no_bench = "under emulation the figures would be qemu's"
"""

# A check of a kind the table has, as another of the oldest compilers is
# added.
MADE_UP_CHECK = """
[checks."compiler-g++-13"]
kind = "compiler"
about = "the sdist built with g++ 13"
compiler = "g++-13"
package = "g++-13"
group = "compilers"
"""


# A row on another's interpreter that tests a stable-ABI wheel of its
# platform, as a later version's check of that wheel is added.
MADE_UP_STABLE_ROW = """
[[row]]
name = "3.14-arm64-abi3"
base = "3.14-arm64"
wheel = "3.13-arm64-abi3"
"""

BUILD_HOST = pytest.mark.skipif(
    not all(map(shutil.which, ("make", "dpkg", "python3"))), reason="the build runs on a host with make, dpkg and python3"
)


def planner(tmp_path, added):
    """make -n of goals on the table with added (rows or checks) at its end,
    and the lists that tools/matrix wrote for it."""
    table = tmp_path / "platforms.toml"
    table.write_text((ROOT / "platforms.toml").read_text() + added)
    written = tmp_path / "matrix.mk"

    def planned(*goals, dry=True):
        completed = subprocess.run(
            # At full depth, whatever depth the suite itself runs at.
            ["make", *(["-n"] if dry else []), "-C", str(ROOT), f"MATRIX_MK={written}", "DEPTH=full", *goals],
            capture_output=True, text=True, env={**os.environ, "TARVEX_PLATFORMS": str(table)},
        )
        assert completed.returncode == 0, completed.stderr
        return completed.stdout

    def lists():
        return dict(line.split(" := ", 1) for line in written.read_text().splitlines() if " := " in line)

    return planned, lists


@BUILD_HOST
def test_a_row_added_to_the_table_has_every_step_and_check(tmp_path):
    planned, lists = planner(tmp_path, MADE_UP_ROW)
    steps = planned("check-emulated", "dist", "bench-3.15-arm64-lean")
    for step in ("wheel", "testing-module", "test-venv", "test"):
        assert f"tools/matrix {step} 3.15-arm64-lean" in steps
    assert "no benchmark on 3.15-arm64-lean" in steps
    assert "lean-test-3.15-arm64-lean" in lists()["EMULATED_CHECKS"].split()
    assert "3.15-arm64-lean" in lists()["DIST_ROWS"].split()
    assert "3.15-arm64-lean" in planned("help")


@BUILD_HOST
def test_a_check_added_to_the_table_is_a_target_of_its_group_and_of_help(tmp_path):
    planned, lists = planner(tmp_path, MADE_UP_CHECK)
    assert "tools/matrix check compiler-g++-13" in planned("check-suites")
    assert "tools/matrix check compiler-g++-13" in planned("check-compilers")
    assert "check-compiler-g++-13" in lists()["TABLE_CHECKS"].split()
    assert re.search(r"check-compiler-g\+\+-13 +\(root\) the sdist built with g\+\+ 13", planned("help", dry=False))


@BUILD_HOST
def test_a_row_on_another_rows_interpreter_builds_nothing_of_its_own(tmp_path):
    planned, lists = planner(tmp_path, MADE_UP_STABLE_ROW)
    steps = planned("lean-test-3.14-arm64-abi3", "dist")
    for step in ("test-venv", "test"):
        assert f"tools/matrix {step} 3.14-arm64-abi3" in steps
    for step in ("tools-venv", "wheel", "testing-module"):
        assert f"tools/matrix {step} 3.14-arm64-abi3" not in steps
    written = lists()
    # Its base's test-only module, and the stable-ABI wheel it names.
    assert written["TESTED_3.14-arm64-abi3"].split()[1] == "build/testing-3.14-arm64/.ready"
    assert "lean-test-3.14-arm64-abi3" in written["EMULATED_CHECKS"].split() or \
        "test-3.14-arm64-abi3" in written["EMULATED_CHECKS"].split()
    for listed in ("WHEEL_ROWS", "TESTING_ROWS", "DIST_ROWS", "BENCH_ROWS"):
        assert "3.14-arm64-abi3" not in written[listed].split(), listed
    # Its benchmark says why it measures nothing, and fails.
    assert re.search(r'echo "bench-3\.14-arm64-abi3: no benchmark .+" >&2; exit 1', planned("bench-3.14-arm64-abi3"))


@BUILD_HOST
def test_prepare_lists_each_target_after_what_it_needs(tmp_path):
    # make takes up a target its walk found waiting on another only on its
    # next walk, after every goal: listed before what it needs, a target
    # would wait for most of a run. The made-up row is listed too.
    planned, lists = planner(tmp_path, MADE_UP_ROW)
    planned("prepare")
    prepared = lists()["PREPARED"].split()
    assert ".venv-3.15-arm64-lean-test/.ready" in prepared
    place = {target: index for index, target in enumerate(prepared)}
    needs = {}
    for line in (tmp_path / "matrix.mk").read_text().splitlines():
        targets, colon, prerequisites = line.partition(": ")
        if colon and ":=" not in line and not line.startswith("\t"):
            for target in targets.split():
                needs.setdefault(target, []).extend(prerequisites.replace("|", " ").split())
    late = [(target, need) for target in prepared for need in needs.get(target, [])
            if place.get(need, -1) > place[target]]
    assert not late


@BUILD_HOST
@pytest.mark.parametrize("row, runtimes", [("3.13-musl", "trixie-musl"), ("3.13-arm64-musl", "aarch64-linux-musl-c++"),
                                           ("3.12-win", "windows-c++")])
def test_zigs_runtimes_are_built_with_the_interpreters_before_any_compile_that_needs_them(tmp_path, row, runtimes):
    # Every step planned as on an empty machine, in the order make runs them.
    planned, lists = planner(tmp_path, "")
    warm = f"tools/matrix runtimes {runtimes}"
    assert warm in planned("-B", "interpreters")
    assert f"build/runtimes/{runtimes}.ready" in lists()["RUNTIMES"].split()
    steps = planned("-B", "-j1", f"build/wheels/{row}/.ready", f"build/testing-{row}/.ready").splitlines()
    order = [i for i, line in enumerate(steps) if line.endswith(warm)]
    compiles = [i for i, line in enumerate(steps)
                if line.endswith((f"tools/matrix wheel {row}", f"tools/matrix testing-module {row}"))]
    assert len(order) == 1 and len(compiles) == 2 and order[0] < min(compiles), steps


CROSS_BUILD = '[builds.x]\nroot = "sid-arm64"\nprefix = "/opt/x"\nversion = "3.14"\npython = "bin/python3.14t"\n'
HOST_BUILD = '[builds.x]\nversion = "3.14"\nsource = "shared:Python-3.14.7.tar.xz"\npython = "bin/python3.14t"\n'


def read_table(tmp_path, added, host="amd64"):
    """The table with added at its end, as a machine of Debian architecture
    host reads it."""
    table = tmp_path / "platforms.toml"
    table.write_text((ROOT / "platforms.toml").read_text() + "\n" + added)
    return driver("ways").load(table, host=host)


@pytest.mark.parametrize(
    "added, why",
    [
        ('[[row]]\nname = "x"\nbase = "3.12-abi3"\n', "no row of an interpreter of its own"),
        ('[[row]]\nname = "x"\nbase = "3.13"\nwheel = "3.13"\n', "no stable-ABI wheel of its platform"),
        ('[[row]]\nname = "x"\nbase = "3.13"\nwheel = "3.13-musl-abi3"\n', "no stable-ABI wheel of its platform"),
        ('[[row]]\nname = "x"\nbase = "3.13"\nstable_abi = "3.12"\nwheel = "3.12-abi3"\n', "tests its own wheel"),
        (CROSS_BUILD + 'source = "trixie:python3.13"\nbuild_python = "cpython-3.13.5t"\n', "is of another version"),
        (HOST_BUILD + 'build_python = "cpython-3.14.7t"\n', "a cross build is for a root of another architecture"),
        (CROSS_BUILD + 'source = "shared:Python-3.14.7.tar.xz"\nbuild_python = "cpython-9.9"\n', "no build above it"),
        # What follows from the rest is not said again.
        ('[[row]]\nname = "x"\nbase = "3.13-musl"\nlibc = "glibc"\n', "row x: libc: not a field here"),
        ('[[row]]\nname = "x"\nbase = "3.14t"\nversion = "3.15"\n', "version '3.15' is not its build's, 3.14"),
        # Each field by its type and values.
        ('[[row]]\nname = "x"\nbase = "3.13"\ndeep = "yes"\n', "row x: deep: 'yes' is not true or false"),
        ('[[row]]\nname = "x"\nbase = "3.13"\nsuite = "thorough"\n', "suite 'thorough' is not one of whole, lean"),
        ('[[row]]\nname = "x"\nversion = "3.13"\ninterpreter = "path"\npython = "python3.13"\nsuite = "whole"\n'
         'deep = false\n', "row x: policy is missing"),
        ('[checks.x]\nkind = "fuzzing"\nabout = "x"\n', "check x: kind 'fuzzing' is not one of"),
        ('[checks.x]\nkind = "compiler"\nabout = "x"\ncompiler = "g++-13"\n', "check x: a check of kind compiler "
         "names its package"),
        ('[checks.x]\nkind = "memcheck"\nabout = "x"\nrow = "9.9"\n', "check x: row '9.9' is not one of"),
    ],
)
def test_the_table_refuses_a_record_that_cannot_be_what_it_says(tmp_path, added, why):
    with pytest.raises(driver("table").MatrixError, match=re.escape(why)):
        read_table(tmp_path, added)


def test_the_table_names_every_error_at_once(tmp_path):
    with pytest.raises(driver("table").MatrixError) as caught:
        read_table(tmp_path, '[[row]]\nname = "x"\nbase = "3.13"\ndeep = 1\n[[row]]\nname = "y"\nbase = "3.13"\n'
                   'suite = "all"\n')
    assert str(caught.value).splitlines() == [
        "platforms.toml: row x: deep: 1 is not true or false",
        "platforms.toml: row y: suite 'all' is not one of whole, lean, smoke",
    ]


def build_homes(tmp_path, change=("", "")):
    """Where each build is installed, and the file that says it is made,
    from the table with one text of it changed."""
    table = tmp_path / "platforms.toml"
    table.write_text((ROOT / "platforms.toml").read_text().replace(*change))
    return {name: (b.home, b.made) for name, b in driver("ways").load(table, host="amd64").builds.items()}


def with_field(build, field):
    """The change to the table that gives build a field."""
    header = f'[builds."{build}"]\n'
    return header, f"{header}{field}\n"


@pytest.mark.parametrize(
    "change, built_anew",
    [
        # Other flags: the build, and the cross builds that it compiles.
        (with_field("cpython-3.14.7t", 'opt = "-g1 -O3 -Wall"'),
         {"cpython-3.14.7t", "cpython-3.14t-arm64", "cpython-3.14-musl-arm64", "cpython-3.14t-musl-arm64"}),
        (with_field("cpython-3.14-musl", 'configure = ["--with-lto"]'), {"cpython-3.14-musl"}),
        # Another official build's sdist.
        (('sha256 = "4715', 'sha256 = "0715'), {"cpython-3.12-win"}),
        # The flags a build has unless it names others, named: the same.
        (with_field("cpython-3.13-musl", f'opt = "{driver("table").ROOT_OPT}"'), set()),
        (with_field("cpython-3.13.5t", f'opt = "{driver("table").DEFAULT_OPT}"'), set()),
        # A build into a root given the host's flags: another build.
        (with_field("cpython-3.13-musl", f'opt = "{driver("table").DEFAULT_OPT}"'), {"cpython-3.13-musl"}),
    ],
)
def test_a_build_is_named_by_what_it_is_made_from_and_with(tmp_path, change, built_anew):
    before, after = build_homes(tmp_path), build_homes(tmp_path, change)
    assert {name for name in before if before[name] != after[name]} == built_anew
    assert len({home for home, _ in after.values()}) == len(after)


@pytest.mark.parametrize(
    "host, ways",
    [
        # i386 runs natively on amd64, its code cross-compiled as for the
        # emulated architectures.
        ("amd64", {"3.12": "host", "3.14": "chroot", "3.14-musl": "musl", "3.14-arm64": "emulated",
                   "3.13-i386": "cross", "3.13-win": "windows"}),
        # On an arm64 machine its own roots run natively, and the amd64 and
        # i386 ones under emulation.
        ("arm64", {"3.12": "host", "3.14": "emulated", "3.14-musl": "emulated", "3.14-arm64": "chroot",
                   "3.13-i386": "emulated", "3.13-win": "windows"}),
    ],
)
def test_each_row_is_built_the_way_its_machine_allows(tmp_path, host, ways):
    rows = read_table(tmp_path, "", host=host).rows
    assert {name: rows[name].way.name for name in ways} == ways
    assert rows["3.12"].platform == {"amd64": "x86-64", "arm64": "aarch64"}[host]
    assert (rows["3.14-musl"].libc, rows["3.13-win"].libc) == ("musl", "ucrt")


@pytest.mark.parametrize(
    "depth, processors, flavours, swept",
    [
        # make check: the table's flavours everywhere.
        ("full", 2, {"3.12": "whole", "3.14": "whole", "3.13-arm64": "lean", "3.14-arm64": "whole"}, True),
        # CI on a small machine: every row still runs, the smoke flavour
        # beyond make test's rows, and only those are swept.
        ("machine", 2, {"3.12": "whole", "3.14": "smoke", "3.13-arm64": "smoke", "3.14-arm64": "smoke"}, False),
        ("machine", 8, {"3.12": "whole", "3.14": "whole", "3.13-arm64": "lean", "3.14-arm64": "whole"}, True),
    ],
)
def test_the_depth_of_a_run_follows_the_machine_only_where_asked(tmp_path, monkeypatch, depth, processors, flavours,
                                                                 swept):
    suites = driver("suites")
    monkeypatch.setattr(suites, "processors", lambda: processors)
    rows = read_table(tmp_path, "").rows
    assert {name: suites.flavour(rows[name], depth) for name in flavours} == flavours
    assert suites.swept(rows["3.12"], depth) and suites.swept(rows["3.14"], depth) == swept


def test_no_step_outside_the_ways_asks_what_kind_of_row_it_has():
    # A way owns what differs between rows, and the Makefile is the same for
    # every version.
    kinds = re.compile(r"row\.windows|row\.emulated|compiler ==|way_name ==|isinstance\(.*way")
    asking = [f"{path.relative_to(ROOT)}:{number}"
              for path in sorted((ROOT / "tools").rglob("*")) if path.is_file() and "ways" not in path.parts
              and "__pycache__" not in path.parts
              for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1) if kinds.search(line)]
    assert asking == []
    assert re.findall(r"\b3\.\d+t?\b|python3", (ROOT / "Makefile").read_text()) == []


@BUILD_HOST
def test_an_interpreter_given_to_make_reaches_the_driver_and_is_checked(tmp_path):
    # A check's, whose name has a hyphen; a host row's would rewrite what
    # the checkout's environments record of the host's interpreters.
    completed = subprocess.run(["make", "-n", "-C", str(ROOT), f"MATRIX_MK={tmp_path / 'matrix.mk'}",
                                "check-thread-sanitizer", "PYTHON_thread-sanitizer=/nonexistent"],
                               capture_output=True, text=True)
    assert completed.returncode != 0
    assert "PYTHON_thread-sanitizer=/nonexistent: not a program" in completed.stderr


@BUILD_HOST
def test_make_help_names_every_target_of_the_makefile():
    def make(*arguments):
        completed = subprocess.run(["make", "-C", str(ROOT), *arguments], capture_output=True, text=True)
        assert completed.returncode == 0, completed.stderr
        return completed.stdout
    database = make("-pn", "help")
    rows = next(line for line in database.splitlines() if line.startswith("ROWS := ")).split(" := ")[1].split()
    phony = next(line for line in database.splitlines() if line.startswith(".PHONY: ")).split()[1:]
    # A target of every row stands in help once, as PREFIX-NAME.
    shown = set()
    for target in phony:
        if suffix := next((n for n in rows if target.endswith("-" + n)), None):
            target = target.removesuffix(suffix) + "NAME"
        shown.add(target)
    listed = {line.split()[0] for line in make("help").splitlines() if line.startswith("  ") and not line.startswith("   ")}
    assert shown - listed == set()


def test_the_design_names_every_header_only_part():
    design = (ROOT / "docs" / "design.md").read_text()
    listed = re.search(r"header-only \(([^)]*)\)", design.replace("\n", " ")).group(1)
    named = set(re.findall(r"`([\w.]+\.hpp)`", listed))
    header_only = {h.name for h in (ROOT / "src").glob("*.hpp") if not h.with_suffix(".cpp").exists()}
    assert named == header_only


def test_the_readme_stays_a_front_page():
    # The package index shows it whole: 8 KB at most.
    assert len((ROOT / "README.md").read_bytes()) <= 8192


def test_the_project_links_are_the_repositorys_own_pages():
    import tomllib

    urls = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["urls"]
    assert set(urls) == {"Source", "Issues", "Changelog", "Documentation"}
    source = urls["Source"]
    assert all(url.startswith(source) for url in urls.values())
    paths = [url.removeprefix(source + "/blob/main/").removeprefix(source + "/tree/main/")
             for url in urls.values() if "/main/" in url]
    assert paths and all((ROOT / path).exists() for path in paths)


@pytest.mark.parametrize("name, document", [("summary", "docs/reliability.md"), ("sizes", "docs/packaging.md")])
def test_the_documents_have_a_place_for_what_the_tools_measure(name, document):
    # make check and make dist write there at their end, and would fail there.
    writer = tool(name)
    text = (ROOT / document).read_text()
    assert text.index(writer.BEGIN) < text.index(writer.END)


def test_the_summary_sums_every_suite_and_closes_as_a_test_runner_does(tmp_path, monkeypatch, capsys):
    summary = tool("summary")
    monkeypatch.setattr(summary, "RESULTS", tmp_path)
    (tmp_path / "test-a.json").write_text('{"passed": 3, "failed": 0, "skipped": 1, "error": 0, "seconds": 2.5}')
    (tmp_path / "test-b.json").write_text('{"passed": 2, "failed": 1, "skipped": 0, "error": 1, "seconds": 9}')
    lines, totals = summary.table(["test-a", "test-b", "test-c"])
    assert lines[2:] == ["| test-a | 3 | 0 | 1 | 2 |", "| test-b | 2 | 2 | 0 | 9 |", "| test-c | not run | | | |"]
    assert totals == {"passed": 5, "failed": 2, "skipped": 1}
    monkeypatch.setattr("sys.argv", ["summary", "test-a"])
    assert summary.main() == 0
    assert capsys.readouterr().out.splitlines()[-1] == "summary: 3 passed, 0 failed, 1 skipped"
