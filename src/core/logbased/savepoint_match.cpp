#include "core/logbased/savepoint_match.h"

#include <algorithm>
#include <array>
#include <optional>

#include "platform/ascii.h"

namespace quarry::logbased::mysource {

namespace {

#include "core/logbased/savepoint_weights.inc"

bool all_ascii_name(std::string_view s) noexcept {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The sources whose weights the table holds.
bool savepoint_weights_known(Gate gate) noexcept { return gate.mariadb && gate.version / 100 == kWeightsSeries; }

uint16_t char_weight(uint16_t cp) noexcept {
    const auto it = std::lower_bound(kMovedWeights.begin(), kMovedWeights.end(), cp,
                                     [](const std::pair<uint16_t, uint16_t>& e, uint16_t c) { return e.first < c; });
    return it != kMovedWeights.end() && it->first == cp ? it->second : cp;
}

// The weight of the character at s[i], moving i past it; none for anything
// but the shortest UTF-8 form of a character of the Basic Multilingual
// Plane, which is all the server writes a savepoint name in.
std::optional<uint16_t> next_char_weight(std::string_view s, size_t& i) noexcept {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return char_weight(b0);
    }
    const size_t n = b0 >= 0xC2 && b0 < 0xE0 ? 2 : b0 >= 0xE0 && b0 < 0xF0 ? 3 : 0;
    if (n == 0 || s.size() - i < n) return std::nullopt;
    uint32_t cp = b0 & (n == 2 ? 0x1F : 0x0F);
    for (size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return std::nullopt;
    i += n;
    return char_weight(static_cast<uint16_t>(cp));
}

// Whether the table can weigh every character of `s`.
bool bmp_utf8(std::string_view s) noexcept {
    for (size_t i = 0; i < s.size();)
        if (!next_char_weight(s, i)) return false;
    return true;
}

}  // namespace

NameMatch savepoint_names_match(std::string_view a, std::string_view b, Gate gate) noexcept {
    if (a == b) return NameMatch::Same;
    if (all_ascii_name(a) && all_ascii_name(b))
        return platform::ascii_iequals(a, b) ? NameMatch::Same : NameMatch::Different;
    if (!savepoint_weights_known(gate) || !bmp_utf8(a) || !bmp_utf8(b)) return NameMatch::Unknown;
    size_t i = 0;
    size_t j = 0;
    while (i < a.size() && j < b.size())
        if (next_char_weight(a, i) != next_char_weight(b, j)) return NameMatch::Different;
    return i == a.size() && j == b.size() ? NameMatch::Same : NameMatch::Different;
}

std::string unknown_match_reason(Gate gate) {
    const std::string series = std::to_string(kWeightsSeries / 100) + "." + std::to_string(kWeightsSeries % 100);
    if (savepoint_weights_known(gate)) {
        return "beyond ASCII letter case, savepoint names are matched here only in characters of the Basic "
               "Multilingual Plane written as UTF-8, as MariaDB " +
               series + " writes them";
    }
    const std::string version = std::to_string(gate.version / 10000) + "." +
                                std::to_string(gate.version / 100 % 100) + "." + std::to_string(gate.version % 100);
    return "beyond ASCII letter case, savepoint names are matched here as MariaDB " + series +
           " matches them, and this source is " + (gate.mariadb ? "MariaDB " : "MySQL ") + version;
}

SavepointPick pick_savepoint(std::span<const std::pair<std::string, size_t>> set, std::string_view name,
                             Gate gate) noexcept {
    SavepointPick pick;
    std::optional<size_t> held;
    bool certain = false;
    bool differs = false;
    for (size_t k = set.size(); k-- > 0 && !certain;) {
        const NameMatch m = savepoint_names_match(set[k].first, name, gate);
        if (m == NameMatch::Different) continue;
        certain = m == NameMatch::Same;
        if (!held) {
            pick.index = k;
            held = set[k].second;
        } else if (*held != set[k].second) {
            differs = true;
        }
    }
    if (!held) return pick;
    // The server did find the savepoint: without one that is surely it, it
    // may also be one that the log does not show.
    pick.kind = certain && !differs ? SavepointPick::Kind::Found : SavepointPick::Kind::Undecided;
    return pick;
}

}  // namespace quarry::logbased::mysource
