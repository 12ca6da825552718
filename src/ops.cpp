// ops.cpp: add(a, b), the wrapping sum of two unsigned 64-bit integers
#include "ops.hpp"

#include <array>

namespace tarvex {

namespace {

constexpr std::array<std::string_view, 2> add_positional_names{"a", "b"};
// One cell for each parameter name, by construction.
std::array<ObjectCell, add_positional_names.size()> add_name_cells{};
NameCells add_interned{add_name_cells};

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

// Reads the bound arguments, a before b, and makes the sum.
[[gnu::always_inline]] inline Result<Ref> add_bound(PyObject *const *slots)
{
    Result<std::uint64_t> a = extract_u64(slots[0]);
    if (!a)
        return failed(reword_argument_error("a", std::move(a.error())));
    Result<std::uint64_t> b = extract_u64(slots[1]);
    if (!b)
        return failed(reword_argument_error("b", std::move(b.error())));
    // Unsigned arithmetic: the carry out of the top bit is dropped.
    return must(PyLong_FromUnsignedLongLong(*a + *b));
}

// The entry has found that the call does not bind quickly: the general
// binder takes it from the start.
Result<Ref> add_body(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    PyObject *slots[2] = {nullptr, nullptr};
    if (Status bound = bind_call_general(add_signature, args, static_cast<std::size_t>(nargs), kwnames, slots, 2);
        !bound)
        return failed(std::move(bound.error()));
    return add_bound(slots);
}

[[gnu::noinline]] PyObject *add_bound_in_full(PyObject *const *slots) noexcept
{
    return run_entry([&] { return add_bound(slots); });
}

[[gnu::cold, gnu::noinline]] PyObject *raise_result_failure() noexcept
{
    return run_entry([]() -> Result<Ref> { api_failure(); });
}

// Reads two bound arguments that read without error and makes the sum;
// anything else goes on in the guarded body.
[[gnu::always_inline]] inline PyObject *add_slots(PyObject *const *slots) noexcept
{
    std::uint64_t a, b;
    if (!read_two_u64_quickly(slots[0], slots[1], a, b)) [[unlikely]]
        return add_bound_in_full(slots);
    if (PyObject *sum = PyLong_FromUnsignedLongLong(a + b)) [[likely]]
        return sum;
    return raise_result_failure();
}

// Every call but one of two positional arguments binds against the signature.
[[gnu::noinline]] PyObject *add_binding(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept
{
    PyObject *slots[2] = {nullptr, nullptr};
    if (!bind_quickly(add_signature, args, static_cast<std::size_t>(nargs), kwnames, slots, 2)) [[unlikely]]
        return add_in_full(args, nargs, kwnames);
    return add_slots(slots);
}

// The guarded body is the whole call; the common call takes a shorter road
// through it. A call whose argument array is its slot array, and binding by
// the interned names in any order, cannot fail and have no effects, nor has
// reading two ints that read without error, so they need none of the guard's
// work; whatever they cannot settle goes on in the guarded body from that
// point. Making the result can fail, and that failure is raised under the
// guard, as in the body.
[[gnu::noinline]] PyObject *add_entry(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept
{
    if (binds_in_place(add_signature, static_cast<std::size_t>(nargs), kwnames)) [[likely]]
        return add_slots(args);
    return add_binding(args, nargs, kwnames);
}

} // namespace

PyObject *add_in_full(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept
{
    return run_entry([&] { return add_body(args, nargs, kwnames); });
}

// One copy of the call: the vectorcall goes on in the record's entry.
PyObject *add_vectorcall(PyObject *module, PyObject *const *args, std::size_t nargsf, PyObject *kwnames) noexcept
{
    return add_entry(module, args, PyVectorcall_NARGS(nargsf), kwnames);
}

// Initialised by the compiler, not at load time: the interpreter takes the
// record by a mutable pointer, but nothing writes to it.
PyMethodDef add_method{
    "add",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(add_entry)),
    METH_FASTCALL | METH_KEYWORDS,
    "add(a, b)\n--\n\n",
};
static_assert((METH_FASTCALL | METH_KEYWORDS) == 0x0082);

const CallSignature add_signature{
    .function_name = "add",
    .positional_names = add_positional_names,
    .keyword_params = {},
    .owner_name = std::nullopt,
    .positional_only_count = 0,
    .required_positional_count = 2,
    .interned = &add_interned,
};

Result<std::uint64_t> extract_u64_in_full(PyObject *object)
{
    if (!PyLong_Check(object))
        return extract_from_index(object);
    std::uint64_t value = PyLong_AsUnsignedLongLong(object);
    if (value == UINT64_MAX)
        return pending_or_all_ones();
    return value;
}

ErrorValue reword_argument_error(std::string_view name, ErrorValue error)
{
    make_complete(error);
    PyObject *raised = error.exception();
    if (Py_TYPE(raised) != reinterpret_cast<PyTypeObject *>(PyExc_TypeError))
        return error;

    Text message("argument '");
    message.append(name).append("': ").append(object_text(raised, TextForm::str));
    ErrorValue reworded = ErrorValue::with_message(PyExc_TypeError, std::move(message));
    Ref cause = Ref::steal(PyException_GetCause(raised));
    make_complete(reworded);
    // Also sets __suppress_context__, with or without a cause.
    PyException_SetCause(reworded.exception(), cause.release());
    return reworded;
}

} // namespace tarvex
