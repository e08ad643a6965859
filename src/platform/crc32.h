#pragma once
// CRC-32 (ISO-HDLC, zlib's crc32): carry-less multiplication folds the bytes
// where the processor has it, zlib's tables do the rest.

#include <cstdint>
#include <span>

namespace quarry::platform {

// zlib's crc32(crc, bytes): `crc` is the value of the bytes before (0 at the start).
[[nodiscard]] uint32_t crc32(uint32_t crc, std::span<const uint8_t> bytes) noexcept;

// The same by zlib alone, whatever the processor has.
[[nodiscard]] uint32_t crc32_tables(uint32_t crc, std::span<const uint8_t> bytes) noexcept;

}  // namespace quarry::platform
