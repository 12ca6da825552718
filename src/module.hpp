// module.hpp: the module record and how the module object is made
#pragma once

#include "boundary.hpp"
#include "ops.hpp"

#include <atomic>
#include <cstdint>

namespace tarvex {

// The static record that defines the module. Writable: the interpreter
// completes the definition's head on first use.
struct ModuleRecord {
    Status (*init_hook)(PyObject *module);
    PyModuleDef definition;
    // The interpreter that claimed the module; -1 until one has. Several
    // interpreters may claim at once, each under its own lock.
    std::atomic<std::int64_t> owner_interpreter;
    static_assert(std::atomic<std::int64_t>::is_always_lock_free);
    // The created module, kept for the rest of the process.
    ObjectCell cached_module;
};

Result<Ref> obtain_module(ModuleRecord &record);
Status populate_module(PyObject *module);
// The function of the one record of a method table, bound to the module.
Result<Ref> new_module_function(PyMethodDef *table, PyObject *module);
// Makes that function in the module, with the vectorcall given for it, and
// makes it public: for every function that the call machinery serves, by
// its class.
Status add_function(PyObject *module, PyMethodDef *table, vectorcallfunc vectorcall);
template <class Function> Status add_function(PyObject *module)
{
    return add_function(module, Function::method_table, Function::vectorcall);
}
Status register_function(PyObject *module, Ref function);
Status set_public_attribute(PyObject *module, PyObject *name, PyObject *value);
Result<Ref> public_names(PyObject *module);

} // namespace tarvex
