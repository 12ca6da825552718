// convert.hpp: arguments read as unsigned 64-bit integers, and the errors of that reading
#pragma once

#include "boundary.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace tarvex {

// The interpreters whose private int layout the digit read below relies on,
// and the tests check: 3.12 to 3.15. Any other, and a build for the stable
// ABI, which may load on any, take the public calls.
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x03100000 && !defined(Py_LIMITED_API)
#define TARVEX_READS_INT_DIGITS 1
#else
#define TARVEX_READS_INT_DIGITS 0
#endif

// PyLong_Check, which the stable ABI makes a call (for the type's flags)
// that an int of the exact type need not make.
inline bool is_int(PyObject *object) noexcept
{
    if constexpr (stable_abi)
        if (Py_IS_TYPE(object, &PyLong_Type))
            return true;
    return PyLong_Check(object);
}

// The value of an int that reads without error, non-negative and below 2**64,
// taken from its digits: what PyLong_AsUnsignedLongLong would give, without
// the call. False for every other int, and read_u64_quickly also for every
// object that is no int; extract_u64 reads those in full. Under the stable
// ABI the layout is hidden, and the full read is itself the one call that
// reads an int: a quick read would only make it twice.
inline bool read_int_quickly([[maybe_unused]] PyObject *object, [[maybe_unused]] std::uint64_t &value) noexcept
{
#ifdef Py_LIMITED_API
    return false;
#else
    const PyLongObject *number = reinterpret_cast<const PyLongObject *>(object);
    if (PyUnstable_Long_IsCompact(number)) {
        Py_ssize_t compact = PyUnstable_Long_CompactValue(number);
        value = static_cast<std::uint64_t>(compact);
        return compact >= 0;
    }
#if TARVEX_READS_INT_DIGITS
    // lv_tag holds the digit count above the sign and flag bits; a positive
    // int has sign bits 0, and an int with a flag set is left to the call.
    static_assert(PyLong_SHIFT == 30 && sizeof(digit) == 4);
    static_assert(_PyLong_NON_SIZE_BITS == 3 && _PyLong_SIGN_MASK == 3);
    static_assert(std::is_same_v<decltype(number->long_value.lv_tag), std::uintptr_t>);
    static_assert(offsetof(_PyLongValue, ob_digit) == sizeof(std::uintptr_t));
    const std::uintptr_t tag = number->long_value.lv_tag;
    const digit *digits = number->long_value.ob_digit;
    if (tag == (2 << _PyLong_NON_SIZE_BITS)) {
        value = digits[0] | static_cast<std::uint64_t>(digits[1]) << 30;
        return true;
    }
    if (tag == (3 << _PyLong_NON_SIZE_BITS) && digits[2] < (1u << 4)) {
        value = digits[0] | static_cast<std::uint64_t>(digits[1]) << 30 | static_cast<std::uint64_t>(digits[2]) << 60;
        return true;
    }
#endif
    return false;
#endif
}

inline bool read_u64_quickly(PyObject *object, std::uint64_t &value) noexcept
{
    return is_int(object) && read_int_quickly(object, value);
}

// What the quick read of two values settled: both values, neither (the full
// read takes both), or, under the stable ABI alone, the error of the first
// or the second value's read, left pending for the entry to take.
enum class QuickRead { read, left, first_failed, second_failed };

// Two values read quickly: where both are ints of at most one digit and
// neither is negative, one test of their tags together settles both.
// Under the stable ABI an int is read by the interpreter's own read, whose
// errors (negative, too large) are those of the full read: the first value
// before the second, and none after an error. Inlined into each entry
// whatever the compiler weighs it at: clang leaves it a call of its own
// otherwise.
[[gnu::always_inline]] inline QuickRead read_two_u64_quickly(PyObject *first, PyObject *second, std::uint64_t &a,
                                                             std::uint64_t &b) noexcept
{
#ifdef Py_LIMITED_API
    if (!is_int(first) || !is_int(second))
        return QuickRead::left;
    // All ones is a value, or the read's error.
    a = PyLong_AsUnsignedLongLong(first);
    if (a == UINT64_MAX && PyErr_Occurred()) [[unlikely]]
        return QuickRead::first_failed;
    b = PyLong_AsUnsignedLongLong(second);
    if (b == UINT64_MAX && PyErr_Occurred()) [[unlikely]]
        return QuickRead::second_failed;
    return QuickRead::read;
#else
#if TARVEX_READS_INT_DIGITS
    if (PyLong_Check(first) && PyLong_Check(second)) {
        const _PyLongValue &x = reinterpret_cast<const PyLongObject *>(first)->long_value;
        const _PyLongValue &y = reinterpret_cast<const PyLongObject *>(second)->long_value;
        // The sign bits: 0 positive, 1 zero, 2 negative.
        const std::uintptr_t tags = x.lv_tag | y.lv_tag;
        if (tags < (2 << _PyLong_NON_SIZE_BITS) && (tags & 2) == 0) [[likely]] {
            a = (x.lv_tag & 1) != 0 ? 0 : x.ob_digit[0];
            b = (y.lv_tag & 1) != 0 ? 0 : y.ob_digit[0];
            return QuickRead::read;
        }
        return read_int_quickly(first, a) && read_int_quickly(second, b) ? QuickRead::read : QuickRead::left;
    }
#endif
    return read_u64_quickly(first, a) && read_u64_quickly(second, b) ? QuickRead::read : QuickRead::left;
#endif
}

namespace detail {

// The reads that the quick one leaves, out of line.
Result<std::uint64_t> extract_from_index(PyObject *object);
// PyLong_AsUnsignedLongLong gave all ones: an error, or the value itself.
Result<std::uint64_t> pending_or_all_ones();

} // namespace detail

// The full read, for whatever the quick one leaves: PyLong_AsUnsignedLongLong
// for an int, and an object's __index__ for anything else.
inline Result<std::uint64_t> extract_u64_in_full(PyObject *object)
{
    if (!is_int(object))
        return detail::extract_from_index(object);
    std::uint64_t value = PyLong_AsUnsignedLongLong(object);
    if (value == UINT64_MAX)
        return detail::pending_or_all_ones();
    return value;
}

// The value of an int, or of an object's __index__, as an unsigned 64-bit
// integer: the quick read, and the full one for everything it leaves.
inline Result<std::uint64_t> extract_u64(PyObject *object)
{
    if (std::uint64_t value; read_u64_quickly(object, value)) [[likely]]
        return value;
    return extract_u64_in_full(object);
}

// Names the parameter in a conversion error whose type is exactly TypeError.
ErrorValue reword_argument_error(std::string_view name, ErrorValue error);

} // namespace tarvex
