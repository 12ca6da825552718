// boundary_errors.hpp: error values, the Results that carry them, and the pending exception handed back and taken
#pragma once

#include "boundary_ref.hpp"
#include "boundary_text.hpp"

#include <expected>
#include <string_view>
#include <utility>
#include <variant>

namespace tarvex {

class ErrorValue;
// How a step takes the pending exception after an interpreter call of its
// own has failed. Every step above the InternalFailure type takes it with
// fetch_pending, which resumes an InternalFailure; below it, the caller says.
// The module's claim is the one step above it that takes it unchecked.
using Fetch = ErrorValue (*)();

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
    // '<target>'", the type name being read when the exception is made; an
    // error in reading it is taken with fetch and discarded.
    static ErrorValue conversion(PyTypeObject *found_type, std::string_view target, Fetch fetch);
    // type()(text), type() being called when the exception is made (it may
    // make the type), with the text as its one argument, a tuple of one str.
    static ErrorValue with_type_made_late(PyObject *(*type)(), Text text);
    // Inline: taking an exception makes one in place, where it goes.
    static ErrorValue raised(Ref exception) noexcept
    {
        return ErrorValue(std::in_place_type<Raised>, std::move(exception));
    }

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
        Fetch fetch;
    };
    struct LateType {
        PyObject *(*type)();
        Text text;
    };
    struct Raised {
        Ref exception;
    };
    using Form = std::variant<Message, Conversion, LateType, Raised>;

    // Each form is made in place: an error's text is moved as few times as it can be.
    template <class Alternative, class... Parts>
    explicit ErrorValue(std::in_place_type_t<Alternative> form, Parts &&...parts) noexcept
        : form_(form, std::forward<Parts>(parts)...)
    {
    }

    friend void hand_back(ErrorValue &&error);
    Form form_;
};

// What a step gives: its value, or the error value it failed with. An error
// value converts into any Result: return failed(error) moves it once,
// straight into the Result that a function returns.
template <class T> class Result : public std::expected<T, ErrorValue> {
    using Expected = std::expected<T, ErrorValue>;

public:
    using Expected::Expected;
    Result(ErrorValue &&error) noexcept : Expected(std::unexpect, std::move(error)) {}
};
using Status = Result<void>;

// Says that a return gives an error, as std::move says that it moves: what it
// names is the error itself, so that a variable initialised from it owns the
// error, and a Result made from it takes the error over.
inline ErrorValue &&failed(ErrorValue &&error) noexcept { return std::move(error); }

// Makes the error the interpreter's pending exception, consuming it.
void hand_back(ErrorValue &&error);
// Turns a deferred error into a complete one in place.
void make_complete(ErrorValue &error);
// The SystemError of a fetch that found nothing pending.
ErrorValue none_was_pending();
// The pending exception after an interpreter call has reported failure, as
// it stands, with no look at its type (a SystemError when none is pending):
// only where no exception can be an InternalFailure and the type must not be
// made for the look: while it is being made, and before an interpreter has
// claimed the module, where one that is refused must leave nothing behind.
ErrorValue fetch_unchecked();

} // namespace tarvex
