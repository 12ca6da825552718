// boundary_text.cpp: the module's own memory, and the growth of texts
#include "boundary_text.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tarvex {

namespace {

// Formats without allocating: this runs when memory is gone.
void write_allocation_failure(std::size_t size) noexcept
{
    // Room for the 20 digits of the largest 64-bit size and the NUL.
    char digits[24];
    int length = std::snprintf(digits, sizeof digits, "%zu", size);
    std::fputs("memory allocation of ", stderr);
    std::fwrite(digits, 1, static_cast<std::size_t>(length), stderr);
    std::fputs(" bytes failed\n", stderr);
    std::fflush(stderr);
}

} // namespace

void allocation_failed(std::size_t size) noexcept
{
    write_allocation_failure(size);
    std::abort();
}

// malloc may give null for a size of 0, which would end the process here; grow asks for at least
// 192 bytes.
void *allocate(std::size_t size) noexcept
{
    void *block = std::malloc(size);
    if (block == nullptr) [[unlikely]]
        allocation_failed(size);
    return block;
}

void *reallocate(void *block, std::size_t size) noexcept
{
    void *grown = std::realloc(block, size);
    if (grown == nullptr) [[unlikely]]
        allocation_failed(size);
    return grown;
}

// The block may move, so a view() or c_str() taken earlier no longer holds.
void Text::grow(std::size_t more)
{
    // No object is larger than PTRDIFF_MAX; this also bounds the sums below.
    if (more > PTRDIFF_MAX / 2 || size_ > PTRDIFF_MAX / 2) [[unlikely]]
        allocation_failed(more + size_ + 1);
    std::size_t needed = size_ + more + 1;
    // With 90 bytes held in the inline 96 and 200 more to come, needed is 291, and capacity goes
    // from 192 to 384.
    std::size_t capacity = capacity_ * 2;
    while (capacity < needed)
        capacity *= 2;
    if (is_inline()) {
        auto *grown = static_cast<char *>(allocate(capacity));
        // The inline buffer is part of the object and cannot be given to realloc, so the first
        // growth copies it out, NUL included.
        std::memcpy(grown, inline_, size_ + 1);
        data_ = grown;
    } else {
        data_ = static_cast<char *>(reallocate(data_, capacity));
    }
    capacity_ = capacity;
}

Text &Text::append_decimal(std::size_t number)
{
    char digits[24];
    char *end = digits + sizeof digits;
    char *start = end;
    // Digits are written from the end backwards, 305 as 5, 0, 3; testing after the first digit
    // makes 0 come out as "0".
    do {
        *--start = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number != 0);
    return append(std::string_view(start, static_cast<std::size_t>(end - start)));
}

} // namespace tarvex
