#pragma once
// Eight bytes at a time: scanners load a word and ask whether any of its
// bytes is one they must stop at, and step over the word when none is.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace quarry::platform {

// Whether any byte of `w` equals `b`. Exact: a word without `b` never answers
// true, so a scanner that steps over such words misses nothing.
[[nodiscard]] constexpr bool has_byte(uint64_t w, uint8_t b) noexcept {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    const uint64_t x = w ^ (kOnes * b);
    return ((x - kOnes) & ~x & kHigh) != 0;
}

// Appends `in` to `out` with every byte that `letter` maps to a letter other
// than 0 written as a backslash and that letter. `special(word)` must be true
// for every eight-byte word holding such a byte; the others are stepped over
// whole.
template <class Special, class Letter>
void backslash_escape(std::string_view in, std::string& out, Special special, Letter letter) {
    const char* p = in.data();
    const char* end = p + in.size();
    const char* run = p;
    while (p < end) {
        if (end - p >= 8) {
            uint64_t w;
            std::memcpy(&w, p, 8);
            if (!special(w)) {
                p += 8;
                continue;
            }
        }
        if (const char l = letter(*p); l != 0) {
            out.append(run, p);
            const char esc[2] = {'\\', l};
            out.append(esc, 2);
            run = p + 1;
        }
        ++p;
    }
    out.append(run, end);
}

}  // namespace quarry::platform
