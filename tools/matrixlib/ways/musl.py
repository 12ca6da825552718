"""A row in a Debian root of musl: Debian has no C++ compiler for musl, so
zig's clang compiles, with the libc++ and the musl that come with it
(tools/musl-c++). The interpreter built there has no ssl module: the
host's pip fills its environments."""

import os
import pathlib
import shutil

from ..commands import CACHE, CHECKOUT, TOOLS
from .base import link_all, place, zig_version
from .chroot import Chroot

# Where zig and its cache live in the root, which every checkout's
# environments there share.
IN_ROOT = pathlib.Path("/opt")


class Musl(Chroot):
    name = "musl"
    host_pip = True
    zig = True

    def runs(self, command):
        return super().runs(["env", f"ZIG_GLOBAL_CACHE_DIR={IN_ROOT / 'zig-cache'}", *command])

    def built_where(self):
        return super().built_where() + ", by zig's clang"

    def compiler_defines(self, tools_bin):
        return [f"CMAKE_CXX_COMPILER={tools_bin / 'musl-c++'}"]

    def zig_home(self):
        return IN_ROOT, pathlib.Path(str(self.row.root.path) + str(IN_ROOT))

    def runtimes(self):
        # Named by the root, whose zig and cache its rows share.
        return {self.row.root.name: "musl-c++"}

    def runtime_needs(self):
        needs, _ = super().runtime_needs()
        return needs, [str(self.row.root.path)]

    def warm(self, name):
        """In the root, before the rows' tools are there: the demo version's
        zig (the package of the rows' own, one for every Linux), placed
        where their tools will find it, runs as their musl-c++ will."""
        seen, host = self.zig_home()
        zig = f"ziglang-{zig_version(f'.venv-{self.demo}')}"
        # Linked, not copied, where it can be: 400 MB.
        place(host / zig, lambda making: shutil.copytree(CACHE / zig, making, symlinks=True, copy_function=link))
        folder = pathlib.Path("build") / "runtimes" / name
        link_all(CHECKOUT / folder / "bin", [("zig", seen / zig / "zig"), ("musl-c++", TOOLS / "musl-c++")])
        self.warm_by(name, folder, CHECKOUT / folder / "bin" / "musl-c++", self.runs)


def link(source, target):
    try:
        os.link(source, target)
    except OSError:
        shutil.copy2(source, target)
