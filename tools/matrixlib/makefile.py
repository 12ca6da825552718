"""build/matrix.mk: the rows' and the checks' lists and the prerequisites
that differ between them, for the Makefile's uniform rules; and the host
interpreters the goals need, checked first."""

import os
import pathlib

from .checks import kind_of
from .commands import CHECKOUT
from .suites import MARKS, TARGETS, choice, flavour, stable_row, swept

# The per-row targets, by flavour; each runs `tools/matrix test ROW FLAVOUR`.
ROW_TARGETS = [TARGETS[f] for f in ("whole", "lean", "deep", "smoke")]


def makefile(out, goals, table, depth):
    lines = ["# Written by tools/matrix from platforms.toml at every make run; edit neither here.",
             f"DEMO_VERSION := {table.demo}", f"DEPTH := {depth}"]
    rows = table.rows
    available = [r for r in rows.values() if not r.missing]

    def listing(name, items):
        lines.append(f"{name} := {' '.join(items)}")
    listing("ROWS", rows)
    listing("AVAILABLE_ROWS", (r.name for r in available))
    listing("HOST_ROWS", (r.name for r in rows.values() if r.interpreter == "path"))
    listing("DEV_VERSIONS", (r.name for r in rows.values() if r.interpreter == "path" and not r.base))
    # The rows that make each step of their own; a row on another's
    # interpreter (its base) takes that row's tools and test-only module,
    # and a row that tests another's wheel builds none.
    tooled = [r for r in available if not r.way.cross_built and not r.base]
    listing("TOOL_ROWS", (r.name for r in tooled))
    listing("WHEEL_ROWS", (r.name for r in available if not r.wheel))
    listing("TESTING_ROWS", (r.name for r in available if not r.base))
    listing("TEST_ROWS", (r.name for r in available if r.test))
    # The suites, in the order make starts them, the longest first: the
    # whole ones, the lean ones, then the smoke ones, the free-threaded first
    # of each (under emulation the slowest interpreters; natively, their type
    # checker is not compiled).
    for emulated, name in ((False, "SUITE_CHECKS"), (True, "EMULATED_CHECKS")):
        checks = sorted((r for r in available if not r.test and r.way.emulated == emulated),
                        key=lambda r: (list(MARKS).index(flavour(r, depth)), not r.free_threaded))
        listing(name, (f"{TARGETS[flavour(r, depth)]}-{r.name}" for r in checks))
    # The free-threaded builds' sweeps first, the longest.
    listing("DEEP_ROWS", (r.name for r in sorted(available, key=lambda r: not r.free_threaded) if swept(r, depth)))
    listing("BENCH_ROWS", (r.name for r in available if not r.no_bench and not r.base))
    listing("DIST_ROWS", (r.name for r in available if r.policy != "none" and not r.wheel))
    listing("EMULATED_ROWS", (r.name for r in available if r.way.emulated))
    # What make prepare makes, in the order make is to start it. Under make
    # -j a target that make's walk over the goals finds waiting on another
    # is taken up on its next walk only, after every goal has been visited,
    # and the checks' make spends most of its run in its first. So each
    # thing comes well after what it needs: the tools environments first,
    # then the emulated rows' wheels, test-only modules and the environments
    # that hold the wheels (their suites, in one process each, run longest),
    # then the other rows'. The demo version's wheel and the sdist the
    # cross-built wheels are built from are made with the interpreters.
    def prepared(rows):
        rows = list(rows)
        return [*(f"build/wheels/{r.name}/.ready" for r in rows if not r.wheel and r.name != table.demo),
                *(f"build/testing-{r.name}/.ready" for r in rows if not r.base),
                *(f".venv-{r.name}-test/.ready" for r in rows)]
    listing("PREPARED", [*(f".venv-{r.name}/.ready" for r in tooled),
                         *prepared(r for r in available if r.way.emulated),
                         *prepared(r for r in available if not r.way.emulated)])
    # What the rows whose own tools build and test them (on the host's
    # interpreters, or natively in a root by its pip) make of their own,
    # which needs nothing of the demo version's: made with the interpreters,
    # each as soon as its interpreter is there.
    alone = [r for r in tooled if not r.way.host_pip and not r.way.has_zig() and not r.stable_abi]
    listing("ALONE_PREPARED", [*(f".venv-{r.name}/.ready" for r in alone), *prepared(alone)])
    # The roots and the interpreters built from source that the available
    # rows need: the longest work, which make prepare starts first, the
    # longest chains first (the interpreters that build others, then the
    # roots that builds go into).
    needed = dict.fromkeys(made for r in available for made in r.made)
    builders = {b.build_python.made for b in table.builds.values() if b.cross}
    into = {str(b.root.path) for b in table.builds.values() if b.root}
    listing("MADE_FIRST", sorted(needed, key=lambda made: (made not in builders, made not in into)))
    # zig's runtimes, built beside them, once for all the rows that share
    # each, after the interpreters that build others, which head the longest
    # chain (beside those, they slowed them by a fifth).
    runtimes = {}
    for row in available:
        for name in row.way.runtimes():
            runtimes.setdefault(name, row)
    listing("RUNTIMES", (f"build/runtimes/{name}.ready" for name in runtimes))
    for root in table.roots.values():
        lines.append(f"ROOT_{root.name} := {root.path}")
    for build in table.builds.values():
        lines.append(f"BUILT_{build.name} := {build.interpreter if not build.missing else ''}")
        lines.append(f"MISSING_{build.name} := {build.missing or ''}")

    errors, found = check_host_interpreters(goals, table)
    lines += [f"HOST_PYTHON_{name} := {path}" for name, path in found.items()]
    lines += check_lines(table, errors)
    lines += [f"$(error {e})" for e in errors]

    for row in rows.values():
        lines += row_lines(row, table)
    for root in table.roots.values():
        lines += [f"{root.path}:", f"\ttools/matrix make-root {root.name}"]
        if str(root.path) in into:
            lines += [f"{root.libraries_made}: | {root.path}", f"\ttools/matrix make-libraries {root.name}"]
    for build in table.builds.values():
        if not build.missing:
            needs = [str(build.root.path), build.root.libraries_made] if build.root else []
            needs += [build.build_python.made] if build.cross else []
            needs += [f".venv-{table.demo}/.ready"] if build.windows else []
            lines += [f"{build.made}:{' | ' + ' '.join(needs) if needs else ''}",
                      f"\ttools/matrix make-build {build.name}"]
    for name, row in runtimes.items():
        needs, order = row.way.runtime_needs()
        order = order + sorted(builders & needed.keys())
        lines += [f"build/runtimes/{name}.ready: {' '.join(needs)}{' | ' + ' '.join(order) if order else ''}",
                  f"\t$(MATRIX) runtimes {name}"]
    text = "\n".join(lines) + "\n"
    out = pathlib.Path(out)
    out.parent.mkdir(parents=True, exist_ok=True)
    if not out.exists() or out.read_text() != text:
        out.write_text(text)


def row_lines(row, table):
    name = row.name
    targets = " ".join(f"{t}-{name}" for t in ROW_TARGETS)
    # A benchmark that cannot measure says why and fails: no figure is left
    # unwritten by a run that says it passed.
    if row.missing:
        return [f'{targets}: ; @echo "$@: skipped: {row.missing}"',
                f'bench-{name}: ; @echo "$@: cannot measure: {row.missing}" >&2; exit 1']
    lines = []
    if row.no_bench:
        lines.append(f'bench-{name}: ; @echo "$@: no benchmark on {name}: {row.no_bench}" >&2; exit 1')
    elif row.base:
        lines.append(f'bench-{name}: ; @echo "$@: no benchmark of its own: bench-{row.base} measures the '
                     f'stable-ABI library beside the version\'s own" >&2; exit 1')
    elif (stable := stable_row(row, table.rows)):
        lines.append(f"bench-{name}: build/wheels/{stable.name}/.ready")
    lines += row.way.makefile_lines()
    # What its suite tests: the wheel in an environment of its own, and the
    # test-only module.
    among = "".join(f" build/wheels/{r.name}/.ready" for r in choice(row, table.rows))
    lines.append(f"TESTED_{name} := .venv-{name}-test/.ready build/testing-{row.own}/.ready{among}")
    lines.append(f"{targets}: $(TESTED_{name})")
    return lines


def check_lines(table, errors):
    """Each check's target, its prerequisites and its recipe; the lists of
    them and of their groups; what make prepare makes for them."""
    lines, groups, prepared = [], {}, []
    for check in table.checks.values():
        kind = kind_of(check, table)
        override = f"PYTHON_{check.name}"
        if (given := os.environ.get(override)) and not os.access(given, os.X_OK):
            errors.append(f"{override}={given}: not a program; name an interpreter for {check.target}")
        if check.group:
            groups.setdefault(check.group, []).append(check.target)
        prepared += kind.prepared()
        if (why := kind.skipped()):
            lines.append(f'{check.target}: ; @echo "$@: skipped: {why}"')
            continue
        order = f" | {' '.join(kind.order_only())}" if kind.order_only() else ""
        lines += [f"{check.target}: {' '.join(kind.needs())}{order}", f"\t$(MATRIX) check {check.name} $(PYTEST_ARGS)"]
    lines.append(f"TABLE_CHECKS := {' '.join(c.target for c in table.checks.values())}")
    lines.append(f"CHECK_GROUPS := {' '.join(f'check-{g}' for g in groups)}")
    lines += [f"check-{group}: {' '.join(members)}" for group, members in groups.items()]
    lines.append(f"CHECKS_PREPARED := {' '.join(prepared)}")
    return lines


# The aggregate goals that run every host interpreter.
EVERY_HOST_INTERPRETER = {"test", "check", "check-deep", "prepare", "dist", "bench"}


def check_host_interpreters(goals, table):
    """A host interpreter that a goal needs, or that PYTHON_NAME= names, must
    run and be the CPython version of its row, with the global lock; what it
    is goes to build/interpreters/NAME, rewritten only when it changes,
    which its environments depend on."""
    rows, demo = table.rows, table.demo
    host = [r for r in rows.values() if r.interpreter == "path" and not r.base]
    errors, needed = [], set()
    for goal in goals:
        if goal in EVERY_HOST_INTERPRETER:
            needed.update(r.name for r in host)
        elif goal == "demo":
            needed.add(demo)
        elif goal.startswith("dev="):
            version = goal.removeprefix("dev=") or demo
            allowed = [r.name for r in host]
            if version not in allowed:
                errors.append(f"DEV_VERSION={version}: make dev builds for a host interpreter, one of "
                              f"{', '.join(allowed)}")
            needed.add(version)
        elif goal.startswith("check-") and goal.removeprefix("check-") in table.checks:
            needed.add(table.checks[goal.removeprefix("check-")].row)
        else:
            needed.update(r.own for r in rows.values() if r.interpreter == "path" and goal.endswith("-" + r.name)
                          and goal.removesuffix("-" + r.name) in (*ROW_TARGETS, "bench"))
    missing, paths = [], {}
    for row in host:
        found = row.found()
        paths[row.name] = found[1] if found else row.override or row.python
        identity = CHECKOUT / "build" / "interpreters" / row.name
        identity.parent.mkdir(parents=True, exist_ok=True)
        if not identity.exists() or identity.read_text() != " ".join(found) + "\n":
            identity.write_text(" ".join(found) + "\n")
        if row.name not in needed and not row.override:
            continue
        if not found:
            if row.override:
                errors.append(f"PYTHON_{row.name}={row.override} does not run: name a CPython {row.name} "
                              f"interpreter, or leave PYTHON_{row.name} unset for {row.python} on PATH")
            else:
                missing.append(row)
        elif found[0] != row.series:
            errors.append(f"PYTHON_{row.name}={row.override or row.python} is CPython {found[0]}, not {row.series}")
    if missing:
        names = " ".join(r.python for r in missing)
        versions = " ".join(r.name for r in missing)
        errors.append(f"{names} missing: install CPython {versions} so that {names} are on PATH, with pyenv "
                      f'("pyenv install {versions}", and the versions in .python-version) or your system\'s '
                      f"packages, or name one with PYTHON_X.Y=")
    return errors, paths
