// boundary.cpp: error values, internal failures, object text
#include "boundary.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tarvex {

// ---------------------------------------------------------------------------
// The module's own memory

namespace {

// Formats without allocating: this runs when memory is gone.
void write_allocation_failure(std::size_t size) noexcept
{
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

void Text::release() noexcept
{
    if (!is_inline())
        std::free(data_);
    data_ = inline_;
    size_ = 0;
    capacity_ = inline_capacity;
    inline_[0] = '\0';
}

void Text::take(Text &other) noexcept
{
    if (other.is_inline()) {
        std::memcpy(inline_, other.inline_, other.size_ + 1);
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

void Text::grow(std::size_t more)
{
    // No object is larger than PTRDIFF_MAX; this also bounds the sums below.
    if (more > PTRDIFF_MAX / 2 || size_ > PTRDIFF_MAX / 2) [[unlikely]]
        allocation_failed(more + size_ + 1);
    std::size_t needed = size_ + more + 1;
    std::size_t capacity = capacity_ * 2;
    while (capacity < needed)
        capacity *= 2;
    if (is_inline()) {
        auto *grown = static_cast<char *>(allocate(capacity));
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
    do {
        *--start = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number != 0);
    return append(std::string_view(start, static_cast<std::size_t>(end - start)));
}

// ---------------------------------------------------------------------------
// Internal failures

namespace {

void write_diagnostic(std::string_view text, const std::source_location &where) noexcept
{
    char name[64] = "?";
    pthread_getname_np(pthread_self(), name, sizeof name);
    long id = syscall(SYS_gettid);
    std::fprintf(stderr, "tarvex: internal failure in thread '%s' (%ld) at %s:%u:\n  ", name, id,
                 where.file_name(), static_cast<unsigned>(where.line()));
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

} // namespace

void fail(Text text, std::source_location where)
{
    write_diagnostic(text.view(), where);
    throw Failure(std::move(text));
}

void fail(std::string_view constant, std::source_location where)
{
    write_diagnostic(constant, where);
    throw Failure(constant);
}

void EntryTrap::fire(std::source_location where) noexcept
{
    write_diagnostic("an internal failure was not caught at the boundary between native code and the "
                     "interpreter; the process ends",
                     where);
    std::abort();
}

void api_failure(std::source_location where)
{
    // Prints and clears the pending error, or says that there was none.
    PyErr_Print();
    fail("Python API call failed", where);
}

Ref intern_name(std::string_view name)
{
    PyObject *made = must(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()))).release();
    PyUnicode_InternInPlace(&made);
    return Ref::steal(made);
}

// ---------------------------------------------------------------------------
// Error values

ErrorValue ErrorValue::with_message(PyObject *type, Text message)
{
    return ErrorValue(Message{type, std::move(message)});
}

ErrorValue ErrorValue::conversion(PyTypeObject *found_type, std::string_view target)
{
    return ErrorValue(Conversion{Ref::borrow(reinterpret_cast<PyObject *>(found_type)), target});
}

ErrorValue ErrorValue::internal_failure(Text text) { return ErrorValue(Failure{std::move(text)}); }

ErrorValue ErrorValue::raised(Ref exception) { return ErrorValue(Raised{std::move(exception)}); }

namespace {

Ref str_from(std::string_view text)
{
    return must(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

Text qualified_type_name(PyObject *type)
{
    PyObject *qualname = PyType_GetQualName(reinterpret_cast<PyTypeObject *>(type));
    if (qualname != nullptr) {
        Ref owned = Ref::steal(qualname);
        Py_ssize_t size = 0;
        if (const char *utf8 = PyUnicode_AsUTF8AndSize(owned.get(), &size))
            return Text(std::string_view(utf8, static_cast<std::size_t>(size)));
    }
    (void)fetch_pending();
    return Text("<failed to extract type name>");
}

} // namespace

void hand_back(ErrorValue error)
{
    struct Producer {
        void operator()(ErrorValue::Message &e) const
        {
            Ref message = str_from(e.message.view());
            PyErr_SetObject(e.type, message.get());
        }
        void operator()(ErrorValue::Conversion &e) const
        {
            Text text("'");
            text.append(qualified_type_name(e.found_type.get()))
                .append("' object cannot be converted to '")
                .append(e.target)
                .append("'");
            Ref message = str_from(text.view());
            PyErr_SetObject(PyExc_TypeError, message.get());
        }
        void operator()(ErrorValue::Failure &e) const
        {
            Ref type = Ref::borrow(internal_failure_type());
            Ref text = str_from(e.text.view());
            Ref args = must(PyTuple_New(1));
            PyTuple_SET_ITEM(args.get(), 0, text.release());
            PyErr_SetObject(type.get(), args.get());
        }
        void operator()(ErrorValue::Raised &e) const { PyErr_SetRaisedException(e.exception.release()); }
    };
    std::visit(Producer{}, error.form_);
}

void make_complete(ErrorValue &error)
{
    if (error.is_complete())
        return;
    hand_back(std::move(error));
    PyObject *raised = PyErr_GetRaisedException();
    if (raised == nullptr) [[unlikely]]
        fail("an exception handed back to the interpreter was not pending");
    error = ErrorValue::raised(Ref::steal(raised));
}

namespace {

// Set while the InternalFailure type is being made: no exception taken then
// can be one, and comparing would try to make the type again.
bool making_failure_type = false;

[[noreturn, gnu::cold, gnu::noinline]] void resume_failure(Ref exception);

} // namespace

std::optional<ErrorValue> take_pending()
{
    PyObject *raised = PyErr_GetRaisedException();
    if (raised == nullptr)
        return std::nullopt;
    Ref exception = Ref::steal(raised);
    if (!making_failure_type && Py_TYPE(raised) == reinterpret_cast<PyTypeObject *>(internal_failure_type()))
        [[unlikely]]
        resume_failure(std::move(exception));
    return ErrorValue::raised(std::move(exception));
}

ErrorValue fetch_pending()
{
    if (auto pending = take_pending())
        return std::move(*pending);
    return ErrorValue::with_message(PyExc_SystemError, Text("attempted to fetch exception but none was set"));
}

// ---------------------------------------------------------------------------
// InternalFailure

namespace {

#ifndef TARVEX_FAILURE_TYPE_NAME
#define TARVEX_FAILURE_TYPE_NAME "tarvex.InternalFailure"
#endif
constexpr std::string_view failure_type_name = TARVEX_FAILURE_TYPE_NAME;
constexpr std::string_view failure_type_doc =
    "A fault inside tarvex's native code, not an error in the call.\n"
    "\n"
    "Raised when a broken invariant or an interpreter call that must not fail\n"
    "stops the native code. It derives from BaseException, not Exception, so\n"
    "that handlers meant for ordinary errors do not swallow it: it means that\n"
    "the extension itself went wrong. args holds the one text of the failure.";
constexpr std::string_view failure_fallback_text = "an internal failure occurred in native code";
constexpr std::string_view resumed_fallback_text =
    "an internal failure came back out of interpreter code, and its text could not be read";

PyObject *failure_type_cell = nullptr;

} // namespace

PyObject *internal_failure_type()
{
    if (failure_type_cell != nullptr) [[likely]]
        return failure_type_cell;

    struct Making {
        Making() noexcept { making_failure_type = true; }
        ~Making() { making_failure_type = false; }
        Making(const Making &) = delete;
        Making &operator=(const Making &) = delete;
    } making;
    Text name(failure_type_name);
    Text doc(failure_type_doc);
    Ref base = Ref::borrow(PyExc_BaseException);
    PyObject *made = PyErr_NewExceptionWithDoc(name.c_str(), doc.c_str(), base.get(), nullptr);
    base = Ref();
    if (made == nullptr) {
        ErrorValue error = fetch_pending();
        Text text("Failed to initialize new exception type.: ");
        text.append(debug_text(error));
        fail(std::move(text));
    }
    Ref type = Ref::steal(made);
    // Making the type can run interpreter code, which may have made one too.
    if (failure_type_cell == nullptr)
        failure_type_cell = type.release();
    return failure_type_cell;
}

ErrorValue failure_to_error(Failure::Payload payload)
{
    struct Texts {
        Text operator()(Text &owned) const { return std::move(owned); }
        Text operator()(std::string_view constant) const { return Text(constant); }
        Text operator()(std::monostate) const { return Text(failure_fallback_text); }
    };
    return ErrorValue::internal_failure(std::visit(Texts{}, payload));
}

// ---------------------------------------------------------------------------
// Object text

namespace {

// Decodes UTF-8, replacing each maximal ill-formed subsequence with U+FFFD.
Text decode_lossy(const unsigned char *bytes, std::size_t size)
{
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    Text text;
    std::size_t i = 0;
    while (i < size) {
        unsigned char lead = bytes[i];
        if (lead < 0x80) {
            std::size_t start = i;
            while (i < size && bytes[i] < 0x80)
                ++i;
            text.append(std::string_view(reinterpret_cast<const char *>(bytes + start), i - start));
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF; // bounds of the second byte
        if (lead >= 0xC2 && lead <= 0xDF)
            length = 2;
        else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                low = 0xA0;
            else if (lead == 0xED)
                high = 0x9F; // D800..DFFF are not scalar values
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                low = 0x90;
            else if (lead == 0xF4)
                high = 0x8F;
        }
        std::size_t valid = 1; // bytes of the longest well-formed prefix
        if (length != 0 && i + 1 < size && bytes[i + 1] >= low && bytes[i + 1] <= high) {
            valid = 2;
            while (valid < length && i + valid < size && bytes[i + valid] >= 0x80 && bytes[i + valid] <= 0xBF)
                ++valid;
        }
        if (length != 0 && valid == length)
            text.append(std::string_view(reinterpret_cast<const char *>(bytes + i), length));
        else
            text.append(replacement);
        i += valid;
    }
    return text;
}

Text string_text(PyObject *string)
{
    Py_ssize_t size = 0;
    if (const char *utf8 = PyUnicode_AsUTF8AndSize(string, &size))
        return Text(std::string_view(utf8, static_cast<std::size_t>(size)));
    (void)fetch_pending(); // a lone surrogate; encoded below instead
    Ref bytes = must(PyUnicode_AsEncodedString(string, "utf-8", "surrogatepass"));
    return decode_lossy(reinterpret_cast<const unsigned char *>(PyBytes_AsString(bytes.get())),
                        static_cast<std::size_t>(PyBytes_Size(bytes.get())));
}

void resume_failure(Ref exception)
{
    Text text;
    if (PyObject *rendered = PyObject_Str(exception.get()))
        text = string_text(Ref::steal(rendered).get());
    else {
        // Discarded, not reported: the failure below is what matters.
        Ref ignored = Ref::steal(PyErr_GetRaisedException());
        text = Text(resumed_fallback_text);
    }
    std::fputs("tarvex: resuming an internal failure: an InternalFailure exception was fetched from the "
               "interpreter\nPython stack trace below:\n",
               stderr);
    std::fflush(stderr);
    PyErr_SetRaisedException(exception.release());
    PyErr_PrintEx(0);
    // Resumed, not raised anew: no second diagnostic.
    throw Failure(std::move(text));
}

} // namespace

Text object_text(PyObject *object, TextForm form)
{
    PyObject *rendered = form == TextForm::str ? PyObject_Str(object) : PyObject_Repr(object);
    if (rendered != nullptr)
        return string_text(Ref::steal(rendered).get());

    hand_back(fetch_pending());
    PyErr_WriteUnraisable(object);
    PyObject *name = PyType_GetName(Py_TYPE(object));
    if (name == nullptr) {
        (void)fetch_pending();
        return Text("<unprintable object>");
    }
    Ref owned = Ref::steal(name);
    Text text("<unprintable ");
    text.append(object_text(owned.get(), TextForm::str)).append(" object>");
    return text;
}

Text debug_text(ErrorValue &error)
{
    make_complete(error);
    PyObject *exception = error.exception();
    Text text("type: ");
    text.append(object_text(reinterpret_cast<PyObject *>(Py_TYPE(exception)), TextForm::repr));
    text.append(", value: ").append(object_text(exception, TextForm::repr));
    text.append(", traceback: ");
    Ref traceback = Ref::steal(PyException_GetTraceback(exception));
    if (traceback)
        text.append(object_text(traceback.get(), TextForm::repr));
    else
        text.append("None");
    return text;
}

} // namespace tarvex

// The C++ runtime is linked into the library. Its default terminate handler
// brings the symbol demangler along, a third of the library's size, to name
// the type of an exception that nothing caught; no exception of ours goes
// uncaught, so a plain handler serves.
namespace __gnu_cxx {
void __verbose_terminate_handler()
{
    std::fputs("tarvex: terminate called\n", stderr);
    std::abort();
}
} // namespace __gnu_cxx
