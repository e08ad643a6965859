#pragma once
// Day counts to proleptic Gregorian calendar dates, for every day count a
// PostgreSQL date or timestamp can hold. Shared by the row transcoders and
// the engine's own time stamps; inline because the transcoders call it per
// value.

#include <cstdint>

namespace quarry {

inline constexpr int64_t kMicrosPerDay = 86400000000;

struct CivilDate {
    int64_t year;  // astronomical: 0 is 1 BC, -1 is 2 BC
    unsigned month;
    unsigned day;
};

// `days` counts from 1970-01-01; any value within ±2^60 is exact.
[[nodiscard]] constexpr CivilDate civil_from_days(int64_t days) noexcept {
    // Counted from 0000-03-01 so that the leap day ends each 4/100/400-year cycle.
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;                                       // [0, 146096]
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
    const int64_t mp = (5 * doy + 2) / 153;                                     // [0, 11]
    const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

// The day count from 1970-01-01 of a stored year, month and day, without
// range checks: a month outside 1..12 or a day past the month's end counts on
// as the arithmetic goes (MySQL keeps such dates when asked to).
[[nodiscard]] constexpr int64_t days_from_civil(int64_t year, unsigned month, unsigned day) noexcept {
    // The inverse of civil_from_days: years start on March 1.
    const int64_t y = (month == 1 || month == 2) ? year - 1 : year;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * static_cast<int64_t>((month + 9) % 12) + 2) / 5 + static_cast<int64_t>(day) - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// MySQL keeps dates whose month or day is 0 (its zero date '0000-00-00',
// "2024-00-00", "2024-05-00", the date of "0000-00-00 10:00:00") in DATE,
// DATETIME and TIMESTAMP columns unless its sql_mode forbids them, and sends
// them as they are stored. No calendar has such a day: where the value goes
// to something without such dates (every typed lane, the Arrow read, the
// change stream into a destination other than MySQL) it is NULL, and a row
// whose destination column takes no NULL is refused; into MySQL (its text
// lanes, its change apply) the value itself goes.
[[nodiscard]] constexpr bool mysql_zero_in_date(unsigned month, unsigned day) noexcept {
    return month == 0 || day == 0;
}

// Whether a month and day name a day of the proleptic Gregorian year: month
// 1 to 12, day 1 to the month's length (MySQL's ALLOW_INVALID_DATES keeps
// "2023-02-30", which would otherwise count on into March).
[[nodiscard]] constexpr bool is_calendar_date(int64_t year, unsigned month, unsigned day) noexcept {
    if (month < 1 || month > 12 || day < 1) return false;
    constexpr unsigned kLength[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    return day <= kLength[month - 1] + (month == 2 && leap ? 1u : 0u);
}

// The whole days of a microsecond count, rounded down, for a caller that
// needs no time of day.
[[nodiscard]] constexpr int64_t floor_days(int64_t micros) noexcept {
    return micros >= 0 ? micros / kMicrosPerDay : (micros + 1) / kMicrosPerDay - 1;
}

// Floor division of microseconds into whole days and the microseconds of the
// day (0 <= micros_of_day < kMicrosPerDay), without overflow for any input.
struct DayAndTime {
    int64_t days;
    int64_t micros_of_day;
};
[[nodiscard]] constexpr DayAndTime split_micros(int64_t micros) noexcept {
    int64_t days = micros / kMicrosPerDay;
    int64_t rest = micros % kMicrosPerDay;
    if (rest < 0) {
        days -= 1;
        rest += kMicrosPerDay;
    }
    return {days, rest};
}

}  // namespace quarry
