// boundary_errors.hpp: error values, the Results that carry them, and exceptions taken from the interpreter
#pragma once

#include "boundary_ref.hpp"
#include "boundary_text.hpp"

#include <expected>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

namespace tarvex {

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

} // namespace tarvex
