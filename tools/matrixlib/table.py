"""The platform table, platforms.toml, as typed records: its architectures,
roots, builds, rows and checks. Each record holds only what the table
says and what follows from it alone; what follows from the machine (which
roots run natively, and so how each row is built and run) is derived once,
here, as the table is read. Every field is checked by type and value, and
every error is named with its record and field, all of them at once."""

import dataclasses
import hashlib
import os
import pathlib
import platform
import re
import subprocess
import tomllib
import typing

from .commands import CACHE, CHECKOUT, SHARED_SOURCES

# The table; another one, for trying a change to it without making it.
TABLE = pathlib.Path(os.environ.get("TARVEX_PLATFORMS", CHECKOUT / "platforms.toml"))


class MatrixError(Exception):
    pass


def host_arch():
    """The machine's Debian architecture."""
    try:
        said = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()
    except OSError:
        said = ""
    return said or {"x86_64": "amd64", "aarch64": "arm64"}.get(platform.machine(), platform.machine())


@dataclasses.dataclass(frozen=True)
class Arch:
    name: str
    # Its column in the documents' tables, and the machine its wheels are
    # tagged for and CMake is told of.
    platform: str
    machine: str
    # Debian's cross compiler for its glibc, and the package that has it;
    # for its musl, zig's clang is named MACHINE-linux-musl-c++.
    gnu_compiler: str = ""
    gnu_package: str = ""

    def cross_compiler(self, libc):
        """The compiler's name and its Debian package (none for zig's)."""
        if libc == "musl":
            return f"{self.machine}-linux-musl-c++", ""
        return self.gnu_compiler, self.gnu_package

    def triplet(self, libc):
        """The system's GNU name, which its cross compilers take: Debian's
        for its glibc (arm-linux-gnueabihf for armv7l)."""
        if libc != "musl" and self.gnu_compiler:
            return self.gnu_compiler.removesuffix("-g++")
        return f"{self.machine}-linux-{'musl' if libc == 'musl' else 'gnu'}"


@dataclasses.dataclass(frozen=True)
class Root:
    name: str
    suite: str
    arch: Arch
    packages: tuple[str, ...]
    # Whether the machine runs its programs as they are: its own
    # architecture, and i386 on amd64.
    native: bool

    @property
    def path(self):
        # Named by what it holds: other packages make another root beside it.
        said = f"{self.suite} {self.arch.name} {' '.join(self.packages)}\n"
        return CACHE / "roots" / f"{self.suite}-{self.arch.name}-{hashlib.sha256(said.encode()).hexdigest()[:10]}"

    @property
    def libc(self):
        """The C library its interpreters are built for: Debian's musl where
        the root has it, else its glibc."""
        return "musl" if "musl-dev" in self.packages else "glibc"

    @property
    def libraries(self):
        """What the interpreters built into it link of other libraries,
        built once for all of them (tools/static-libraries): SQLite where
        its programs run here, as its source makes itself with one."""
        return STATIC_LIBRARIES + (("sqlite3",) if self.native else ())

    @property
    def libraries_home(self):
        """Where they are, as its commands see it: named by which they are."""
        return f"/opt/libraries-{hashlib.sha256(' '.join(self.libraries).encode()).hexdigest()[:10]}"

    @property
    def libraries_made(self):
        """The file that says they are built, as the host sees it."""
        return f"{self.path}{self.libraries_home}/.complete"


@dataclasses.dataclass(frozen=True)
class Build:
    name: str
    source: str
    version: str
    python: str
    configure: tuple[str, ...] = ()
    root: Root | None = None
    prefix: str = ""
    opt: str = ""
    # A build of the table whose interpreter, of the same version, runs on
    # the host the cross build of this one, for a root of another
    # architecture.
    build_python: typing.Self | None = None
    # An official Windows build from PyPI: its sdist's hash, and where its
    # headers come from ("trixie", or "host": the host interpreter's).
    sha256: str = ""
    headers: str = ""
    # The architecture of an official build; a build from source is of
    # its root's, or the host's.
    arch: Arch | None = None

    @property
    def digest(self):
        """Of what it is built from and with: as a root is named by what it
        holds, a build with other flags or sources is made beside the old
        one, never taken for it."""
        maker = self.build_python
        said = " ".join([self.source, self.version, self.python, *self.configure, self.opt, self.sha256,
                         self.headers, f"{maker.name}-{maker.digest}" if maker else "",
                         *([self.root.libraries_home] if self.root else [])])
        return hashlib.sha256(said.encode()).hexdigest()[:10]

    @property
    def home(self):
        """Where it is installed, as the commands that run it see it: in
        CPYTHON_CACHE, or in its root."""
        return f"{self.prefix}-{self.digest}" if self.root else str(CACHE / f"{self.name}-{self.digest}")

    @property
    def windows(self):
        return self.source.startswith("pypi:")

    @property
    def free_threaded(self):
        return "--disable-gil" in self.configure

    @property
    def tarball(self):
        kind, _, file = self.source.partition(":")
        return SHARED_SOURCES / file if kind == "shared" else None

    @property
    def cross(self):
        """Whether it is cross-compiled on the host, by build_python: for a
        root this machine does not run natively."""
        return bool(self.build_python) and not self.root.native

    @property
    def missing(self):
        if self.tarball and not self.tarball.is_file():
            return f"{self.tarball} is missing"
        return self.build_python.missing if self.cross else None

    @property
    def interpreter(self):
        """The interpreter's path where its commands run: the host, or its root."""
        return f"{self.home}/python/{self.python}" if self.windows else f"{self.home}/{self.python}"

    @property
    def made(self):
        """The file that says it is built, as the host sees it."""
        if self.root:
            return f"{self.root.path}{self.home}/.complete"
        return self.interpreter

    @property
    def override(self):
        """PYTHON_NAME=, an interpreter given in its place."""
        return os.environ.get(f"PYTHON_{self.name}")


@dataclasses.dataclass
class Row:
    name: str
    version: str
    free_threaded: bool
    interpreter: str
    policy: str
    test: bool
    suite: str
    deep: bool
    arch: Arch
    libc: str
    root: Root | None = None
    build: Build | None = None
    python: str = ""
    no_bench: str = ""
    test_env: tuple[tuple[str, str], ...] = ()
    test_flags: tuple[str, ...] = ()
    base: str = ""
    wheel: str = ""
    stable_abi: str = ""
    # How it is built and run: a name of ways.WAYS, then, once read, the
    # way itself (ways.load).
    way_name: str = ""
    way: typing.Any = None
    # Why the table's row cannot be on this machine, where it cannot.
    unavailable: str = ""

    @property
    def series(self):
        """Its version as the documents and the benchmarks name it: X.Y, or
        X.Yt for a free-threaded build."""
        return self.version + ("t" if self.free_threaded else "")

    @property
    def own(self):
        """The row whose interpreter, tools environment and test-only module
        this one uses: its base, or itself."""
        return self.base or self.name

    @property
    def wheel_of(self):
        """The row whose wheel its suite tests: the one it names, or itself."""
        return self.wheel or self.name

    @property
    def platform(self):
        return self.arch.platform

    @property
    def override(self):
        """PYTHON_NAME=, where it names this row's interpreter."""
        return os.environ.get(f"PYTHON_{self.own}") if self.interpreter != "root" else None

    @property
    def command(self):
        """What runs the interpreter where its commands run."""
        if self.override:
            return self.override
        if self.interpreter == "path":
            return self.found()[1]
        return self.build.interpreter if self.build else self.python

    @property
    def missing(self):
        if self.unavailable:
            return self.unavailable
        return None if self.override or not self.build else self.build.missing

    @property
    def made(self):
        """What must exist before the interpreter runs, as make names it."""
        made = [str(self.root.path)] if self.root else []
        if self.build and not self.override:
            made.append(self.build.made)
        return made

    def found(self):
        """What the interpreter on PATH says it is: its make name, its file and
        its full version; empty where it does not run."""
        command = self.override or self.python
        try:
            said = subprocess.run(
                [command, "-c", 'import sys, sysconfig; print("%d.%d%s" % (*sys.version_info[:2], "t" if '
                 'sysconfig.get_config_var("Py_GIL_DISABLED") else ""), sys.executable, sys.version.split()[0])'],
                capture_output=True, text=True, timeout=60)
        except OSError:
            return []
        return said.stdout.split() if said.returncode == 0 else []


@dataclasses.dataclass(frozen=True)
class Check:
    """A check of its own kind, beside the rows' suites: its kind (a name of
    checks.KINDS) says what it builds and runs, on the row or build or root
    it names."""
    name: str
    kind: str
    about: str
    row: str
    group: str = ""
    build: Build | None = None
    root: Root | None = None
    python: str = ""
    compiler: str = ""
    package: str = ""
    sanitize: str = ""
    tests: tuple[str, ...] = ()

    @property
    def target(self):
        return f"check-{self.name}"


@dataclasses.dataclass
class Table:
    demo: str
    host: str
    arches: dict[str, Arch]
    roots: dict[str, Root]
    builds: dict[str, Build]
    rows: dict[str, Row]
    checks: dict[str, Check]

    def host_row(self, version):
        """The row of the host's interpreter of a version, with the global
        lock."""
        found = [r for r in self.rows.values() if r.interpreter == "path" and not r.base and not r.free_threaded
                 and r.version == version]
        if not found:
            raise MatrixError(f"no row of a host interpreter of {version}")
        return found[0]


# The compiler's flags for an interpreter built from source, where its build
# names none: line tables, the debugging information a report needs, at
# four fifths of the time full information takes to compile, and -O2 on the
# host, where the benchmarks run (the builds took 8 % more processor time at
# CPython's own -O3, for code that runs tests). An interpreter built into a
# root runs its rows' suites and no benchmark: at -O1 its compiling takes two
# thirds of -O2's processor time (85 against 127 s for 3.13t on musl), and
# a suite on it ran 7 % longer natively, 9-24 % under qemu.
DEFAULT_OPT = "-g1 -O2 -Wall"
ROOT_OPT = "-g1 -O1 -Wall"
# What every interpreter built into a root links of other libraries, static,
# from trixie's sources: zlib for pip and the wheels' archives, libffi for
# ctypes (Debian has no musl builds of them, and a cross build links the
# target's).
STATIC_LIBRARIES = ("zlib", "libffi")
# CPython's modules that nothing run here imports, left out of every build
# from source (configure takes each as not available): its test modules but
# _testcapi, with which the suites fail the interpreter's allocations and
# start sub-interpreters, and the terminal's, the databases', Tk's and the
# East Asian codecs. They were a tenth of a build's processor time.
UNUSED_MODULES = ("_testbuffer", "_testclinic", "_testclinic_limited", "_testimportmultiple", "_testinternalcapi",
                  "_testlimitedcapi", "_testmultiphase", "_testsinglephase", "_testexternalinspection", "_xxtestfuzz",
                  "_ctypes_test", "xxlimited", "xxlimited_35", "xxsubtype", "_curses", "_curses_panel", "readline",
                  "_dbm", "_gdbm", "_tkinter", "_remote_debugging", "_multibytecodec", "_codecs_cn", "_codecs_hk",
                  "_codecs_iso2022", "_codecs_jp", "_codecs_kr", "_codecs_tw")
DEFAULT_CONFIGURE = tuple(f"py_cv_module_{module}=n/a" for module in UNUSED_MODULES)

# Each record's fields: its type, and its default (REQUIRED where it has
# none). A list is of strings; a table is of strings to strings.
REQUIRED = object()
ARCH_FIELDS = {"platform": (str, REQUIRED), "machine": (str, REQUIRED), "gnu_compiler": (str, ""),
               "gnu_package": (str, "")}
ROOT_FIELDS = {"suite": (str, REQUIRED), "arch": (str, REQUIRED), "packages": (list, REQUIRED)}
BUILD_FIELDS = {"source": (str, REQUIRED), "version": (str, REQUIRED), "python": (str, REQUIRED),
                "configure": (list, []), "root": (str, ""), "prefix": (str, ""), "opt": (str, ""),
                "build_python": (str, ""), "sha256": (str, ""), "headers": (str, ""), "arch": (str, "")}
ROW_FIELDS = {"name": (str, REQUIRED), "version": (str, ""), "free_threaded": (bool, False),
              "interpreter": (str, REQUIRED), "python": (str, ""), "root": (str, ""), "policy": (str, REQUIRED),
              "test": (bool, False), "suite": (str, REQUIRED), "deep": (bool, REQUIRED), "no_bench": (str, ""),
              "test_env": (dict, {}), "test_flags": (list, []), "base": (str, ""), "wheel": (str, ""),
              "stable_abi": (str, "")}
CHECK_FIELDS = {"kind": (str, REQUIRED), "about": (str, REQUIRED), "row": (str, ""), "group": (str, ""), "build": (str, ""),
                "root": (str, ""), "python": (str, ""), "compiler": (str, ""), "package": (str, ""),
                "sanitize": (str, ""), "tests": (list, [])}
# What each kind of check must name.
CHECK_KINDS = {"sanitized": ("sanitize",), "thread-sanitized": ("build", "tests"), "memcheck": (),
               "compiler": ("compiler", "package"), "self-built": ("root", "python")}
TYPE_NAMES = {str: "a string", bool: "true or false", list: "a list of strings", dict: "a table of strings"}
# A row on another's interpreter takes every field of that row's that it
# does not give itself, but these.
NOT_INHERITED = ("name", "wheel", "stable_abi")
VERSION = re.compile(r"3\.\d+")


class Reader:
    """Reads records field by field, keeping every error."""

    def __init__(self):
        self.errors = []

    def wrong(self, where, why):
        self.errors.append(f"platforms.toml: {where}: {why}")

    def fields(self, where, given, schema):
        if not isinstance(given, dict):
            self.wrong(where, "is not a table")
            return {key: default for key, (_, default) in schema.items() if default is not REQUIRED} | {"bad": True}
        values = {}
        for key in given:
            if key not in schema:
                self.wrong(where, f"{key}: not a field here; the fields are {', '.join(schema)}")
        for key, (kind, default) in schema.items():
            if key not in given:
                if default is REQUIRED:
                    self.wrong(where, f"{key} is missing")
                    values["bad"] = True
                else:
                    values[key] = default
                continue
            value = given[key]
            fits = isinstance(value, kind) and (
                kind is not list or all(isinstance(v, str) for v in value)) and (
                kind is not dict or all(isinstance(v, str) for v in value.values()))
            if not fits:
                self.wrong(where, f"{key}: {value!r} is not {TYPE_NAMES[kind]}")
                values["bad"] = True
                continue
            values[key] = value
        return values

    def one_of(self, where, field, value, allowed):
        if value not in allowed:
            self.wrong(where, f"{field} {value!r} is not one of {', '.join(allowed) or 'nothing here'}")
            return False
        return True


def read(path=None, host=None):
    """The table at path (TABLE), as the machine of Debian architecture host
    (this one's) sees it. Raises MatrixError naming every error."""
    table = tomllib.loads((path or TABLE).read_text())
    host = host or host_arch()
    reader = Reader()
    arches = {}
    for name, given in table.get("arches", {}).items():
        values = reader.fields(f"arch {name}", given, ARCH_FIELDS)
        if not values.pop("bad", False):
            arches[name] = Arch(name, **values)
    roots = {}
    for name, given in table.get("roots", {}).items():
        where = f"root {name}"
        values = reader.fields(where, given, ROOT_FIELDS)
        if values.pop("bad", False) or not reader.one_of(where, "arch", values["arch"], arches):
            continue
        native = values["arch"] == host or (values["arch"], host) == ("i386", "amd64")
        roots[name] = Root(name, values["suite"], arches[values["arch"]], tuple(values["packages"]), native)
    builds = {}
    for name, given in table.get("builds", {}).items():
        if (build := read_build(reader, name, given, arches, roots, builds)) is not None:
            builds[name] = build
    demo = table.get("demo", "")
    rows = read_rows(reader, table.get("row", []), arches, roots, builds, host)
    if demo not in rows or rows[demo].interpreter != "path":
        reader.wrong("demo", f"{demo!r} is no row of a host interpreter")
    checks = {}
    for name, given in table.get("checks", {}).items():
        if (check := read_check(reader, name, given, roots, builds, rows, demo)) is not None:
            checks[name] = check
    if reader.errors:
        raise MatrixError("\n".join(reader.errors))
    return Table(demo, host, arches, roots, builds, rows, checks)


def read_build(reader, name, given, arches, roots, known):
    """A build of read fields; known: the builds above it."""
    where = f"build {name}"
    values = reader.fields(where, given, BUILD_FIELDS)
    if values.pop("bad", False):
        return None
    root = roots.get(values["root"]) if values["root"] else None
    if values["root"] and not reader.one_of(where, "root", values["root"], roots):
        return None
    if not VERSION.fullmatch(values["version"]):
        reader.wrong(where, f"version {values['version']!r} is not X.Y")
    build_python = None
    if values["build_python"]:
        build_python = known.get(values["build_python"])
        if build_python is None:
            reader.wrong(where, f"build_python {values['build_python']!r} is no build above it")
        elif build_python.version != values["version"]:
            reader.wrong(where, f"build_python {values['build_python']!r} is of another version")
        if root is None or not (root.native or root.arch.cross_compiler(root.libc)[0]):
            reader.wrong(where, "a cross build is for a root of another architecture, that a cross compiler "
                         "compiles for")
    # An official build, from PyPI, is not compiled here.
    official = values["source"].startswith("pypi:")
    if official and not (re.fullmatch(r"[0-9a-f]{64}", values["sha256"]) and values["headers"] in ("trixie", "host")
                         and values["arch"] in arches):
        reader.wrong(where, "a build from PyPI names its sdist's sha256, headers (trixie or host) and its arch")
    opt = values["opt"] or ("" if official else ROOT_OPT if root else DEFAULT_OPT)
    configure = tuple(values["configure"]) if official else (*DEFAULT_CONFIGURE, *values["configure"])
    return Build(name, values["source"], values["version"], values["python"], configure, root,
                 values["prefix"], opt, build_python, values["sha256"], values["headers"],
                 arches.get(values["arch"]))


def read_rows(reader, given_rows, arches, roots, builds, host):
    rows = {}
    given = {r.get("name"): r for r in given_rows if isinstance(r, dict)}
    for r in given_rows:
        name = r.get("name", "?") if isinstance(r, dict) else "?"
        where = f"row {name}"
        base = given.get(r.get("base")) if isinstance(r, dict) else None
        if isinstance(r, dict) and "base" in r and (not base or "base" in base):
            reader.wrong(where, f"base {r['base']!r} is no row of an interpreter of its own")
            continue
        merged = {k: v for k, v in (base or {}).items() if k not in NOT_INHERITED} | (r if isinstance(r, dict) else {})
        values = reader.fields(where, merged, ROW_FIELDS)
        if values.pop("bad", False):
            continue
        row = make_row(reader, where, values, arches, roots, builds, host)
        if row is not None:
            rows[row.name] = row
    for row in rows.values():
        where = f"row {row.name}"
        if row.stable_abi and (row.wheel or not VERSION.fullmatch(row.stable_abi)):
            reader.wrong(where, "a row that builds for the stable ABI names its version, X.Y, and tests its own "
                         "wheel")
        if row.wheel:
            built = rows.get(row.wheel)
            if not built or not built.stable_abi or built.libc != row.libc or (
                    built.platform != row.platform and built.root and row.root):
                reader.wrong(where, f"wheel {row.wheel!r} is no stable-ABI wheel of its platform")
            elif built.platform != row.platform:
                # A host row is of the machine's architecture.
                row.unavailable = f"the {row.wheel} wheel is for {built.platform} on this machine"
    return rows


def make_row(reader, where, values, arches, roots, builds, host):
    """A row of read fields, with what follows from them: its version, root,
    architecture, C library and way."""
    interpreter = values["interpreter"]
    build = builds.get(interpreter)
    if interpreter not in ("path", "root") and build is None:
        reader.wrong(where, f"interpreter {interpreter!r} is neither path, root nor a build")
        return None
    root = None
    if values["root"]:
        if not reader.one_of(where, "root", values["root"], roots):
            return None
        root = roots[values["root"]]
    if build:
        if values["version"] and values["version"] != build.version:
            reader.wrong(where, f"version {values['version']!r} is not its build's, {build.version}")
        if values["root"] and build.root is not root:
            reader.wrong(where, f"root {values['root']!r} is not its build's")
        values["version"], values["free_threaded"], root = build.version, build.free_threaded, build.root
    elif not VERSION.fullmatch(values["version"]):
        reader.wrong(where, f"version {values['version']!r} is not X.Y")
    if interpreter == "root" and (root is None or not values["python"]):
        reader.wrong(where, "an interpreter of its root names the root and its python")
    if interpreter == "path" and (root or not values["python"]):
        reader.wrong(where, "an interpreter on PATH names its python, and no root")
    reader.one_of(where, "suite", values["suite"], ("whole", "lean", "smoke"))
    if build and build.windows:
        arch, libc, way = build.arch, "ucrt", "windows"
    elif root is None:
        if not reader.one_of(where, "the host's architecture", host, arches):
            return None
        arch, libc, way = arches[host], "glibc", "host"
    else:
        arch, libc = root.arch, root.libc
        # A root the machine runs natively but of another architecture
        # (i386 on amd64) has its code cross-compiled, as under emulation.
        if not root.native:
            way = "emulated"
        elif libc == "musl":
            way = "musl"
        else:
            way = "cross" if arch.name != host else "chroot"
        if way in ("emulated", "cross") and not arch.cross_compiler(libc)[0]:
            reader.wrong(where, f"under emulation the code is compiled on the host, and {arch.name} has no "
                         "cross compiler in the table")
    values["test_env"] = tuple(values["test_env"].items())
    values["test_flags"] = tuple(values["test_flags"])
    del values["root"]
    return Row(**values, root=root, build=build, arch=arch, libc=libc, way_name=way)


def read_check(reader, name, given, roots, builds, rows, demo):
    where = f"check {name}"
    values = reader.fields(where, given, CHECK_FIELDS)
    if values.pop("bad", False) or not reader.one_of(where, "kind", values["kind"], CHECK_KINDS):
        return None
    for field in CHECK_KINDS[values["kind"]]:
        if not values[field]:
            reader.wrong(where, f"a check of kind {values['kind']} names its {field}")
    values["row"] = values["row"] or demo
    if not reader.one_of(where, "row", values["row"], rows):
        return None
    if values["build"] and not reader.one_of(where, "build", values["build"], builds):
        return None
    if values["root"] and not reader.one_of(where, "root", values["root"], roots):
        return None
    values["build"] = builds.get(values["build"])
    values["root"] = roots.get(values["root"])
    values["tests"] = tuple(values["tests"])
    return Check(name, **values)
