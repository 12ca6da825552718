"""A row in a Debian root of another architecture, whose programs run under
qemu's user-mode emulation. Under emulation a compiler takes minutes a
file and pip a minute a package: the code is cross-compiled on the host by
the demo version's tools, against the root's headers, and the host's pip
fills the environments."""

import os
import re
import subprocess

from ..commands import CHECKOUT, TOOLS, run, tag_of, venv_python
from .base import Way, said_bytecode


class Emulated(Way):
    name = "emulated"
    cross_built = True
    host_pip = True
    emulated = True
    tested_under = " under qemu"

    def runtimes(self):
        if self.row.libc != "musl":
            return {}
        compiler, _ = self.row.arch.cross_compiler("musl")
        return {compiler: venv_python(self.demo).parent / compiler}

    def runs(self, command):
        return [TOOLS / "debian-root", "run", self.row.root.path, *command]

    def built_where(self):
        where = f"on the host, cross-compiled against a Debian {self.row.root.suite} root"
        return where + (", by zig's clang" if self.row.libc == "musl" else "")

    def cross_settings(self, folder):
        """What CMake needs to compile for the root on the host, in a
        toolchain file: the cross compiler, the root's headers, and its
        interpreter, run under emulation, for FindPython to ask what it
        needs. Returns the file and the interpreter's ABI tag, which the
        module's name takes (FindPython does not ask for it when
        cross-compiling)."""
        row = self.row
        compiler, package = row.arch.cross_compiler(row.libc)
        if package:
            run([TOOLS / "apt-install", package])
            # The root's own headers after the compiler's, for what the cross
            # compiler's glibc leaves out.
            flags = f"-idirafter {row.root.path / 'usr' / 'include'}"
        else:
            # zig's, named for the machine it compiles for, with its own musl
            # headers, in the demo version's tools environment.
            compiler = venv_python(self.demo).parent / compiler
            flags = ""
        run([TOOLS / "debian-root", "emulation", row.root.arch.name])
        (CHECKOUT / folder).mkdir(parents=True, exist_ok=True)
        wrapper = CHECKOUT / folder / "python"
        executable = row.command if row.command.startswith("/") else f"/usr/bin/{row.command}"
        wrapper.write_text(f'#!/bin/sh\nQEMU_LD_PREFIX={row.root.path} exec {row.root.path}{executable} "$@"\n')
        wrapper.chmod(0o755)
        # Run on the host, the interpreter finds itself, and its headers, in
        # the root.
        soabi, headers = subprocess.run(
            [wrapper, "-c", "import sysconfig; print(sysconfig.get_config_var('SOABI'), sysconfig.get_path('include'))"],
            capture_output=True, text=True, check=True).stdout.split()
        toolchain = CHECKOUT / folder / "toolchain.cmake"
        toolchain.write_text(
            f"set(CMAKE_SYSTEM_NAME Linux)\nset(CMAKE_SYSTEM_PROCESSOR {row.arch.machine})\n"
            f"set(CMAKE_CXX_COMPILER {compiler})\nset(CMAKE_CXX_FLAGS_INIT \"{flags}\")\n"
            f"set(Python_EXECUTABLE {wrapper})\nset(Python_INCLUDE_DIR {headers})\n"
            f"set(TARVEX_SOABI {soabi})\n")
        return toolchain, soabi

    def build_wheel(self, folder, log):
        """Built on the host from the demo version's sdist, for the root's
        interpreter, whose tags the wheel is given."""
        row = self.row
        self.unpack_sdist(folder / "sdist")
        toolchain, soabi = self.cross_settings(folder)
        python_tag = "cp" + re.match(r"cpython-(\d+)", soabi).group(1)
        abi = python_tag + ("t" if re.match(r"cpython-\d+t", soabi) else "")
        if row.stable_abi:
            python_tag, abi = tag_of(row.stable_abi), "abi3"
        defines = [f"-Ccmake.define.{d}" for d in self.wheel_defines() + [f"CMAKE_TOOLCHAIN_FILE={toolchain}"]]
        run([venv_python(self.demo), "-m", "build", "--wheel", "--no-isolation", "--outdir", folder / "raw",
             "-Ccmake.python-hints=false", f"-Cwheel.tags={python_tag}-{abi}-linux_{row.arch.machine}",
             *self.stable_flags(), f"-Cbuild-dir={folder / 'cmake'}", *defines, folder / "sdist"], log=log)
        return [], venv_python(self.demo).parent

    def build_testing_module(self, folder, common, log):
        """Compiled on the host against the root's headers, in seconds."""
        self.cross_testing_module(folder, common, log, self.cross_settings(folder)[0])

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
        return ["-n", str(count)] if count > 1 else []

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

