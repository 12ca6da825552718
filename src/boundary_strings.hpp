// boundary_strings.hpp: str objects: interned names, their UTF-8 text, and objects rendered in messages
#pragma once

#include "boundary_errors.hpp"
#include "boundary_ref.hpp"
#include "boundary_text.hpp"

#include <string_view>

namespace tarvex {

// A new reference to the interned str of a name.
Ref intern_name(std::string_view name);

// Each of these takes the errors of its own failed interpreter calls with
// fetch, and discards or reports them as it says.

// The UTF-8 content of a str, each lone surrogate replaced.
Text string_text(PyObject *string, Fetch fetch);

enum class TextForm { str, repr };
// How an object is rendered in a message: its str() or repr() as UTF-8, with
// lone surrogates replaced; an object that cannot be rendered is reported to
// the unraisable hook and shown as "<unprintable T object>".
Text object_text(PyObject *object, TextForm form, Fetch fetch);
// The type, value and traceback of an error, for failure texts.
Text debug_text(ErrorValue &error, Fetch fetch);

} // namespace tarvex
