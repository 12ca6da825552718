"""The checks of their own kinds, beside the rows' suites: each builds the
extension its own way and runs the suite, or part of it, on that build.
Every command runs where the way of the row it builds with runs it."""

import os
import pathlib
import shlex
import shutil
import subprocess

from .commands import CHECKOUT, PIP_INSTALL, TOOLS, processors, run, site_packages, workers
from .ways import row_of_check


def results(check):
    return {"TARVEX_RESULTS": str(pathlib.Path("build", "results", f"{check.target}.json"))}


def fresh(*paths):
    for path in paths:
        shutil.rmtree(CHECKOUT / path, ignore_errors=True)


class Kind:
    """A kind of check: what it needs made first, as make names it, what
    make prepare makes for it, and the check itself."""

    # It installs Debian's packages, or makes a root.
    needs_root = False

    def __init__(self, check, table):
        self.check = check
        self.table = table
        self.row = table.rows[check.row]

    @property
    def demo(self):
        return self.table.demo

    def needs(self):
        return []

    def order_only(self):
        return []

    def prepared(self):
        return []

    def skipped(self):
        """Why it cannot run here, or None."""
        return None

    def log(self):
        return self.check.target


class Sanitized(Kind):
    """The suite on an address- and undefined-behaviour-sanitized build of
    the row's version. It leaves warnings as warnings: the instrumentation
    makes gcc's flow analysis see uninitialised values where there are
    none."""

    def needs(self):
        return [f".venv-{self.row.name}/.ready"]

    def run(self, arguments):
        row, name, sanitize = self.row, self.check.name, self.check.sanitize
        tools = f".venv-{row.name}/bin"
        wheel, built, testing, venv = f"build/{name}-wheel", f"build/{name}", f"build/testing-{name}", f".venv-{name}"
        fresh(wheel, built, testing, venv)
        runs, log = row.way.runs, self.log()
        run(runs([f"{tools}/python", "-m", "build", "--wheel", "--no-isolation", "--outdir", wheel,
                  "-C", f"cmake.define.TARVEX_SANITIZE={sanitize}", "-C", f"build-dir={built}", "."]), log=log)
        run(runs([f"{tools}/cmake", "-S", ".", "-B", testing, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                  "-DTARVEX_TESTING=ON", f"-DTARVEX_SANITIZE={sanitize}",
                  f"-DPython_EXECUTABLE={CHECKOUT / tools / 'python'}", f"-DCMAKE_MAKE_PROGRAM={CHECKOUT / tools / 'ninja'}"]),
            log=log)
        run(runs([f"{tools}/cmake", "--build", testing, "--target", "_tarvex_testing"]), log=log)
        run(runs([row.command, "-m", "venv", venv]))
        run(runs([f"{venv}/bin/python", "-m", "pip", "install", "--quiet", "--upgrade", "pip"]), log=log)
        run(runs([f"{venv}/bin/python", "-m", "pip", *PIP_INSTALL, "--group", "test",
                  *(str(w.relative_to(CHECKOUT)) for w in (CHECKOUT / wheel).glob("tarvex-*.whl"))]), log=log)

        def library(name):
            return subprocess.run(["g++", f"-print-file-name={name}"], capture_output=True, text=True,
                                  check=True).stdout.strip()
        env = {"TARVEX_SANITIZED": "1", "LD_PRELOAD": f"{library('libasan.so')} {library('libstdc++.so')}",
               "PYTHONMALLOC": "malloc", "ASAN_OPTIONS": "detect_leaks=0:halt_on_error=1:allocator_may_return_null=1",
               "UBSAN_OPTIONS": "halt_on_error=1:print_stacktrace=1", "TARVEX_TESTING_DIR": str(CHECKOUT / testing),
               **results(self.check)}
        # Its suite, in one process, takes minutes of a processor: with six
        # processors or more it is spread over a worker for every three.
        count = processors()
        run(runs(["env", *(f"{k}={v}" for k, v in env.items()), f"{venv}/bin/python", "-m", "pytest",
                  "-p", "no:cacheprovider", *workers(count // 3), *arguments]),
            what=f"{self.check.target}: pytest")


class ThreadSanitized(Kind):
    """The threaded tests on a thread-sanitized free-threaded build, with the
    extension and the test-only module sanitized too, compiled by the row's
    tools; any report fails the run. Its interpreter is a build of the
    table, or PYTHON_NAME= (NAME the check's)."""

    @property
    def interpreter(self):
        return os.environ.get(f"PYTHON_{self.check.name}") or (
            self.check.build.interpreter if not self.check.build.missing else "")

    def needs(self):
        build = self.check.build
        own = [] if os.environ.get(f"PYTHON_{self.check.name}") or build.missing else [build.made]
        return [f".venv-{self.row.name}/.ready", *own]

    def prepared(self):
        return [] if self.check.build.missing else [self.check.build.made]

    def skipped(self):
        if not self.interpreter:
            return (f"{self.check.build.missing}, and PYTHON_{self.check.name} names no thread-sanitized "
                    "interpreter")
        return None

    def run(self, arguments):
        row, name, python = self.row, self.check.name, self.interpreter
        tools = CHECKOUT / f".venv-{row.name}" / "bin"
        built, venv, log = f"build/{name}", f".venv-{name}", self.log()
        fresh(built, venv)
        run(row.way.runs([tools / "cmake", "-S", ".", "-B", built, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                          "-DTARVEX_TESTING=ON", "-DTARVEX_SANITIZE=thread", f"-DPython_EXECUTABLE={python}",
                          f"-DCMAKE_MAKE_PROGRAM={tools / 'ninja'}"]), log=log)
        run(row.way.runs([tools / "cmake", "--build", built]), log=log)
        run(row.way.runs([python, "-m", "venv", "--without-pip", venv]))
        # pytest, installed and compiled by the row's interpreter: the
        # instrumented one takes minutes for either.
        site = site_packages(venv)
        run(row.way.runs([tools / "python", "-m", "pip", *PIP_INSTALL, "--target", site, "pytest"]), log=log)
        run(row.way.runs([tools / "python", "-m", "compileall", "-q", "-j", "0", site]), log=log)
        home = pathlib.Path(python).parent.parent
        env = {"TSAN_OPTIONS": f"halt_on_error=1 exitcode=66 suppressions={home}/share/tsan/suppressions_free_threading.txt",
               "PYTHONPATH": str(CHECKOUT / built), "TARVEX_TESTING_DIR": str(CHECKOUT / built), **results(self.check)}
        run(row.way.runs(["env", *(f"{k}={v}" for k, v in env.items()), f"{venv}/bin/python", "-m", "pytest",
                          "-p", "no:cacheprovider", *self.check.tests, *arguments]), what=f"{self.check.target}: pytest")


class Memcheck(Kind):
    """valgrind's memcheck over every call path, on the row's installed
    wheel and test-only module."""

    def needs(self):
        return [f".venv-{self.row.name}-test/.ready", f"build/testing-{self.row.name}/.ready"]

    def run(self, arguments):
        row = self.row
        env = {"TARVEX_TESTING_DIR": str(CHECKOUT / "build" / f"testing-{row.name}"), **results(self.check)}
        run(row.way.runs(["env", *(f"{k}={v}" for k, v in env.items()), f".venv-{row.name}-test/bin/python",
                          "tests/memcheck.py"]), what=f"{self.check.target}: tests/memcheck.py")


class SelfBuilt(Kind):
    """The sdist built for the machine it runs on, as a user builds it (no
    old-glibc pins, no repair), the test-only module with the same
    compiler, and the suite run on that build, in an environment of its own
    that also holds what builds."""

    def needs(self):
        return [f"build/wheels/{self.demo}/.ready"]

    def builder(self):
        """The row whose way runs the build, and its interpreter."""
        return self.row, self.row.command

    def defines(self):
        return []

    def run(self, arguments):
        row, python = self.builder()
        runs, name, log = row.way.runs, self.check.name, self.log()
        built, venv = pathlib.Path("build", name), f".venv-{name}"
        fresh(built, venv)
        (CHECKOUT / built / "sdist").mkdir(parents=True)
        sdist, = (CHECKOUT / "build" / "wheels" / self.demo / "raw").glob("tarvex-*.tar.gz")
        run(["tar", "-xzf", sdist, "-C", built / "sdist", "--strip-components=1"])
        run(runs([python, "-m", "venv", venv]))
        run(runs([f"{venv}/bin/python", "-m", "pip", "install", "--quiet", "--upgrade", "pip"]), log=log)
        run(runs([f"{venv}/bin/python", "-m", "pip", *PIP_INSTALL, "--group", "dev", "--group", "test"]), log=log)
        run(runs([f"{venv}/bin/python", "-m", "build", "--wheel", "--no-isolation", "--outdir", built / "wheel",
                  "-C", "cmake.define.TARVEX_WERROR=ON", *(f"-Ccmake.define.{d}" for d in self.defines()),
                  built / "sdist"]), log=log)
        run(runs([f"{venv}/bin/python", "-m", "pip", "install", "--quiet", "--no-deps",
                  *(str(w.relative_to(CHECKOUT)) for w in (CHECKOUT / built / "wheel").glob("tarvex-*.whl"))]),
            log=log)
        run(runs([f"{venv}/bin/cmake", "-S", ".", "-B", built / "testing", "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                  "-DTARVEX_TESTING=ON", "-DTARVEX_WERROR=ON", *(f"-D{d}" for d in self.defines()),
                  f"-DPython_EXECUTABLE={CHECKOUT / venv}/bin/python", f"-DCMAKE_MAKE_PROGRAM={CHECKOUT / venv}/bin/ninja"]),
            log=log)
        run(runs([f"{venv}/bin/cmake", "--build", built / "testing", "--target", "_tarvex_testing"]), log=log)
        env = {"TARVEX_LOCAL_BUILD": "1", "TARVEX_TESTING_DIR": str(CHECKOUT / built / "testing"), **results(self.check)}
        spread = workers(os.environ.get("DEV_WORKERS") or processors())
        run(runs(["env", *(f"{k}={v}" for k, v in env.items()), f"{venv}/bin/python", "-m", "pytest",
                  "-p", "no:cacheprovider", "-m", "not deep", *spread, *arguments]),
            what=f"{self.check.target}: pytest -m 'not deep' {shlex.join(spread)}".rstrip())


class InRoot(SelfBuilt):
    """The sdist where the project makes no wheel, as a user there builds
    it: a Debian root the host runs natively builds it for itself."""

    needs_root = True

    def order_only(self):
        return [str(self.check.root.path)]

    def prepared(self):
        # Made with the rest, before the checks start: making a root takes
        # minutes that the check would otherwise wait alone.
        return [str(self.check.root.path)] if self.check.root.native else []

    def skipped(self):
        if not self.check.root.native:
            return f"Debian's {self.check.root.arch.name} does not run natively on this machine"
        return None

    def builder(self):
        return row_of_check(self.check, self.table), self.check.python


class Compiler(SelfBuilt):
    """The sdist built by one of the oldest compilers it supports, which
    Debian's package brings."""

    needs_root = True

    def defines(self):
        return [f"CMAKE_CXX_COMPILER={self.check.compiler}"]

    def run(self, arguments):
        run([TOOLS / "apt-install", self.check.package])
        super().run(arguments)


KINDS = {"sanitized": Sanitized, "thread-sanitized": ThreadSanitized, "memcheck": Memcheck, "compiler": Compiler,
         "self-built": InRoot}


def kind_of(check, table):
    return KINDS[check.kind](check, table)
