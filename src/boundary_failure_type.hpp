// boundary_failure_type.hpp: the InternalFailure type, the error a caught failure becomes, and exceptions taken from the interpreter
#pragma once

#include "boundary_errors.hpp"
#include "boundary_failure.hpp"
#include "boundary_ref.hpp"

#include <optional>

namespace tarvex {

// The InternalFailure exception type, made on first use and kept for the
// rest of the process (a borrowed reference). Fails internally when the type
// cannot be made.
PyObject *internal_failure_type();
// The deferred InternalFailure that a caught failure becomes.
ErrorValue failure_to_error(InternalFailure::Payload payload);
// The same, for the C++ exception being handled: called in a handler, it
// takes an InternalFailure's payload, and gives the fallback text for any
// other exception.
[[gnu::cold, gnu::noinline]] ErrorValue caught_failure() noexcept;

// Takes the pending exception out of the interpreter, if there is one. An
// InternalFailure that native code raised is not returned but resumed: its
// traceback goes to standard error, and the failure unwinds on with the same
// text. Every exception taken is compared with that type, which is made for
// the first.
std::optional<ErrorValue> take_pending();
// take_pending after an interpreter call has reported failure: with nothing
// pending it gives a SystemError.
ErrorValue fetch_pending();

} // namespace tarvex
