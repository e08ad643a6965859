#include "core/wire/codec/mytsv.h"

#include <array>
#include <cstdint>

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

}  // namespace

void tsv_escape(std::string_view field, std::string& out) {
    const char* p = field.data();
    const char* end = p + field.size();
    const char* run = p;
    for (; p < end; ++p) {
        const char letter = kEscape[static_cast<uint8_t>(*p)];
        if (letter == 0) continue;
        out.append(run, p);
        const char esc[2] = {'\\', letter};
        out.append(esc, 2);
        run = p + 1;
    }
    out.append(run, end);
}

}  // namespace quarry::wire::mytsv
