#pragma once
// Integers written as decimal digits straight into an output buffer.

#include <charconv>
#include <cstdint>
#include <string>

namespace quarry::wire {

template <class T>
void append_decimal(T v, std::string& out) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

// Two digits, zero-padded; values of 100 or more in full.
inline void append_2digits(int64_t v, std::string& out) {
    if (v >= 0 && v < 100) {
        const char buf[2] = {static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)};
        out.append(buf, 2);
    } else {
        append_decimal(v, out);
    }
}

}  // namespace quarry::wire
