#pragma once
// Unsigned decimal text as the engine reads it from files, the environment
// and stored state: digits only, one optional leading "+", at least one
// digit, within 64 bits.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quarry {

[[nodiscard]] inline std::optional<uint64_t> parse_u64(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace quarry
