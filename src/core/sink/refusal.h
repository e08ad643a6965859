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

}  // namespace quarry::sink
