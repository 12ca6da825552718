// convert.cpp: the slow reads of an argument, __index__ included, and its reworded errors
#include "convert.hpp"

namespace tarvex {

namespace detail {

// UINT64_MAX is both a valid result and the error return of PyLong_AsUnsignedLongLong; only a
// pending exception tells them apart. 2**64-1 leaves none and is returned as a value, while 2**64
// or -1 leaves an OverflowError.
[[gnu::cold, gnu::noinline]] Result<std::uint64_t> pending_or_all_ones()
{
    if (auto pending = take_pending())
        return failed(std::move(*pending));
    return UINT64_MAX;
}

[[gnu::noinline]] Result<std::uint64_t> extract_from_index(PyObject *object)
{
    PyObject *index = PyNumber_Index(object);
    if (index == nullptr)
        return failed(fetch_pending());
    Ref owned = Ref::steal(index);
    if (std::uint64_t value; read_u64_quickly(owned.get(), value)) [[likely]]
        return value;
    std::uint64_t value = PyLong_AsUnsignedLongLong(owned.get());
    if (value == UINT64_MAX)
        return pending_or_all_ones();
    return value;
}

} // namespace detail

ErrorValue reword_argument_error(std::string_view name, ErrorValue error)
{
    make_complete(error);
    PyObject *raised = error.exception();
    // Compared by identity: a subclass of TypeError, like any other exception, goes back with its
    // message unchanged, though now complete.
    if (Py_TYPE(raised) != reinterpret_cast<PyTypeObject *>(PyExc_TypeError))
        return error;

    Text message("argument '");
    message.append(name).append("': ").append(object_text(raised, TextForm::str, fetch_pending));
    ErrorValue reworded = ErrorValue::with_message(PyExc_TypeError, std::move(message));
    // The reworded error replaces the first one instead of chaining to it, so the cause is carried
    // over. PyException_SetCause takes over that reference, and needs a complete exception to set
    // it on.
    Ref cause = Ref::steal(PyException_GetCause(raised));
    make_complete(reworded);
    // Also sets __suppress_context__, with or without a cause.
    PyException_SetCause(reworded.exception(), cause.release());
    return reworded;
}

} // namespace tarvex
