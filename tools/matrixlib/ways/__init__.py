"""The ways a row is built and run, one class each, chosen once for every
row as the table is read (load): on the host; in a Debian root the host
runs natively; in a musl root, by zig; cross-compiled for a root of
another architecture, run natively or emulated; on Windows, under Wine."""

from .. import table as records
from .chroot import Chroot
from .cross import Cross
from .emulated import Emulated
from .host import Host
from .musl import Musl
from .windows import Windows

WAYS = {way.name: way for way in (Host, Chroot, Musl, Cross, Emulated, Windows)}


def load(path=None, host=None):
    """The table, each row with its way."""
    table = records.read(path, host)
    for row in table.rows.values():
        row.way = WAYS[row.way_name](row, table)
    return table


def row_of_check(check, table):
    """A row for a check that builds in a root of its own: the root's
    interpreter, run the root's way, with nothing of the table's rows."""
    row = records.Row(name=check.target, version="", free_threaded=False, interpreter="root", policy="none",
                      test=False, suite="whole", deep=False, arch=check.root.arch, libc=check.root.libc,
                      root=check.root, python=check.python, way_name="chroot")
    row.way = WAYS[row.way_name](row, table)
    return row
