// boundary_strings.cpp: interned names, the UTF-8 text of str objects, and objects rendered in messages
#include "boundary_strings.hpp"

#include "boundary_failure.hpp"

#include <cstddef>

namespace tarvex {

Ref intern_name(std::string_view name)
{
    PyObject *made = must(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()))).release();
    // Interning may swap made for an equal str that is already interned, and settles the
    // references itself. The reference is therefore held raw across the call; a Ref would be left
    // with the old pointer.
    PyUnicode_InternInPlace(&made);
    return Ref::steal(made);
}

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
        // A lead of 80..C1 or F5..FF leaves length at 0, as it starts no sequence. The narrowed
        // bounds refuse overlong forms after E0 and F0, and values past U+10FFFF after F4.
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
        // U+D800 arrives here as ED A0 80: A0 is above the bound 9F, so valid stays 1 and ED gives
        // one U+FFFD; A0 and 80 then start nothing and give one each, three in all. A text cut off
        // after E2 82 has valid 2 and gives a single U+FFFD for both bytes.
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

} // namespace

Text string_text(PyObject *string, Fetch fetch)
{
    Py_ssize_t size = 0;
    // The bytes belong to the str, so they are copied: object_text passes a temporary that dies
    // after the call.
    if (const char *utf8 = PyUnicode_AsUTF8AndSize(string, &size))
        return Text(std::string_view(utf8, static_cast<std::size_t>(size)));
    (void)fetch(); // a lone surrogate; encoded below instead
    Ref bytes = must(PyUnicode_AsEncodedString(string, "utf-8", "surrogatepass"));
    return decode_lossy(reinterpret_cast<const unsigned char *>(PyBytes_AsString(bytes.get())),
                        static_cast<std::size_t>(PyBytes_Size(bytes.get())));
}

Text object_text(PyObject *object, TextForm form, Fetch fetch)
{
    PyObject *rendered = form == TextForm::str ? PyObject_Str(object) : PyObject_Repr(object);
    if (rendered != nullptr)
        return string_text(Ref::steal(rendered).get(), fetch);

    // Fetched first, so that fetch_pending can resume an InternalFailure instead of letting it be
    // reported; then made pending again, because the unraisable hook reports the pending exception
    // and clears it.
    hand_back(fetch());
    PyErr_WriteUnraisable(object);
    PyObject *name = PyType_GetName(Py_TYPE(object));
    if (name == nullptr) {
        (void)fetch();
        return Text("<unprintable object>");
    }
    Ref owned = Ref::steal(name);
    Text text("<unprintable ");
    text.append(object_text(owned.get(), TextForm::str, fetch)).append(" object>");
    return text;
}

// Completes the caller's error in place, and the exception pointer is borrowed from it. While the
// InternalFailure type is being made, fetch must be fetch_unchecked, since fetch_pending would ask
// for that type again.
Text debug_text(ErrorValue &error, Fetch fetch)
{
    make_complete(error);
    PyObject *exception = error.exception();
    Text text("type: ");
    text.append(object_text(reinterpret_cast<PyObject *>(Py_TYPE(exception)), TextForm::repr, fetch));
    text.append(", value: ").append(object_text(exception, TextForm::repr, fetch));
    text.append(", traceback: ");
    Ref traceback = Ref::steal(PyException_GetTraceback(exception));
    if (traceback)
        text.append(object_text(traceback.get(), TextForm::repr, fetch));
    else
        text.append("None");
    return text;
}

} // namespace tarvex
