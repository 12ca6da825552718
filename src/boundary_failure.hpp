// boundary_failure.hpp: internal failures: the C++ exception that carries one to an entry guard, and its raising
#pragma once

#include "boundary_ref.hpp"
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

// Writes the diagnostic of a failure to standard error: the thread, the
// place in the source and the text.
void write_diagnostic(std::string_view text, const std::source_location &where) noexcept;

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

} // namespace tarvex
