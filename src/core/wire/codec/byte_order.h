#pragma once
// Loads and appends of fixed-width integers in the byte orders the wire
// formats use: PostgreSQL is big-endian, ClickHouse RowBinary little-endian.

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

namespace quarry::wire {

// The little-endian appends copy host bytes as they are.
static_assert(std::endian::native == std::endian::little, "quarry runs on little-endian hosts");

[[nodiscard]] inline uint16_t load_be16(const char* p) noexcept {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return __builtin_bswap16(v);
}

[[nodiscard]] inline uint32_t load_be32(const char* p) noexcept {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

[[nodiscard]] inline uint64_t load_be64(const char* p) noexcept {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

inline void append_be16(std::string& out, uint16_t v) {
    v = __builtin_bswap16(v);
    out.append(reinterpret_cast<const char*>(&v), 2);
}

inline void append_be32(std::string& out, uint32_t v) {
    v = __builtin_bswap32(v);
    out.append(reinterpret_cast<const char*>(&v), 4);
}

inline void append_le32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }

inline void append_le64(std::string& out, uint64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); }

}  // namespace quarry::wire
