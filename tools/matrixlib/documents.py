"""The documents' tables, each between a pair of markers in its file:
which CPython has a wheel where (README.md), and how each wheel is built
and tested (docs/packaging.md)."""

import sys

from .commands import CHECKOUT, tag_of
from .table import MatrixError

sys.path.insert(0, str(CHECKOUT / "tools"))
import marked  # noqa: E402

DOCUMENTS = {"README.md": "platforms", "docs/packaging.md": "wheels"}


def minor(series):
    return tuple(int(n) for n in series.rstrip("t").split("."))


def column_name(platform, libc):
    return f"Windows, {platform}" if libc == "ucrt" else f"{platform}, {libc}"


def platform_table(rows):
    """Which CPython has a wheel where, its own ("wheel") or the stable
    ABI's ("abi3"): a line for each platform, a column for each version and
    one for the versions still to come."""
    shipped = [r for r in rows.values() if r.policy != "none" and not r.wheel and not r.stable_abi]
    stable = [r for r in rows.values() if r.stable_abi and r.policy != "none"]
    # glibc's first, then musl's, then Windows', each in the table's order.
    platforms = sorted(dict.fromkeys((r.platform, r.libc) for r in shipped + stable),
                       key=lambda platform: ("glibc", "musl", "ucrt").index(platform[1]))
    versions = sorted({r.series for r in shipped}, key=lambda v: (v.endswith("t"), minor(v)))
    newest = max(minor(v) for v in versions)
    upcoming = f"{newest[0]}.{newest[1] + 1}"

    def cell(version, platform):
        if any(r.series == version and (r.platform, r.libc) == platform for r in shipped):
            return "wheel"
        if not version.endswith("t") and any(
                (r.platform, r.libc) == platform and minor(r.stable_abi) <= minor(version) for r in stable):
            return "abi3"
        # The sdist is built and tested on Linux alone.
        return "none" if platform[1] == "ucrt" else "sdist"

    lines = ["| platform | " + " | ".join(versions) + f" | {upcoming} and later |",
             "|---" * (len(versions) + 2) + "|"]
    for platform in platforms:
        lines.append(f"| {column_name(*platform)} | " + " | ".join(cell(v, platform) for v in versions + [upcoming])
                     + " |")
    return lines


def wheels_table(rows):
    """Each wheel's policy, how it is built and how it is tested; a
    stable-ABI wheel on every row that tests it."""
    lines = ["| wheels | policy | built | tested |", "|---|---|---|---|"]
    groups = {}
    for row in rows.values():
        if row.policy == "none" or row.wheel:
            continue
        where = row.way.built_where()
        if row.stable_abi:
            testers = [r for r in rows.values() if r.wheel_of == row.name]
            on = ", ".join(r.series for r in testers)
            tested = f"{row.suite} suite{row.way.tested_under} on {on}"
            deep = [r.series for r in testers if r.deep]
            tested += f", deep sweep on {', '.join(deep)}" if deep else ""
            where += f", for the limited API of {row.stable_abi}"
            key = (row.platform, row.libc, row.policy, where, tested)
            groups.setdefault(key, []).append(f"{tag_of(row.stable_abi)}-abi3")
            continue
        tested = f"{row.suite} suite{row.way.tested_under}" + (", deep sweep" if row.deep else "")
        key = (row.platform, row.libc, row.policy, where, tested)
        groups.setdefault(key, []).append(tag_of(row.series))
    for (platform, libc, policy, where, tested), tags in groups.items():
        system = {"glibc": "", "ucrt": ", Windows"}.get(libc, f", {libc}")
        lines.append(f"| {', '.join(tags)}, {platform}{system} | `{policy}` | "
                     f"{where} | {tested} |")
    return lines


def rendered(path, rows):
    text = (CHECKOUT / path).read_text()
    name = DOCUMENTS[path]
    begin = f"<!-- the {name} table: tools/matrix docs writes it from platforms.toml -->"
    end = f"<!-- end of the {name} table -->"
    new = marked.replaced(text, begin, end, platform_table(rows) if name == "platforms" else wheels_table(rows))
    if new is None:
        raise MatrixError(f"{path} has no {begin} ... {end}")
    return text, new


def docs(rows, arguments):
    """Writes the tables; with --check, only says which file is stale."""
    stale = []
    for path in DOCUMENTS:
        text, new = rendered(path, rows)
        if new != text:
            stale.append(path)
            if "--check" not in arguments:
                (CHECKOUT / path).write_text(new)
    if stale and "--check" in arguments:
        print(f"matrix: stale tables in {', '.join(stale)}: run tools/matrix docs", file=sys.stderr)
        return 1
    return 0
