#pragma once
// The wording of what a destination refuses before a replace moves any row:
// the same head and the same assurance on every destination, the reason and
// the remedy its own.

#include <string>
#include <string_view>

namespace quarry::sink {

// "mode='replace' into {target} cannot swap the table: ", `target` as the
// destination quotes it.
[[nodiscard]] inline std::string swap_refusal_head(std::string_view target) {
    return "mode='replace' into " + std::string(target) + " cannot swap the table: ";
}

// Said after the reason: the refusal came before the load.
inline constexpr std::string_view kNothingCopiedYet = " Nothing has been copied yet — this is checked before the load.";

// An append that met a row already in the table under a unique key `key`
// (its name and columns as the destination shows them): an append only
// adds rows, and a cursor that moves on update brings an updated row back.
// `remedy` is the destination's own.
[[nodiscard]] inline std::string append_key_refusal(std::string_view target, std::string_view key,
                                                    std::string_view cursor, std::string_view remedy) {
    return "mode='append' into " + std::string(target) + " refused: a row this run loaded is already in the table " +
           "under the key " + std::string(key) + " \u2014 an append only adds rows, and its cursor \"" +
           std::string(cursor) + "\" brings a row back when the row changes at the source (a cursor that moves on " +
           "update). Nothing was appended. " + std::string(remedy);
}

}  // namespace quarry::sink
