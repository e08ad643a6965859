// The dates a ClickHouse server holds, read from its answer, and the check of
// rows bound for a server whose range is narrower than the encoders'.

#include "core/sink/ch/dates.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "error_text.h"

namespace quarry::sink {
namespace {

using quarry::testing::error_display;
using Kind = ChDateCol::Kind;

// 1900-01-01 to 2299-12-31, as servers from 22.8 on answer.
constexpr ChDateRange kOlder{-25567, 120529, -25567, 120529};

std::string le32(int32_t v) {
    std::string out(4, '\0');
    std::memcpy(out.data(), &v, 4);
    return out;
}
std::string le64(int64_t v) {
    std::string out(8, '\0');
    std::memcpy(out.data(), &v, 8);
    return out;
}

TEST(ChDates, TheRangeAnswerAndTheColumnsOfTypes) {
    EXPECT_EQ(ch_date_range_of("-719162\t2932896\t-719162\t2932896\n"), kChEncodersRange);
    EXPECT_EQ(ch_date_range_of("-25567\t120529\t-25567\t120529\n"), kOlder);
    for (const char* bad : {"", "1\t2\t3", "1\t2\t3\t4\t5", "a\tb\tc\td", "-\t1\t2\t3"})
        EXPECT_EQ(error_display([&] { (void)ch_date_range_of(bad); }).rfind("transfer: clickhouse: the server's", 0),
                  0u)
            << bad;

    struct Case {
        const char* type;
        std::optional<uint8_t> width;  // none: not a column the check steps over
        bool nullable;
        Kind kind;
        int64_t ticks_per_day;
    };
    const Case cases[] = {
        {"Date32", 4, false, Kind::Date32, 0},
        {"Nullable(Date32)", 4, true, Kind::Date32, 0},
        {"LowCardinality(Nullable(String))", 0, true, Kind::Other, 0},
        {"DateTime64(6, 'UTC')", 8, false, Kind::DateTime64, 86400000000},
        {"Nullable(DateTime64(3))", 8, true, Kind::DateTime64, 86400000},
        {"DateTime", 4, false, Kind::Other, 0},
        {"DateTime('UTC')", 4, false, Kind::Other, 0},
        {"Date", 2, false, Kind::Other, 0},
        {"Decimal(18, 2)", 8, false, Kind::Other, 0},
        {"Decimal(40, 2)", 32, false, Kind::Other, 0},
        {"FixedString(3)", 3, false, Kind::Other, 0},
        {"Enum8('a' = 1)", 1, false, Kind::Other, 0},
        {"UUID", 16, false, Kind::Other, 0},
        {"Array(Int32)", std::nullopt, false, Kind::Other, 0},
        {"Map(String, String)", std::nullopt, false, Kind::Other, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const auto col = ch_date_col(c.type, "c");
        ASSERT_EQ(col.has_value(), c.width.has_value());
        if (!col) continue;
        EXPECT_EQ(col->layout.width, *c.width);
        EXPECT_EQ(col->layout.nullable, c.nullable);
        EXPECT_EQ(col->kind, c.kind);
        EXPECT_EQ(col->ticks_per_day, c.ticks_per_day);
    }
    EXPECT_EQ(ch_date_col(Delivered::of(Delivered::Tag::Date), true, "d").kind, Kind::Date32);
    EXPECT_EQ(ch_date_col(Delivered::of(Delivered::Tag::DateTime), false, "t").ticks_per_day, 86400000000);
}

// The first value outside the range is refused, naming table and column;
// NULLs, other columns and values within pass; a guard is made only where
// the range is narrower than the encoders' and a column is a date.
TEST(ChDates, RowsOutsideAnOlderServersRangeAreRefused) {
    const std::vector<ChDateCol> cols = {*ch_date_col("String", "s"), *ch_date_col("Nullable(Date32)", "d"),
                                         *ch_date_col("DateTime64(3)", "t")};
    EXPECT_FALSE(ChDateGuard::make(cols, kChEncodersRange, true, "tbl"));
    EXPECT_FALSE(ChDateGuard::make({*ch_date_col("String", "s")}, kOlder, true, "tbl"));
    const auto rb = ChDateGuard::make(cols, kOlder, true, "tbl");
    const auto text = ChDateGuard::make(cols, kOlder, false, "tbl");
    ASSERT_TRUE(rb && text);

    const auto row = [](std::string s, std::optional<int32_t> d, int64_t t_ms) {
        std::string out(1, static_cast<char>(s.size()));
        out += s;
        out += d ? std::string(1, '\0') + le32(*d) : std::string(1, '\1');
        return out + le64(t_ms);
    };
    struct Case {
        const char* name;
        std::string rowbinary;
        std::string tsv;
        std::string refusal;  // empty: passes
    };
    const std::string outside_date =
        "transfer: tbl.d: the value 2300-01-01 is outside what this ClickHouse server holds in Date32 (1900-01-01 to "
        "2299-12-31; servers from 26.x hold the years 1 to 9999), and the server would store another date for it — "
        "filter those rows, cast the column to text in a source view, or upgrade the server";
    const Case cases[] = {
        {"within, and the edges", row("a\tb", 120529, 0) + row("", -25567, -2208988800000),
         "a\\tb\t2299-12-31\t1970-01-01 00:00:00\n\t1900-01-01\t1900-01-01 00:00:00.000\n", ""},
        {"NULLs", row("x", std::nullopt, 1000), "x\t\\N\t\\N\n", ""},
        {"a date past the last", row("a", 0, 0) + row("b", 120530, 0),
         "a\t1970-01-01\t1970-01-01\nb\t2300-01-01\t1970-01-01\n", outside_date},
        {"a time before the first, by a millisecond", row("a", 0, -2208988800001),
         "a\t1970-01-01\t1899-12-31 23:59:59.999\n",
         "transfer: tbl.t: the value 1899-12-31 is outside what this ClickHouse server holds in DateTime64"},
        {"a year 1 BC", row("a", -719528, 0), "a\t0001-01-01 BC\t1970-01-01\n",
         "transfer: tbl.d: the value 0000-01-01 is outside"},
        {"infinity", "", "a\tinfinity\t1970-01-01\n", "transfer: tbl.d: the value infinity is outside"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [guard, rows] : {std::pair{&*rb, c.rowbinary}, std::pair{&*text, c.tsv}}) {
            if (rows.empty()) continue;
            const std::string got = error_display([&] { guard->check(rows); });
            if (c.refusal.empty()) {
                EXPECT_EQ(got, "no error");
            } else {
                EXPECT_EQ(got.rfind(c.refusal, 0), 0u) << got;
            }
        }
    }
    // Rows cut short are left to the server.
    EXPECT_EQ(error_display([&] { rb->check(row("a", 120530, 0).substr(0, 4)); }), "no error");
}

}  // namespace
}  // namespace quarry::sink
