// boundary.cpp: internal failures, the InternalFailure type, and the trap at the entries
#include "boundary.hpp"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace tarvex {

namespace {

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

} // namespace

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

void api_failure(std::source_location where)
{
    // Prints and clears the pending error; with none pending it prints nothing.
    PyErr_Print();
    fail("Python API call failed", where);
}

namespace {

// Set while this thread makes the InternalFailure type: no exception it
// takes then can be one, and comparing would try to make the type again.
thread_local bool making_failure_type = false;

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

} // namespace

PyObject *internal_failure_type()
{
    if (PyObject *type = failure_type_cell.get()) [[likely]]
        return type;

    struct Making {
        bool outer = std::exchange(making_failure_type, true);
        ~Making() { making_failure_type = outer; }
    } making;
    Text name(failure_type_name);
    Text doc(failure_type_doc);
    Ref base = Ref::borrow(PyExc_BaseException);
    PyObject *made = PyErr_NewExceptionWithDoc(name.c_str(), doc.c_str(), base.get(), nullptr);
    base = Ref();
    if (made == nullptr) {
        ErrorValue error = fetch_pending();
        Text text("Failed to initialize new exception type.: ");
        text.append(debug_text(error));
        fail(std::move(text));
    }
    // Making the type can run interpreter code, which may have made one too,
    // as may other threads: one type is ever handed out.
    return failure_type_cell.fill(Ref::steal(made));
}

ErrorValue failure_to_error(InternalFailure::Payload payload)
{
    struct Texts {
        Text operator()(Text &owned) const { return std::move(owned); }
        Text operator()(std::string_view constant) const { return Text(constant); }
        Text operator()(std::monostate) const { return Text(failure_fallback_text); }
    };
    return ErrorValue::internal_failure(std::visit(Texts{}, payload));
}

bool is_internal_failure(PyObject *exception)
{
    PyObject *type = failure_type_cell.get();
    if (type == nullptr) [[unlikely]] {
        if (making_failure_type)
            return false;
        type = internal_failure_type();
    }
    return Py_TYPE(exception) == reinterpret_cast<PyTypeObject *>(type);
}

void resume_failure(Ref exception)
{
    Text text;
    if (PyObject *rendered = PyObject_Str(exception.get()))
        text = string_text(Ref::steal(rendered).get());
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

} // namespace tarvex
