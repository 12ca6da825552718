// floor_add.cpp: the least an add with tarvex's conversions can cost; it
// binds and converts as tarvex does and formats no message at all.
#include "convert.hpp" // read_u64_quickly: the same reading of an int's digits

namespace {

PyObject *name_a, *name_b;

[[gnu::cold, gnu::noinline]] PyObject *bad_call()
{
    PyErr_SetString(PyExc_TypeError, "bad call");
    return nullptr;
}

[[gnu::noinline]] bool read_u64_fully(PyObject *object, std::uint64_t &value)
{
    if (PyLong_Check(object)) {
        value = PyLong_AsUnsignedLongLong(object);
    } else {
        PyObject *index = PyNumber_Index(object);
        if (index == nullptr)
            return false;
        value = PyLong_AsUnsignedLongLong(index);
        Py_DECREF(index);
    }
    return value != UINT64_MAX || !PyErr_Occurred();
}

inline bool read_u64(PyObject *object, std::uint64_t &value)
{
    return tarvex::read_u64_quickly(object, value) || read_u64_fully(object, value);
}

int slot_of(PyObject *key)
{
    if (key == name_a)
        return 0;
    if (key == name_b)
        return 1;
    if (!PyUnicode_Check(key))
        return -1;
    if (PyUnicode_CompareWithASCIIString(key, "a") == 0)
        return 0;
    if (PyUnicode_CompareWithASCIIString(key, "b") == 0)
        return 1;
    return -1;
}

[[gnu::noinline]] bool bind_keywords(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **slots)
{
    if (nargs > 2)
        return false;
    for (Py_ssize_t i = 0; i < nargs; ++i)
        slots[i] = args[i];
    Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < count; ++i) {
        int slot = slot_of(PyTuple_GET_ITEM(kwnames, i));
        if (slot < 0 || slots[slot] != nullptr)
            return false;
        slots[slot] = args[nargs + i];
    }
    return slots[0] != nullptr && slots[1] != nullptr;
}

PyObject *add(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    PyObject *slots[2] = {nullptr, nullptr};
    if (kwnames == nullptr && nargs == 2) {
        slots[0] = args[0];
        slots[1] = args[1];
    } else if (kwnames == nullptr || !bind_keywords(args, nargs, kwnames, slots)) {
        return bad_call();
    }
    std::uint64_t a, b;
    if (!read_u64(slots[0], a) || !read_u64(slots[1], b))
        return nullptr;
    return PyLong_FromUnsignedLongLong(a + b);
}

// The limits: the same call with nothing of add in it. Neither reads its
// arguments; each makes the result of one shape, a small int (no
// allocation) or the large values' sum (an allocation).
PyObject *dispatch(PyObject *, PyObject *const *, Py_ssize_t, PyObject *) { return PyLong_FromUnsignedLongLong(3); }

PyObject *dispatch_large(PyObject *, PyObject *const *, Py_ssize_t, PyObject *)
{
    return PyLong_FromUnsignedLongLong((std::uint64_t{1} << 63) - 1);
}

PyMethodDef methods[] = {
    {"add", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(add)), METH_FASTCALL | METH_KEYWORDS,
     "add(a, b)\n--\n\n"},
    {"dispatch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dispatch)), METH_FASTCALL | METH_KEYWORDS,
     nullptr},
    {"dispatch_large", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dispatch_large)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition = {PyModuleDef_HEAD_INIT, "floor_add", "", 0, methods, nullptr, nullptr, nullptr, nullptr};

} // namespace

PyMODINIT_FUNC PyInit_floor_add()
{
    name_a = PyUnicode_InternFromString("a");
    name_b = PyUnicode_InternFromString("b");
    if (name_a == nullptr || name_b == nullptr)
        return nullptr;
    PyObject *module = PyModule_Create(&definition);
#ifdef Py_GIL_DISABLED
    // The two names are made before any call; calls share nothing else.
    if (module != nullptr)
        PyUnstable_Module_SetGIL(module, Py_MOD_GIL_NOT_USED);
#endif
    return module;
}
