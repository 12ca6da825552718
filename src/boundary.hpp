// boundary.hpp: internal failures, the InternalFailure type and the guard at the entries
#pragma once

// The boundary's other parts, which every subsystem uses with it.
#include "boundary_errors.hpp"
#include "boundary_ref.hpp"
#include "boundary_strings.hpp"
#include "boundary_text.hpp"

#include <source_location>
#include <string_view>
#include <variant>

namespace tarvex {

// The C++ exception that carries an internal failure up to an entry guard.
// Its payload is an owned text, a text constant (static storage), or, for
// anything else caught at the guard, neither.
class InternalFailure {
public:
    using Payload = std::variant<std::monostate, Text, std::string_view>;
    explicit InternalFailure(Payload payload) noexcept : payload_(std::move(payload)) {}
    Payload take_payload() noexcept { return std::move(payload_); }

private:
    Payload payload_;
};

// Raise an internal failure; the diagnostic goes to standard error first.
[[noreturn]] void fail(Text text, std::source_location where = std::source_location::current());
[[noreturn]] void fail(std::string_view constant, std::source_location where = std::source_location::current());
// An interpreter call that must give a new object gave NULL: print the
// interpreter's pending error and fail with "Python API call failed".
[[noreturn]] void api_failure(std::source_location where = std::source_location::current());

// A new reference from an interpreter call that must not fail.
inline Ref must(PyObject *made, std::source_location where = std::source_location::current())
{
    if (made == nullptr) [[unlikely]]
        api_failure(where);
    return Ref::steal(made);
}

// Whether an exception taken from the interpreter is an InternalFailure that
// native code raised, which is resumed rather than returned.
bool is_internal_failure(PyObject *exception);
// Resumes such an exception: its traceback goes to standard error, and the
// failure unwinds on with the same text.
[[noreturn, gnu::cold, gnu::noinline]] void resume_failure(Ref exception);

// The InternalFailure exception type, made on first use and kept for the
// rest of the process (a borrowed reference). Fails internally when the type
// cannot be made.
PyObject *internal_failure_type();
// The deferred InternalFailure that a caught failure becomes.
ErrorValue failure_to_error(InternalFailure::Payload payload);

// A failure that escapes an entry's guard, raised while its outcome was
// being handed back: writes the diagnostic and ends the process.
[[noreturn]] void trap_escaped_failure(std::source_location where = std::source_location::current()) noexcept;

// Runs body(), which gives a Result; an internal failure it raises, or any
// other C++ exception, comes back as that Result's error: the InternalFailure
// the failure becomes.
template <class Body> [[gnu::always_inline]] inline auto catch_failures(Body &&body) -> decltype(body())
{
    try {
        return body();
    } catch (InternalFailure &failure) {
        return failed(failure_to_error(failure.take_payload()));
    } catch (...) {
        return failed(failure_to_error(std::monostate{}));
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
