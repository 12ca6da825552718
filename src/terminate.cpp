// terminate.cpp: the C++ runtime's terminate handler, without the demangler
//
// The C++ runtime is linked into the library. Its default terminate handler
// brings the symbol demangler along, more than a third of the library's
// size, to name the type of an exception that nothing caught; no exception
// of ours goes uncaught, so a plain handler serves. Each runtime takes its
// default handler from a place of its own, and a definition here stands in
// for the one in the runtime's archive.
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace {

[[noreturn]] void plain_terminate() noexcept
{
    std::fputs("tarvex: terminate called\n", stderr);
    std::abort();
}

} // namespace

#if defined(_LIBCPP_VERSION)
// libc++abi keeps its handlers in variables of one object file; these take
// its place, and leave out its demangling handlers.
extern "C" {
void (*__cxa_terminate_handler)() = plain_terminate;
void (*__cxa_unexpected_handler)() = plain_terminate;
void (*__cxa_new_handler)() = nullptr;
}
#else
// libstdc++ calls its verbose handler by name.
namespace __gnu_cxx {
void __verbose_terminate_handler()
{
    plain_terminate();
}
} // namespace __gnu_cxx
#endif
