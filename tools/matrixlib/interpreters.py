"""Making the roots, the libraries the interpreters built into them link, and
the interpreters built from source, once per machine, by the tools that
build each kind."""

from .commands import TOOLS, run, venv_python


def make_root(root):
    run([TOOLS / "debian-root", "make", root.path, root.suite, root.arch.name, *root.packages])


def make_libraries(root):
    run([TOOLS / "static-libraries", root.path, root.arch.triplet(root.libc), root.libraries_home, *root.libraries])


def make_build(build, table):
    kind, _, what = build.source.partition(":")
    source = ["trixie", what] if kind == "trixie" else ["tarball", build.tarball]
    if build.windows:
        # zig, from the demo version's tools, builds what it needs.
        headers = build.headers if build.headers == "trixie" else table.host_row(build.version).command
        builder = [TOOLS / "windows-cpython", what, build.sha256, build.version, headers, build.home,
                   venv_python(table.demo)]
    elif build.cross:
        builder = [TOOLS / "cross-cpython", build.root.path, build.root.arch.triplet(build.root.libc), *source,
                   build.home, build.build_python.interpreter, build.root.libraries_home, *build.configure]
    elif build.root:
        builder = [TOOLS / "musl-cpython", build.root.path, *source, build.home, build.root.libraries_home,
                   *build.configure]
    else:
        builder = [TOOLS / "cpython-from-source", *source, build.home, *build.configure]
    run(["env", f"OPT={build.opt}", *builder])
