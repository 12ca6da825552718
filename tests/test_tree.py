"""The source tree itself: the tools that its comments and documents name, and
the platform table that the build and the documents follow."""

import importlib.machinery
import importlib.util
import os
import pathlib
import re
import shutil
import subprocess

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
        if not (ROOT / "tools" / name).is_file()
    }
    assert missing == set()


def tool(name):
    """tools/NAME, a script of the tree, as a module."""
    loader = importlib.machinery.SourceFileLoader(name, str(ROOT / "tools" / name))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(name, loader))
    loader.exec_module(module)
    return module


def matrix():
    """tools/matrix, the driver of the platform table."""
    return tool("matrix")


def test_the_documents_tables_are_the_platform_tables():
    driver = matrix()
    _, _, _, rows = driver.load(validate=False)
    stale = [path for path in driver.DOCUMENTS if len(set(driver.rendered(path, rows))) != 1]
    assert stale == [], "run tools/matrix docs"


# A row that copies one of the table's under another name, and another
# flavour, as a new platform would be added.
MADE_UP_ROW = """
[[row]]
name = "3.15-arm64-lean"
root = "sid-arm64"
interpreter = "root"
python = "python3.15"
runner = "qemu"
compiler = "cross"
pip = "host"
policy = "manylinux_2_17"
checks = "emulated"
suite = "lean"
deep = false
no_bench = "under emulation the figures would be qemu's"
platform = "aarch64"
libc = "glibc"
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


def planner(tmp_path, row):
    """make -n of goals on the table with row added, and the lists that
    tools/matrix wrote for it."""
    table = tmp_path / "platforms.toml"
    table.write_text((ROOT / "platforms.toml").read_text() + row)
    written = tmp_path / "matrix.mk"

    def planned(*goals):
        completed = subprocess.run(
            ["make", "-n", "-C", str(ROOT), f"MATRIX_MK={written}", *goals],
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


CROSS_BUILD = '[builds.x]\nroot = "sid-arm64"\nprefix = "/opt/x"\npython = "bin/python3.14t"\n'


@pytest.mark.parametrize(
    "added, why",
    [
        ('[[row]]\nname = "x"\nbase = "3.12-abi3"\n', "no row of an interpreter of its own"),
        ('[[row]]\nname = "x"\nbase = "3.13"\nwheel = "3.13"\n', "no stable-ABI wheel of its platform"),
        ('[[row]]\nname = "x"\nbase = "3.13"\nwheel = "3.13-musl-abi3"\n', "no stable-ABI wheel of its platform"),
        ('[[row]]\nname = "x"\nbase = "3.13"\nstable_abi = "3.12"\nwheel = "3.12-abi3"\n', "tests its own wheel"),
        (CROSS_BUILD + 'source = "trixie:python3.13"\nbuild_python = "cpython-3.13.5t"\n', "is of another version"),
        ('[builds.x]\nsource = "shared:Python-3.14.7.tar.xz"\npython = "bin/python3.14t"\nbuild_python = "cpython-3.14.7t"\n',
         "for a root of an architecture that a cross compiler compiles for"),
        ('[builds.x]\nroot = "sid-amd64"\nprefix = "/opt/x"\nsource = "shared:Python-3.14.7.tar.xz"\n'
         'python = "bin/python3.14t"\nbuild_python = "cpython-3.14.7t"\n',
         "for a root of an architecture that a cross compiler compiles for"),
        ('[[row]]\nname = "x"\nbase = "3.13-musl"\nlibc = "glibc"\n', "libc 'glibc' is not its root's"),
        (CROSS_BUILD + 'source = "shared:Python-3.14.7.tar.xz"\nbuild_python = "cpython-9.9"\n', "no build above it"),
    ],
)
def test_the_table_refuses_a_row_or_build_that_cannot_be_what_it_says(tmp_path, monkeypatch, added, why):
    table = tmp_path / "platforms.toml"
    table.write_text((ROOT / "platforms.toml").read_text() + "\n" + added)
    driver = matrix()
    monkeypatch.setattr(driver, "TABLE", table)
    # The table's rows as the x86-64 host sees them, wherever the suite runs.
    monkeypatch.setattr(driver, "host_arch", lambda: "amd64")
    with pytest.raises(driver.MatrixError, match=why):
        driver.load()


@BUILD_HOST
def test_make_help_names_every_target_of_the_makefile():
    def make(*arguments):
        completed = subprocess.run(["make", "-C", str(ROOT), *arguments], capture_output=True, text=True)
        assert completed.returncode == 0, completed.stderr
        return completed.stdout
    database = make("-pn", "help")
    rows = next(line for line in database.splitlines() if line.startswith("ROWS := ")).split(" := ")[1].split()
    compilers = next(line for line in database.splitlines()
                     if line.startswith("OLDEST_COMPILERS := ")).split(" := ")[1].split()
    phony = next(line for line in database.splitlines() if line.startswith(".PHONY: ")).split()[1:]
    # A target of every row or compiler stands in help once, as PREFIX-NAME
    # or PREFIX-CXX.
    shown = set()
    for target in phony:
        for names, placeholder in ((rows, "NAME"), (compilers, "CXX")):
            if suffix := next((n for n in names if target.endswith("-" + n)), None):
                target = target.removesuffix(suffix) + placeholder
                break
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
