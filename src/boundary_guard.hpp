// boundary_guard.hpp: the guard at the entries, and the trap for a failure that escapes it
#pragma once

#include "boundary_errors.hpp"
#include "boundary_failure.hpp"
#include "boundary_failure_type.hpp"
#include "boundary_ref.hpp"

#include <source_location>
#include <variant>

namespace tarvex {

// A failure that escapes an entry's guard, raised while its outcome was
// being handed back: writes the diagnostic and ends the process.
[[noreturn]] void trap_escaped_failure(std::source_location where = std::source_location::current()) noexcept;

// The outcome of a caught failure, made out of line straight into the
// guard's own: nothing of it takes room in the frame of each guarded call,
// which is on the stack through whatever the body calls, recursion through
// an argument's __index__ included.
template <class Outcome> [[gnu::cold, gnu::noinline]] Outcome caught_outcome() noexcept
{
    return caught_failure();
}

// Runs body(), which gives a Result; an internal failure it raises, or any
// other C++ exception, comes back as that Result's error: the InternalFailure
// the failure becomes.
template <class Body> [[gnu::always_inline]] inline auto catch_failures(Body &&body) -> decltype(body())
{
    try {
        return body();
    } catch (...) {
        return caught_outcome<decltype(body())>();
    }
}

// Makes an error the interpreter's pending exception and gives NULL, as an
// entry returns it. A failure while the error is handed back is trapped
// here, the one place where the process ends; the handler is there so that
// the frames unwind first, which an exception that nothing catches need not do.
[[gnu::cold, gnu::noinline]] PyObject *raise_error(ErrorValue &&error) noexcept;

// The guard around an entry. body() gives Result<Ref>; the entry returns its
// object, or NULL with the error or the caught failure made pending.
template <class Body> [[gnu::always_inline]] inline PyObject *run_entry(Body &&body) noexcept
{
    Result<Ref> outcome = catch_failures(body);
    if (outcome) [[likely]]
        return outcome->release();
    return raise_error(std::move(outcome.error()));
}

} // namespace tarvex
