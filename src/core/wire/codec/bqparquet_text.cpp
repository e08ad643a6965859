#include "core/wire/codec/bqparquet_text.h"

#include <cstring>

#include "core/common/civil_date.h"
#include "core/common/error.h"

namespace quarry::wire {

namespace {

constexpr int64_t kMinYear = -262143;
constexpr int64_t kMaxYear = 262142;
// Comfortably beyond the days of those years, so that the calendar
// arithmetic below cannot overflow before the exact year check.
constexpr int64_t kDayGuard = 100000000;

char* two(char* p, unsigned v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
    return p + 2;
}

// The date of `days`, or a refusal with the given detail.
size_t date_text(char* buf, int64_t days, const char* detail) {
    if (days < -kDayGuard || days > kDayGuard) {
        throw Error::transfer(std::string("pg binary COPY: unexpected ") + detail);
    }
    const CivilDate c = civil_from_days(days);
    if (c.year < kMinYear || c.year > kMaxYear) throw Error::transfer(std::string("pg binary COPY: unexpected ") + detail);
    char* p = buf;
    // Years 0..9999 as four digits; others signed, with at least four digits.
    const int64_t y = c.year;
    if (y < 0 || y > 9999) *p++ = y < 0 ? '-' : '+';
    uint64_t a = static_cast<uint64_t>(y < 0 ? -y : y);
    char digits[8];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + a % 10);
        a /= 10;
    } while (a > 0);
    for (int i = n; i < 4; ++i) *p++ = '0';
    while (n > 0) *p++ = digits[--n];
    *p++ = '-';
    p = two(p, c.month);
    *p++ = '-';
    p = two(p, c.day);
    return static_cast<size_t>(p - buf);
}

}  // namespace

size_t render_date_to(char* buf, int64_t days) { return date_text(buf, days, "cursor date range"); }

size_t render_ts_to(char* buf, int64_t micros, bool utc) {
    const DayAndTime t = split_micros(micros);
    const auto sod = static_cast<unsigned>(t.micros_of_day / 1000000);
    const auto frac = static_cast<unsigned>(t.micros_of_day % 1000000);
    char* p = buf + date_text(buf, t.days, "cursor ts range");
    *p++ = ' ';
    p = two(p, sod / 3600);
    *p++ = ':';
    p = two(p, sod / 60 % 60);
    *p++ = ':';
    p = two(p, sod % 60);
    if (frac != 0) {
        *p++ = '.';
        char f[6];
        unsigned v = frac;
        for (int i = 5; i >= 0; --i) {
            f[i] = static_cast<char>('0' + v % 10);
            v /= 10;
        }
        int len = 6;
        while (f[len - 1] == '0') --len;
        std::memcpy(p, f, static_cast<size_t>(len));
        p += len;
    }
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
