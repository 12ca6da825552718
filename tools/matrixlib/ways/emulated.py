"""A row in a Debian root of another architecture, whose programs run under
qemu's user-mode emulation. Under emulation a compiler takes minutes a
file and pip a minute a package: the code is cross-compiled on the host
(as for a root the machine runs natively), and the host's pip fills the
environments."""

import os

from ..commands import TOOLS, run, workers
from .base import said_bytecode
from .cross import Cross


class Emulated(Cross):
    name = "emulated"
    emulated = True
    tested_under = " under qemu"

    def cross_settings(self, folder):
        run([TOOLS / "debian-root", "emulation", self.row.root.arch.name])
        return super().cross_settings(folder)

    def interpreter_wrapper(self, root, executable):
        # qemu, registered with the kernel, runs it with the root's loader.
        return f"QEMU_LD_PREFIX={root} exec {root}{executable}"

    def bytecode_compiler(self):
        """Bytecode is the same on every architecture, and under emulation
        compiling an environment takes minutes of a processor: it is
        compiled by a native row of its version whose interpreter is there
        and writes the same bytecode, where there is one."""
        row = self.row

        def said(candidate):
            return said_bytecode(candidate.way.runs([candidate.command]))

        own = said(row)
        for native in self.natives():
            there = (native.interpreter != "path" or native.override or native.found()) and all(
                os.path.exists(made) for made in native.made)
            if there and said(native) == own:
                return native
        return row

    def natives(self):
        """The native rows of its version, which may compile its
        environments."""
        return [native for native in self.rows.values()
                if not native.way.cross_built and native.series == self.row.series and not native.missing]

    def compiler_made(self):
        # Made first, so that the native interpreter is there to compile.
        return [made for native in self.natives()[:1] for made in native.made]

    def workers(self, flavour, processors):
        """A worker costs seconds of a processor to start (its imports), and
        a fresh interpreter half a second: a lean or smoke suite runs in one
        process; the whole suite, twice as long on one processor, is spread
        over one worker for every two."""
        given = os.environ.get("EMULATED_WORKERS")
        count = int(given or (max(1, processors // 2) if flavour == "whole" else 1))
        return workers(count)

    def suite_env(self):
        # A test that repeats itself to meet a rare event repeats less here.
        return {"TARVEX_EMULATED": "1"}

    def suite(self, marks, workers, env, arguments, what):
        # Every worker would rewrite and compile each test module anew,
        # seconds a module, where pytest may keep them.
        row = self.row
        run(self.runs(["env", "-u", "PYTHONDONTWRITEBYTECODE", *(f"{k}={v}" for k, v in env.items()),
                       f".venv-{row.name}-test/bin/python", *row.test_flags, "-m", "pytest", "-m", marks, *workers,
                       *arguments]), what=what)

