"""A row in a Debian root of another architecture that the machine runs
natively (i386 on amd64): its code is cross-compiled on the host by the
demo version's tools and Debian's cross compiler, against the root's
headers, as for a root under emulation, and the host's pip fills its
environments; its programs run in the root as they are."""

import re
import subprocess

from ..commands import CHECKOUT, TOOLS, run, tag_of, venv_python
from .base import Way


class Cross(Way):
    name = "cross"
    cross_built = True
    host_pip = True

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
        interpreter, run on the host (interpreter_wrapper), for FindPython
        to ask what it needs. Returns the file and the interpreter's ABI
        tag, which the module's name takes (FindPython does not ask for it
        when cross-compiling)."""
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
        (CHECKOUT / folder).mkdir(parents=True, exist_ok=True)
        wrapper = CHECKOUT / folder / "python"
        executable = row.command if row.command.startswith("/") else f"/usr/bin/{row.command}"
        wrapper.write_text(f'#!/bin/sh\n{self.interpreter_wrapper(row.root.path, executable)} "$@"\n')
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

    def interpreter_wrapper(self, root, executable):
        """The command that runs the root's interpreter on the host: by the
        root's own loader and libraries, where the interpreter finds itself,
        and so its headers, in the root."""
        program = root / executable.lstrip("/")
        loader = re.search(r"program interpreter: (\S+)\]", subprocess.run(
            ["readelf", "-l", program], capture_output=True, text=True, check=True).stdout)[1]
        libraries = ":".join(str(d) for d in sorted((root / "usr" / "lib").glob("*-linux-gnu*")))
        return f"exec {root}{loader} --library-path {libraries} {program}"
