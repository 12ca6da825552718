// boundary_strings.hpp: str objects: interned names, their UTF-8 text, and objects rendered in messages
#pragma once

#include "boundary_errors.hpp"

#include <string_view>

namespace tarvex {

// A new reference to the interned str of a name.
Ref intern_name(std::string_view name);

// The UTF-8 content of a str, each lone surrogate replaced.
Text string_text(PyObject *string);

enum class TextForm { str, repr };
// How an object is rendered in a message: its str() or repr() as UTF-8, with
// lone surrogates replaced; an object that cannot be rendered is reported to
// the unraisable hook and shown as "<unprintable T object>".
Text object_text(PyObject *object, TextForm form);
// The type, value and traceback of an error, for failure texts.
Text debug_text(ErrorValue &error);

} // namespace tarvex
