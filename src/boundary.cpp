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

Text::~Text() { std::free(data_); }

Text &Text::append(std::string_view text)
{
    if (text.empty())
        return *this;
    // No object is larger than PTRDIFF_MAX; this also bounds the sums below.
    if (text.size() > PTRDIFF_MAX / 2 || size_ > PTRDIFF_MAX / 2) [[unlikely]]
        allocation_failed(text.size() + size_ + 1);
    std::size_t needed = size_ + text.size() + 1;
    if (needed > capacity_) {
        std::size_t capacity = capacity_ < 32 ? 32 : capacity_;
        while (capacity < needed)
            capacity *= 2;
        data_ = static_cast<char *>(reallocate(data_, capacity));
        capacity_ = capacity;
    }
    std::memcpy(data_ + size_, text.data(), text.size());
    size_ += text.size();
    data_[size_] = '\0';
    return *this;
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

void fail(const char *text, std::source_location where)
{
    write_diagnostic(text, where);
    throw Failure(text);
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
            // Until the boundary has its own exception type, a failure
            // surfaces as a SystemError carrying the same text.
            Ref message = str_from(e.text.view());
            PyErr_SetObject(PyExc_SystemError, message.get());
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
    error = ErrorValue::raised(Ref::steal(PyErr_GetRaisedException()));
}

std::optional<ErrorValue> take_pending()
{
    PyObject *raised = PyErr_GetRaisedException();
    if (raised == nullptr)
        return std::nullopt;
    return ErrorValue::raised(Ref::steal(raised));
}

ErrorValue fetch_pending()
{
    if (auto pending = take_pending())
        return std::move(*pending);
    return ErrorValue::with_message(PyExc_SystemError, Text("attempted to fetch exception but none was set"));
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
