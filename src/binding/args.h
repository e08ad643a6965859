#pragma once
// Host arguments into engine values. Each conversion names the function and
// the argument it refuses; a missing argument and None mean the same for
// every parameter whose default is None. All run with the interpreter lock
// held and throw PyErrorSet with the host exception set.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/py.h"

namespace quarry::binding {

// A str (bytes are refused).
[[nodiscard]] std::string text_arg(const char* fn, const char* name, PyObject* obj);
[[nodiscard]] std::optional<std::string> opt_text_arg(const char* fn, const char* name, PyObject* obj);
// An int, or any object with an integer index, within 0 to 2^64 - 1.
[[nodiscard]] std::optional<uint64_t> opt_count_arg(const char* fn, const char* name, PyObject* obj);
// True or False only (None and integers are refused); `fallback` when missing.
[[nodiscard]] bool bool_arg(const char* fn, const char* name, PyObject* obj, bool fallback);
// A dict of str to str; missing or None gives an empty map.
[[nodiscard]] std::map<std::string, std::string> map_arg(const char* fn, const char* name, PyObject* obj);
// A list or tuple of str (a single str is refused, not taken as one name).
[[nodiscard]] std::optional<std::vector<std::string>> opt_text_list_arg(const char* fn, const char* name,
                                                                        PyObject* obj);
// A list or tuple of (str, str) tuples.
[[nodiscard]] std::optional<std::vector<std::pair<std::string, std::string>>> opt_pairs_arg(const char* fn,
                                                                                            const char* name,
                                                                                            PyObject* obj);

// False, with TypeError set, for the first keyword of `kwargs` (null: none) that is
// not in `kwlist` (null-terminated), worded as the host words it ("'{name}'
// is an invalid keyword argument for {fn}()", a name of more than 40
// characters cut to its first 40 and "…"), with what the caller likely
// meant: the environment setting the name stands for (QUARRY_ and the name
// in upper case, or the name itself in upper case, being one the engine
// reads), else why `fn` leaves out the argument it names where another call
// takes it (transfer_many's dest_table), else the argument a common other
// name stands for (destination_table: dest_table), else one a slip of a
// letter or two away. A keyword longer than all of those is neither
// searched for nor converted whole, so that any length is refused at once.
[[nodiscard]] bool keywords_known(const char* fn, const char* const* kwlist, PyObject* kwargs);

// The `slots` argument: a count, or the str "auto" in any letter case (no
// count, the flag set); missing or None gives neither. Anything else raises
// ValueError `slots must be an int or "auto"`.
struct Slots {
    std::optional<uint64_t> count;
    bool is_auto = false;
};
[[nodiscard]] Slots split_slots(PyObject* obj);

}  // namespace quarry::binding
