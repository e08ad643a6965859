#include "core/common/plan.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/common/error.h"

namespace quarry {
namespace {

ColumnPlan col(std::string name, bool pk) {
    ColumnPlan c;
    c.name = std::move(name);
    c.udt = "int8";
    c.pk = pk;
    return c;
}

TEST(TablePlan, SingleIntPkNeedsExactlyOneKeyColumn) {
    TablePlan plan;
    EXPECT_EQ(plan.single_int_pk(), std::nullopt);
    plan.columns = {col("a", false), col("id", true), col("b", false)};
    EXPECT_EQ(plan.single_int_pk(), "id");
    plan.columns.push_back(col("id2", true));
    EXPECT_EQ(plan.single_int_pk(), std::nullopt);
    plan.columns = {col("a", false), col("b", false)};
    EXPECT_EQ(plan.single_int_pk(), std::nullopt);
}

TEST(Watermark, ParsesSigned128BitDecimalsOnly) {
    const __int128 max = static_cast<__int128>((static_cast<unsigned __int128>(1) << 127) - 1);
    const __int128 min = -max - 1;
    struct Case {
        const char* text;
        std::optional<__int128> value;
    };
    const Case cases[] = {
        {"0", 0},
        {"+5", 5},
        {"-5", -5},
        {"007", 7},
        {"170141183460469231731687303715884105727", max},
        {"-170141183460469231731687303715884105728", min},
        {"+170141183460469231731687303715884105727", max},
        {"170141183460469231731687303715884105728", std::nullopt},
        {"-170141183460469231731687303715884105729", std::nullopt},
        {"999999999999999999999999999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"5.0", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"+-5", std::nullopt},
        {"1e3", std::nullopt},
        {"x", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_watermark_int(c.text), c.value) << c.text;
    }
}

TEST(Watermark, PickPrefersTheLargerAndTheStoredOnATie) {
    struct Case {
        bool int_cursor;
        const char* stored;
        const char* derived;
        const char* want;
    };
    const Case cases[] = {
        {true, "9", "10", "10"},
        {false, "9", "10", "9"},  // byte order
        {true, "x", "y", "y"},    // unreadable stored: derived, whatever it holds
        {true, "x", "5", "5"},
        {true, "5", "y", "5"},
        {true, "007", "7", "007"},
        {true, "-5", "+3", "+3"},
        {true, "170141183460469231731687303715884105727", "170141183460469231731687303715884105726",
         "170141183460469231731687303715884105727"},
        {true, "-170141183460469231731687303715884105728", "-170141183460469231731687303715884105727",
         "-170141183460469231731687303715884105727"},
        {true, "99999999999999999999", "100000000000000000000", "100000000000000000000"},
        {false, "2024-01-02 00:00:00", "2024-01-10 00:00:00", "2024-01-10 00:00:00"},
        {false, "abc", "ab", "abc"},  // a proper prefix is smaller
        {false, "ab", "abc", "abc"},
        {false, "same", "same", "same"},
        {false, "\x7f", "\xc3\xa9", "\xc3\xa9"},  // bytes compare unsigned
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wm_pick(c.int_cursor, c.stored, c.derived), c.want)
            << c.int_cursor << " " << c.stored << " " << c.derived;
    }
}

TEST(Watermark, MaxOfTwoOptionalWatermarks) {
    using W = std::optional<std::string>;
    struct Case {
        W a;
        W b;
        bool int_cursor;
        W want;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, true, std::nullopt},
        {"3", std::nullopt, true, "3"},
        {std::nullopt, "3", false, "3"},
        {"x", "y", true, "y"},  // neither reads as an integer: byte order
        {"y", "x", true, "y"},
        {"-5", "+3", true, "+3"},
        {"10", "9", true, "10"},
        {"10", "9", false, "9"},
        {"7", "007", true, "7"},  // a tie keeps the first
        {"007", "7", true, "007"},
        {"x", "5", true, "5"},  // a readable text beats an unreadable one
        {"5", "x", true, "5"},
        {"-170141183460469231731687303715884105728", "170141183460469231731687303715884105727", true,
         "170141183460469231731687303715884105727"},
        {"170141183460469231731687303715884105728", "1", true, "1"},  // overflow is unreadable
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wm_max(c.a, c.b, c.int_cursor), c.want)
            << c.a.value_or("<none>") << " " << c.b.value_or("<none>") << " " << c.int_cursor;
    }
}

TEST(Watermark, ResolveFromStoredAndDerived) {
    using W = std::optional<std::string>;
    struct Case {
        W stored;
        W derived;
        std::optional<bool> int_cursor;
        W want;
    };
    const Case cases[] = {
        {std::nullopt, "42", true, "42"},
        {std::nullopt, std::nullopt, true, std::nullopt},
        {"5", std::nullopt, true, "5"},
        {"5", "9", std::nullopt, "5"},  // type unknown: trust the state row
        {"5", "9", true, "9"},
        {"10", "9", false, "9"},
        {"100000000000000000000000000000000000000", "99999999999999999999999999999999999999", true,
         "100000000000000000000000000000000000000"},
        {"junk", "9", true, "9"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(resolve_watermark(c.stored, c.derived, false, c.int_cursor, "db.t", "src"), c.want);
    }
    // State rows of this source settle it even when other sources have rows too.
    EXPECT_EQ(resolve_watermark("5", "9", true, true, "db.t", "src"), "9");
}

// Whether the derived value is at hand or not yet read (a destination that
// derives it only when nothing is stored asks first): the same refusal.
TEST(Watermark, ResolveRefusesToDeriveBesideOtherSources) {
    const std::function<void()> asks[] = {
        [] { (void)resolve_watermark(std::nullopt, "9", true, true, "analytics.events", "pg:db1/public.events"); },
        [] { (void)resolve_watermark(std::nullopt, {}, true, true, "analytics.events", "pg:db1/public.events"); },
        [] { refuse_derived_watermark(true, "analytics.events", "pg:db1/public.events"); },
    };
    refuse_derived_watermark(false, "analytics.events", "pg:db1/public.events");
    for (const auto& ask : asks) {
        try {
            ask();
            ADD_FAILURE() << "no refusal";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
            EXPECT_EQ(e.message(),
                      "destination analytics.events has state rows from other sources but none for "
                      "'pg:db1/public.events' — a data-derived watermark would be wrong here. Run "
                      "mode='replace' to rebuild, or seed a state row manually");
        }
    }
}

TEST(Delivered, DebugForms) {
    EXPECT_EQ(delivered_debug(Delivered::integer(8)), "Int { bytes: 8, unsigned: false }");
    EXPECT_EQ(delivered_debug(Delivered::decimal(38, 10)), "Decimal { p: 38, s: 10 }");
    EXPECT_EQ(delivered_debug(Delivered::datetime(true)), "DateTime { utc: true }");
    EXPECT_EQ(delivered_debug(Delivered::of(Delivered::Tag::Bytes)), "Bytes");
    EXPECT_EQ(dialect_name(LaneDialect::MySqlText), "MySQL text");
}

}  // namespace
}  // namespace quarry
