// boundary_failure.cpp: the raising of internal failures, and their diagnostic
#include "boundary_failure.hpp"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>

namespace tarvex {

void write_diagnostic(std::string_view text, const std::source_location &where) noexcept
{
    // The calling thread's name; PR_GET_NAME fills at most 16 bytes.
    char name[16] = "?";
    prctl(PR_GET_NAME, name, 0, 0, 0);
    long id = syscall(SYS_gettid);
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
