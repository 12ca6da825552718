// glibc_compat.cpp: keeps the library loadable on glibc older than the one it is built on
//
// The C++ runtime is linked in. Built against glibc 2.38 or newer, its
// exception-memory pool reads GLIBCXX_TUNABLES with the C23 strtoul, a
// symbol that older glibc lacks; the pool's numbers are plain decimal, which
// the classic strtoul reads the same, so the runtime's reference is bound
// here, inside the library, to the classic one.
#include <features.h>

#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 38)
extern "C" {
// The classic strtoul under its own symbol name, past the headers' redirect
// to the C23 one.
unsigned long classic_strtoul(const char *text, char **end, int base) noexcept __asm__("strtoul");

[[gnu::visibility("hidden")]] unsigned long __isoc23_strtoul(const char *text, char **end, int base) noexcept
{
    return classic_strtoul(text, end, base);
}
}
#endif
