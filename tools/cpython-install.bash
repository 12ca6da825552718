# What building a CPython here takes from both of its builders, sourced by
# tools/cpython-from-source, tools/musl-cpython and tools/cross-cpython. These interpreters run
# tests, not programs to debug.

# A release tarball's tree in INTO, the tarball checked first against the
# SHA256SUMS beside it: only its own line of the digests is read.
unpack_release() {
    local tarball=$1 into=$2
    (cd "$(dirname "$tarball")" && grep " $(basename "$tarball")\$" SHA256SUMS | sha256sum -c --quiet -) ||
        { echo "$(basename "$0"): $tarball does not match its SHA256SUMS" >&2; return 1; }
    tar -xJf "$tarball" -C "$into" --strip-components=1
}

# The compiler's flags for the interpreter, which the caller gives (tools/matrix
# passes its table's): a build is named by them.
CPYTHON_OPT=${OPT:?"OPT: the compiler's flags for the interpreter, such as OPT='-g1 -O2 -Wall'"}

# make install in a configured and built tree (with make variables given), with the standard library
# compiled for -O0 alone, which is all the tests run, and without CPython's
# own test package; the test modules (_testcapi and the like) are installed
# as always.
cpython_install() {
    sed -i 's/-o 0 -o 1 -o 2 /-o 0 /' Makefile
    make install TEST_MODULES=no "$@"
}
