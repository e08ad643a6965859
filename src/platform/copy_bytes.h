#pragma once
// A byte copy for the short values that make up most table columns: up to
// 64 bytes move as a few overlapping word copies, inline, where a library
// call would cost more than the copy itself.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quarry::platform {

// Copies n bytes between buffers that do not overlap.
inline void copy_bytes(void* dst, const void* src, size_t n) noexcept {
    auto* d = static_cast<unsigned char*>(dst);
    const auto* s = static_cast<const unsigned char*>(src);
    auto move = [&](size_t at, auto word) {
        std::memcpy(&word, s + at, sizeof word);
        std::memcpy(d + at, &word, sizeof word);
    };
    struct Word16 {
        uint64_t a, b;
    };
    if (n > 64) {
        std::memcpy(d, s, n);
    } else if (n >= 16) {
        move(0, Word16{});
        move(n - 16, Word16{});
        if (n > 32) {
            move(16, Word16{});
            move(n - 32, Word16{});
        }
    } else if (n >= 8) {
        move(0, uint64_t{});
        move(n - 8, uint64_t{});
    } else if (n >= 4) {
        move(0, uint32_t{});
        move(n - 4, uint32_t{});
    } else if (n > 0) {
        d[0] = s[0];
        d[n / 2] = s[n / 2];
        d[n - 1] = s[n - 1];
    }
}

}  // namespace quarry::platform
