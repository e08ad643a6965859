// The ClickHouse source's text rules: type names, cursors, select expressions
// and the statements of a table's spans.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/source/ch/source.h"
#include "core/source/ch/worker.h"

namespace quarry::source::ch {
namespace {

ColumnPlan col(std::string name, std::string native, bool nullable_flag) {
    ColumnPlan c;
    c.name = std::move(name);
    c.native = native;
    c.udt = peel(native).type;
    c.nullable = nullable_flag;
    return c;
}

TEST(ChSourceTypes, PeelAndDeliveredTypes) {
    struct Case {
        std::string type;
        std::string peeled;
        bool nullable;
        Delivered delivered;
    };
    const std::vector<Case> cases = {
        {"Nullable(LowCardinality(String))", "String", true, Delivered::of(Delivered::Tag::Text)},
        {"LowCardinality(Nullable(String))", "String", true, Delivered::of(Delivered::Tag::Text)},
        {"Nullable(", "Nullable(", false, Delivered::of(Delivered::Tag::Text)},
        {"Decimal(10, 2)", "Decimal(10, 2)", false, Delivered::decimal(10, 2)},
        {"Decimal64(4)", "Decimal64(4)", false, Delivered::decimal(18, 4)},
        {"Decimal(40, 10)", "Decimal(40, 10)", false, Delivered::of(Delivered::Tag::Text)},
        {"Decimal(12)", "Decimal(12)", false, Delivered::of(Delivered::Tag::Text)},
        {"Bool", "Bool", false, Delivered::integer(1, true)},
        {"UInt64", "UInt64", false, Delivered::integer(8, true)},
        {"Int128", "Int128", false, Delivered::of(Delivered::Tag::Text)},
        {"Nullable(DateTime('Europe/Berlin'))", "DateTime('Europe/Berlin')", true, Delivered::datetime(true)},
        {"Date32", "Date32", false, Delivered::of(Delivered::Tag::Date)},
        {"DateTime64(6, 'Asia/Tokyo')", "DateTime64(6, 'Asia/Tokyo')", false, Delivered::datetime(true)},
        // Below a microsecond: carried as text rather than cut.
        {"DateTime64(9)", "DateTime64(9)", false, Delivered::of(Delivered::Tag::Text)},
        {"Enum8('a' = 1)", "Enum8('a' = 1)", false, Delivered::of(Delivered::Tag::Text)},
    };
    for (const Case& c : cases) {
        const Peeled p = peel(c.type);
        EXPECT_EQ(p.type, c.peeled) << c.type;
        EXPECT_EQ(p.nullable, c.nullable) << c.type;
        EXPECT_EQ(delivered_of(p.type), c.delivered) << c.type;
    }
}

TEST(ChSourceTypes, CursorTypes) {
    EXPECT_TRUE(cursor_quoted("Nullable(DateTime64(3))"));
    EXPECT_TRUE(cursor_quoted("String"));
    EXPECT_FALSE(cursor_quoted("UInt64"));
    EXPECT_TRUE(cursor_quoted("DateTime64(6, 'UTC')"));
    for (const std::string t : {"Float64", "UUID", "DateTime64(9)"}) {
        try {
            (void)cursor_quoted(t);
            ADD_FAILURE() << t;
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), "clickhouse: " + t + " is not usable as an incremental cursor");
        }
    }
}

TEST(ChSourceLane, SelectExpressionsFollowThePlansNullability) {
    TablePlan plan;
    plan.columns = {col("d", "Nullable(Date)", true),
                    col("t", "DateTime64(3)", false),
                    col("n", "Nullable(Int32)", true),
                    col("k", "Nullable(Int64)", false),
                    col("s", "LowCardinality(String)", false),
                    col("e", "Enum8('a' = 1)", false),
                    col("a`b\\", "Decimal64(4)", false),
                    col("w", "Int32", true),
                    col("x", "Nullable(Decimal(40, 10))", false)};
    const Lane lane = plan_lane(plan, LaneDialect::RowBinary);
    std::vector<std::string> exprs;
    for (const LaneCol& c : lane.cols) exprs.push_back(c.expr);
    EXPECT_EQ(exprs, (std::vector<std::string>{
                         "CAST(`d` AS Nullable(Date32))", "CAST(`t` AS DateTime64(6, 'UTC'))", "`n`",
                         // A nullable source column the destination declares non-nullable.
                         "CAST(`k` AS Int64)", "`s`", "toString(`e`)", "CAST(`a\\`b\\\\` AS Decimal(18, 4))",
                         // A non-nullable source column an existing table declares Nullable.
                         "CAST(`w` AS Nullable(Int32))", "CAST(toString(`x`) AS String)"}));
    EXPECT_EQ(lane.dialect, LaneDialect::RowBinary);
}

TEST(ChSourceSpans, SplitColumnOfTheSortingKey) {
    TablePlan plan;
    plan.columns = {col("id", "UInt64", false), col("ts", "DateTime", false), col("n", "Nullable(Int64)", true),
                    col("b", "Bool", false), col("s", "String", false)};
    EXPECT_EQ(split_of(plan, "id, ts"), "id");
    EXPECT_EQ(split_of(plan, "`id`"), "id");
    EXPECT_EQ(split_of(plan, "toDate(ts), id"), std::nullopt);
    EXPECT_EQ(split_of(plan, "n"), std::nullopt);
    EXPECT_EQ(split_of(plan, "b"), std::nullopt);
    EXPECT_EQ(split_of(plan, "s"), std::nullopt);
    EXPECT_EQ(split_of(plan, ""), std::nullopt);
    EXPECT_TRUE(range_splittable("MergeTree"));
    EXPECT_TRUE(range_splittable("ReplicatedMergeTree"));
    EXPECT_FALSE(range_splittable("ReplacingMergeTree"));
    EXPECT_FALSE(range_splittable(""));
}

std::vector<std::string> wheres(const std::vector<Span>& spans) {
    std::vector<std::string> out;
    for (const Span& s : spans) {
        const size_t w = s.stmt.find(" WHERE ");
        out.push_back(s.stmt.substr(w + 7, s.stmt.size() - w - 7 - std::string(" FORMAT RowBinary").size()));
        // The count reads exactly what the span streams.
        EXPECT_EQ(s.count, "SELECT count()" +
                               s.stmt.substr(s.stmt.find(" FROM `db`.`t` WHERE "),
                                             s.stmt.size() - s.stmt.find(" FROM `db`.`t` WHERE ") -
                                                 std::string(" FORMAT RowBinary").size()) +
                               " FORMAT TSVRaw");
    }
    return out;
}

TEST(ChSourceSpans, RangesCoverTheKeys) {
    Lane lane;
    lane.cols = {{"`id`", Delivered::integer(8)}};
    const SpanTexts t = span_texts("db", "t", lane, std::nullopt);
    const std::optional<std::string> id = "id";
    EXPECT_EQ(
        wheres(spans_of(t, id, "1\t3\n", 6)),
        (std::vector<std::string>{"`id` >= 1 AND `id` <= 1", "`id` >= 2 AND `id` <= 2", "`id` >= 3 AND `id` <= 3"}));
    EXPECT_EQ(wheres(spans_of(t, id, "empty\n", 6)), std::vector<std::string>{"false"});
    EXPECT_EQ(wheres(spans_of(t, id, "5\t5", 6)), std::vector<std::string>{"`id` >= 5 AND `id` <= 5"});
    EXPECT_EQ(wheres(spans_of(t, id, "1\t3", 1)), std::vector<std::string>{"true"});
    EXPECT_EQ(wheres(spans_of(t, std::nullopt, std::nullopt, 6)), std::vector<std::string>{"true"});
    // Past the signed range, and wider than 64 bits.
    EXPECT_EQ(wheres(spans_of(t, id, "0\t18446744073709551615", 2)),
              (std::vector<std::string>{"`id` >= 0 AND `id` <= 9223372036854775807",
                                        "`id` >= 9223372036854775808 AND `id` <= 18446744073709551615"}));
    EXPECT_EQ(wheres(spans_of(t, id, "-9223372036854775808\t9223372036854775807", 2)),
              (std::vector<std::string>{"`id` >= -9223372036854775808 AND `id` <= -1",
                                        "`id` >= 0 AND `id` <= 9223372036854775807"}));
    try {
        (void)spans_of(t, id, "false\ttrue", 2);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.message().rfind("clickhouse: cursor min → ", 0), 0u) << e.message();
    }
}

TEST(ChSourceSpans, TheWatermarkFiltersEveryRangeAndTheBounds) {
    Lane lane;
    lane.cols = {{"`id`", Delivered::integer(8)}, {"`at`", Delivered::datetime(true)}};
    const SpanTexts t = span_texts("db", "t", lane, Delta{"at", "'2024-01-01 00:00:00'", ">"});
    EXPECT_EQ(bounds_sql(t, "`id`"),
              "SELECT if(count() = 0, 'empty', concat(toString(min(`id`)), '\\t', toString(max(`id`)))) FROM "
              "`db`.`t` WHERE true AND `at` > '2024-01-01 00:00:00' FORMAT TSVRaw");
    EXPECT_EQ(wheres(spans_of(t, std::string("id"), "10\t11", 4)),
              (std::vector<std::string>{"`id` >= 10 AND `id` <= 10 AND `at` > '2024-01-01 00:00:00'",
                                        "`id` >= 11 AND `id` <= 11 AND `at` > '2024-01-01 00:00:00'"}));
    EXPECT_EQ(wheres(spans_of(t, std::nullopt, std::nullopt, 4)),
              std::vector<std::string>{"true AND `at` > '2024-01-01 00:00:00'"});
    // A time cursor's watermark is a UTC instant, whatever the column's zone.
    const SpanTexts utc = span_texts("db", "t", lane, Delta{"at", "'2024-01-01 00:00:00'", ">"}, true);
    EXPECT_EQ(utc.filter, " AND `at` > toDateTime64('2024-01-01 00:00:00', 6, 'UTC')");
}

TEST(ChSourceNames, QualifiedNamesAndTheMidRowText) {
    const Qualified q = qualify("main", "db.t.x");
    EXPECT_EQ(q.database, "db");
    EXPECT_EQ(q.table, "t.x");
    EXPECT_EQ(q.quoted, "`db`.`t.x`");
    EXPECT_EQ(qualify("main", "x\\` y").quoted, "`main`.`x\\\\\\` y`");
    EXPECT_EQ(mid_row_text(std::string("ab\"\n\x01", 5)),
              "clickhouse: span ended mid-row with 5 trailing bytes — the server aborted the query after sending a "
              "200 (tail: \"ab\\\"\\n\\u{1}\")");
}

}  // namespace
}  // namespace quarry::source::ch
