// module.cpp: PyInit_tarvex, the module record and the module's population
#include "module.hpp"

#ifdef Py_LIMITED_API
#include <dlfcn.h>
#endif

namespace tarvex {

namespace {

ModuleRecord the_module{
    populate_module,
    {
        PyModuleDef_HEAD_INIT,
        "tarvex",
        "", // __doc__ is the empty string, not None
        0,  // no per-module state; the interpreter may initialise it again
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    },
    {-1},
    {},
};

ObjectCell all_attribute_cell;
ObjectCell name_attribute_cell;

// A new reference to a process-wide interned name.
Ref cached_name(ObjectCell &cell, std::string_view name)
{
    PyObject *held = cell.get();
    if (held == nullptr)
        held = cell.fill(intern_name(name));
    return Ref::borrow(held);
}

[[gnu::cold, gnu::noinline]] ErrorValue refuse_sub_interpreter() noexcept
{
    return ErrorValue::with_message(PyExc_ImportError, Text("tarvex does not support sub-interpreters"));
}

// The import system's own verdict on a single-phase module in the current
// interpreter, exported by 3.12 from an internal header. It honours the
// interpreter's override (_imp._override_multi_interp_extensions_check).
using SubinterpreterCheck = int (*)(const char *name);
#if !defined(Py_LIMITED_API) && PY_VERSION_HEX < 0x030D0000
extern "C" int _PyImport_CheckSubinterpIncompatibleExtensionAllowed(const char *name);
#endif

// Where the interpreter needs the verdict asked: on 3.12, where a build for
// it links the verdict, and a build for the stable ABI, which may load on
// any version, looks it up in the running 3.12. Elsewhere none.
SubinterpreterCheck subinterpreter_check() noexcept
{
#ifdef Py_LIMITED_API
    if (Py_Version >= 0x030D0000)
        return nullptr;
    return reinterpret_cast<SubinterpreterCheck>(
        dlsym(RTLD_DEFAULT, "_PyImport_CheckSubinterpIncompatibleExtensionAllowed"));
#elif PY_VERSION_HEX < 0x030D0000
    return _PyImport_CheckSubinterpIncompatibleExtensionAllowed;
#else
    return nullptr;
#endif
}

// An interpreter that admits only extensions built for several interpreters
// refuses this one, on 3.12 only after its initialisation has run. It must
// not claim or cache anything first, or it would leave the process without
// the module. From 3.13 the import system refuses before the call.
bool refuses_single_phase_modules() noexcept
{
    SubinterpreterCheck allowed = subinterpreter_check();
    if (allowed == nullptr || allowed("tarvex") == 0)
        return false;
    (void)fetch_unchecked(); // its ImportError; the module's own is raised instead
    return true;
}

// Claims the module for the current interpreter, or refuses it. A refused
// interpreter must leave nothing behind for the owner, and above all not
// the InternalFailure type: on 3.12 an isolated interpreter has an allocator
// of its own, so a type made there lives in that interpreter's heap, and the
// owner frees it into its own. Nothing here makes a process-wide object:
// the exceptions taken are the interpreter's, never an InternalFailure, and
// are taken without the look at their type that would make it; and nothing
// here fails internally, for the guard would make the type to report it.
Status claim_module(ModuleRecord &record) noexcept
{
    std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1)
        return failed(fetch_unchecked());
    if (refuses_single_phase_modules())
        return failed(refuse_sub_interpreter());
    std::int64_t unclaimed = -1;
    if (!record.owner_interpreter.compare_exchange_strong(unclaimed, id) && unclaimed != id)
        return failed(refuse_sub_interpreter());
    return {};
}

// PyModule_Create2 completes the definition's head in place, unguarded:
// without the global lock, threads that make the module at once take turns
// for that step, which runs no interpreter code.
void ready_definition([[maybe_unused]] PyModuleDef &definition)
{
#ifdef Py_GIL_DISABLED
    static PyMutex readying{};
    PyMutex_Lock(&readying);
    (void)PyModuleDef_Init(&definition);
    PyMutex_Unlock(&readying);
#endif
}

} // namespace

Result<Ref> obtain_module(ModuleRecord &record)
{
    if (Status claimed = claim_module(record); !claimed)
        return failed(std::move(claimed.error()));

    if (PyObject *cached = record.cached_module.get())
        return Ref::borrow(cached);

    ready_definition(record.definition);
    // With the API version of the build, or the stable ABI's.
    PyObject *created = PyModule_Create(&record.definition);
    if (created == nullptr)
        return failed(fetch_pending());
    Ref module = Ref::steal(created);
#ifdef Py_GIL_DISABLED
    // Every process-wide cell is filled atomically, and a call shares nothing
    // else: the interpreter may keep its global lock off.
    if (PyUnstable_Module_SetGIL(module.get(), Py_MOD_GIL_NOT_USED) == -1)
        return failed(fetch_pending());
#endif
    if (Status populated = record.init_hook(module.get()); !populated)
        return failed(std::move(populated.error()));

    // Population runs interpreter code, and other threads may have made a
    // module meanwhile, or this one imported it again: the first one stored
    // is the process's.
    return Ref::borrow(record.cached_module.fill(std::move(module)));
}

Status populate_module(PyObject *module) { return add_function<BinaryFunction<Add>>(module); }

Status add_function(PyObject *module, PyMethodDef *table, [[maybe_unused]] vectorcallfunc vectorcall)
{
    Result<Ref> function = new_module_function(table, module);
    if (!function)
        return failed(std::move(function.error()));
    // Calls that go through the function object's vectorcall, which is every
    // keyword call from 3.13 on, enter the function directly. The specialised
    // calls of the interpreter take the record's entry, as for any built-in.
    // The stable ABI hides the function object's layout: there the
    // interpreter's own vectorcall goes on to the record's entry.
#ifndef Py_LIMITED_API
    reinterpret_cast<PyCFunctionObject *>(function->get())->vectorcall = vectorcall;
#endif
    return register_function(module, std::move(*function));
}

#if defined(Py_GIL_DISABLED) && PY_VERSION_HEX < 0x030E0000
// Without the global lock, 3.13 has every call of every thread write the
// function's count, unless the interpreter made the function itself, from a
// module's method table: that count it defers, and makes immortal once a
// second thread starts, and an extension has no other way to ask for it.
// The function is made so in the module and taken back out at once, before
// anything can see the module, whose attributes are then set as elsewhere.
Result<Ref> new_module_function(PyMethodDef *table, PyObject *module)
{
    if (PyModule_AddFunctions(module, table) == -1)
        return failed(fetch_pending());
    PyObject *function = nullptr;
    int found = PyDict_PopString(PyModule_GetDict(module), table->ml_name, &function);
    if (found == -1)
        return failed(fetch_pending());
    if (found == 0)
        fail("the module lost the function the interpreter made in it");
    return Ref::steal(function);
}
#else
Result<Ref> new_module_function(PyMethodDef *table, PyObject *module)
{
    PyObject *name = PyModule_GetNameObject(module);
    if (name == nullptr)
        return failed(fetch_pending());
    Ref module_name = Ref::steal(name);
    PyObject *function = PyCMethod_New(table, module, module_name.get(), nullptr);
    if (function == nullptr)
        return failed(fetch_pending());
#ifdef Py_GIL_DISABLED
    // As the interpreter does for the functions of its own modules: threads
    // that load the function from the module do not contend for its count.
    (void)PyUnstable_Object_EnableDeferredRefcount(function);
#endif
    return Ref::steal(function);
}
#endif

Status register_function(PyObject *module, Ref function)
{
    Ref name_attribute = cached_name(name_attribute_cell, "__name__");
    PyObject *name = PyObject_GetAttr(function.get(), name_attribute.get());
    if (name == nullptr)
        return failed(fetch_pending());
    Ref owned_name = Ref::steal(name);
    if (!PyUnicode_Check(name))
        return failed(ErrorValue::conversion(Py_TYPE(name), "str", fetch_pending));
    return set_public_attribute(module, name, function.get());
}

Status set_public_attribute(PyObject *module, PyObject *name, PyObject *value)
{
    Result<Ref> names = public_names(module);
    if (!names)
        return failed(std::move(names.error()));
    if (PyList_Append(names->get(), name) == -1) {
        ErrorValue error = fetch_pending();
        Text text("could not append __name__ to __all__: ");
        text.append(debug_text(error, fetch_pending));
        fail(std::move(text));
    }
    *names = Ref();
    if (PyObject_SetAttr(module, name, value) == -1)
        return failed(fetch_pending());
    return {};
}

Result<Ref> public_names(PyObject *module)
{
    Ref all_attribute = cached_name(all_attribute_cell, "__all__");
    PyObject *found = PyObject_GetAttr(module, all_attribute.get());
    if (found != nullptr) {
        Ref names = Ref::steal(found);
        if (!PyList_Check(found))
            return failed(ErrorValue::conversion(Py_TYPE(found), "list", fetch_pending));
        return names;
    }
    ErrorValue error = fetch_pending();
    make_complete(error);
    if (!PyErr_GivenExceptionMatches(reinterpret_cast<PyObject *>(Py_TYPE(error.exception())),
                                     PyExc_AttributeError))
        return failed(std::move(error));
    Ref names = must(PyList_New(0));
    if (PyObject_SetAttr(module, all_attribute.get(), names.get()) == -1)
        return failed(fetch_pending());
    return names;
}

} // namespace tarvex

PyMODINIT_FUNC PyInit_tarvex() noexcept
{
    return tarvex::run_entry([] { return tarvex::obtain_module(tarvex::the_module); });
}
