// testing_module.cpp: test-only entry points into tarvex's internals; never installed
#include "binding.hpp"
#include "boundary.hpp"
#include "module.hpp"
#include "ops.hpp"

#include <array>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace {

using namespace tarvex;

// mul(a, b): the product modulo 2**64, a second function of the machinery
// that serves add, which its tests run as they run add.
struct Multiply {
    static constexpr std::string_view name = "mul";
    static constexpr std::array<std::string_view, 2> parameters{"a", "b"};
    static std::uint64_t combine(std::uint64_t a, std::uint64_t b) noexcept { return a * b; }
};

// Signatures that add does not have, each bound by a function of the same name.
// A call returns a dict of the filled slots, by parameter name.

constexpr std::array<std::string_view, 0> no_names{};
constexpr std::array<std::string_view, 3> pqr{"p", "q", "r"};
constexpr std::array<std::string_view, 2> xy{"x", "y"};
constexpr std::array<std::string_view, 3> xyz{"x", "y", "z"};
constexpr std::array<std::string_view, 1> just_a{"a"};
constexpr std::array<KeywordParam, 2> k_and_m{{{"k", true}, {"m", false}}};

constexpr std::array<std::string_view, 2> alpha_beta{"alpha", "beta"};
std::array<ObjectCell, pqr.size()> owner_cells{};
NameCells owner_names{owner_cells};
std::array<ObjectCell, alpha_beta.size()> long_cells{};
NameCells long_names{long_cells};

constexpr CallSignature none_sig{"f", no_names, {}, std::nullopt, 0, 0, nullptr};
constexpr CallSignature range_sig{"f", pqr, {}, std::nullopt, 0, 1, nullptr};
constexpr CallSignature required3_sig{"f", pqr, {}, std::nullopt, 0, 3, nullptr};
constexpr CallSignature owner_sig{"f", pqr, {}, "C", 0, 3, &owner_names};
constexpr CallSignature posonly_sig{"f", xyz, {}, std::nullopt, 2, 0, nullptr};
constexpr CallSignature kwonly_sig{"f", just_a, k_and_m, std::nullopt, 0, 1, nullptr};
constexpr CallSignature long_sig{"f", alpha_beta, {}, std::nullopt, 0, 2, &long_names};
constexpr CallSignature short_slots_sig{"f", xy, {}, std::nullopt, 0, 2, nullptr};

Result<Ref> slots_by_name(const CallSignature &signature, PyObject *const *slots)
{
    Ref result = must(PyDict_New());
    std::size_t positional = signature.positional_names.size();
    for (std::size_t i = 0; i < signature.slot_count(); ++i) {
        if (slots[i] == nullptr)
            continue;
        std::string_view name =
            i < positional ? signature.positional_names[i] : signature.keyword_params[i - positional].name;
        if (PyDict_SetItemString(result.get(), Text(name).c_str(), slots[i]) == -1)
            return failed(fetch_pending());
    }
    return result;
}

template <const CallSignature &signature>
PyObject *bind_entry(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept
{
    return run_entry([&] {
        return bind_call<signature>(args, static_cast<std::size_t>(nargs), kwnames,
                                    [](Result<PyObject *const *> &&bound) -> Result<Ref> {
                                        if (!bound)
                                            return failed(std::move(bound.error()));
                                        return slots_by_name(signature, *bound);
                                    });
    });
}

// The general binder, handed one slot for the signature's two.
PyObject *short_slots(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept
{
    return run_entry([&]() -> Result<Ref> {
        PyObject *slot = nullptr;
        Result<PyObject *const *> bound =
            bind_general(short_slots_sig, args, static_cast<std::size_t>(nargs), kwnames, std::span(&slot, 1));
        if (!bound)
            return failed(std::move(bound.error()));
        return slots_by_name(short_slots_sig, *bound);
    });
}

// guarded(kind[, held]): an entry whose body holds a reference to held and
// then ends as kind says: "value", "error", "owned" (a failure with an owned
// text holding a NUL), "constant", or "other" (a C++ exception that is no
// failure).
Result<Ref> guarded_body(std::string_view kind, PyObject *held)
{
    Ref holding = Ref::borrow(held);
    using namespace std::literals;
    if (kind == "value")
        return must(PyLong_FromLong(1));
    if (kind == "error")
        return failed(ErrorValue::with_message(PyExc_ValueError, Text("an error value")));
    if (kind == "owned")
        fail(Text("owned text\0after a NUL"sv));
    if (kind == "constant")
        fail("constant text"sv);
    if (kind == "other")
        throw 42;
    return failed(ErrorValue::with_message(PyExc_ValueError, Text("unknown kind")));
}

PyObject *guarded(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept
{
    return run_entry([&]() -> Result<Ref> {
        Py_ssize_t size = 0;
        const char *kind = nargs == 1 || nargs == 2 ? PyUnicode_AsUTF8AndSize(args[0], &size) : nullptr;
        if (kind == nullptr)
            return failed(ErrorValue::with_message(PyExc_TypeError, Text("guarded(kind[, held])")));
        return guarded_body(std::string_view(kind, static_cast<std::size_t>(size)), nargs == 2 ? args[1] : nullptr);
    });
}

// A call whose keyword names are exactly the given tuple, repeats and
// non-str keys included, from its last three arguments: args, keys, values.
// With any other arguments it sets a TypeError of the usage text.
struct KeyedCall {
    std::array<PyObject *, 16> array;
    Py_ssize_t positional;
    PyObject *kwnames;
};

std::optional<KeyedCall> keyed_call(PyObject *const *args, Py_ssize_t nargs, Py_ssize_t expected, const char *usage)
{
    PyObject *const *tuples = args + expected - 3;
    if (nargs != expected || !PyTuple_Check(tuples[0]) || !PyTuple_Check(tuples[1]) || !PyTuple_Check(tuples[2]) ||
        PyTuple_GET_SIZE(tuples[1]) != PyTuple_GET_SIZE(tuples[2])) {
        PyErr_SetString(PyExc_TypeError, usage);
        return std::nullopt;
    }
    KeyedCall call{{}, PyTuple_GET_SIZE(tuples[0]), nullptr};
    Py_ssize_t keywords = PyTuple_GET_SIZE(tuples[1]);
    if (call.positional + keywords > 16) {
        PyErr_SetString(PyExc_ValueError, "too many arguments");
        return std::nullopt;
    }
    for (Py_ssize_t i = 0; i < call.positional; ++i)
        call.array[static_cast<std::size_t>(i)] = PyTuple_GET_ITEM(tuples[0], i);
    for (Py_ssize_t i = 0; i < keywords; ++i)
        call.array[static_cast<std::size_t>(call.positional + i)] = PyTuple_GET_ITEM(tuples[2], i);
    call.kwnames = keywords ? tuples[1] : nullptr;
    return call;
}

// call_with_keys(function, args, keys, values): through the function
// object's vectorcall, as every call that the interpreter does not
// specialise.
PyObject *call_with_keys(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept
{
    std::optional<KeyedCall> call = keyed_call(args, nargs, 4, "call_with_keys(function, args, keys, values)");
    if (!call)
        return nullptr;
    return PyObject_Vectorcall(args[0], call->array.data(), static_cast<std::size_t>(call->positional),
                               call->kwnames);
}

// call_entry_with_keys(function, args, keys, values): through the entry in
// the built-in function's record, as the interpreter's specialised calls.
PyObject *call_entry_with_keys(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept
{
    std::optional<KeyedCall> call = keyed_call(args, nargs, 4, "call_entry_with_keys(function, args, keys, values)");
    if (!call)
        return nullptr;
    if (!PyCFunction_Check(args[0]) || PyCFunction_GET_FLAGS(args[0]) != (METH_FASTCALL | METH_KEYWORDS)) {
        PyErr_SetString(PyExc_TypeError, "call_entry_with_keys: a METH_FASTCALL | METH_KEYWORDS built-in");
        return nullptr;
    }
    using Entry = PyObject *(*)(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
    auto entry = reinterpret_cast<Entry>(reinterpret_cast<void (*)()>(PyCFunction_GET_FUNCTION(args[0])));
    return entry(PyCFunction_GET_SELF(args[0]), call->array.data(), call->positional, call->kwnames);
}

// long_road(name, args, keys, values): the long road of add or mul, the
// general binder and the guarded reading, which every shorter road must
// agree with.
PyObject *long_road(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept
{
    std::optional<KeyedCall> call = keyed_call(args, nargs, 4, "long_road(name, args, keys, values)");
    if (!call)
        return nullptr;
    if (PyUnicode_Check(args[0]) && PyUnicode_CompareWithASCIIString(args[0], "add") == 0)
        return BinaryFunction<Add>::in_full(call->array.data(), call->positional, call->kwnames);
    if (PyUnicode_Check(args[0]) && PyUnicode_CompareWithASCIIString(args[0], "mul") == 0)
        return BinaryFunction<Multiply>::in_full(call->array.data(), call->positional, call->kwnames);
    PyErr_SetString(PyExc_TypeError, "long_road: 'add' or 'mul'");
    return nullptr;
}

// same_vectorcall(f, g): whether two built-in functions have the same vectorcall.
PyObject *same_vectorcall(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept
{
    if (nargs != 2 || !PyCFunction_Check(args[0]) || !PyCFunction_Check(args[1])) {
        PyErr_SetString(PyExc_TypeError, "same_vectorcall(f, g), two built-in functions");
        return nullptr;
    }
    auto vectorcall = [](PyObject *function) { return reinterpret_cast<PyCFunctionObject *>(function)->vectorcall; };
    return PyBool_FromLong(vectorcall(args[0]) == vectorcall(args[1]));
}

// bind_in_place(signature, nargs, keys): whether the call's argument array
// is its slot array, for add's signature ("add") or the two-name one ("long").
// False until a call with keywords has interned the signature's names.
PyObject *in_place(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept
{
    Py_ssize_t positional = nargs == 3 ? PyLong_AsSsize_t(args[1]) : -1;
    if (positional < 0 || !PyTuple_Check(args[2]) || !PyUnicode_Check(args[0])) {
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "bind_in_place(signature, nargs, keys)");
        return nullptr;
    }
    const CallSignature &signature =
        PyUnicode_CompareWithASCIIString(args[0], "add") == 0 ? BinaryFunction<Add>::signature : long_sig;
    PyObject *kwnames = PyTuple_GET_SIZE(args[2]) ? args[2] : nullptr;
    return PyBool_FromLong(bind_in_place(signature, static_cast<std::size_t>(positional), kwnames));
}

// take_pending_of(exception): makes the exception pending and takes it back
// as the module takes every exception, so an InternalFailure is resumed.
PyObject *take_pending_of(PyObject *, PyObject *exception) noexcept
{
    return run_entry([&]() -> Result<Ref> {
        PyErr_SetRaisedException(Py_NewRef(exception));
        std::optional<ErrorValue> taken = take_pending();
        if (!taken)
            fail("nothing was pending");
        return failed(std::move(*taken));
    });
}

// internal_failure_type(): this module's own InternalFailure, which mul raises.
PyObject *failure_type(PyObject *, PyObject *) noexcept
{
    return run_entry([]() -> Result<Ref> { return Ref::borrow(internal_failure_type()); });
}

// allocate_bytes(n): one allocation of the module's own memory.
PyObject *allocate_bytes(PyObject *, PyObject *size) noexcept
{
    return run_entry([&]() -> Result<Ref> {
        std::size_t bytes = PyLong_AsSize_t(size);
        if (bytes == static_cast<std::size_t>(-1) && PyErr_Occurred())
            return failed(fetch_pending());
        std::free(allocate(bytes));
        return Ref::borrow(Py_None);
    });
}

// The steps of the module's population, on any object.
PyObject *populate(PyObject *, PyObject *module) noexcept
{
    return run_entry([&]() -> Result<Ref> {
        if (Status done = populate_module(module); !done)
            return failed(std::move(done.error()));
        return Ref::borrow(Py_None);
    });
}

PyObject *public_names_of(PyObject *, PyObject *module) noexcept
{
    return run_entry([&] { return public_names(module); });
}

PyObject *register_in(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept
{
    return run_entry([&]() -> Result<Ref> {
        if (nargs != 2)
            return failed(ErrorValue::with_message(PyExc_TypeError, Text("register_in(module, function)")));
        if (Status done = register_function(args[0], Ref::borrow(args[1])); !done)
            return failed(std::move(done.error()));
        return Ref::borrow(Py_None);
    });
}

// object_text on one object, as the module renders it in messages.
PyObject *render(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept
{
    return run_entry([&]() -> Result<Ref> {
        if (nargs != 2)
            return failed(ErrorValue::with_message(PyExc_TypeError, Text("render(object, form)")));
        int repr = PyObject_IsTrue(args[1]);
        if (repr == -1)
            return failed(fetch_pending());
        Text text = object_text(args[0], repr ? TextForm::repr : TextForm::str, fetch_pending);
        return must(PyUnicode_DecodeUTF8(text.c_str(), static_cast<Py_ssize_t>(text.size()), "strict"));
    });
}

// read_quickly(object): the quick digit read of add, or None where it leaves
// the object to the full read.
PyObject *read_quickly(PyObject *, PyObject *object) noexcept
{
    return run_entry([&]() -> Result<Ref> {
        std::uint64_t value = 0;
        if (!read_u64_quickly(object, value))
            return Ref::borrow(Py_None);
        return must(PyLong_FromUnsignedLongLong(value));
    });
}

// unsigned_long_long(object): the interpreter's own PyLong_AsUnsignedLongLong.
PyObject *unsigned_long_long(PyObject *, PyObject *object) noexcept
{
    unsigned long long value = PyLong_AsUnsignedLongLong(object);
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred())
        return nullptr;
    return PyLong_FromUnsignedLongLong(value);
}

// count_allocations(f): calls f() and gives the number of allocations it
// made, in every domain, each counted as _testcapi's failing hooks count them;
// what f raises, it raises.
struct Counting {
    std::array<PyMemAllocatorEx, 3> original;
    std::atomic<std::size_t> count;
};
Counting counting;
constexpr std::array<PyMemAllocatorDomain, 3> domains{PYMEM_DOMAIN_RAW, PYMEM_DOMAIN_MEM, PYMEM_DOMAIN_OBJ};

void *counted_malloc(void *context, std::size_t size)
{
    auto *original = static_cast<PyMemAllocatorEx *>(context);
    counting.count.fetch_add(1, std::memory_order_relaxed);
    return original->malloc(original->ctx, size);
}

void *counted_calloc(void *context, std::size_t count, std::size_t size)
{
    auto *original = static_cast<PyMemAllocatorEx *>(context);
    counting.count.fetch_add(1, std::memory_order_relaxed);
    return original->calloc(original->ctx, count, size);
}

void *counted_realloc(void *context, void *block, std::size_t size)
{
    auto *original = static_cast<PyMemAllocatorEx *>(context);
    counting.count.fetch_add(1, std::memory_order_relaxed);
    return original->realloc(original->ctx, block, size);
}

void counted_free(void *context, void *block)
{
    auto *original = static_cast<PyMemAllocatorEx *>(context);
    original->free(original->ctx, block);
}

PyObject *count_allocations(PyObject *, PyObject *function) noexcept
{
    for (std::size_t d = 0; d < domains.size(); ++d) {
        PyMem_GetAllocator(domains[d], &counting.original[d]);
        PyMemAllocatorEx hook{&counting.original[d], counted_malloc, counted_calloc, counted_realloc, counted_free};
        PyMem_SetAllocator(domains[d], &hook);
    }
    counting.count.store(0);
    PyObject *result = PyObject_CallNoArgs(function);
    std::size_t count = counting.count.load();
    for (std::size_t d = 0; d < domains.size(); ++d)
        PyMem_SetAllocator(domains[d], &counting.original[d]);
    if (result == nullptr)
        return nullptr;
    Py_DECREF(result);
    return PyLong_FromSize_t(count);
}

#define BINDER(name, signature)                                                                               \
    {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(bind_entry<signature>)),                \
     METH_FASTCALL | METH_KEYWORDS, nullptr}

PyMethodDef methods[] = {
    BINDER("bind_none", none_sig),
    BINDER("bind_range", range_sig),
    BINDER("bind_required3", required3_sig),
    BINDER("bind_owner", owner_sig),
    BINDER("bind_posonly", posonly_sig),
    BINDER("bind_kwonly", kwonly_sig),
    BINDER("bind_long", long_sig),
    {"call_with_keys", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(call_with_keys)), METH_FASTCALL,
     nullptr},
    {"call_entry_with_keys", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(call_entry_with_keys)),
     METH_FASTCALL, nullptr},
    {"long_road", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(long_road)), METH_FASTCALL, nullptr},
    {"same_vectorcall", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(same_vectorcall)), METH_FASTCALL,
     nullptr},
    {"bind_in_place", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(in_place)), METH_FASTCALL,
     nullptr},
    {"bind_short_slots", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(short_slots)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"guarded", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(guarded)), METH_FASTCALL, nullptr},
    {"take_pending_of", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(take_pending_of)), METH_O,
     nullptr},
    {"internal_failure_type", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(failure_type)), METH_NOARGS,
     nullptr},
    {"allocate_bytes", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(allocate_bytes)), METH_O,
     nullptr},
    {"populate", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(populate)), METH_O, nullptr},
    {"public_names_of", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(public_names_of)), METH_O,
     nullptr},
    {"register_in", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(register_in)), METH_FASTCALL,
     nullptr},
    {"render", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(render)), METH_FASTCALL, nullptr},
    {"read_quickly", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(read_quickly)), METH_O, nullptr},
    {"unsigned_long_long", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(unsigned_long_long)), METH_O,
     nullptr},
    {"count_allocations", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(count_allocations)), METH_O,
     nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition{PyModuleDef_HEAD_INIT, "_tarvex_testing", "tarvex internals, for its tests", 0, methods,
                       nullptr, nullptr, nullptr, nullptr};

} // namespace

PyMODINIT_FUNC PyInit__tarvex_testing() noexcept
{
    PyObject *module = PyModule_Create(&definition);
#ifdef Py_GIL_DISABLED
    if (module != nullptr && PyUnstable_Module_SetGIL(module, Py_MOD_GIL_NOT_USED) == -1)
        Py_CLEAR(module);
#endif
    if (module != nullptr && PyModule_AddIntConstant(module, "reads_int_digits", TARVEX_READS_INT_DIGITS) == -1)
        Py_CLEAR(module);
    // Its __all__ comes first: finding none, registration would take an
    // AttributeError, and taking an exception makes the module's failure
    // type, which some tests need still unmade.
    if (module != nullptr) {
        PyObject *all = PyList_New(0);
        if (all == nullptr || PyModule_AddObjectRef(module, "__all__", all) == -1)
            Py_CLEAR(module);
        Py_XDECREF(all);
    }
    if (module != nullptr) {
        if (Status added = add_function<BinaryFunction<Multiply>>(module); !added) {
            hand_back(std::move(added.error()));
            Py_CLEAR(module);
        }
    }
    return module;
}
