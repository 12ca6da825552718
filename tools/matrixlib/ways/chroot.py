"""A row in a Debian root of the host's architecture, or one the host runs
natively: its interpreter is the root's, its tools are in the root, and
every command runs there (tools/debian-root run)."""

from ..commands import TOOLS
from .base import Way


class Chroot(Way):
    name = "chroot"

    def runs(self, command):
        return [TOOLS / "debian-root", "run", self.row.root.path, *command]

    def built_where(self):
        return f"in a Debian {self.row.root.suite} root"
