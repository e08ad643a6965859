#pragma once
// The PostgreSQL type numbers (pg_type.oid) that the change renderers give a
// form of their own; a type's number is fixed across server versions.

#include <cstdint>

namespace quarry::wire::pg_oid {

inline constexpr uint32_t kBool = 16;
inline constexpr uint32_t kFloat4 = 700;
inline constexpr uint32_t kFloat8 = 701;
inline constexpr uint32_t kDate = 1082;
inline constexpr uint32_t kTimestamp = 1114;
inline constexpr uint32_t kTimestamptz = 1184;
inline constexpr uint32_t kTimetz = 1266;
inline constexpr uint32_t kNumeric = 1700;

}  // namespace quarry::wire::pg_oid
