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
    return has_byte(w, 0x00) || has_byte(w, 0x09) || has_byte(w, 0x0A) || has_byte(w, 0x0D) ||
           has_byte(w, 0x1A) || has_byte(w, 0x5C);
}

}  // namespace

void tsv_escape(std::string_view field, std::string& out) {
    platform::backslash_escape(field, out, [](uint64_t w) { return has_special(w); }, [](char c) { return kEscape[static_cast<uint8_t>(c)]; });
}

}  // namespace quarry::wire::mytsv
