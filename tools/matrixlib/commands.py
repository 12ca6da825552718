"""Where the checkout, the tools and the machine's cache are, and how a
step runs a command: in one short line, its whole text and output in a log
where it has one, shown when it fails."""

import os
import pathlib
import shlex
import subprocess
import sys
import time

CHECKOUT = pathlib.Path(__file__).resolve().parents[2]
TOOLS = CHECKOUT / "tools"
CACHE = pathlib.Path(os.environ.get("CPYTHON_CACHE", "/var/cache/tarvex"))
SHARED_SOURCES = pathlib.Path(os.environ.get("SHARED_SOURCES", CHECKOUT.parent / "shared" / "sources"))
# The tools come as wheels only: built from source on the spot, some need a
# Rust toolchain, which a free-threaded interpreter without their wheels
# would ask for.
PIP_INSTALL = ["install", "--quiet", "--only-binary", ":all:"]
# make V=1 shows every command whole.
VERBOSE = os.environ.get("V") == "1"


def processors():
    """The processors this process may run on, which a machine's count
    overstates under taskset."""
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()


def workers(count):
    """pytest's arguments for a suite spread over count workers (none for
    one), where the tests of a group (xdist_group: the ones that share a
    costly session fixture) go to one worker."""
    return ["-n", str(count), "--dist", "loadgroup"] if int(count) > 1 else []


def run(command, *, log=None, env=None, cwd=CHECKOUT, what=None):
    """Runs command; a failure ends the step with the command's status."""
    command = [str(part) for part in command]
    if log:
        command = [str(TOOLS / "logged"), str(CHECKOUT / "build" / "logs" / f"{log}.log"), *command]
    elif not VERBOSE:
        print(what or short(command), flush=True)
    if VERBOSE:
        print(shlex.join(command), flush=True)
    started, when = time.monotonic(), time.time()
    process = subprocess.Popen(command, cwd=cwd, env={**os.environ, **(env or {})})
    _, status, usage = os.wait4(process.pid, 0)
    returncode = os.waitstatus_to_exitcode(status)
    account(usage.ru_utime + usage.ru_stime, time.monotonic() - started, when)
    if returncode != 0:
        if not VERBOSE:
            print(f"matrix: exit {returncode} from: {shlex.join(command)}", file=sys.stderr, flush=True)
        raise SystemExit(returncode)


# What each step cost: a line for every command a step ran, its step and
# record (tools/matrix's arguments), its processor seconds (its own and its
# children's, those waited for), its seconds and when it started (seconds
# since the epoch); tools/steps sums them.
STEPS = CHECKOUT / "build" / "steps.tsv"


def account(processor, wall, when):
    step = " ".join(sys.argv[1:3])
    STEPS.parent.mkdir(parents=True, exist_ok=True)
    # One write of a short line to a file opened for appending: lines of
    # steps run side by side do not mix.
    with open(STEPS, "a") as steps:
        steps.write(f"{step}\t{processor:.2f}\t{wall:.2f}\t{when:.1f}\n")


def short(command):
    """A command as one line of at most 100 characters, without the
    settings it is given (NAME=VALUE) and the checkout's folder."""
    shown = " ".join(part.replace(f"{CHECKOUT}/", "") for part in command
                     if "=" not in part or part.startswith("-"))
    return shown if len(shown) <= 100 else shown[:99] + "…"


def venv_python(name):
    return CHECKOUT / f".venv-{name}" / "bin" / "python"


def stamp(path):
    path = CHECKOUT / path
    path.parent.mkdir(parents=True, exist_ok=True)
    path.touch()


def site_packages(venv):
    site, = (CHECKOUT / venv / "lib").glob("python*/site-packages")
    return site


def wheels_of(name):
    """The wheel a row built, as the checkout names it."""
    return [str(w.relative_to(CHECKOUT)) for w in (CHECKOUT / "build" / "wheels" / name).glob("tarvex-*.whl")]


def tag_of(version):
    return "cp" + version.replace(".", "")
