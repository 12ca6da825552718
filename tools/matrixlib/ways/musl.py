"""A row in a Debian root of musl: Debian has no C++ compiler for musl, so
zig's clang compiles, with the libc++ and the musl that come with it
(tools/musl-c++). The interpreter built there has no ssl module: the
host's pip fills its environments."""

import pathlib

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
