// boundary_errors.cpp: error values, and the pending exception handed back and taken
#include "boundary_errors.hpp"

#include "boundary_failure.hpp"

namespace tarvex {

// Errors are carried as values and turned into interpreter exceptions only when needed. A message,
// a failed conversion or a type made late stays as plain parts until hand_back builds the objects
// and sets the exception; a raised form already holds its exception. make_complete sends an error
// through hand_back and takes the result back as the raised form, while fetch_unchecked takes
// whatever is pending. hand_back uses up its error, so the value must not be handed back twice.
ErrorValue ErrorValue::with_message(PyObject *type, Text &&message)
{
    return ErrorValue(std::in_place_type<Message>, type, std::move(message));
}

ErrorValue ErrorValue::conversion(PyTypeObject *found_type, std::string_view target, Fetch fetch)
{
    return ErrorValue(std::in_place_type<Conversion>, Ref::borrow(reinterpret_cast<PyObject *>(found_type)), target,
                      fetch);
}

ErrorValue ErrorValue::with_type_made_late(PyObject *(*type)(), Text text)
{
    // The function is kept, not its result: the type is asked for only when hand_back runs.
    return ErrorValue(std::in_place_type<LateType>, type, std::move(text));
}

namespace {

Ref str_from(std::string_view text)
{
    return must(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

Text qualified_type_name(PyObject *type, Fetch fetch)
{
    PyObject *qualname = PyType_GetQualName(reinterpret_cast<PyTypeObject *>(type));
    if (qualname != nullptr) {
        Ref owned = Ref::steal(qualname);
        Py_ssize_t size = 0;
        if (const char *utf8 = PyUnicode_AsUTF8AndSize(owned.get(), &size))
            return Text(std::string_view(utf8, static_cast<std::size_t>(size)));
    }
    (void)fetch();
    // Either failed call leaves an exception pending. It is taken before this placeholder is
    // returned, so the TypeError being built does not start with another error set.
    return Text("<failed to extract type name>");
}

} // namespace

void hand_back(ErrorValue &&error)
{
    struct Producer {
        void operator()(ErrorValue::Message &e) const
        {
            Ref message = str_from(e.message.view());
            PyErr_SetObject(e.type, message.get());
        }
        // The rare forms stay out of the common one's way.
        [[gnu::cold, gnu::noinline]] void operator()(ErrorValue::Conversion &e) const
        {
            // For a list and the target "int" this gives "'list' object cannot be converted to
            // 'int'".
            Text text("'");
            text.append(qualified_type_name(e.found_type.get(), e.fetch))
                .append("' object cannot be converted to '")
                .append(e.target)
                .append("'");
            Ref message = str_from(text.view());
            PyErr_SetObject(PyExc_TypeError, message.get());
        }
        [[gnu::cold, gnu::noinline]] void operator()(ErrorValue::LateType &e) const
        {
            Ref type = Ref::borrow(e.type());
            Ref text = str_from(e.text.view());
            Ref args = must(PyTuple_New(1));
            // A fresh tuple of one item takes it without fail.
            (void)PyTuple_SetItem(args.get(), 0, text.release());
            // A tuple value is unpacked into constructor arguments, so the exception is made as
            // type(text).
            PyErr_SetObject(type.get(), args.get());
        }
        // The interpreter steals this reference, hence release(). The same exception object goes
        // back, with its traceback.
        void operator()(ErrorValue::Raised &e) const { PyErr_SetRaisedException(e.exception.release()); }
    };
    std::visit(Producer{}, error.form_);
}

void make_complete(ErrorValue &error)
{
    if (error.is_complete())
        return;
    // From here error is moved from, until the assignment below refills it; if fail throws, it
    // stays so.
    hand_back(std::move(error));
    PyObject *raised = PyErr_GetRaisedException();
    if (raised == nullptr) [[unlikely]]
        fail("an exception handed back to the interpreter was not pending");
    error = ErrorValue::raised(Ref::steal(raised));
}

ErrorValue none_was_pending()
{
    return ErrorValue::with_message(PyExc_SystemError, Text("attempted to fetch exception but none was set"));
}

ErrorValue fetch_unchecked()
{
    // Taking the exception also clears it, and the caller owns the reference returned, so it is
    // stolen into the value.
    if (PyObject *raised = PyErr_GetRaisedException())
        return ErrorValue::raised(Ref::steal(raised));
    return none_was_pending();
}

} // namespace tarvex
