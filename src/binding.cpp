// binding.cpp: binding of fast calls and the TypeErrors of wrong calls
#include "binding.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace tarvex {

namespace {

// A growable list of names that allocates only when the first name arrives.
class NameList {
public:
    NameList() noexcept = default;
    // The destructor frees items_, so a copy sharing the pointer would free it twice.
    NameList(const NameList &) = delete;
    NameList &operator=(const NameList &) = delete;
    ~NameList() { std::free(items_); }

    // Only the view is stored: the characters it points to must outlive the list.
    void push(std::string_view name)
    {
        if (size_ == capacity_) {
            // Capacity runs 0, 4, 8, 16: the first push allocates room for four names and the
            // fifth doubles it.
            capacity_ = capacity_ == 0 ? 4 : capacity_ * 2;
            items_ = static_cast<std::string_view *>(reallocate(items_, capacity_ * sizeof *items_));
        }
        items_[size_++] = name;
    }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::string_view operator[](std::size_t i) const noexcept { return items_[i]; }

private:
    std::string_view *items_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Owner "Point" and function "move" give "Point.move()"; without an owner the text is "move()".
void append_display_name(Text &text, const CallSignature &signature)
{
    if (signature.owner_name)
        text.append(*signature.owner_name).append(".");
    text.append(signature.function_name).append("()");
}

// A TypeError of a wrong call: the display name, then what write appends,
// written in place.
template <class Write> ErrorValue binding_error(const CallSignature &signature, Write &&write)
{
    return ErrorValue::with_message_written(PyExc_TypeError, [&](Text &text) {
        append_display_name(text, signature);
        write(text);
    });
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
Text join_names(const NameList &names)
{
    Text text;
    std::size_t count = names.size();
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) {
            // For three names, 'b' is preceded by a comma and a space, 'c' by a comma and " and ";
            // for two names only " and " is written.
            if (count > 2)
                text.append(",");
            text.append(i + 1 == count ? " and " : " ");
        }
        text.append("'").append(names[i]).append("'");
    }
    return text;
}

// The messages are built here, away from the successful path.

[[gnu::noinline]] ErrorValue too_many_positional(const CallSignature &signature, std::size_t given)
{
    return binding_error(signature, [&](Text &text) {
        std::size_t positional = signature.positional_names.size();
        std::size_t required = signature.required_positional_count;
        text.append(" takes ");
        // A range is given only when some positional parameters are optional: with one required of
        // three and five given, the text reads "takes from 1 to 3 positional arguments but 5 were
        // given".
        if (required != positional)
            text.append("from ").append_decimal(required).append(" to ");
        text.append_decimal(positional).append(" positional arguments but ").append_decimal(given);
        text.append(given == 1 ? " was given" : " were given");
    });
}

[[gnu::noinline]] ErrorValue multiple_values(const CallSignature &signature, std::string_view name)
{
    return binding_error(signature, [&](Text &text) {
        text.append(" got multiple values for argument '").append(name).append("'");
    });
}

[[gnu::noinline]] ErrorValue unexpected_keyword(const CallSignature &signature, PyObject *key)
{
    return binding_error(signature, [&](Text &text) {
        // The text comes from the key object itself, because find_parameter leaves key_text unset
        // when the key has no UTF-8 form.
        text.append(" got an unexpected keyword argument '").append(object_text(key, TextForm::str, fetch_pending)).append("'");
    });
}

[[gnu::noinline]] ErrorValue missing_required(const CallSignature &signature, std::string_view kind,
                                              const NameList &names)
{
    return binding_error(signature, [&](Text &text) {
        text.append(" missing ").append_decimal(names.size()).append(" required ").append(kind);
        text.append(names.size() == 1 ? " argument: " : " arguments: ").append(join_names(names));
    });
}

// Cells follow slot order: with two positional names, cell 3 holds the name of keyword_params[1].
[[gnu::cold, gnu::noinline]] void intern_parameter_names(const CallSignature &signature)
{
    NameCells &interned = *signature.interned;
    std::size_t positional = signature.positional_names.size();
    for (std::size_t i = 0; i < interned.cells.size(); ++i) {
        std::string_view name =
            i < positional ? signature.positional_names[i] : signature.keyword_params[i - positional].name;
        // A filled cell is kept, so a run after an interrupted one, or beside another thread's,
        // makes only the names still absent.
        if (interned.cells[i].get() == nullptr)
            interned.cells[i].fill(intern_name(name));
    }
    // Stored last, with release order to pair with the acquire in ready(): a thread that reads
    // true also sees the filled cells. If interning throws, the flag stays false and a later
    // keyword call tries again.
    interned.filled.store(true, std::memory_order_release);
}

bool same_text(std::string_view key, std::string_view name) noexcept
{
    // Sizes are compared first, so memcmp cannot read past the shorter text.
    return key.size() == name.size() && std::memcmp(key.data(), name.data(), key.size()) == 0;
}

// The slot index of the parameter a key names: by identity with the interned
// names, then by bytes (keyword-only names first). The key's text is left in
// key_text. SIZE_MAX when nothing matches or the key has no UTF-8 text.
std::size_t find_parameter(const CallSignature &signature, PyObject *key, std::string_view &key_text)
{
    std::size_t positional = signature.positional_names.size();
    std::size_t keyword = signature.keyword_params.size();
    // Identity is only a shortcut. A str with equal text that is not the interned object, such as
    // one built at run time, falls through to the byte comparison.
    if (signature.interned != nullptr) {
        const std::span<const ObjectCell> names = signature.interned->cells;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i].peek() == key) {
                key_text = i < positional ? signature.positional_names[i] : signature.keyword_params[i - positional].name;
                return i;
            }
        }
    }
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(key, &size);
    if (utf8 == nullptr) {
        (void)fetch_pending(); // not a str, or a lone surrogate: reported as unexpected
        return SIZE_MAX;
    }
    // This view borrows the UTF-8 buffer cached inside the key, so it is valid only while the key
    // lives.
    key_text = std::string_view(utf8, static_cast<std::size_t>(size));
    for (std::size_t j = 0; j < keyword; ++j)
        if (same_text(key_text, signature.keyword_params[j].name))
            return positional + j;
    for (std::size_t i = 0; i < positional; ++i)
        if (same_text(key_text, signature.positional_names[i]))
            return i;
    return SIZE_MAX;
}

// The keys that named positional-only parameters, in the order they came.
[[gnu::noinline]] ErrorValue positional_only_as_keyword(const CallSignature &signature, PyObject *kwnames)
{
    NameList names;
    // The binder keeps just a flag, so the keys are looked up again here. An unmatched key gives
    // SIZE_MAX, which is never below positional_only_count, and is passed over.
    for (Py_ssize_t i = 0; i < tuple_size(kwnames); ++i) {
        std::string_view key_text;
        if (find_parameter(signature, tuple_item(kwnames, i), key_text) < signature.positional_only_count)
            names.push(key_text);
    }
    return binding_error(signature, [&](Text &text) {
        text.append(" got some positional-only arguments passed as keyword arguments: ").append(join_names(names));
    });
}

[[gnu::noinline]] ErrorValue missing_positional(const CallSignature &signature, PyObject *const *slots)
{
    NameList missing;
    // Scans from the first slot so that the message names every missing parameter, not just the
    // one that stopped the binder.
    for (std::size_t i = 0; i < signature.required_positional_count; ++i)
        if (slots[i] == nullptr)
            missing.push(signature.positional_names[i]);
    return missing_required(signature, "positional", missing);
}

[[gnu::noinline]] ErrorValue missing_keyword(const CallSignature &signature, PyObject *const *slots)
{
    NameList missing;
    std::size_t positional = signature.positional_names.size();
    // Keyword-only slots come after the positional ones: with two positional names,
    // keyword_params[0] is in slot 2.
    for (std::size_t j = 0; j < signature.keyword_params.size(); ++j)
        if (signature.keyword_params[j].required && slots[positional + j] == nullptr)
            missing.push(signature.keyword_params[j].name);
    return missing_required(signature, "keyword", missing);
}

// The general binder, whose failures unwind. A successful binding allocates
// nothing: the lists that messages need are collected only once binding has
// failed.
Result<PyObject *const *> bind_unguarded(const CallSignature &signature, PyObject *const *args, std::size_t nargs,
                                         PyObject *kwnames, std::span<PyObject *> storage)
{
    PyObject **slots = storage.data();
    const std::size_t positional = signature.positional_names.size();
    // Checked before any write, since the loops below index slots by parameter without further
    // bounds checks. The failure unwinds to bind_general.
    if (storage.size() < signature.slot_count())
        fail("slot array is shorter than the signature");

    // Bounded by positional as well as nargs, so surplus arguments are never written into
    // keyword-only slots or past the array.
    if (args != nullptr)
        for (std::size_t i = 0; i < nargs && i < positional; ++i)
            slots[i] = args[i];
    // Reported before any keyword is looked at, so a call wrong in both ways gets the count error.
    if (nargs > positional)
        return failed(too_many_positional(signature, nargs));

    bool positional_only_named = false;
    if (kwnames != nullptr) {
        // Done before the lookups, so that keys of this same call can already match by identity.
        if (signature.interned != nullptr && !signature.interned->ready())
            intern_parameter_names(signature);
        std::size_t count = static_cast<std::size_t>(tuple_size(kwnames));
        for (std::size_t i = 0; i < count; ++i) {
            PyObject *key = tuple_item(kwnames, static_cast<Py_ssize_t>(i));
            std::string_view key_text;
            std::size_t slot = find_parameter(signature, key, key_text);
            // Returns at once, so an unknown keyword takes precedence over a positional-only name
            // seen earlier in the same call.
            if (slot == SIZE_MAX)
                return failed(unexpected_keyword(signature, key));
            if (slot < signature.positional_only_count) {
                positional_only_named = true; // reported once every key has been seen
                continue;
            }
            // The slot may have been filled by position or by an earlier key; either way a second
            // value is refused.
            if (slots[slot] != nullptr)
                return failed(multiple_values(signature, key_text));
            // Keyword values follow the positional ones in args: with nargs 2, the value of the
            // second keyword is args[3].
            slots[slot] = args[nargs + i];
        }
    }
    if (positional_only_named)
        return failed(positional_only_as_keyword(signature, kwnames));

    // The first nargs slots were filled by position, so the check starts after them. With nargs at
    // or above the required count the loop does not run.
    for (std::size_t i = nargs; i < signature.required_positional_count; ++i)
        if (slots[i] == nullptr)
            return failed(missing_positional(signature, slots));
    // Reached only when no required positional is missing, so a call lacking both kinds is told of
    // the positional ones first.
    for (std::size_t j = 0; j < signature.keyword_params.size(); ++j)
        if (signature.keyword_params[j].required && slots[positional + j] == nullptr)
            return failed(missing_keyword(signature, slots));
    // A slot still null here belongs to an optional parameter that was not passed; the reader of
    // the slots must test for it.
    return slots;
}

} // namespace

Result<PyObject *const *> bind_general(const CallSignature &signature, PyObject *const *args, std::size_t nargs,
                                       PyObject *kwnames, std::span<PyObject *> storage) noexcept
{
    // The function is noexcept, so a failure thrown while binding or building a message has to be
    // turned into a result here; escaping would end the process.
    return catch_failures([&] {
        // Null means "not given" to the binder. bind_by_identity may have left a partial binding
        // in the same storage, and without this reset its entries would be reported as multiple
        // values.
        std::fill(storage.begin(), storage.end(), nullptr);
        return bind_unguarded(signature, args, nargs, kwnames, storage);
    });
}

} // namespace tarvex
