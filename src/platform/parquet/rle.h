#pragma once
// The RLE / bit-packing hybrid encoding of definition levels and dictionary
// indices: runs of eight or more equal values become RLE runs, everything
// else is bit-packed in groups of eight (the last group padded with zeros).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quarry::platform::parquet {

// Appends the encoded runs (without a length prefix) of values that all fit
// in `bit_width` bits (1 to 32).
void rle_encode(std::span<const uint8_t> values, int bit_width, std::vector<uint8_t>& out);
void rle_encode(std::span<const uint32_t> values, int bit_width, std::vector<uint8_t>& out);
// Appends one RLE run: `count` (at least 1) times `value`.
void rle_encode_run(size_t count, uint32_t value, int bit_width, std::vector<uint8_t>& out);

// The number of bits that the values 0..max_value need, at least 1.
[[nodiscard]] int bit_width_for(uint64_t max_value);

}  // namespace quarry::platform::parquet
