"""A Windows row: an official CPython build from PyPI, run under Wine
(tools/wine); its code cross-compiled on the host by zig's clang for
Windows (tools/windows-c++) against the build's headers and the import
library of its DLL, and its environments filled by the host's pip."""

import pathlib
import shutil

from ..commands import CHECKOUT, PIP_INSTALL, TOOLS, run, tag_of, venv_python
from .base import WHEEL_DEFINES, Way, said_bytecode

# What pytest needs on Windows alone, behind a marker that the host's pip,
# filling a Windows environment, reads as Linux's; and mypy before 2.0,
# whose parser (ast-serialize, in Rust) needs bcryptprimitives.dll's
# ProcessPrng, which Windows has had since 10 and Wine 8 has not.
WINDOWS_NEEDS = ["colorama", "mypy<2"]


class Windows(Way):
    name = "windows"
    cross_built = True
    host_pip = True
    tested_under = " under Wine"

    def runs(self, command):
        return [TOOLS / "wine", *command]

    def built_where(self):
        return "on the host, cross-compiled by zig's clang against the official build's headers and DLL"

    def runtimes(self):
        return {"windows-c++": venv_python(self.demo).parent / "windows-c++"}

    def wheel_defines(self):
        # Windows has no glibc to pin.
        return [d for d in WHEEL_DEFINES if d != "TARVEX_OLD_GLIBC=ON"]

    def host_row(self):
        """The host row of its version, whose interpreter FindPython asks
        and whose compiler writes its bytecode."""
        return self.table.host_row(self.row.version)

    def settings(self, folder):
        """What CMake needs, in a toolchain file: zig's clang for Windows, in
        the demo version's tools environment, the official build's headers
        and the import library of its DLL, and the host interpreter of its
        version, for FindPython to ask what it asks of one."""
        row = self.row
        home = pathlib.Path(row.build.home)
        tag = tag_of(row.version)
        (CHECKOUT / folder).mkdir(parents=True, exist_ok=True)
        toolchain = CHECKOUT / folder / "toolchain.cmake"
        toolchain.write_text(
            "set(CMAKE_SYSTEM_NAME Windows)\nset(CMAKE_SYSTEM_PROCESSOR AMD64)\n"
            f"set(CMAKE_CXX_COMPILER {venv_python(self.demo).parent / 'windows-c++'})\n"
            f"set(Python_EXECUTABLE {self.host_row().command})\nset(Python_INCLUDE_DIR {home / 'include'})\n"
            f"set(Python_LIBRARY {home / 'libs' / f'libpython{tag[2:]}.dll.a'})\n"
            # Where FindPython finds the DLL, which tells it the library is one.
            f"set(Python_ROOT_DIR {home / 'python'})\n"
            f"set(TARVEX_SOABI {tag}-{row.policy})\n")
        return toolchain

    def build_wheel(self, folder, log):
        """Built on the host from the demo version's sdist."""
        row = self.row
        self.unpack_sdist(folder / "sdist")
        toolchain = self.settings(folder)
        tag = tag_of(row.version)
        run([venv_python(self.demo), "-m", "build", "--wheel", "--no-isolation", "--outdir", folder / "raw",
             "-Ccmake.python-hints=false", f"-Cwheel.tags={tag}-{tag}-{row.policy}", f"-Cbuild-dir={folder / 'cmake'}",
             *(f"-Ccmake.define.{d}" for d in self.wheel_defines() + [f"CMAKE_TOOLCHAIN_FILE={toolchain}"]),
             folder / "sdist"], log=log)
        return [], venv_python(self.demo).parent

    def repair(self, folder, repairer, tools_bin, log):
        """There is nothing to repair: the module needs no DLL but the
        interpreter's and Windows' own, which the suite checks."""
        raw, = (CHECKOUT / folder / "raw").glob("tarvex-*.whl")
        shutil.copy(raw, CHECKOUT / folder)

    def build_testing_module(self, folder, common, log):
        self.cross_testing_module(folder, common, log, self.settings(folder))

    def fill_test_venv(self, venv, wheels, log):
        """A copy of the official build, the test dependencies and the wheel
        installed into its site-packages by the host's pip for the
        interpreter's tags (win_amd64 or pure wheels), and compiled once:
        the interpreter writes no bytecode of its own there."""
        row = self.row
        shutil.rmtree(CHECKOUT / venv, ignore_errors=True)
        shutil.copytree(pathlib.Path(row.build.interpreter).parent, CHECKOUT / venv, symlinks=True)
        tag = tag_of(row.version)
        site = CHECKOUT / venv / "Lib" / "site-packages"
        run([venv_python(self.demo), "-m", "pip", *PIP_INSTALL, "--target", site, "--platform", row.policy,
             "--python-version", row.version, "--implementation", "cp", "--abi", tag, "--abi", "none",
             "--no-compile", "--group", "test", *WINDOWS_NEEDS, *wheels], log=log)
        # By the host's interpreter of its version, where the two write the
        # same bytecode, on every processor; else by its own, in one process
        # (multiprocessing's workers, under Wine, can hang) and ten times as
        # long.
        host = self.host_row()
        python = f"{venv}/{row.build.python}"
        if said_bytecode(self.runs([python])) == said_bytecode([host.command]):
            run([host.command, "-m", "compileall", "-q", "-j", "0", site], log=log)
        else:
            run(self.runs([python, "-m", "compileall", "-q", site.relative_to(CHECKOUT)]), log=log)

    def suite(self, marks, workers, env, arguments, what):
        # Wine hands its environment to the Windows processes; pytest takes
        # Wine's pipes for a console, and would colour its report.
        row = self.row
        run(self.runs([f".venv-{row.name}-test/{row.build.python}", *row.test_flags, "-m", "pytest", "-m", marks,
                       *workers, *arguments]), env={**env, "PY_COLORS": "0"}, what=what)
