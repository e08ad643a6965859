#pragma once
// Day counts to proleptic Gregorian calendar dates, for every day count a
// PostgreSQL date or timestamp can hold.

#include <cstdint>

namespace quarry::wire {

// Days from 1970-01-01 to 2000-01-01, PostgreSQL's epoch.
inline constexpr int64_t kPgEpochDays = 10957;
// Microseconds from 1970-01-01 00:00:00 to 2000-01-01 00:00:00.
inline constexpr int64_t kPgEpochMicros = 946684800000000;
inline constexpr int64_t kMicrosPerDay = 86400000000;

struct CivilDate {
    int64_t year;  // astronomical: 0 is 1 BC, -1 is 2 BC
    unsigned month;
    unsigned day;
};

// `days` counts from 1970-01-01; any value within ±2^60 is exact.
[[nodiscard]] CivilDate civil_from_days(int64_t days) noexcept;

// The day count from 1970-01-01 of a stored year, month and day, without
// range checks: a month outside 1..12 or a day past the month's end counts on
// as the arithmetic goes (MySQL keeps such dates when asked to).
[[nodiscard]] int64_t days_from_civil(int64_t year, unsigned month, unsigned day) noexcept;

// Floor division of microseconds into whole days and the microseconds of the
// day (0 <= micros_of_day < kMicrosPerDay), without overflow for any input.
struct DayAndTime {
    int64_t days;
    int64_t micros_of_day;
};
[[nodiscard]] DayAndTime split_micros(int64_t micros) noexcept;

}  // namespace quarry::wire
