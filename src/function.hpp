// function.hpp: the call machinery that serves every function of two unsigned 64-bit integers, made from its record
#pragma once

#include "binding.hpp"
#include "boundary.hpp"
#include "convert.hpp"

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tarvex {

// What defines such a function: its name, its two parameters' names, and the
// step that combines their values. Names are string literals, so that their
// views end in a NUL.
template <class Op>
concept BinaryOp = requires(std::uint64_t value) {
    { Op::name } -> std::convertible_to<std::string_view>;
    { Op::parameters } -> std::convertible_to<std::span<const std::string_view, 2>>;
    { Op::combine(value, value) } noexcept -> std::same_as<std::uint64_t>;
};

namespace detail {

// "name(first, second)\n--\n\n": the interpreter reads the function's
// __text_signature__ from it and leaves no __doc__.
template <BinaryOp Op> constexpr auto text_signature = [] {
    constexpr std::string_view parts[] = {Op::name, "(", Op::parameters[0], ", ", Op::parameters[1], ")\n--\n\n"};
    constexpr std::size_t size = [&] {
        std::size_t total = 0;
        for (std::string_view part : parts)
            total += part.size();
        return total;
    }();
    std::array<char, size + 1> text{};
    std::size_t at = 0;
    for (std::string_view part : parts)
        for (char c : part)
            text[at++] = c;
    return text;
}();

} // namespace detail

// The function that Op defines: its call signature, its method record and
// its entries, the same code for every such function. The record's entry
// serves the interpreter's specialised calls, the vectorcall every other one;
// each takes shorter roads where a call allows, and gives what the long road,
// the general binder and the guarded reading, gives.
template <BinaryOp Op> class BinaryFunction {
private:
    static std::array<ObjectCell, 2> name_cells;
    static NameCells names;

public:
    static constexpr CallSignature signature{
        .function_name = Op::name,
        .positional_names = Op::parameters,
        .keyword_params = {},
        .owner_name = std::nullopt,
        .positional_only_count = 0,
        .required_positional_count = 2,
        .interned = &names,
    };
    // The interpreter takes the record by a mutable pointer, but nothing
    // writes to it; a function object refers to it for as long as it lives.
    // It is the one record of a table that ends as a module's does, which
    // some builds have the interpreter make the function from.
    static PyMethodDef method_table[2];

    [[gnu::noinline]] static PyObject *entry(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                             PyObject *kwnames) noexcept;
    // What the interpreter's generic trampoline would do with the record's
    // entry, less the trampoline. The arguments' offset flag is ignored.
    static PyObject *vectorcall(PyObject *callable, PyObject *const *args, std::size_t nargsf,
                                PyObject *kwnames) noexcept;
    // The long road: the general binder, then the guarded reading.
    static PyObject *in_full(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept;

private:
    // The call once it is bound: the error raised, or the quick read of two
    // ints, else the guarded reading.
    [[gnu::always_inline]] static PyObject *combine_slots(Result<PyObject *const *> &&bound) noexcept;
    // Reads the bound arguments, first before second, and makes the result.
    // Its frame is on the stack through each argument's __index__: one read's
    // result at a time, and the error's rewording out of line.
    [[gnu::always_inline]] static Result<Ref> combine_bound(PyObject *const *slots);
    [[gnu::cold, gnu::noinline]] static Result<Ref> argument_failure(std::size_t i, ErrorValue &&error);
    [[gnu::noinline]] static PyObject *combine_in_full(PyObject *const *slots) noexcept;
    // The error of the quick read of parameter i, pending, as the full read
    // would have made it the call's.
    [[gnu::cold, gnu::noinline]] static PyObject *raise_read_failure(std::size_t i) noexcept;
    [[gnu::cold, gnu::noinline]] static PyObject *raise_result_failure() noexcept;
};

template <BinaryOp Op> constinit std::array<ObjectCell, 2> BinaryFunction<Op>::name_cells{};
template <BinaryOp Op> constinit NameCells BinaryFunction<Op>::names{name_cells};

// Initialised by the compiler, not at load time.
template <BinaryOp Op>
PyMethodDef BinaryFunction<Op>::method_table[2]{
    {
        Op::name.data(),
        reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry)),
        METH_FASTCALL | METH_KEYWORDS,
        detail::text_signature<Op>.data(),
    },
    {},
};
static_assert((METH_FASTCALL | METH_KEYWORDS) == 0x0082);

// The road of one call, top to bottom: bind_call gives the slot array or the
// deferred error of a wrong call, and combine_slots reads and combines. The
// guarded reading is the whole call once it is bound; the common call takes
// a shorter road through it. Binding leaves nothing behind but the interned
// parameter names, made once for the process, and the general binder
// catches its own failures; reading two ints that read without error cannot
// fail. Neither needs the guard's work, and whatever the quick read cannot
// settle goes on under the guard from that point. Making the result can
// fail, and that failure is raised under the guard, as in the long road.
// Every step of the common call is inlined here, by clang (the musl build's
// compiler) as by gcc, which does so unasked.
template <BinaryOp Op>
PyObject *BinaryFunction<Op>::entry(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept
{
    return bind_call<signature>(args, static_cast<std::size_t>(nargs), kwnames,
                                [] [[gnu::always_inline]] (Result<PyObject *const *> &&bound) noexcept {
                                    return combine_slots(std::move(bound));
                                });
}

template <BinaryOp Op>
inline PyObject *BinaryFunction<Op>::combine_slots(Result<PyObject *const *> &&bound) noexcept
{
    if (!bound) [[unlikely]]
        return raise_error(std::move(bound.error()));
    PyObject *const *slots = *bound;
    std::uint64_t first, second;
    switch (read_two_u64_quickly(slots[0], slots[1], first, second)) {
    [[likely]] case QuickRead::read:
        break;
    case QuickRead::left:
        return combine_in_full(slots);
    case QuickRead::first_failed:
        return raise_read_failure(0);
    case QuickRead::second_failed:
        return raise_read_failure(1);
    }
    if (PyObject *result = PyLong_FromUnsignedLongLong(Op::combine(first, second))) [[likely]]
        return result;
    return raise_result_failure();
}

// One copy of the call: the vectorcall goes on in the record's entry.
template <BinaryOp Op>
PyObject *BinaryFunction<Op>::vectorcall(PyObject *callable, PyObject *const *args, std::size_t nargsf,
                                         PyObject *kwnames) noexcept
{
    return entry(callable, args, PyVectorcall_NARGS(nargsf), kwnames);
}

template <BinaryOp Op>
PyObject *BinaryFunction<Op>::in_full(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept
{
    return run_entry([&]() -> Result<Ref> {
        std::array<PyObject *, signature.slot_count()> slots{};
        Result<PyObject *const *> bound = bind_general(signature, args, static_cast<std::size_t>(nargs), kwnames, slots);
        if (!bound)
            return failed(std::move(bound.error()));
        return combine_bound(*bound);
    });
}

template <BinaryOp Op> inline Result<Ref> BinaryFunction<Op>::combine_bound(PyObject *const *slots)
{
    std::array<std::uint64_t, 2> values;
    for (std::size_t i = 0; i < values.size(); ++i) {
        Result<std::uint64_t> value = extract_u64(slots[i]);
        if (!value) [[unlikely]]
            return argument_failure(i, std::move(value.error()));
        values[i] = *value;
    }
    return must(PyLong_FromUnsignedLongLong(Op::combine(values[0], values[1])));
}

template <BinaryOp Op> Result<Ref> BinaryFunction<Op>::argument_failure(std::size_t i, ErrorValue &&error)
{
    return failed(reword_argument_error(Op::parameters[i], std::move(error)));
}

template <BinaryOp Op> PyObject *BinaryFunction<Op>::combine_in_full(PyObject *const *slots) noexcept
{
    return run_entry([&] { return combine_bound(slots); });
}

template <BinaryOp Op> PyObject *BinaryFunction<Op>::raise_read_failure(std::size_t i) noexcept
{
    return run_entry([i]() -> Result<Ref> { return failed(reword_argument_error(Op::parameters[i], fetch_pending())); });
}

template <BinaryOp Op> PyObject *BinaryFunction<Op>::raise_result_failure() noexcept
{
    return run_entry([]() -> Result<Ref> { api_failure(); });
}

} // namespace tarvex
