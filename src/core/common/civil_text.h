#pragma once
// The digits of ISO dates and times, written into a caller's buffer. The row
// transcoders' date and timestamp texts and the engine's time stamps all
// write them here; inline, because the transcoders write one per value.

#include <charconv>
#include <cstddef>
#include <cstdint>

namespace quarry {

// Room for the longest text a writer below can produce.
inline constexpr size_t kMaxYearText = 20;
inline constexpr size_t kMaxClockText = 62;

// A value below 100 as two digits.
inline char* put_2digits(char* p, unsigned v) noexcept {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
    return p + 2;
}

// A year's digits, at least four: "0042", "2024", "262142". Signs and era
// suffixes are the caller's.
inline char* put_year(char* p, uint64_t year) noexcept {
    if (year < 10000) {
        const auto y = static_cast<unsigned>(year);
        p = put_2digits(p, y / 100);
        return put_2digits(p, y % 100);
    }
    return std::to_chars(p, p + kMaxYearText, year).ptr;
}

// "-MM-DD".
inline char* put_month_day(char* p, unsigned month, unsigned day) noexcept {
    *p++ = '-';
    p = put_2digits(p, month);
    *p++ = '-';
    return put_2digits(p, day);
}

// "HH:MM:SS" of `secs` seconds after midnight. A part outside 0..99 (an hour
// count of 100 or more, any negative part) is written in full, not cut.
inline char* put_clock(char* p, int64_t secs) noexcept {
    const auto part = [](char* q, int64_t v) {
        if (v >= 0 && v < 100) return put_2digits(q, static_cast<unsigned>(v));
        return std::to_chars(q, q + 20, v).ptr;
    };
    p = part(p, secs / 3600);
    *p++ = ':';
    p = part(p, secs / 60 % 60);
    *p++ = ':';
    return part(p, secs % 60);
}

// ".ffffff" of `micros` (below 1,000,000). With `trim` the trailing zeros
// are left out, and a whole second gets no fraction at all.
inline char* put_fraction(char* p, uint32_t micros, bool trim) noexcept {
    if (trim && micros == 0) return p;
    char digits[6];
    for (int i = 5; i >= 0; --i, micros /= 10) digits[i] = static_cast<char>('0' + micros % 10);
    int len = 6;
    if (trim) {
        while (digits[len - 1] == '0') --len;
    }
    *p++ = '.';
    for (int i = 0; i < len; ++i) *p++ = digits[i];
    return p;
}

}  // namespace quarry
