#include "platform/parquet/rle.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace quarry::platform::parquet {

namespace {

void put_varint(uint64_t v, std::vector<uint8_t>& out) {
    while (v >= 0x80) {
        out.push_back(static_cast<uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
}

template <class T>
size_t run_length(std::span<const T> v, size_t i) {
    const T x = v[i];
    size_t j = i + 1;
    while (j < v.size() && v[j] == x) ++j;
    return j - i;
}

// Packs `count` values (a multiple of 8 after padding) LSB first.
template <class T>
void bit_pack(std::span<const T> v, size_t from, size_t count, int width, std::vector<uint8_t>& out) {
    const size_t groups = (count + 7) / 8;
    const size_t start = out.size();
    out.resize(start + groups * static_cast<size_t>(width));
    uint8_t* dst = out.data() + start;
    if (width <= 16) {
        // Eight values of up to 16 bits fill at most 128 bits: each group is
        // put together in one word and stored at once.
        for (size_t g = 0; g < groups; ++g) {
            unsigned __int128 acc = 0;
            for (size_t k = 0; k < 8; ++k) {
                const size_t i = 8 * g + k;
                const uint64_t x = i < count ? static_cast<uint64_t>(v[from + i]) : 0;
                acc |= static_cast<unsigned __int128>(x) << (k * static_cast<size_t>(width));
            }
            std::memcpy(dst, &acc, static_cast<size_t>(width));
            dst += width;
        }
        return;
    }
    uint64_t acc = 0;
    int bits = 0;
    for (size_t k = 0; k < groups * 8; ++k) {
        const uint64_t x = k < count ? static_cast<uint64_t>(v[from + k]) : 0;
        acc |= x << bits;
        bits += width;
        while (bits >= 8) {
            *dst++ = static_cast<uint8_t>(acc);
            acc >>= 8;
            bits -= 8;
        }
    }
}

void put_run(size_t count, uint32_t value, int width, std::vector<uint8_t>& out) {
    put_varint(static_cast<uint64_t>(count) << 1, out);
    const size_t value_bytes = static_cast<size_t>((width + 7) / 8);
    for (size_t b = 0; b < value_bytes; ++b) out.push_back(static_cast<uint8_t>(value >> (8 * b)));
}

template <class T>
void encode(std::span<const T> v, int width, std::vector<uint8_t>& out) {
    size_t i = 0;
    while (i < v.size()) {
        const size_t r = run_length(v, i);
        if (r >= 8) {
            put_run(r, static_cast<uint32_t>(v[i]), width, out);
            i += r;
            continue;
        }
        // Bit-pack whole groups of eight until a run of eight equal values
        // begins at a group boundary (or the values end).
        size_t j = i;
        do {
            j += 8;
        } while (j < v.size() && run_length(v, j) < 8);
        const size_t count = std::min(j, v.size()) - i;
        put_varint(static_cast<uint64_t>((count + 7) / 8) << 1 | 1, out);
        bit_pack(v, i, count, width, out);
        i += count;
    }
}

}  // namespace

void rle_encode(std::span<const uint8_t> values, int bit_width, std::vector<uint8_t>& out) {
    // Definition levels without NULLs are one run: skip the general walk.
    if (!values.empty() && std::memchr(values.data(), values[0] ^ 1, values.size()) == nullptr &&
        (values[0] == 0 || values[0] == 1) && bit_width == 1) {
        put_run(values.size(), values[0], 1, out);
        return;
    }
    encode(values, bit_width, out);
}

void rle_encode(std::span<const uint32_t> values, int bit_width, std::vector<uint8_t>& out) {
    encode(values, bit_width, out);
}

void rle_encode_run(size_t count, uint32_t value, int bit_width, std::vector<uint8_t>& out) {
    put_run(count, value, bit_width, out);
}

int bit_width_for(uint64_t max_value) { return std::max(1, static_cast<int>(std::bit_width(max_value))); }

}  // namespace quarry::platform::parquet
