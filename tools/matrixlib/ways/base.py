"""What every way of building and running a row shares: the steps, in the
form most ways take them, and the prerequisites of those steps for the
Makefile. A way says what differs by its attributes and by the steps it
gives itself."""

import os
import pathlib
import shutil
import subprocess

from ..commands import (CACHE, CHECKOUT, PIP_INSTALL, TOOLS, run, site_packages, stamp, tag_of, venv_python, wheels_of,
                        workers)
from ..table import MatrixError

# The wheels and the test-only modules load on old glibc.
WHEEL_DEFINES = ["TARVEX_WERROR=ON", "TARVEX_OLD_GLIBC=ON"]
# uv, which fills the environments of a row whose own interpreter runs
# where the environment is, from wheels alone, as pip does (PIP_INSTALL).
UV = "uv>=0.9"
UV_INSTALL = ["pip", "install", "--quiet", "--only-binary", ":all:"]
# The program that makes zig build its runtimes for a target (its libc++,
# its C library: half a minute of several processors), which its first
# link for that target does under a lock that holds every other compile for
# the target meanwhile. CMake's first check of a compiler links one.
EMPTY_PROGRAM = "int main() { return 0; }\n"
# What decides whether two interpreters can read each other's bytecode.
BYTECODE = "import importlib.util, sys; print(importlib.util.MAGIC_NUMBER.hex(), sys.implementation.cache_tag)"


def zig_version(venv):
    """The version of the ziglang package in an environment."""
    version, = [d.name.removesuffix(".dist-info").split("-")[1]
                for d in site_packages(venv).glob("ziglang-*.dist-info")]
    return version


def place(shared, make):
    """A folder that every checkout shares, made by make(folder) beside it
    and then named, unless it is there: another checkout may be making its
    own meanwhile."""
    if shared.is_dir():
        return
    making = shared.with_name(f"{shared.name}.{os.getpid()}")
    make(making)
    try:
        making.rename(shared)
    except OSError:
        shutil.rmtree(making)


def link_all(folder, links):
    """Each (name, target) of links as a link named so in folder."""
    folder.mkdir(parents=True, exist_ok=True)
    for name, target in links:
        (folder / name).unlink(missing_ok=True)
        (folder / name).symlink_to(target)


def said_bytecode(python):
    """What an interpreter, run by the command python, says of its bytecode;
    None where it does not run."""
    completed = subprocess.run([*python, "-c", BYTECODE], capture_output=True, text=True, cwd=CHECKOUT)
    return completed.stdout.split() if completed.returncode == 0 else None


class Way:
    """A row built and run on the host by the row's own interpreter and
    its tools; the other ways change what differs."""

    # Its code is compiled on the host by the demo version's tools, for
    # another system: it has no tools environment of its own.
    cross_built = False
    # The host's pip fills its environments (its interpreter's serves them
    # badly), from the demo version's sdist.
    host_pip = False
    # Its suite runs under emulation.
    emulated = False
    # Its own tools environment has zig, its C++ compiler.
    zig = False
    # How the documents say its suite is run, after "whole suite".
    tested_under = ""

    def __init__(self, row, table):
        self.row = row
        self.table = table

    @property
    def demo(self):
        return self.table.demo

    @property
    def rows(self):
        return self.table.rows

    def runs(self, command):
        """command, run where this row's commands run."""
        return list(command)

    # The documents' "built" column.
    def built_where(self):
        return "on the host"

    def wheel_defines(self):
        return list(WHEEL_DEFINES)

    def compiler_defines(self, tools_bin):
        """CMake definitions of the C++ compiler, where it is not the
        runner's g++."""
        return []

    # The steps.
    def tools_venv(self):
        row = self.row
        venv = f".venv-{row.name}"
        groups = ["--group", "dev"] + (["--group", "musl"] if self.has_zig() else []) + \
            (["--group", "abi3"] if self.audits_stable_abi() else [])
        if self.host_pip:
            self.fill_venv(venv, *groups, log=f"venv-{row.name}")
        else:
            # uv fills it, in a quarter of the processor time pip takes for
            # the same packages; pip, up to date, stays for the steps that
            # run it (the host's fills, make dist, make bench).
            shutil.rmtree(CHECKOUT / venv, ignore_errors=True)
            run(self.runs([row.command, "-m", "venv", venv]))
            run(self.runs([f"{venv}/bin/python", "-m", "pip", *PIP_INSTALL, "--no-deps", UV]), log=f"venv-{row.name}")
            run(self.runs([f"{venv}/bin/uv", *UV_INSTALL, "--python", f"{venv}/bin/python", "--upgrade", "pip",
                           *groups]), log=f"venv-{row.name}")
        if self.has_zig():
            self.link_zig(venv)
        stamp(f"{venv}/.ready")

    def has_zig(self):
        """Whether its tools environment has zig: for itself, or, the demo
        version's, for the rows whose runtimes of zig's it builds."""
        return self.zig or self.row.name == self.demo and any(r.way.runtimes() for r in self.rows.values())

    def audits_stable_abi(self):
        """Whether its tools environment has abi3audit: the demo version's,
        which checks every stable-ABI wheel, has it from the start, as the
        wheels checked side by side run it there."""
        return self.row.name == self.demo and any(r.stable_abi for r in self.rows.values())

    def link_zig(self, venv):
        """zig, tools/musl-c++ for this machine, and, linked under a cross
        compiler's name, for the machines that name says; tools/windows-c++
        beside them; made here once, before the wheels and test-only
        modules that several makes build side by side."""
        self.share_zig(venv)
        names = ["musl-c++"] + [arch.cross_compiler("musl")[0] for arch in self.table.arches.values()]
        links = [(name, TOOLS / "musl-c++") for name in names] + [("windows-c++", TOOLS / "windows-c++")]
        link_all(CHECKOUT / venv / "bin", [("zig", site_packages(venv) / "ziglang" / "zig"), *links])

    def zig_home(self):
        """Where the environment's zig goes, as the runner sees it, and as
        the host does."""
        return CACHE, CACHE

    def share_zig(self, venv):
        """zig keeps what it builds of its C++ runtime (minutes of two
        processors) in its cache, by the folder zig lies in, which pip puts
        in each checkout's environment. The environment's zig moves to a
        folder named by its version, where the runner keeps the machine's
        (zig_home), that every checkout shares, and is linked from where pip
        put it."""
        site = site_packages(venv)
        seen, host = self.zig_home()
        name = f"ziglang-{zig_version(venv)}"
        package = site / "ziglang"
        place(host / name, lambda moving: shutil.move(package, moving))
        shutil.rmtree(package, ignore_errors=True)
        package.symlink_to(seen / name)

    # zig's runtimes, built while the interpreters are.
    def runtimes(self):
        """The runtimes of zig's that this row's compiles need, by name: the
        C++ compiler that builds them where the compiles run. Each is built
        once, for every row that shares it, before any of those compiles: a
        compile that built them would hold one of make's places while the
        others waited for its lock. The ways cross-compiled on the host by
        the demo version's tools name the compilers there."""
        return {}

    def runtime_needs(self):
        """What the runtimes are built after: what they depend on, and what
        need only be there (make's order-only prerequisites)."""
        return [f".venv-{self.demo}/.ready"], []

    def warm(self, name):
        """The empty program, compiled and linked by the compiler at a
        lower priority than the interpreters' builds beside it, which head
        the longest chain."""
        folder = pathlib.Path("build") / "runtimes" / name
        self.warm_by(name, folder, self.runtimes()[name], lambda command: command)

    def warm_by(self, name, folder, compiler, runs):
        (CHECKOUT / folder).mkdir(parents=True, exist_ok=True)
        (CHECKOUT / folder / "empty.cpp").write_text(EMPTY_PROGRAM)
        run(runs(["nice", "-n", "10", compiler, "-o", CHECKOUT / folder / "empty", CHECKOUT / folder / "empty.cpp"]),
            log=f"runtimes-{name}")
        stamp(f"build/runtimes/{name}.ready")

    def fill_venv(self, venv, *arguments, log):
        """An environment in a root filled by the host's pip (tools/root-venv),
        then compiled."""
        row = self.row
        run([TOOLS / "root-venv", row.root.path, row.command, CHECKOUT / venv, venv_python(self.demo), *arguments],
            log=log)
        compiler = self.bytecode_compiler()
        run(compiler.way.runs([compiler.command, "-m", "compileall", "-q", "-j", "0", site_packages(venv)]), log=log)

    def bytecode_compiler(self):
        """The row whose interpreter compiles this row's environments."""
        return self.row

    def unpack_sdist(self, into):
        (CHECKOUT / into).mkdir(parents=True)
        sdist, = (CHECKOUT / "build" / "wheels" / self.demo / "raw").glob("tarvex-*.tar.gz")
        run(["tar", "-xzf", sdist, "-C", into, "--strip-components=1"])

    def wheel(self):
        folder = pathlib.Path("build") / "wheels" / self.row.name
        shutil.rmtree(CHECKOUT / folder, ignore_errors=True)
        log = f"wheels_{self.row.name}"
        repairer, tools_bin = self.build_wheel(folder, log)
        self.repair(folder, repairer, tools_bin, log)
        stamp(folder / ".ready")

    def stable_flags(self):
        """A wheel for the stable ABI: scikit-build-core builds the module for
        the limited API of that version, and tags it cpXY-abi3."""
        return [f"-Cwheel.py-api={tag_of(self.row.stable_abi)}"] if self.row.stable_abi else []

    def build_wheel(self, folder, log):
        """The raw wheel, in folder/raw; returns what runs the repair, and
        the tools' folder."""
        row = self.row
        tools_bin = CHECKOUT / f".venv-{row.own}" / "bin"
        defines = self.stable_flags() + [f"-Ccmake.define.{d}"
                                         for d in self.wheel_defines() + self.compiler_defines(tools_bin)]
        if self.host_pip:
            # The demo version's sdist, as for the cross-compiled rows:
            # every row whose tools the host's pip installs builds from it.
            self.unpack_sdist(folder / "sdist")
            source, what = folder / "sdist", ["--wheel"]
        else:
            # The sdist, then the wheel built from it alone.
            source, what = ".", []
        run(self.runs([tools_bin / "python", "-m", "build", *what, "--no-isolation", "--outdir", folder / "raw",
                       *defines, source]), log=log)
        return self.runs([]), tools_bin

    def repair(self, folder, repairer, tools_bin, log):
        """Repaired into the oldest policy its symbols allow, which must be
        the table's. auditwheel takes the C library from the library's
        needs; on the host, which has no musl whose version it could read,
        a musl library gets the newest musllinux it knows."""
        row = self.row
        raw, = (CHECKOUT / folder / "raw").glob("tarvex-*.whl")
        run(repairer + ["env", f"PATH={tools_bin}:/usr/bin:/bin", tools_bin / "auditwheel", "repair", "--wheel-dir",
                        folder, raw], log=log)
        repaired, = (CHECKOUT / folder).glob("tarvex-*.whl")
        if row.policy != "none" and f".{row.policy}_" not in repaired.name and f"-{row.policy}_" not in repaired.name:
            raise MatrixError(f"{repaired.name}: the table says {row.policy} for {row.name}")
        self.audit_stable_abi(repaired, log)

    def audit_stable_abi(self, wheel, log):
        """Every symbol the library takes from the interpreter must be one of
        the stable ABI of that version, checked by its own listing."""
        if self.row.stable_abi:
            run([venv_python(self.demo).parent / "abi3audit", "--strict", "--report", wheel], log=log)

    def testing_module(self):
        row = self.row
        folder = pathlib.Path("build") / f"testing-{row.name}"
        common = ["-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release", "-DTARVEX_TESTING=ON",
                  *(f"-D{d}" for d in self.wheel_defines())]
        self.build_testing_module(folder, common, f"testing-{row.name}")
        stamp(folder / ".ready")

    def cross_testing_module(self, folder, common, log, toolchain):
        """The test-only module compiled on the host by the demo version's
        tools, for the system a toolchain file describes."""
        cmake = venv_python(self.demo).parent / "cmake"
        run([cmake, "-S", ".", "-B", folder, *common, f"-DCMAKE_TOOLCHAIN_FILE={toolchain}",
             f"-DCMAKE_MAKE_PROGRAM={cmake.parent / 'ninja'}"], log=log)
        run([cmake, "--build", folder, "--target", "_tarvex_testing"], log=log)

    def build_testing_module(self, folder, common, log):
        tools_bin = CHECKOUT / f".venv-{self.row.own}" / "bin"
        compiler = [f"-D{d}" for d in self.compiler_defines(tools_bin)]
        run(self.runs([tools_bin / "cmake", "-S", ".", "-B", folder, *common,
                       f"-DPython_EXECUTABLE={tools_bin / 'python'}", *compiler,
                       f"-DCMAKE_MAKE_PROGRAM={tools_bin / 'ninja'}"]), log=log)
        run(self.runs([tools_bin / "cmake", "--build", folder, "--target", "_tarvex_testing"]), log=log)

    def test_venv(self):
        """A fresh environment holding the wheel. The tests need no pip of
        their own: the environment is filled from outside, without the
        seconds of a processor that a pip of its own takes to install,
        upgrade and compile."""
        row = self.row
        venv = f".venv-{row.name}-test"
        self.fill_test_venv(venv, wheels_of(row.wheel_of), f"venv-{row.name}-test")
        stamp(f"{venv}/.ready")

    def fill_test_venv(self, venv, wheels, log):
        row = self.row
        if self.host_pip:
            # The host's pip takes the wheel under test only where its tags
            # fit the root's interpreter, as that interpreter's pip would.
            self.fill_venv(venv, "--group", "test", *wheels, log=log)
            return
        # The row's tools uv, for the environment's own interpreter.
        shutil.rmtree(CHECKOUT / venv, ignore_errors=True)
        run(self.runs([row.command, "-m", "venv", "--without-pip", venv]))
        run(self.runs([f".venv-{row.own}/bin/uv", *UV_INSTALL, "--python", f"{venv}/bin/python", "--group", "test",
                       *wheels]), log=log)

    def workers(self, flavour, processors):
        """pytest's workers for a flavour of the suite. Where processors are
        to spare, a native whole suite is spread over two: the slowest ones
        (a free-threaded build's, whose mypy is not compiled, takes minutes)
        would otherwise end CI's run alone."""
        return workers(2) if flavour == "whole" and processors >= 8 else []

    def suite_env(self):
        return {}

    def suite(self, marks, workers, env, arguments, what):
        row = self.row
        run(self.runs(["env", *(f"{k}={v}" for k, v in env.items()), f".venv-{row.name}-test/bin/python",
                       *row.test_flags, "-m", "pytest", "-m", marks, *workers, *arguments]), what=what)

    # The Makefile: what each of the row's steps needs first.
    def makefile_lines(self):
        row, demo = self.row, self.demo
        name, own = row.name, row.own
        made = " ".join(row.made)
        identity = f" build/interpreters/{own}" if row.interpreter == "path" else ""
        demo_venv = f".venv-{demo}/.ready"
        demo_wheel = f"build/wheels/{demo}/.ready"
        host_pip = f" {demo_venv}" if self.host_pip else ""
        # The stable-ABI wheel is checked by a tool of the demo version's.
        checked = f" {demo_venv}" if row.stable_abi else ""
        lines = []
        if self.cross_built:
            if not row.wheel:
                lines.append(f"build/wheels/{name}/.ready: {demo_venv} {demo_wheel} | {made}")
            if not row.base:
                lines.append(f"build/testing-{name}/.ready: {demo_venv} | {made}")
            tools = demo_venv
        else:
            if not row.base:
                lines.append(f".venv-{name}/.ready:{identity}{host_pip} | {made}")
                lines.append(f"build/testing-{name}/.ready: .venv-{name}/.ready")
            sdist = f" {demo_wheel}" if self.host_pip else ""
            if not row.wheel:
                lines.append(f"build/wheels/{name}/.ready: .venv-{own}/.ready{sdist}{checked}")
            tools = f".venv-{own}/.ready"
        # Its interpreter, made first (a row that tests another's wheel on
        # its base's interpreter has no other step that needs it), and what
        # compiles its environment.
        first = " ".join(dict.fromkeys(row.made + self.compiler_made()))
        lines.append(f".venv-{name}-test/.ready: build/wheels/{row.wheel_of}/.ready {tools}{host_pip}"
                     + (f" | {first}" if first else ""))
        # zig's runtimes, before its compiles.
        built = ([f"build/wheels/{name}/.ready"] if not row.wheel else []) + \
            ([f"build/testing-{name}/.ready"] if not row.base else [])
        if self.runtimes() and built:
            lines.append(f"{' '.join(built)}: | {' '.join(f'build/runtimes/{r}.ready' for r in self.runtimes())}")
        return lines

    def compiler_made(self):
        """What must be made before the interpreter that compiles its
        environments runs, beside its own."""
        return []
