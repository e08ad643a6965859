#include "binding/args.h"

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/run_context.h"

namespace quarry::binding {

namespace {

bool missing(PyObject* obj) noexcept { return obj == nullptr || obj == Py_None; }

[[noreturn]] void type_error(const char* fn, const char* name, const char* expected, PyObject* got) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be %s, not %.100s", fn, name, expected,
                 Py_TYPE(got)->tp_name);
    throw PyErrorSet{};
}

// The UTF-8 text of a str; a str that cannot be UTF-8 (a lone surrogate)
// leaves the host's encoding error set.
std::string utf8_of(PyObject* str) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(str, &size);
    if (data == nullptr) throw PyErrorSet{};
    return {data, static_cast<size_t>(size)};
}

// A list or tuple as a fast sequence; anything else (a str included) is refused.
PyRef sequence_of(const char* fn, const char* name, const char* expected, PyObject* obj) {
    if (!PyList_Check(obj) && !PyTuple_Check(obj)) type_error(fn, name, expected, obj);
    return checked(PySequence_Fast(obj, "a sequence"));
}

bool equals_auto(PyObject* obj) {
    if (!PyUnicode_Check(obj) || PyUnicode_GetLength(obj) != 4) return false;
    static constexpr char kAuto[] = "auto";
    for (Py_ssize_t i = 0; i < 4; ++i) {
        Py_UCS4 c = PyUnicode_ReadChar(obj, i);
        if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
        if (c != static_cast<Py_UCS4>(kAuto[i])) return false;
    }
    return true;
}

// How many characters of an unknown keyword its refusal shows.
constexpr Py_ssize_t kKeywordShownChars = 40;

// The other names callers reach for, and the argument each stands for.
constexpr std::pair<std::string_view, std::string_view> kOtherNames[] = {
    {"destination_table", "dest_table"},
    {"target_table", "dest_table"},
};

// Arguments a call leaves out on purpose, and why: the tail of its refusal
// of that argument or of another name for it.
struct LeftOut {
    std::string_view fn;
    std::string_view option;
    std::string_view why;
};
constexpr LeftOut kLeftOut[] = {
    {"transfer_many", "dest_table",
     " \u2014 transfer_many takes no dest_table: each table keeps its source name at the destination "
     "(sales.customers lands in sales.customers, orders where transfer would put it); to load a table under another "
     "name, call transfer(src, dst, table, dest_table=...) for it"},
};

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Edits (a letter added, dropped, changed, or two neighbours swapped) that
// turn `a` into `b`.
size_t edits(std::string_view a, std::string_view b) {
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// How many edits away a keyword of `size` bytes may be from an argument's
// name to be taken for a slip of it: one letter in a short name, two in a
// longer one.
constexpr size_t kMostSlipEdits = 2;
size_t slip_edits(size_t size) noexcept { return size <= 4 ? 1 : kMostSlipEdits; }

// The most characters a keyword can hold and still be taken for a setting,
// another name of an argument, or a slip of an argument's name: no name
// longer is searched for at all.
size_t longest_meant(const char* const* kwlist) noexcept {
    size_t most = 0;
    for (const std::string_view setting : run_context::names()) most = std::max(most, setting.size());
    for (const auto& [other, option] : kOtherNames) most = std::max(most, other.size());
    for (const LeftOut& left : kLeftOut) most = std::max(most, left.option.size());
    for (const char* const* k = kwlist; *k != nullptr; ++k) {
        const size_t size = std::char_traits<char>::length(*k);
        most = std::max(most, size + kMostSlipEdits);
    }
    return most;
}

// What the caller of `fn` likely meant by the keyword `name`, as the tail of
// the refusal; empty when nothing is near.
std::string meant(std::string_view fn, std::string_view name, const char* const* kwlist) {
    const std::span<const std::string_view> settings = run_context::names();
    const std::string upper = ascii_upper(name);
    for (const std::string& setting : {"QUARRY_" + upper, upper}) {
        if (std::find(settings.begin(), settings.end(), setting) != settings.end())
            return " — " + setting + " is an environment setting, not an argument: set it in the environment before the call";
    }
    const auto takes = [&](std::string_view option) {
        for (const char* const* k = kwlist; *k != nullptr; ++k)
            if (option == *k) return true;
        return false;
    };
    const std::string lower = ascii_lower(name);
    for (const LeftOut& left : kLeftOut) {
        if (left.fn != fn) continue;
        bool named = lower == left.option;
        for (const auto& [other, option] : kOtherNames) named = named || (lower == other && option == left.option);
        if (named) return std::string(left.why);
    }
    for (const auto& [other, option] : kOtherNames)
        if (lower == other && takes(option)) return " — did you mean " + std::string(option) + "?";
    const size_t most = slip_edits(lower.size());
    std::string_view best;
    size_t best_edits = most + 1;
    for (const char* const* k = kwlist; *k != nullptr; ++k) {
        // Each letter more or fewer is an edit of its own.
        const size_t size = std::char_traits<char>::length(*k);
        if ((size > lower.size() ? size - lower.size() : lower.size() - size) > most) continue;
        const size_t n = edits(lower, *k);
        if (n < best_edits) {
            best = *k;
            best_edits = n;
        }
    }
    if (best.empty()) return "";
    return " — did you mean " + std::string(best) + "?";
}

}  // namespace

bool keywords_known(const char* fn, const char* const* kwlist, PyObject* kwargs) {
    if (kwargs == nullptr) return true;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        // The host refuses a keyword that is no str itself.
        if (!PyUnicode_Check(key)) continue;
        try {
            const Py_ssize_t chars = PyUnicode_GetLength(key);
            if (chars < 0) throw PyErrorSet{};
            // A keyword longer than any name it could be or be a slip of is
            // neither: it is not searched for, nor converted whole.
            const bool near = static_cast<size_t>(chars) <= longest_meant(kwlist);
            const std::string name = near ? utf8_of(key) : std::string();
            bool known = false;
            for (const char* const* k = kwlist; *k != nullptr && near && !known; ++k) known = name == *k;
            if (known) continue;
            // As the host does, the refusal names the keyword, but only its
            // start when it is long.
            const std::string shown =
                chars <= kKeywordShownChars
                    ? (near ? name : utf8_of(key))
                    : utf8_of(checked(PyUnicode_Substring(key, 0, kKeywordShownChars)).get()) + "…";
            const std::string text = "'" + shown + "' is an invalid keyword argument for " + fn + "()" +
                                     (near ? meant(fn, name, kwlist) : std::string());
            PyErr_SetObject(PyExc_TypeError, to_str(text).get());
        } catch (const PyErrorSet&) {
            // The host's error (a name that is no UTF-8) is set already.
        }
        return false;
    }
    return true;
}

std::string text_arg(const char* fn, const char* name, PyObject* obj) {
    if (obj == nullptr || !PyUnicode_Check(obj)) type_error(fn, name, "str", obj == nullptr ? Py_None : obj);
    return utf8_of(obj);
}

std::optional<std::string> opt_text_arg(const char* fn, const char* name, PyObject* obj) {
    if (missing(obj)) return std::nullopt;
    if (!PyUnicode_Check(obj)) type_error(fn, name, "str or None", obj);
    return utf8_of(obj);
}

std::optional<uint64_t> opt_count_arg(const char* fn, const char* name, PyObject* obj) {
    if (missing(obj)) return std::nullopt;
    if (!PyIndex_Check(obj)) type_error(fn, name, "int or None", obj);
    const PyRef index = checked(PyNumber_Index(obj));
    const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        PyErr_Format(PyExc_OverflowError, "%s() argument '%s' must be an int from 0 to 18446744073709551615", fn, name);
        throw PyErrorSet{};
    }
    return static_cast<uint64_t>(value);
}

bool bool_arg(const char* fn, const char* name, PyObject* obj, bool fallback) {
    if (obj == nullptr) return fallback;
    if (!PyBool_Check(obj)) type_error(fn, name, "bool", obj);
    return obj == Py_True;
}

std::map<std::string, std::string> map_arg(const char* fn, const char* name, PyObject* obj) {
    std::map<std::string, std::string> out;
    if (missing(obj)) return out;
    if (!PyDict_Check(obj)) type_error(fn, name, "a dict of str to str or None", obj);
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(obj, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) type_error(fn, name, "a dict with str keys", key);
        if (!PyUnicode_Check(value)) type_error(fn, name, "a dict with str values", value);
        out.insert_or_assign(utf8_of(key), utf8_of(value));
    }
    return out;
}

std::optional<std::vector<std::string>> opt_text_list_arg(const char* fn, const char* name, PyObject* obj) {
    if (missing(obj)) return std::nullopt;
    const PyRef seq = sequence_of(fn, name, "a list of str or None", obj);
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    std::vector<std::string> out;
    out.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), i);
        if (!PyUnicode_Check(item)) type_error(fn, name, "a list of str", item);
        out.push_back(utf8_of(item));
    }
    return out;
}

std::optional<std::vector<std::pair<std::string, std::string>>> opt_pairs_arg(const char* fn, const char* name,
                                                                              PyObject* obj) {
    if (missing(obj)) return std::nullopt;
    const PyRef seq = sequence_of(fn, name, "a list of (str, str) tuples or None", obj);
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), i);
        if (!PyTuple_Check(item)) type_error(fn, name, "a list of (str, str) tuples", item);
        if (PyTuple_GET_SIZE(item) != 2) {
            PyErr_Format(PyExc_TypeError, "%s() argument '%s' must hold (str, str) tuples, not a tuple of %zd", fn,
                         name, PyTuple_GET_SIZE(item));
            throw PyErrorSet{};
        }
        PyObject* table = PyTuple_GET_ITEM(item, 0);
        PyObject* mode = PyTuple_GET_ITEM(item, 1);
        if (!PyUnicode_Check(table)) type_error(fn, name, "a list of (str, str) tuples", table);
        if (!PyUnicode_Check(mode)) type_error(fn, name, "a list of (str, str) tuples", mode);
        out.emplace_back(utf8_of(table), utf8_of(mode));
    }
    return out;
}

Slots split_slots(PyObject* obj) {
    if (missing(obj)) return {};
    if (PyIndex_Check(obj)) {
        PyObject* index = PyNumber_Index(obj);
        if (index != nullptr) {
            const unsigned long long value = PyLong_AsUnsignedLongLong(index);
            Py_DECREF(index);
            if (!(value == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
                return {static_cast<uint64_t>(value), false};
            }
        }
        // A negative or too large count is refused below like any other value.
        PyErr_Clear();
    }
    if (equals_auto(obj)) return {std::nullopt, true};
    PyErr_SetString(PyExc_ValueError, "slots must be an int or \"auto\"");
    throw PyErrorSet{};
}

}  // namespace quarry::binding
