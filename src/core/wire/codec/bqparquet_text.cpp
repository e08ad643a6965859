#include "core/wire/codec/bqparquet_text.h"

#include <cstring>

#include "core/common/civil_date.h"
#include "core/common/civil_text.h"
#include "core/common/error.h"

namespace quarry::wire {

namespace {

constexpr int64_t kMinYear = -262143;
constexpr int64_t kMaxYear = 262142;
// Comfortably beyond the days of those years, so that the calendar
// arithmetic below cannot overflow before the exact year check.
constexpr int64_t kDayGuard = 100000000;

// The date of `days`, or a refusal with the given detail.
size_t date_text(char* buf, int64_t days, const char* detail) {
    if (days < -kDayGuard || days > kDayGuard) {
        throw Error::transfer(std::string("pg binary COPY: unexpected ") + detail);
    }
    const CivilDate c = civil_from_days(days);
    if (c.year < kMinYear || c.year > kMaxYear)
        throw Error::transfer(std::string("pg binary COPY: unexpected ") + detail);
    char* p = buf;
    // Years 0..9999 as four digits; others signed, with at least four digits.
    const int64_t y = c.year;
    if (y < 0 || y > 9999) *p++ = y < 0 ? '-' : '+';
    p = put_year(p, static_cast<uint64_t>(y < 0 ? -y : y));
    p = put_month_day(p, c.month, c.day);
    return static_cast<size_t>(p - buf);
}

}  // namespace

size_t render_date_to(char* buf, int64_t days) { return date_text(buf, days, "cursor date range"); }

size_t render_ts_to(char* buf, int64_t micros, bool utc) {
    const DayAndTime t = split_micros(micros);
    char* p = buf + date_text(buf, t.days, "cursor ts range");
    *p++ = ' ';
    p = put_clock(p, t.micros_of_day / 1000000);
    p = put_fraction(p, static_cast<uint32_t>(t.micros_of_day % 1000000), true);
    if (utc) {
        std::memcpy(p, "+00", 3);
        p += 3;
    }
    return static_cast<size_t>(p - buf);
}

std::string render_date_days(int64_t days) {
    char buf[kMaxDateText];
    return std::string(buf, render_date_to(buf, days));
}

std::string render_ts_micros(int64_t micros, bool utc) {
    char buf[kMaxTsText];
    return std::string(buf, render_ts_to(buf, micros, utc));
}

}  // namespace quarry::wire
