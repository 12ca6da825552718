// boundary_failure_type.cpp: the InternalFailure type, and the failures resumed from exceptions taken from the interpreter
#include "boundary_failure_type.hpp"

#include "boundary_strings.hpp"
#include "boundary_text.hpp"

#include <cstdio>
#include <string_view>
#include <variant>

namespace tarvex {

namespace {

#ifndef TARVEX_FAILURE_TYPE_NAME
#define TARVEX_FAILURE_TYPE_NAME "tarvex.InternalFailure"
#endif
constexpr std::string_view failure_type_name = TARVEX_FAILURE_TYPE_NAME;
constexpr std::string_view failure_type_doc =
    "A fault inside tarvex's native code, not an error in the call.\n"
    "\n"
    "Raised when a broken invariant or an interpreter call that must not fail\n"
    "stops the native code. It derives from BaseException, not Exception, so\n"
    "that handlers meant for ordinary errors do not swallow it: it means that\n"
    "the extension itself went wrong. args holds the one text of the failure.";
constexpr std::string_view failure_fallback_text = "an internal failure occurred in native code";
constexpr std::string_view resumed_fallback_text =
    "an internal failure came back out of interpreter code, and its text could not be read";

ObjectCell failure_type_cell;

// The text of an InternalFailure taken from the interpreter, its traceback
// written to standard error; the failure then unwinds on with that text.
[[noreturn, gnu::cold, gnu::noinline]] void resume_failure(Ref exception)
{
    Text text;
    if (PyObject *rendered = PyObject_Str(exception.get()))
        text = string_text(Ref::steal(rendered).get(), fetch_pending);
    else {
        // Discarded, not reported: the failure below is what matters.
        Ref ignored = Ref::steal(PyErr_GetRaisedException());
        text = Text(resumed_fallback_text);
    }
    std::fputs("tarvex: resuming an internal failure: an InternalFailure exception was fetched from the "
               "interpreter\nPython stack trace below:\n",
               stderr);
    std::fflush(stderr);
    PyErr_SetRaisedException(exception.release());
    PyErr_PrintEx(0);
    // Resumed, not raised anew: no second diagnostic.
    throw InternalFailure(std::move(text));
}

// The first need of the type, out of the way of every later one.
[[gnu::cold, gnu::noinline]] PyObject *make_failure_type()
{
    Text name(failure_type_name);
    Text doc(failure_type_doc);
    Ref base = Ref::borrow(PyExc_BaseException);
    PyObject *made = PyErr_NewExceptionWithDoc(name.c_str(), doc.c_str(), base.get(), nullptr);
    base = Ref();
    if (made == nullptr) {
        // There is no InternalFailure yet, so no exception taken here can be
        // one: they are taken as they stand, and none makes the type again.
        ErrorValue error = fetch_unchecked();
        Text text("Failed to initialize new exception type.: ");
        text.append(debug_text(error, fetch_unchecked));
        fail(std::move(text));
    }
    // Making the type can run interpreter code, which may have made one too,
    // as may other threads: one type is ever handed out.
    return failure_type_cell.fill(Ref::steal(made));
}

} // namespace

PyObject *internal_failure_type()
{
    if (PyObject *type = failure_type_cell.get()) [[likely]]
        return type;
    return make_failure_type();
}

ErrorValue failure_to_error(InternalFailure::Payload payload)
{
    struct Texts {
        Text operator()(Text &owned) const { return std::move(owned); }
        Text operator()(std::string_view constant) const { return Text(constant); }
        Text operator()(std::monostate) const { return Text(failure_fallback_text); }
    };
    return ErrorValue::with_type_made_late(internal_failure_type, std::visit(Texts{}, payload));
}

ErrorValue caught_failure() noexcept
{
    try {
        throw;
    } catch (InternalFailure &failure) {
        return failure_to_error(failure.take_payload());
    } catch (...) {
        return failure_to_error(std::monostate{});
    }
}

std::optional<ErrorValue> take_pending()
{
    PyObject *raised = PyErr_GetRaisedException();
    if (raised == nullptr)
        return std::nullopt;
    Ref exception = Ref::steal(raised);
    // By identity: a subclass is an ordinary error.
    if (Py_TYPE(raised) == reinterpret_cast<PyTypeObject *>(internal_failure_type())) [[unlikely]]
        resume_failure(std::move(exception));
    return ErrorValue::raised(std::move(exception));
}

ErrorValue fetch_pending()
{
    if (auto pending = take_pending())
        return std::move(*pending);
    return none_was_pending();
}

} // namespace tarvex
