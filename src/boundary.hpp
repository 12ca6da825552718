// boundary.hpp: owning references, error values, internal failures and object text
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <optional>
#include <source_location>
#include <string_view>
#include <utility>
#include <variant>

namespace tarvex {

// A strong reference to an interpreter object. Move-only: every construction
// says whether it takes over a reference (steal) or adds one (borrow).
class Ref {
public:
    Ref() noexcept = default;
    static Ref steal(PyObject *object) noexcept { return Ref(object); }
    static Ref borrow(PyObject *object) noexcept
    {
        Py_XINCREF(object);
        return Ref(object);
    }

    Ref(Ref &&other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref &operator=(Ref &&other) noexcept
    {
        Ref(std::move(other)).swap(*this);
        return *this;
    }
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    ~Ref() { Py_XDECREF(object_); }

    PyObject *get() const noexcept { return object_; }
    // Hands the reference on; this Ref is empty afterwards.
    PyObject *release() noexcept { return std::exchange(object_, nullptr); }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    void swap(Ref &other) noexcept { std::swap(object_, other.object_); }

private:
    explicit Ref(PyObject *object) noexcept : object_(object) {}
    PyObject *object_ = nullptr;
};

// A process-wide cell that keeps one strong reference for the rest of the
// process. It is filled at most once, and may be filled by several threads at
// once, with or without a global lock: the first object stored wins, and the
// others are released.
class ObjectCell {
public:
    constexpr ObjectCell() noexcept = default;
    ObjectCell(const ObjectCell &) = delete;
    ObjectCell &operator=(const ObjectCell &) = delete;

    // The object held, or null while the cell is empty.
    PyObject *get() const noexcept { return object_.load(std::memory_order_acquire); }
    // The same, for a comparison of identity alone, which reads nothing
    // through the object and so needs no order.
    PyObject *peek() const noexcept { return object_.load(std::memory_order_relaxed); }
    // Stores made in an empty cell; gives the object that the cell holds.
    PyObject *fill(Ref made) noexcept
    {
        PyObject *held = nullptr;
        if (object_.compare_exchange_strong(held, made.get(), std::memory_order_acq_rel, std::memory_order_acquire))
            return made.release();
        return held;
    }

private:
    std::atomic<PyObject *> object_{nullptr};
};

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

// An exception the module is to raise, owned by one holder at a time.
// Deferred forms make nothing in the interpreter until they are handed back or
// made complete; the complete form owns an interpreter exception object.
class ErrorValue {
public:
    // type(message), for one of the interpreter's static exception types.
    static ErrorValue with_message(PyObject *type, Text &&message);
    // The same, its message written in place by write(Text &): no text moves.
    template <class Write> static ErrorValue with_message_written(PyObject *type, Write &&write)
    {
        ErrorValue error(std::in_place_type<Message>, type, Text());
        write(std::get<Message>(error.form_).message);
        return error;
    }
    // TypeError "'<qualname of found_type>' object cannot be converted to
    // '<target>'", the type name being read when the exception is made.
    static ErrorValue conversion(PyTypeObject *found_type, std::string_view target);
    // InternalFailure(text).
    static ErrorValue internal_failure(Text text);
    static ErrorValue raised(Ref exception);

    ErrorValue(ErrorValue &&) noexcept = default;
    ErrorValue &operator=(ErrorValue &&) noexcept = default;

    bool is_complete() const noexcept { return std::holds_alternative<Raised>(form_); }
    // The exception object of a complete value; null for a deferred one.
    PyObject *exception() const noexcept
    {
        auto *raised = std::get_if<Raised>(&form_);
        return raised ? raised->exception.get() : nullptr;
    }

private:
    struct Message {
        PyObject *type;
        Text message;
    };
    struct Conversion {
        Ref found_type;
        std::string_view target;
    };
    struct FailureText {
        Text text;
    };
    struct Raised {
        Ref exception;
    };
    using Form = std::variant<Message, Conversion, FailureText, Raised>;

    // Each form is made in place: an error's text is moved as few times as it can be.
    template <class Alternative, class... Parts>
    explicit ErrorValue(std::in_place_type_t<Alternative> form, Parts &&...parts) noexcept
        : form_(form, std::forward<Parts>(parts)...)
    {
    }

    friend void hand_back(ErrorValue &&error);
    Form form_;
};

template <class T> using Result = std::expected<T, ErrorValue>;
using Status = std::expected<void, ErrorValue>;

// An error on its way into the Result that a function returns: return
// failed(error) moves the error once, straight into that Result.
class Failed {
public:
    explicit Failed(ErrorValue &&error) noexcept : error_(error) {}
    Failed(const Failed &) = delete;
    template <class T> operator std::expected<T, ErrorValue>() && noexcept
    {
        return std::expected<T, ErrorValue>(std::unexpect, std::move(error_));
    }

private:
    ErrorValue &error_;
};

// Only for a return statement: the error it refers to lives until the end of that statement.
inline Failed failed(ErrorValue &&error) noexcept { return Failed(std::move(error)); }

// Makes the error the interpreter's pending exception, consuming it.
void hand_back(ErrorValue &&error);
// Turns a deferred error into a complete one in place.
void make_complete(ErrorValue &error);
// Takes the pending exception out of the interpreter, if there is one.
std::optional<ErrorValue> take_pending();
// take_pending after an interpreter call has reported failure: with nothing
// pending it gives a SystemError.
ErrorValue fetch_pending();

// The C++ exception that carries an internal failure up to an entry guard.
// Its payload is an owned text, a text constant (static storage), or, for
// anything else caught at the guard, neither.
class InternalFailure {
public:
    using Payload = std::variant<std::monostate, Text, std::string_view>;
    explicit InternalFailure(Payload payload) noexcept : payload_(std::move(payload)) {}
    Payload take_payload() noexcept { return std::move(payload_); }

private:
    Payload payload_;
};

// Raise an internal failure; the diagnostic goes to standard error first.
[[noreturn]] void fail(Text text, std::source_location where = std::source_location::current());
[[noreturn]] void fail(std::string_view constant, std::source_location where = std::source_location::current());
// An interpreter call that must give a new object gave NULL: print the
// interpreter's pending error and fail with "Python API call failed".
[[noreturn]] void api_failure(std::source_location where = std::source_location::current());

// A new reference from an interpreter call that must not fail.
inline Ref must(PyObject *made, std::source_location where = std::source_location::current())
{
    if (made == nullptr) [[unlikely]]
        api_failure(where);
    return Ref::steal(made);
}

// Whether an exception taken from the interpreter is an InternalFailure that
// native code raised, which is resumed rather than returned.
bool is_internal_failure(PyObject *exception);
// Resumes such an exception: its traceback goes to standard error, and the
// failure unwinds on with the same text.
[[noreturn, gnu::cold, gnu::noinline]] void resume_failure(Ref exception);

// The InternalFailure exception type, made on first use and kept for the
// rest of the process (a borrowed reference). Fails internally when the type
// cannot be made.
PyObject *internal_failure_type();
// The deferred InternalFailure that a caught failure becomes.
ErrorValue failure_to_error(InternalFailure::Payload payload);

// A failure that escapes an entry's guard, raised while its outcome was
// being handed back: writes the diagnostic and ends the process.
[[noreturn]] void trap_escaped_failure(std::source_location where = std::source_location::current()) noexcept;

// Runs body(), which gives a Result; an internal failure it raises, or any
// other C++ exception, comes back as that Result's error: the InternalFailure
// the failure becomes.
template <class Body> [[gnu::always_inline]] inline auto catch_failures(Body &&body) -> decltype(body())
{
    try {
        return body();
    } catch (InternalFailure &failure) {
        return failed(failure_to_error(failure.take_payload()));
    } catch (...) {
        return failed(failure_to_error(std::monostate{}));
    }
}

// The guard around an entry. body() gives Result<Ref>; the entry returns its
// object, or NULL with the error or the caught failure made pending.
template <class Body> [[gnu::always_inline]] inline PyObject *run_entry(Body &&body) noexcept
{
    // Only the body is protected. A failure while the outcome is handed back
    // reaches the outer handler, the one place where the process ends; the
    // handler is there so that the frames unwind first, which an exception
    // that nothing catches need not do.
    try {
        Result<Ref> outcome = catch_failures(body);
        if (outcome) [[likely]]
            return outcome->release();
        hand_back(std::move(outcome.error()));
        return nullptr;
    } catch (...) {
        trap_escaped_failure();
    }
}

// Raises an error that an entry met outside its guard.
[[gnu::cold, gnu::noinline]] PyObject *raise_error(ErrorValue &&error) noexcept;

// A new reference to the interned str of a name.
Ref intern_name(std::string_view name);

// The UTF-8 content of a str, each lone surrogate replaced.
Text string_text(PyObject *string);

enum class TextForm { str, repr };
// How an object is rendered in a message: its str() or repr() as UTF-8, with
// lone surrogates replaced; an object that cannot be rendered is reported to
// the unraisable hook and shown as "<unprintable T object>".
Text object_text(PyObject *object, TextForm form);
// The type, value and traceback of an error, for failure texts.
Text debug_text(ErrorValue &error);

} // namespace tarvex
