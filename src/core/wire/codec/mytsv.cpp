#include "core/wire/codec/mytsv.h"

#include <array>
#include <cstdint>

#include "platform/swar.h"

namespace quarry::wire::mytsv {
namespace {

// The letter after the backslash for each special byte, 0 for the others.
constexpr std::array<char, 256> kEscape = [] {
    std::array<char, 256> t{};
    t[0x00] = '0';
    t[0x09] = 't';
    t[0x0A] = 'n';
    t[0x0D] = 'r';
    t[0x1A] = 'Z';
    t[0x5C] = '\\';
    return t;
}();

// Whether any of the eight bytes of `w` is special.
constexpr bool has_special(uint64_t w) {
    using platform::has_byte;
    return has_byte(w, 0x00) || has_byte(w, 0x09) || has_byte(w, 0x0A) || has_byte(w, 0x0D) || has_byte(w, 0x1A) ||
           has_byte(w, 0x5C);
}

}  // namespace

void tsv_escape(std::string_view field, std::string& out) {
    platform::backslash_escape(
        field, out, [](uint64_t w) { return has_special(w); }, [](char c) { return kEscape[static_cast<uint8_t>(c)]; });
}

std::optional<std::string> tsv_unescape(std::string_view field) {
    if (field == "\\N") return std::nullopt;
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        const char c = field[i];
        if (c != '\\' || i + 1 == field.size()) {
            out.push_back(c);
            continue;
        }
        const char next = field[i + 1];
        char byte = 0;
        switch (next) {
            case '\'': byte = '\''; break;
            case '0': byte = '\0'; break;
            case '\\': byte = '\\'; break;
            case 'b': byte = '\b'; break;
            case 'f': byte = '\f'; break;
            case 'n': byte = '\n'; break;
            case 'r': byte = '\r'; break;
            case 't': byte = '\t'; break;
            default:
                out.push_back(c);
                out.push_back(next);
                ++i;
                continue;
        }
        out.push_back(byte);
        ++i;
    }
    return out;
}

}  // namespace quarry::wire::mytsv
