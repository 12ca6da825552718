// boundary_api.hpp: the interpreter's API as the module uses it, whole or limited to the stable ABI
#pragma once

// A wheel for the stable ABI (Py_LIMITED_API, set by the build) loads on
// every CPython from the version it names on: where that API lacks a macro
// the rest of the module uses, its function stands in, here, once.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#if defined(Py_LIMITED_API) && defined(Py_GIL_DISABLED)
#error "a free-threaded interpreter loads no module built for the stable ABI"
#endif

namespace tarvex {

#ifdef Py_LIMITED_API
inline constexpr bool stable_abi = true;
#else
inline constexpr bool stable_abi = false;
#endif

// The size and the items of a tuple the interpreter made: a call's keyword
// names.
inline Py_ssize_t tuple_size(PyObject *tuple) noexcept
{
#ifdef Py_LIMITED_API
    return PyTuple_Size(tuple);
#else
    return PyTuple_GET_SIZE(tuple);
#endif
}

inline PyObject *tuple_item(PyObject *tuple, Py_ssize_t index) noexcept
{
#ifdef Py_LIMITED_API
    return PyTuple_GetItem(tuple, index);
#else
    return PyTuple_GET_ITEM(tuple, index);
#endif
}

} // namespace tarvex
