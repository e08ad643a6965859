#include "core/common/civil_date.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "core/common/civil_text.h"

namespace quarry {
namespace {

// The Parquet lane's cursor takes the day of a timestamp through floor_days,
// every other caller through split_micros: they must agree, the negative
// counts and the extremes included.
TEST(CivilDate, FloorDaysAgreesWithSplitMicros) {
    struct Case {
        int64_t micros;
        int64_t days;
    };
    const Case cases[] = {
        {0, 0},
        {1, 0},
        {-1, -1},
        {kMicrosPerDay - 1, 0},
        {kMicrosPerDay, 1},
        {-kMicrosPerDay, -1},
        {-kMicrosPerDay + 1, -1},
        {-kMicrosPerDay - 1, -2},
        {INT64_MAX, INT64_MAX / kMicrosPerDay},
        {INT64_MIN, INT64_MIN / kMicrosPerDay - 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(floor_days(c.micros), c.days) << c.micros;
        const DayAndTime t = split_micros(c.micros);
        EXPECT_EQ(t.days, c.days) << c.micros;
        EXPECT_GE(t.micros_of_day, 0) << c.micros;
        EXPECT_LT(t.micros_of_day, kMicrosPerDay) << c.micros;
    }
}

std::string written(const std::function<char*(char*)>& write) {
    char buf[kMaxClockText + kMaxYearText];
    return std::string(buf, write(buf));
}

// The writers the transcoders share: years of every width, clock parts that
// a malformed time value takes out of two digits (written in full, never
// cut), and both fraction styles.
TEST(CivilDate, ZeroPartsAndCalendarDays) {
    EXPECT_TRUE(mysql_zero_in_date(0, 0));
    EXPECT_TRUE(mysql_zero_in_date(5, 0));
    EXPECT_TRUE(mysql_zero_in_date(0, 15));
    EXPECT_FALSE(mysql_zero_in_date(1, 1));
    EXPECT_TRUE(is_calendar_date(2024, 2, 29));
    EXPECT_TRUE(is_calendar_date(2000, 2, 29));
    EXPECT_TRUE(is_calendar_date(0, 2, 29));  // 1 BC was a leap year
    EXPECT_FALSE(is_calendar_date(1900, 2, 29));
    EXPECT_FALSE(is_calendar_date(2023, 2, 29));
    EXPECT_FALSE(is_calendar_date(2023, 4, 31));
    EXPECT_TRUE(is_calendar_date(2023, 12, 31));
    EXPECT_FALSE(is_calendar_date(2023, 13, 1));
    EXPECT_FALSE(is_calendar_date(2023, 0, 1));
    EXPECT_FALSE(is_calendar_date(2023, 1, 0));
}

TEST(CivilText, WritesDatePartsAndTimesOfDay) {
    struct Case {
        std::function<char*(char*)> write;
        std::string text;
    };
    const Case cases[] = {
        {[](char* p) { return put_year(p, 0); }, "0000"},
        {[](char* p) { return put_year(p, 42); }, "0042"},
        {[](char* p) { return put_year(p, 9999); }, "9999"},
        {[](char* p) { return put_year(p, 262142); }, "262142"},
        {[](char* p) { return put_month_day(p, 2, 29); }, "-02-29"},
        {[](char* p) { return put_clock(p, 0); }, "00:00:00"},
        {[](char* p) { return put_clock(p, 86399); }, "23:59:59"},
        {[](char* p) { return put_clock(p, 86400); }, "24:00:00"},
        {[](char* p) { return put_clock(p, 360000); }, "100:00:00"},
        {[](char* p) { return put_clock(p, -3661); }, "-1:-1:-1"},
        {[](char* p) { return put_fraction(p, 0, true); }, ""},
        {[](char* p) { return put_fraction(p, 0, false); }, ".000000"},
        {[](char* p) { return put_fraction(p, 500000, true); }, ".5"},
        {[](char* p) { return put_fraction(p, 1, true); }, ".000001"},
        {[](char* p) { return put_fraction(p, 120000, false); }, ".120000"},
    };
    for (const Case& c : cases) EXPECT_EQ(written(c.write), c.text);
}

}  // namespace
}  // namespace quarry
