// boundary_text.hpp: the module's own memory, and the owned texts that messages are written in
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace tarvex {

// Writes "memory allocation of <n> bytes failed" to standard error and ends
// the process. The module's own buffers never report exhaustion as an error.
[[noreturn]] void allocation_failed(std::size_t size) noexcept;
void *allocate(std::size_t size) noexcept;
void *reallocate(void *block, std::size_t size) noexcept;

// An owned run of UTF-8 bytes; always NUL-terminated past its size, and may
// hold NUL bytes of its own. Short texts, which most messages are, stay in
// the object itself.
class Text {
public:
    Text() noexcept { inline_[0] = '\0'; }
    explicit Text(std::string_view text) : Text() { append(text); }
    Text(Text &&other) noexcept : Text() { take(other); }
    Text &operator=(Text &&other) noexcept
    {
        if (this != &other) {
            release();
            take(other);
        }
        return *this;
    }
    Text(const Text &) = delete;
    Text &operator=(const Text &) = delete;
    ~Text() { release(); }

    Text &append(std::string_view text)
    {
        if (text.size() >= capacity_ - size_) [[unlikely]]
            grow(text.size());
        std::memcpy(data_ + size_, text.data(), text.size());
        size_ += text.size();
        data_[size_] = '\0';
        return *this;
    }
    Text &append(const Text &text) { return append(text.view()); }
    Text &append_decimal(std::size_t number);

    std::string_view view() const noexcept { return {data_, size_}; }
    const char *c_str() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }

private:
    static constexpr std::size_t inline_capacity = 96;
    bool is_inline() const noexcept { return data_ == inline_; }
    // Makes room for more bytes and the NUL after them.
    void grow(std::size_t more);
    inline void release() noexcept;
    inline void take(Text &other) noexcept;

    char *data_ = inline_;
    std::size_t size_ = 0;
    std::size_t capacity_ = inline_capacity;
    char inline_[inline_capacity];
};

// Moves are on every error's road; they stay inline wherever texts move.
inline void Text::release() noexcept
{
    if (!is_inline())
        std::free(data_);
    data_ = inline_;
    size_ = 0;
    capacity_ = inline_capacity;
    inline_[0] = '\0';
}

inline void Text::take(Text &other) noexcept
{
    if (other.is_inline()) {
        // The whole buffer: a copy of fixed size is a few moves, no call.
        std::memcpy(inline_, other.inline_, inline_capacity);
    } else {
        data_ = other.data_;
        capacity_ = other.capacity_;
    }
    size_ = other.size_;
    other.data_ = other.inline_;
    other.size_ = 0;
    other.capacity_ = inline_capacity;
    other.inline_[0] = '\0';
}

} // namespace tarvex
