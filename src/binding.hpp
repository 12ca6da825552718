// binding.hpp: call signatures and binding of fast calls against them
#pragma once

#include "boundary.hpp"

#include <atomic>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace tarvex {

struct KeywordParam {
    std::string_view name;
    bool required;
};

// The interned str objects of a signature's parameter names, positional names
// first, made on the first call that passes keywords. A signature's cells are
// an array sized by its name arrays, one cell a name. Keys are compared with
// them by identity before their bytes are compared; an empty cell matches no
// key, so the comparison needs the cells filled no more than it needs order.
struct NameCells {
    std::span<ObjectCell> cells;
    // Set once every cell is filled: until then, a call with keywords fills them.
    std::atomic<bool> filled{false};

    bool ready() const noexcept { return filled.load(std::memory_order_acquire); }
};

// The static description of one function's parameters.
struct CallSignature {
    std::string_view function_name;
    std::span<const std::string_view> positional_names;
    std::span<const KeywordParam> keyword_params;
    std::optional<std::string_view> owner_name;
    std::size_t positional_only_count;
    std::size_t required_positional_count;
    NameCells *interned;

    std::size_t slot_count() const noexcept { return positional_names.size() + keyword_params.size(); }
};

// Binds nargs positional arguments and the keyword arguments named by kwnames
// (or none when it is null) into slots, which the caller provides empty. The
// slots borrow the references of args.
Status bind_call_general(const CallSignature &signature, PyObject *const *args, std::size_t nargs,
                         PyObject *kwnames, PyObject **slots, std::size_t slot_count);

namespace detail {

// Keywords that are all the interned parameter names themselves, each once,
// bind here without reading their text. False leaves the rest to the general
// path, which starts again from empty slots.
inline bool bind_by_identity(const CallSignature &signature, PyObject *const *args, std::size_t nargs,
                             PyObject *kwnames, PyObject **slots)
{
    const std::span<const ObjectCell> names = signature.interned->cells;
    const std::size_t positional = signature.positional_names.size();
    // Over the parameters, not the arguments: a loop of nargs copies is
    // made a copy byte by byte by some compilers.
    for (std::size_t i = 0; i < positional; ++i)
        slots[i] = i < nargs ? args[i] : nullptr;
    const std::size_t count = static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames));
    for (std::size_t k = 0; k < count; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, static_cast<Py_ssize_t>(k));
        std::size_t i = 0;
        while (i < positional && names[i].peek() != key)
            ++i;
        if (i == positional || slots[i] != nullptr)
            return false;
        slots[i] = args[nargs + k];
    }
    for (std::size_t i = 0; i < signature.required_positional_count; ++i)
        if (slots[i] == nullptr)
            return false;
    return true;
}

} // namespace detail

// True when the call's argument array is itself the filled slot array: the
// positional parameters in their order, the first nargs by position and the
// rest by their interned names as keywords, each once. Such a call binds
// without any check failing and needs no slot array of its own.
inline bool binds_in_place(const CallSignature &signature, std::size_t nargs, PyObject *kwnames) noexcept
{
    const std::size_t positional = signature.positional_names.size();
    if (!signature.keyword_params.empty())
        return false;
    if (kwnames == nullptr)
        return nargs == positional;
    if (nargs < signature.positional_only_count || signature.interned == nullptr)
        return false;
    const std::size_t count = static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames));
    if (nargs + count != positional)
        return false;
    const std::span<const ObjectCell> names = signature.interned->cells;
    for (std::size_t k = 0; k < count; ++k)
        if (PyTuple_GET_ITEM(kwnames, static_cast<Py_ssize_t>(k)) != names[nargs + k].peek())
            return false;
    return true;
}

// The calls that bind without any check failing: exactly the positional
// parameters by position, or the interned names as keywords. False leaves the
// slots as they were given, empty.
inline bool bind_quickly(const CallSignature &signature, PyObject *const *args, std::size_t nargs,
                         PyObject *kwnames, PyObject **slots, std::size_t slot_count)
{
    const std::size_t positional = signature.positional_names.size();
    if (!signature.keyword_params.empty() || slot_count < positional || nargs > positional)
        return false;
    if (kwnames == nullptr) {
        if (nargs != positional || nargs != signature.required_positional_count)
            return false;
        for (std::size_t i = 0; i < nargs; ++i)
            slots[i] = args[i];
        return true;
    }
    if (signature.positional_only_count != 0 || signature.interned == nullptr)
        return false;
    if (detail::bind_by_identity(signature, args, nargs, kwnames, slots))
        return true;
    for (std::size_t i = 0; i < positional; ++i)
        slots[i] = nullptr;
    return false;
}

inline Status bind_call(const CallSignature &signature, PyObject *const *args, std::size_t nargs,
                        PyObject *kwnames, PyObject **slots, std::size_t slot_count)
{
    if (bind_quickly(signature, args, nargs, kwnames, slots, slot_count)) [[likely]]
        return {};
    return bind_call_general(signature, args, nargs, kwnames, slots, slot_count);
}

} // namespace tarvex
