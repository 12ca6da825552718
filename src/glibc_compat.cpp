// glibc_compat.cpp: keeps the library loadable on glibc older than the one it is built on
//
// The C++ runtime and its unwinder are linked into the library, and built
// against a new glibc they call four of its newer functions; the build for
// the stable ABI also calls dlsym. Each is given here, inside the library,
// in terms of calls that every glibc since 2.17 has, so that the library's
// dynamic symbols stay as old as the manylinux policy it is tagged with:
// _dl_find_object (2.35), pthread_once, __pthread_key_create and dlsym
// (moved into libc under new versions in 2.34), and __isoc23_strtoul
// (2.38). The version script keeps them local. Other C libraries, musl
// among them, need none of this.
#include <dlfcn.h>
#include <features.h>
#include <link.h>

#include <algorithm>
#include <cstdint>

extern "C" {

#if defined(DLFO_STRUCT_HAS_EH_DBASE)
// glibc 2.35: the unwinder asks which loaded object holds an address, and
// where that object's unwind tables are. dl_iterate_phdr answers the same,
// more slowly; it serves only the unwinding of an internal failure, which
// stays inside this library and is rare.
int _dl_find_object(void *address, dl_find_object *result) noexcept
{
    struct Search {
        std::uintptr_t address;
        dl_find_object *result;
        bool found;
    } search{reinterpret_cast<std::uintptr_t>(address), result, false};

    dl_iterate_phdr(
        [](dl_phdr_info *info, std::size_t, void *data) -> int {
            auto &sought = *static_cast<Search *>(data);
            std::uintptr_t low = UINTPTR_MAX, high = 0, eh_frame = 0;
            bool holds = false;
            for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr) &segment = info->dlpi_phdr[i];
                std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
                if (segment.p_type == PT_LOAD) {
                    std::uintptr_t end = start + segment.p_memsz;
                    holds = holds || (sought.address >= start && sought.address < end);
                    low = std::min(low, start);
                    high = std::max(high, end);
                } else if (segment.p_type == PT_GNU_EH_FRAME) {
                    eh_frame = start;
                }
            }
            if (!holds)
                return 0;
            *sought.result = dl_find_object{};
            sought.result->dlfo_map_start = reinterpret_cast<void *>(low);
            sought.result->dlfo_map_end = reinterpret_cast<void *>(high);
            sought.result->dlfo_eh_frame = reinterpret_cast<void *>(eh_frame);
            sought.found = true;
            return 1;
        },
        &search);
    return search.found ? 0 : -1;
}
#endif

#if defined(__GLIBC__)
// __GLIBC_PREREQ is glibc's own: where it is not defined, a test of it on
// the same line as defined(__GLIBC__) does not parse.
#if __GLIBC_PREREQ(2, 34)
// glibc 2.34 moved the threads API and dlsym into libc under new versions.
// The unwinder calls the two below, and the build for the stable ABI dlsym,
// which glibc still has under their first versions, in libc from 2.34 and
// in libpthread and libdl before (the build for the stable ABI links
// libdl). A symbol's first version is the one glibc began with on the
// architecture.
#if defined(__x86_64__)
#define FIRST_GLIBC_VERSION "GLIBC_2.2.5"
#elif defined(__aarch64__)
#define FIRST_GLIBC_VERSION "GLIBC_2.17"
#elif defined(__i386__)
#define FIRST_GLIBC_VERSION "GLIBC_2.0"
#elif defined(__arm__)
// The hard-float EABI port, which began with glibc 2.4.
#define FIRST_GLIBC_VERSION "GLIBC_2.4"
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
#define FIRST_GLIBC_VERSION "GLIBC_2.17"
#elif defined(__s390x__)
#define FIRST_GLIBC_VERSION "GLIBC_2.2"
#elif defined(__riscv) && __riscv_xlen == 64
#define FIRST_GLIBC_VERSION "GLIBC_2.27"
#else
#error "the first glibc symbol version of this architecture is not known here"
#endif
int first_pthread_once(int *once, void (*init)()) noexcept;
int first_pthread_key_create(unsigned *key, void (*destructor)(void *)) noexcept;
__asm__(".symver first_pthread_once, pthread_once@" FIRST_GLIBC_VERSION);
__asm__(".symver first_pthread_key_create, __pthread_key_create@" FIRST_GLIBC_VERSION);

int pthread_once(int *once, void (*init)()) noexcept { return first_pthread_once(once, init); }

int __pthread_key_create(unsigned *key, void (*destructor)(void *)) noexcept
{
    return first_pthread_key_create(key, destructor);
}

void *first_dlsym(void *handle, const char *name) noexcept;
__asm__(".symver first_dlsym, dlsym@" FIRST_GLIBC_VERSION);

void *dlsym(void *handle, const char *name) noexcept { return first_dlsym(handle, name); }
#endif

#if __GLIBC_PREREQ(2, 38)
// glibc 2.38: the exception-memory pool reads GLIBCXX_TUNABLES with the C23
// strtoul. Its numbers are plain decimal, which the classic strtoul, named
// here past the headers' redirect, reads the same.
unsigned long classic_strtoul(const char *text, char **end, int base) noexcept __asm__("strtoul");

unsigned long __isoc23_strtoul(const char *text, char **end, int base) noexcept
{
    return classic_strtoul(text, end, base);
}
#endif
#endif
}
