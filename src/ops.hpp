// ops.hpp: the functions of two unsigned 64-bit integers, each a record that the call machinery serves
#pragma once

#include "function.hpp"

#include <array>
#include <cstdint>
#include <string_view>

namespace tarvex {

// add(a, b): the sum modulo 2**64.
struct Add {
    static constexpr std::string_view name = "add";
    static constexpr std::array<std::string_view, 2> parameters{"a", "b"};
    // Unsigned arithmetic: the carry out of the top bit is dropped.
    static std::uint64_t combine(std::uint64_t a, std::uint64_t b) noexcept { return a + b; }
};

// Made once, in ops.cpp, built for speed as the rest of the call's roads.
extern template class BinaryFunction<Add>;

} // namespace tarvex
