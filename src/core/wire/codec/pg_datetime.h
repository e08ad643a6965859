#pragma once
// PostgreSQL's binary dates and timestamps: a day count (int32) from
// 2000-01-01 and a microsecond count (int64) from 2000-01-01 00:00:00, with
// 'infinity' and '-infinity' stored as the largest and the smallest count.
// Every transcoder shifts them to 1970 here; inline, because they do so per
// value.

#include <cstdint>
#include <limits>
#include <type_traits>

#include "core/common/civil_date.h"

namespace quarry::wire {

// Days from 1970-01-01 to 2000-01-01, PostgreSQL's epoch.
inline constexpr int64_t kPgEpochDays = 10957;
// Microseconds from 1970-01-01 00:00:00 to 2000-01-01 00:00:00.
inline constexpr int64_t kPgEpochMicros = kPgEpochDays * kMicrosPerDay;

// Whether a date (int32_t) or timestamp (int64_t) count is one of the infinities.
template <class Count>
[[nodiscard]] constexpr bool pg_infinite(Count v) noexcept {
    static_assert(std::is_same_v<Count, int32_t> || std::is_same_v<Count, int64_t>);
    return v == std::numeric_limits<Count>::max() || v == std::numeric_limits<Count>::min();
}

// Days since 1970-01-01 of a date count; exact for every count, the
// infinities included.
[[nodiscard]] constexpr int64_t pg_date_unix_days(int32_t pg) noexcept { return int64_t{pg} + kPgEpochDays; }

// The same in 32 bits, as Date32 and Parquet DATE hold it; false where it
// does not fit, which only counts near +infinity do.
[[nodiscard]] inline bool pg_date_unix_days32(int32_t pg, int32_t& days) noexcept {
    return !__builtin_add_overflow(pg, static_cast<int32_t>(kPgEpochDays), &days);
}

// Microseconds since 1970-01-01 00:00:00 of a timestamp count; false where
// that leaves 64 bits, which only counts near +infinity do.
[[nodiscard]] inline bool pg_timestamp_unix_micros(int64_t pg, int64_t& micros) noexcept {
    return !__builtin_add_overflow(pg, kPgEpochMicros, &micros);
}

}  // namespace quarry::wire
