/*
 * Sizes a MySQL primary key from its columns' declared types, and shares out the index limit among
 * text parts that are too long. key_part_bytes lowercases the declaration, splits it into type
 * word and arguments, and works out the most bytes a value takes, with none as the answer for what
 * it cannot size. fitting_lengths works separately, on a byte total for the other parts and on
 * character lengths. Both are pure calculations that ask no server.
 */
#include "core/sink/my/key_size.h"

#include <algorithm>
#include <charconv>
#include <numeric>
#include <string>

#include "platform/ascii.h"

namespace quarry::sink::mysql {

namespace {

// The widest character of a character set, in bytes.
std::optional<uint32_t> widest_char(std::string_view charset) {
    static constexpr std::pair<std::string_view, uint32_t> kWide[] = {
        {"utf8mb4", 4}, {"utf8mb3", 3}, {"utf8", 3},  {"ucs2", 2},    {"utf16", 4},   {"utf16le", 4},
        {"utf32", 4},   {"big5", 2},    {"gbk", 2},   {"gb2312", 2},  {"gb18030", 4}, {"sjis", 2},
        {"cp932", 2},   {"euckr", 2},   {"ujis", 3},  {"eucjpms", 3},
    };
    for (const auto& [name, bytes] : kWide)
        if (charset == name) return bytes;
    static constexpr std::string_view kSingle[] = {
        "binary", "latin1", "latin2", "latin5", "latin7", "ascii",  "cp1250", "cp1251",   "cp1256",
        "cp1257", "cp850",  "cp852",  "cp866",  "koi8r",  "koi8u",  "greek",  "hebrew",   "tis620",
        "swe7",   "dec8",   "hp8",    "macce",  "macroman", "keybcs2", "armscii8", "geostd8",
    };
    // An unlisted character set gives none rather than a guess, and key_part_bytes passes that on,
    // so a key is not counted too small.
    if (std::find(std::begin(kSingle), std::end(kSingle), charset) != std::end(kSingle)) return 1;
    return std::nullopt;
}

// Bytes of a DECIMAL's digits as MySQL packs them: four per nine digits,
// fewer for the digits left over.
uint32_t packed_digits(uint32_t digits) {
    // Indexed by the digits left after the full groups of nine: 12 digits take 4 bytes for nine
    // and 2 for the other three, 6 in all.
    static constexpr uint32_t kLeft[] = {0, 1, 1, 2, 2, 3, 3, 4, 4};
    return digits / 9 * 4 + kLeft[digits % 9];
}

// The numbers in a type's parentheses: "(500)", "(12,2)".
std::vector<uint32_t> arguments(std::string_view rest) {
    std::vector<uint32_t> out;
    if (rest.empty() || rest.front() != '(') return out;
    const size_t close = rest.find(')');
    if (close == std::string_view::npos) return out;
    std::string_view inside = rest.substr(1, close - 1);
    while (!inside.empty()) {
        while (!inside.empty() && inside.front() == ' ') inside.remove_prefix(1);
        uint32_t n = 0;
        const auto [end, ec] = std::from_chars(inside.data(), inside.data() + inside.size(), n);
        // Anything but a number that fits 32 bits, such as an enum's quoted label, drops the whole
        // list, so the callers see no arguments instead of a partial set.
        if (ec != std::errc()) return {};
        out.push_back(n);
        inside.remove_prefix(static_cast<size_t>(end - inside.data()));
        while (!inside.empty() && (inside.front() == ' ' || inside.front() == ',')) inside.remove_prefix(1);
    }
    return out;
}

// The character set a type names ("… character set latin1 collate …"), or
// utf8mb4 where it names none.
std::string_view charset_of(std::string_view type) {
    // Expects `type` in lower case already, as key_part_bytes passes it. The result is a view into
    // `type`, running to the next space or to the end.
    for (std::string_view clause : {std::string_view("character set "), std::string_view("charset ")}) {
        const size_t at = type.find(clause);
        if (at == std::string_view::npos) continue;
        std::string_view name = type.substr(at + clause.size());
        return name.substr(0, name.find(' '));
    }
    return "utf8mb4";
}

}  // namespace

std::optional<uint32_t> key_part_bytes(std::string_view declared) {
    const std::string type = platform::ascii_lower(declared);
    size_t word_end = 0;
    while (word_end < type.size() && ((type[word_end] >= 'a' && type[word_end] <= 'z') || type[word_end] == '_'))
        ++word_end;
    const std::string_view word = std::string_view(type).substr(0, word_end);
    std::string_view rest = std::string_view(type).substr(word_end);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const std::vector<uint32_t> args = arguments(rest);
    const auto arg = [&](size_t i, uint32_t otherwise) { return i < args.size() ? args[i] : otherwise; };
    // Fractional seconds take one byte per two digits, rounded up: datetime(3) adds (3 + 1) / 2 =
    // 2 bytes to its 5, and datetime without an argument adds none.
    const auto fraction = [&] { return (std::min(arg(0, 0), 6u) + 1) / 2; };

    static constexpr std::pair<std::string_view, uint32_t> kFixed[] = {
        {"tinyint", 1}, {"bool", 1},   {"boolean", 1}, {"smallint", 2}, {"mediumint", 3}, {"int", 4},
        {"integer", 4}, {"bigint", 8}, {"double", 8},  {"real", 8},     {"date", 3},      {"year", 1},
        {"uuid", 16},   {"inet6", 16}, {"inet4", 4},
    };
    // Arguments are ignored for these types: int(11) takes 4 bytes just as int does, since the 11
    // is only a display width.
    for (const auto& [name, bytes] : kFixed)
        if (word == name) return bytes;
    // A single argument is a precision in bits, and above 24 MySQL stores a double. The
    // two-argument form float(7,4) stays at 4 bytes.
    if (word == "float") return args.size() == 1 && args[0] > 24 ? 8u : 4u;
    if (word == "decimal" || word == "numeric" || word == "dec" || word == "fixed") {
        const uint32_t precision = arg(0, 10);
        // Capped at the precision so that the unsigned subtraction below cannot wrap. The two
        // sides of the point are packed apart: decimal(12,2) has 10 digits before it (5 bytes) and
        // 2 after it (1 byte), 6 in all.
        const uint32_t scale = std::min(arg(1, 0), precision);
        return packed_digits(precision - scale) + packed_digits(scale);
    }
    if (word == "time") return 3 + fraction();
    if (word == "datetime") return 5 + fraction();
    if (word == "timestamp") return 4 + fraction();
    if (word == "bit") return (arg(0, 1) + 7) / 8;
    if (word == "binary" || word == "varbinary") {
        // BINARY without a length means one byte, but VARBINARY has no default length, so there is
        // nothing to size. CHAR and VARCHAR below differ in the same way.
        if (word == "varbinary" && args.empty()) return std::nullopt;
        return arg(0, 1);
    }
    if (word == "char" || word == "varchar") {
        if (word == "varchar" && args.empty()) return std::nullopt;
        const std::optional<uint32_t> wide = widest_char(charset_of(type));
        if (!wide) return std::nullopt;
        // varchar(500) in utf8mb4 counts 500 * 4 = 2000 bytes, in latin1 only 500.
        return arg(0, 1) * *wide;
    }
    return std::nullopt;
}

std::optional<std::vector<uint32_t>> fitting_lengths(uint32_t fixed, std::span<const std::optional<uint32_t>> chars) {
    constexpr uint32_t kWidest = 4;
    // Also keeps the subtraction for the budget below from wrapping.
    if (fixed >= kKeyLimit) return std::nullopt;
    std::vector<size_t> order(chars.size());
    std::iota(order.begin(), order.end(), size_t{0});
    // Shortest first; an unbounded part last.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return chars[a].value_or(UINT32_MAX) < chars[b].value_or(UINT32_MAX);
    });
    std::vector<uint32_t> out(chars.size(), 0);
    // The budget is in characters, each counted at four bytes. With `fixed` 8 it is 3064 / 4 =
    // 766.
    uint32_t budget = (kKeyLimit - fixed) / kWidest;
    for (size_t k = 0; k < order.size(); ++k) {
        const auto left = static_cast<uint32_t>(order.size() - k);
        // An equal share of what is left among the parts not yet settled. A part shorter than its
        // share keeps its length and leaves the rest to the longer ones. For lengths 20, none and
        // 1000 with a budget of 766, the first share is 255, so 20 stays; the other two then get
        // 746 / 2 = 373 each, which fills the 3072 bytes exactly.
        const uint32_t share = budget / left;
        const size_t i = order[k];
        if (chars[i] && *chars[i] <= share) {
            out[i] = *chars[i];
            budget -= *chars[i];
            continue;
        }
        if (share == 0) return std::nullopt;
        // The parts are sorted, so each one from here on is longer than the share and takes the
        // same cut.
        for (size_t j = k; j < order.size(); ++j) out[order[j]] = share;
        break;
    }
    return out;
}

}  // namespace quarry::sink::mysql
