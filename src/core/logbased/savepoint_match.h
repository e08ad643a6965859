#pragma once
// Which savepoint of a transaction read from a MariaDB binary log a
// savepoint name stands for, as the source server decides it.
//
// The server takes two names for one savepoint when they hold as many
// characters and each pair of characters weighs the same in its system
// character set's collation (utf8mb3_general_ci): letter case and accents
// are ignored (`Ω x` is `ω x`, `e` is `é`, `ß` is `s`), trailing spaces are
// not (`e` is not `e `), and no character stands for two (`ß` is not `ss`).
// The weights of the characters that weigh other than their own code point
// were read from a MariaDB 10.11 server (scripts/savepoint_weights.py) and
// hold only for sources of that version; names that differ only in ASCII
// letter case, or not at all, are one savepoint on any server. Any other
// difference cannot be told here, and is reported so rather than guessed.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/logbased/binlog_statement.h"

namespace quarry::logbased::mysource {

enum class NameMatch : uint8_t { Same, Different, Unknown };

// Whether the source `gate` describes takes the names `a` and `b` (UTF-8,
// as the server logged them) for one savepoint.
[[nodiscard]] NameMatch savepoint_names_match(std::string_view a, std::string_view b, Gate gate) noexcept;

// Why a match came out Unknown for the source `gate` describes, for a
// refusal: what the names are matched by here, and what the source is.
[[nodiscard]] std::string unknown_match_reason(Gate gate);

// Which of the savepoints a transaction set a ROLLBACK TO `name` returned
// to. `set` holds each name with how many changes were held when it was
// set, latest last, and may keep names the server had replaced since: a
// name set again replaces the older savepoint at the server, so the latest
// of `set` that is the same savepoint as `name` is the one, unless a later
// one may be as well.
struct SavepointPick {
    enum class Kind : uint8_t {
        Found,      // `index`; any other it may have been held as many changes
        None,       // no savepoint of `set` is or may be the one
        Undecided,  // it may be one of savepoints that held different changes
    };
    Kind kind = Kind::None;
    // Found: the latest savepoint that is or may be the one; those after it
    // are gone at the server.
    size_t index = 0;
};
[[nodiscard]] SavepointPick pick_savepoint(std::span<const std::pair<std::string, size_t>> set,
                                           std::string_view name, Gate gate) noexcept;

}  // namespace quarry::logbased::mysource
