// boundary_failure.cpp: the raising of internal failures, and their diagnostic
#include "boundary_failure.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <cstdio>

namespace tarvex {

namespace {

#ifdef _WIN32
// A thread's description has no bound: the diagnostic shows 63 bytes of it.
using ThreadName = char[64];

// The calling thread's description, in UTF-8, where it has one that is not
// empty; GetThreadDescription is looked up, since Windows before 10 (1607)
// has none. One that does not fit is cut (WideCharToMultiByte then fails,
// having written what fits).
void read_thread_name(ThreadName &name) noexcept
{
    using Describe = HRESULT(WINAPI *)(HANDLE, PWSTR *);
    auto describe = reinterpret_cast<Describe>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    PWSTR description = nullptr;
    if (describe == nullptr || FAILED(describe(GetCurrentThread(), &description)) || description == nullptr)
        return;
    if (description[0] != L'\0' &&
        WideCharToMultiByte(CP_UTF8, 0, description, -1, name, sizeof name, nullptr, nullptr) == 0)
        name[sizeof name - 1] = '\0';
    LocalFree(description);
}

long thread_id() noexcept { return static_cast<long>(GetCurrentThreadId()); }
#else
// PR_GET_NAME fills at most 16 bytes.
using ThreadName = char[16];

void read_thread_name(ThreadName &name) noexcept { prctl(PR_GET_NAME, name, 0, 0, 0); }

long thread_id() noexcept { return syscall(SYS_gettid); }
#endif

} // namespace

void write_diagnostic(std::string_view text, const std::source_location &where) noexcept
{
    ThreadName name = "?";
    read_thread_name(name);
    long id = thread_id();
    std::fprintf(stderr, "tarvex: internal failure in thread '%s' (%ld) at %s:%u:\n  ", name, id,
                 where.file_name(), static_cast<unsigned>(where.line()));
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

void fail(Text text, std::source_location where)
{
    write_diagnostic(text.view(), where);
    throw InternalFailure(std::move(text));
}

void fail(std::string_view constant, std::source_location where)
{
    write_diagnostic(constant, where);
    throw InternalFailure(constant);
}

void api_failure(std::source_location where)
{
    // Prints and clears the pending error; with none pending it prints nothing.
    PyErr_Print();
    fail("Python API call failed", where);
}

} // namespace tarvex
