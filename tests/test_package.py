"""The installed distribution: metadata, type information, and the examples in the README and docs/."""

import doctest
import importlib.metadata
import json
import os
import pathlib
import platform
import re
import shutil
import subprocess
import sys
import sysconfig

import pytest

import tarvex
from helpers import stable_abi

ROOT = pathlib.Path(__file__).resolve().parents[1]
README = ROOT / "README.md"


@pytest.mark.smoke
@pytest.mark.wheel
def test_the_installed_wheel_is_under_test():
    installed = pathlib.Path(sysconfig.get_paths()["platlib"])
    assert pathlib.Path(tarvex.__file__).parent == installed
    assert "site-packages" in pathlib.Path(tarvex.__file__).parts


@pytest.mark.smoke
@pytest.mark.wheel
def test_metadata():
    metadata = importlib.metadata.metadata("tarvex")
    assert importlib.metadata.version("tarvex") == metadata["Version"] == "0.1.0"
    assert metadata["Metadata-Version"] == "2.4"
    assert metadata["License-Expression"] == "MIT" and metadata.get_all("License-File") == ["LICENSE"]
    assert metadata["Summary"] and metadata["Requires-Python"] == ">=3.12"
    assert {url.split(",")[0] for url in metadata.get_all("Project-URL")} == {"Source", "Issues", "Changelog",
                                                                             "Documentation"}
    assert f"Programming Language :: Python :: {sys.version_info[0]}.{sys.version_info[1]}" in metadata.get_all("Classifier")
    assert "Programming Language :: Python :: Free Threading :: 3 - Stable" in metadata.get_all("Classifier")
    files = {str(f) for f in importlib.metadata.files("tarvex")}
    assert "tarvex-stubs/__init__.pyi" in files


# The wheel's policy names the oldest C library it loads on: glibc 2.N for
# manylinux_2_N (three policies also have older names), musl 1.N for
# musllinux_1_N. It may ask no newer than glibc 2.28 or musl 1.2, or, on
# an architecture that glibc came to later, the first policy there:
# riscv64's glibc began with 2.27, and its first policy is manylinux_2_31.
MUSL = "linux-musl" in sysconfig.get_config_var("EXT_SUFFIX")
LEGACY_POLICIES = {"manylinux1": 5, "manylinux2010": 12, "manylinux2014": 17}
FIRST_GLIBC_POLICY = {"riscv64": 31}
NEWEST_MINOR = 2 if MUSL else max(28, FIRST_GLIBC_POLICY.get(platform.machine(), 0))


def c_library_minor(policy):
    if MUSL:
        named = re.fullmatch(r"musllinux_1_(\d+)", policy)
        assert named, policy
        return int(named[1])
    modern = re.fullmatch(r"manylinux_2_(\d+)", policy)
    return int(modern[1]) if modern else LEGACY_POLICIES[policy]


@pytest.mark.wheel
@pytest.mark.skipif(
    bool(os.environ.get("TARVEX_SANITIZED") or os.environ.get("TARVEX_LOCAL_BUILD")),
    reason="a sanitizer build, or one for its own machine alone, is no release wheel",
)
def test_the_wheel_is_tagged_for_an_old_c_library_and_this_interpreters_abi():
    wheel = importlib.metadata.distribution("tarvex").read_text("WHEEL")
    tags = [line.split(": ", 1)[1] for line in wheel.splitlines() if line.startswith("Tag: ")]
    minors = []
    for tag in tags:
        if sys.platform == "win32":
            # Windows has no policy: the tag names the architecture alone.
            assert tag.split("-")[2] == {"AMD64": "win_amd64", "ARM64": "win_arm64"}[platform.machine()], tags
            continue
        # The policy, then the architecture it was built for: this machine's.
        architecture = "_" + platform.machine()
        assert tag.endswith(architecture), tags
        minors.append(c_library_minor(tag.split("-")[2].removesuffix(architecture)))
    assert tags and max(minors, default=0) <= NEWEST_MINOR, tags
    # The version's own ABI (free-threaded and debug builds have ABIs of
    # their own: cp313t, cp314d), or the stable ABI of 3.12, whose library
    # is tarvex.abi3.so: pip installs by the tag, the interpreter loads by
    # the file's name, and the two must agree.
    version = f"cp{sys.version_info[0]}{sys.version_info[1]}"
    # (Windows' interpreters have no sys.abiflags before 3.14.)
    expected = "cp312-abi3" if stable_abi() else f"{version}-{version}{getattr(sys, 'abiflags', '')}"
    assert {"-".join(tag.split("-")[:2]) for tag in tags} == {expected}, tags
    assert pathlib.Path(tarvex.__file__).name.endswith(".abi3.so" if stable_abi() else sysconfig.get_config_var("EXT_SUFFIX"))


# A pip of this interpreter's and the wheels it chooses among, this
# version's own and the stable ABI's of this platform, as make's suites give
# them where both are there.
PIP_PYTHON = os.environ.get("TARVEX_PIP_PYTHON")
CHOICE_WHEELS = [pathlib.Path(w) for w in os.environ.get("TARVEX_CHOICE_WHEELS", "").split(os.pathsep) if w]


def chosen(folder):
    """The wheel that pip installs on this interpreter from folder alone, or
    None where none fits."""
    completed = subprocess.run(
        [PIP_PYTHON, "-m", "pip", "--python", sys.executable, "install", "--dry-run", "--quiet", "--report", "-",
         "--ignore-installed", "--no-deps", "--no-index", "--find-links", str(folder), "--only-binary", ":all:",
         "tarvex"],
        capture_output=True, text=True,
    )
    if completed.returncode != 0:
        assert "No matching distribution found for tarvex" in completed.stderr, completed.stderr
        return None
    (install,) = json.loads(completed.stdout)["install"]
    return install["download_info"]["url"].rsplit("/", 1)[1]


@pytest.mark.wheel
@pytest.mark.processes
@pytest.mark.skipif(
    not (PIP_PYTHON and CHOICE_WHEELS),
    reason="needs make's suite of a row whose pip runs its interpreter, with the wheels to choose among",
)
def test_pip_takes_the_versions_own_wheel_and_else_the_stable_abis(tmp_path):
    stable = [w for w in CHOICE_WHEELS if "-abi3-" in w.name]
    own = [w for w in CHOICE_WHEELS if w not in stable]
    assert len(stable) == 1 and len(own) == 1, CHOICE_WHEELS
    both, alone = tmp_path / "both", tmp_path / "stable"
    for folder, wheels in ((both, CHOICE_WHEELS), (alone, stable)):
        folder.mkdir()
        for wheel in wheels:
            shutil.copy(wheel, folder)
    assert chosen(both) == own[0].name
    # A free-threaded interpreter loads no library of the stable ABI.
    assert chosen(alone) == (None if sysconfig.get_config_var("Py_GIL_DISABLED") else stable[0].name)


def run_mypy(folder, *arguments):
    # mypy keeps its cache in the folder it runs in: out of the source tree,
    # where a wheel built beside the suite would pack the cache's files, which
    # come and go as mypy writes.
    return subprocess.run([sys.executable, "-m", *arguments], capture_output=True, text=True, cwd=folder)


@pytest.mark.wheel
@pytest.mark.processes
def test_stubs_match_the_runtime(tmp_path):
    completed = run_mypy(tmp_path, "mypy.stubtest", "tarvex")
    assert completed.returncode == 0, completed.stdout + completed.stderr


# What a type checker makes of calls through the stubs: accepted or refused,
# and the type revealed where a case asks.
TYPE_CHECKS = [
    ("from tarvex import add\nreveal_type(add(1, b=2))\n", True),
    ("import tarvex\nclass I:\n    def __index__(self) -> int: return 1\ntarvex.add(I(), True)\n", True),
    ("from tarvex import add\nadd('x', 1)\n", False),
    ("from tarvex import add\nadd(1, c=2)\n", False),
]


@pytest.fixture(scope="session")
def type_checked(tmp_path_factory):
    """What one run of mypy says of each case, a module of its own: a run
    costs seconds of parsing the standard library's stubs (a free-threaded
    build's mypy is not compiled; under emulation, minutes), a case a few
    lines. The cases share a group, which one worker runs."""
    folder = tmp_path_factory.mktemp("types")
    files = [f"case_{number}.py" for number in range(len(TYPE_CHECKS))]
    for file, (code, _) in zip(files, TYPE_CHECKS):
        (folder / file).write_text(code)
    completed = run_mypy(folder, "mypy", "--no-incremental", "--strict", *files)
    assert completed.returncode in (0, 1), completed.stdout + completed.stderr
    lines = completed.stdout.splitlines()
    return {code: [line for line in lines if line.startswith(f"{file}:")] for file, (code, _) in zip(files, TYPE_CHECKS)}


@pytest.mark.wheel
@pytest.mark.processes
@pytest.mark.xdist_group("mypy")
@pytest.mark.parametrize("code, accepted", TYPE_CHECKS)
def test_type_checking(type_checked, code, accepted):
    said = type_checked[code]
    assert (not any(": error:" in line for line in said)) == accepted, said
    if "reveal_type" in code:
        assert any(re.search(r'Revealed type is "(builtins\.)?int"', line) for line in said), said


DOCUMENTS = [README, *sorted((ROOT / "docs").glob("*.md"))]


@pytest.mark.parametrize("document", DOCUMENTS, ids=lambda path: path.name)
def test_the_examples_in_the_documents(document):
    failures, tried = doctest.testfile(str(document), module_relative=False, optionflags=doctest.ELLIPSIS)
    assert failures == 0
    assert tried > 0 or document != README


# Where a link or an image points: markdown's inline and reference forms, and HTML's.
LINK_TARGET = re.compile(r"\]\(\s*<?([^)\s>]+)|^\s*\[[^\]]+\]:\s*<?(\S+?)>?\s*$|(?:src|href)\s*=\s*[\"']([^\"']+)", re.M)


def relative_links(text):
    targets = [next(filter(None, match.groups())) for match in LINK_TARGET.finditer(text)]
    return [target for target in targets if not re.match(r"[a-z][a-z0-9+.-]*://", target, re.I)]


@pytest.mark.wheel
def test_the_long_description_has_no_relative_link():
    # The package index shows the description, the body of METADATA after
    # its headers, away from the source tree: a relative link leads nowhere.
    description = importlib.metadata.distribution("tarvex").read_text("METADATA").partition("\n\n")[2]
    assert description and "add(a, b)" in description
    assert relative_links(description) == []
    assert relative_links("![chart](bench/a.png) [doc](docs/a.md) [ok](https://x.org/a)\n[ref]: docs/b.md") == [
        "bench/a.png",
        "docs/a.md",
        "docs/b.md",
    ]


ERROR_ROW = re.compile(r"^\| `(?P<call>add\(.*\))` \| (?P<type>\w+) \| (?P<message>.*) \|$", re.M)


def test_readme_error_table():
    rows = ERROR_ROW.findall(README.read_text(encoding="utf-8"))
    assert len(rows) >= 10
    for call, type_name, message in rows:
        with pytest.raises(BaseException) as caught:
            eval(call, {"add": tarvex.add})
        assert (type(caught.value).__name__, str(caught.value)) == (type_name, message), call
