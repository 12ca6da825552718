// binding.hpp: call signatures and binding of fast calls against them
#pragma once

#include "boundary.hpp"

#include <array>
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

    constexpr std::size_t slot_count() const noexcept { return positional_names.size() + keyword_params.size(); }
};

// The general binder: binds nargs positional arguments and the keyword
// arguments named by kwnames (or none when it is null) into storage, which it
// empties first, and gives the slots back; they borrow the references of
// args. Any call binds here, and a wrong one gets its TypeError; a failure
// inside comes back as its error.
[[gnu::noinline]] Result<PyObject *const *> bind_general(const CallSignature &signature, PyObject *const *args,
                                                         std::size_t nargs, PyObject *kwnames,
                                                         std::span<PyObject *> storage) noexcept;

// Binds in place: true when the call's argument array is itself the filled
// slot array, the positional parameters in their order, the first nargs by
// position and the rest by their interned names as keywords, each once. Such
// a call binds without any check failing and needs no slot array of its own.
inline bool bind_in_place(const CallSignature &signature, std::size_t nargs, PyObject *kwnames) noexcept
{
    const std::size_t positional = signature.positional_names.size();
    if (!signature.keyword_params.empty())
        return false;
    if (kwnames == nullptr)
        return nargs == positional;
    if (nargs < signature.positional_only_count || signature.interned == nullptr)
        return false;
    const std::size_t count = static_cast<std::size_t>(tuple_size(kwnames));
    if (nargs + count != positional)
        return false;
    const std::span<const ObjectCell> names = signature.interned->cells;
    for (std::size_t k = 0; k < count; ++k)
        if (tuple_item(kwnames, static_cast<Py_ssize_t>(k)) != names[nargs + k].peek())
            return false;
    return true;
}

namespace detail {

// Binds by identity: keywords that are all the interned parameter names
// themselves, each once, bind into storage without their text being read,
// the calls that would bind in place but for the order of their keywords.
// False where a check would fail or a key needs its text, which leaves
// storage to the general binder.
[[gnu::always_inline]] inline bool bind_by_identity(const CallSignature &signature, PyObject *const *args,
                                                    std::size_t nargs, PyObject *kwnames,
                                                    std::span<PyObject *> storage) noexcept
{
    const std::size_t positional = signature.positional_names.size();
    if (kwnames == nullptr || !signature.keyword_params.empty() || signature.positional_only_count != 0 ||
        signature.interned == nullptr || storage.size() < positional || nargs > positional)
        return false;
    const std::span<const ObjectCell> names = signature.interned->cells;
    PyObject **slots = storage.data();
    // Over the parameters, not the arguments: a loop of nargs copies is
    // made a copy byte by byte by some compilers.
    for (std::size_t i = 0; i < positional; ++i)
        slots[i] = i < nargs ? args[i] : nullptr;
    const std::size_t count = static_cast<std::size_t>(tuple_size(kwnames));
    for (std::size_t k = 0; k < count; ++k) {
        PyObject *key = tuple_item(kwnames, static_cast<Py_ssize_t>(k));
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

// The calls that do not bind in place, out of line: by identity where they
// can, else in general, into an array of the signature's slots that lives
// while then() runs.
template <const CallSignature &signature, class Then>
[[gnu::noinline]] auto bind_into_storage(PyObject *const *args, std::size_t nargs, PyObject *kwnames, Then &then)
{
    std::array<PyObject *, signature.slot_count()> storage;
    if (bind_by_identity(signature, args, nargs, kwnames, storage)) [[likely]]
        return then(Result<PyObject *const *>(storage.data()));
    return then(bind_general(signature, args, nargs, kwnames, storage));
}

} // namespace detail

// Binds nargs positional arguments and the keyword arguments named by
// kwnames (or none when it is null), and gives what then() makes of the
// outcome: the call's slot array, borrowing the references of args, or the
// deferred error of a wrong call. A call that binds in place hands on its
// argument array itself, here, inline; the rest is bound out of line. The
// signature is known at compile time, and so are the loops over its
// parameters.
template <const CallSignature &signature, class Then>
[[gnu::always_inline]] inline auto bind_call(PyObject *const *args, std::size_t nargs, PyObject *kwnames,
                                             Then &&then)
{
    if (bind_in_place(signature, nargs, kwnames)) [[likely]]
        return then(Result<PyObject *const *>(args));
    return detail::bind_into_storage<signature>(args, nargs, kwnames, then);
}

} // namespace tarvex
