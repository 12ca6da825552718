// ops.hpp: the add entry and the reading of its arguments
#pragma once

#include "binding.hpp"
#include "boundary.hpp"

#include <cstdint>
#include <string_view>

namespace tarvex {

// A module function as the module defines it; the interpreter's method record
// is built from it when the function object is made.
using FastCallWithKeywords = PyObject *(*)(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                           PyObject *kwnames);

struct MethodEntry {
    const char *name;
    FastCallWithKeywords implementation;
    int flags;
    const char *doc;
};

extern const MethodEntry add_method;
extern const CallSignature add_signature;

// The value of an int, or of an object's __index__, as an unsigned 64-bit integer.
Result<std::uint64_t> extract_u64(PyObject *object);
// Names the parameter in a conversion error whose type is exactly TypeError.
ErrorValue reword_argument_error(std::string_view name, ErrorValue error);

} // namespace tarvex
