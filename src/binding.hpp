// binding.hpp: call signatures and binding of fast calls against them
#pragma once

#include "boundary.hpp"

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
// first, made on the first call that passes keywords. Keys are compared with
// them by identity before their bytes are compared.
struct NameCells {
    std::span<PyObject *> cells;
    bool ready = false;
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

inline Status bind_call(const CallSignature &signature, PyObject *const *args, std::size_t nargs,
                        PyObject *kwnames, PyObject **slots, std::size_t slot_count)
{
    // Exactly the positional parameters, all given by position.
    if (kwnames == nullptr && nargs == signature.positional_names.size() &&
        nargs == signature.required_positional_count && signature.keyword_params.empty() &&
        slot_count >= nargs) [[likely]] {
        for (std::size_t i = 0; i < nargs; ++i)
            slots[i] = args[i];
        return {};
    }
    return bind_call_general(signature, args, nargs, kwnames, slots, slot_count);
}

} // namespace tarvex
