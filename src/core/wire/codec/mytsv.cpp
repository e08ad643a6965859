#include "core/wire/codec/mytsv.h"

#include <array>
#include <cstdint>
#include <cstring>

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
    const char* p = field.data();
    const char* end = p + field.size();
    const char* run = p;
    while (p < end) {
        // Eight bytes at a time past runs without a special byte.
        if (end - p >= 8) {
            uint64_t w;
            std::memcpy(&w, p, 8);
            if (!has_special(w)) {
                p += 8;
                continue;
            }
        }
        const char letter = kEscape[static_cast<uint8_t>(*p)];
        if (letter != 0) {
            out.append(run, p);
            const char esc[2] = {'\\', letter};
            out.append(esc, 2);
            run = p + 1;
        }
        ++p;
    }
    out.append(run, end);
}

}  // namespace quarry::wire::mytsv
