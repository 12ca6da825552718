# The C compilers for a root's system, sourced by the tools that build into
# a root: tools/static-libraries, tools/musl-cpython and tools/cross-cpython.
# Each writes WORK/bin/cc.

# The C compiler for musl inside a root that has Debian's musl and its gcc
# wrapper, musl-gcc, as WORK/bin/cc, and the kernel's headers, which musl's
# include folder leaves out, in WORK/kernel, as a musl system has them.
musl_compiler() {
    local work=$1 triplet
    triplet=$(uname -m)-linux-musl
    mkdir -p "$work/bin" "$work/kernel"
    # musl-gcc answers --print-multiarch as the glibc compiler it wraps;
    # CPython's configure stops where that differs from musl's triplet.
    printf '#!/bin/sh\n[ "$1" = --print-multiarch ] && { echo %s; exit 0; }\nexec musl-gcc "$@"\n' "$triplet" \
        >"$work/bin/cc"
    chmod +x "$work/bin/cc"
    ln -s /usr/include/linux /usr/include/asm-generic "/usr/include/$(uname -m)-linux-gnu/asm" "$work/kernel/"
    # The name a musl system gives its C library, by which auditwheel
    # finds it, and its version.
    ln -sf "ld-musl-$(uname -m).so.1" "/lib/libc.musl-$(uname -m).so.1"
}

# The host's C compiler for HOST (aarch64-linux-gnu or -musl) and ROOT, as
# WORK/bin/cc: Debian's cross gcc. For musl, with the specs that Debian's
# musl-gcc gives its own gcc, their folders moved into the root (the
# loader's path is where it runs, and stays), and the kernel's headers,
# which musl's include folder leaves out, as a musl system has them. It
# answers --print-multiarch with musl's triplet, where gcc would name its
# own, which CPython's configure refuses. Its atomic operations are
# compiled in place: gcc's out-of-line ones choose an instruction set
# through glibc's __getauxval, which musl has not.
cross_compiler() {
    local root=$1 host=$2 work=$3 machine=${2%%-*}
    mkdir -p "$work/bin"
    if [ "$host" = "$machine-linux-gnu" ]; then
        ln -s "$(command -v "$host-gcc")" "$work/bin/cc"
        return
    fi
    local lib=/usr/lib/$host include=/usr/include/$host
    [ -f "$root$lib/musl-gcc.specs" ] || { echo "$(basename "$0"): $root has no musl-dev for $host" >&2; return 1; }
    sed -e "s|$lib|$root$lib|g" -e "s|$include|$root$include|g" "$root$lib/musl-gcc.specs" >"$work/musl-gcc.specs"
    mkdir "$work/kernel"
    ln -s "$root/usr/include/linux" "$root/usr/include/asm-generic" "$root/usr/include/$machine-linux-gnu/asm" \
        "$work/kernel/"
    printf '#!/bin/sh\n[ "$1" = --print-multiarch ] && { echo %s; exit 0; }\n%s\n' "$host" \
        "exec $machine-linux-gnu-gcc \"\$@\" -mno-outline-atomics -specs $work/musl-gcc.specs -isystem $work/kernel" \
        >"$work/bin/cc"
    chmod +x "$work/bin/cc"
    # The name a musl system gives its C library, which the wheels' modules
    # need and auditwheel looks for.
    ln -sf "ld-musl-$machine.so.1" "$root/lib/libc.musl-$machine.so.1"
}
