// boundary_guard.cpp: the hand-back of an entry's error, and the trap that ends the process when it fails
#include "boundary_guard.hpp"

#include <cstdlib>

namespace tarvex {

void trap_escaped_failure(std::source_location where) noexcept
{
    write_diagnostic("an internal failure was not caught at the boundary between native code and the "
                     "interpreter; the process ends",
                     where);
    std::abort();
}

PyObject *raise_error(ErrorValue &&error) noexcept
{
    try {
        hand_back(std::move(error));
    } catch (...) {
        trap_escaped_failure();
    }
    return nullptr;
}

} // namespace tarvex
