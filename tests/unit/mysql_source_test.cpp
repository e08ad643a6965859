#include "core/source/my/source.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/common/my_tls.h"
#include "error_text.h"

namespace quarry::source {
namespace {

using quarry::testing::invalid_input_message;

TEST(MySource, EffectiveUrl) {
    struct Case {
        const char* url;
        const char* want;
    };
    const Case cases[] = {
        {"mysql://10.0.0.5/app", "mysql://10.0.0.5/app?ssl-mode=VERIFY_IDENTITY"},
        {"mysql://10.0.0.5/app?charset=utf8mb4", "mysql://10.0.0.5/app?charset=utf8mb4&ssl-mode=VERIFY_IDENTITY"},
        {"mysql://10.0.0.5/app?", "mysql://10.0.0.5/app?&ssl-mode=VERIFY_IDENTITY"},
        {"mysql://10.0.0.5/app?ssl-mode=disabled", "mysql://10.0.0.5/app?ssl-mode=disabled"},
        {"mysql://10.0.0.5/app?sslmode=required", "mysql://10.0.0.5/app?sslmode=required"},
        {"mysql://10.0.0.5/app?ssl-mode=", "mysql://10.0.0.5/app?ssl-mode="},
        {"mysql://10.0.0.5/app?SSL-MODE=disabled", "mysql://10.0.0.5/app?SSL-MODE=disabled&ssl-mode=VERIFY_IDENTITY"},
        {"mysql://u:p@LocalHost:3307/app", "mysql://u:p@LocalHost:3307/app"},
        {"mysql://127.8.9.10/app", "mysql://127.8.9.10/app"},
        {"mysql://[::1]:3306/app", "mysql://[::1]:3306/app"},
    };
    for (const Case& c : cases) EXPECT_EQ(mysql::effective_url(c.url), c.want) << c.url;
}

TEST(MySource, ConnectFailuresCarryTheTlsHintForRemoteHostsOnly) {
    const std::string hint = dialect::mysql::tls_required_hint("mysql://db.example.com/app?ssl-mode=disabled");
    EXPECT_EQ(mysql::connect_failure("mysql://db.example.com/app?ssl-mode=disabled", "refused").message(),
              "mysql source: refused — " + hint);
    for (const char* loopback : {"mysql://localhost/app", "mysql://127.0.0.1/app", "mysql://[::1]/app"}) {
        const Error e = mysql::connect_failure(loopback, "refused");
        EXPECT_EQ(e.kind(), ErrorKind::Connect);
        EXPECT_EQ(e.message(), "mysql source: refused") << loopback;
    }
}

TEST(MySource, CursorChecksAndLiterals) {
    for (const char* t : {"int", "tinyint", "smallint", "mediumint", "bigint"}) EXPECT_FALSE(mysql::cursor_quoted(t));
    for (const char* t : {"date", "datetime", "timestamp"}) EXPECT_TRUE(mysql::cursor_quoted(t));
    for (const char* t : {"year", "decimal", "INT", "varchar", "time"}) {
        EXPECT_EQ(
            invalid_input_message([&] { (void)mysql::cursor_quoted(t); }),
            std::string("cursor type '") + t + "' is not usable for append/merge — use an integer or timestamp column");
    }
    EXPECT_EQ(mysql::cursor_literal(""), "''");
    EXPECT_EQ(mysql::cursor_literal("it's"), "'it''s'");
    EXPECT_EQ(mysql::cursor_literal("a\\b"), "'a\\\\b'");
    EXPECT_EQ(mysql::cursor_literal("\\'"), "'\\\\'''");
}

TEST(MySource, TableNamesSplitAtTheLastDot) {
    EXPECT_EQ(mysql::quoted_table("orders"), "`orders`");
    EXPECT_EQ(mysql::quoted_table("shop.orders"), "`shop`.`orders`");
    EXPECT_EQ(mysql::quoted_table("a.b.c"), "`a.b`.`c`");
    EXPECT_EQ(mysql::quoted_table("we`ird.t`x"), "`we``ird`.`t``x`");
    const mysql::TableName n = mysql::split_table("a.b.c");
    EXPECT_EQ(n.database, "a.b");
    EXPECT_EQ(n.table, "c");
    EXPECT_FALSE(mysql::split_table("t").database);
}

ColumnPlan column(std::string name, std::string udt, std::string native = {}, bool nullable = false) {
    ColumnPlan c;
    c.name = std::move(name);
    c.udt = std::move(udt);
    c.native = native.empty() ? c.udt : native;
    c.nullable = nullable;
    return c;
}

TEST(MySource, LanePlans) {
    TablePlan plan;
    plan.columns = {column("id", "int", "int(10) unsigned"), column("t`m", "time"), column("j", "json"),
                    column("d", "decimal", "decimal(12,2)")};
    plan.columns[3].p = 12;
    plan.columns[3].s = 2;
    const Lane pg = mysql::plan_lane(plan, LaneDialect::BinaryCopy);
    ASSERT_EQ(pg.cols.size(), 4u);
    EXPECT_EQ(pg.cols[0].expr, "`id`");
    EXPECT_EQ(pg.cols[1].expr, "CAST(`t``m` AS CHAR)");
    // The same lane form as PostgreSQL's, but a time arrives as its text.
    EXPECT_EQ(pg.cols[1].delivered, Delivered::of(Delivered::Tag::Text));
    EXPECT_EQ(pg.cols[0].delivered, Delivered::integer(8));
    EXPECT_EQ(pg.cols[2].delivered, Delivered::of(Delivered::Tag::Json));
    EXPECT_EQ(pg.cols[3].delivered, Delivered::decimal(12, 2));
    const Lane rb = mysql::plan_lane(plan, LaneDialect::RowBinary);
    EXPECT_EQ(rb.cols[0].delivered, Delivered::integer(4, true));
    EXPECT_EQ(rb.cols[1].expr, "CAST(`t``m` AS CHAR)");
    EXPECT_EQ(rb.cols[2].delivered, Delivered::of(Delivered::Tag::Text));
    const Lane text = mysql::plan_lane(plan, LaneDialect::MySqlText);
    for (const LaneCol& c : text.cols) EXPECT_EQ(c.delivered, Delivered::of(Delivered::Tag::Text));
    EXPECT_EQ(text.dialect, LaneDialect::MySqlText);
    EXPECT_FALSE(text.filter);
}

TEST(MySource, SpanStatementsFromBounds) {
    TablePlan plan;
    plan.columns = {column("id", "int"), column("v", "varchar")};
    plan.cursor = "id";
    Lane lane = mysql::plan_lane(plan, LaneDialect::BinaryCopy);
    const mysql::SpanTexts plain = mysql::span_texts("shop.t", lane, std::nullopt);
    const ColumnPlan* split = mysql::split_column(plan);
    ASSERT_NE(split, nullptr);

    EXPECT_EQ(mysql::key_bounds_sql(plain, "`id`"), "SELECT MIN(`id`), MAX(`id`) FROM `shop`.`t` WHERE true");
    EXPECT_EQ(mysql::spans_from_bounds(plain, split, std::pair<__int128, __int128>{1, 10}, 4, false, false),
              (std::vector<std::string>{
                  "SELECT `id`, `v` FROM `shop`.`t` WHERE `id` >= 1 AND `id` <= 3",
                  "SELECT `id`, `v` FROM `shop`.`t` WHERE `id` >= 4 AND `id` <= 6",
                  "SELECT `id`, `v` FROM `shop`.`t` WHERE `id` >= 7 AND `id` <= 9",
                  "SELECT `id`, `v` FROM `shop`.`t` WHERE `id` >= 10 AND `id` <= 10",
              }));
    EXPECT_EQ(mysql::spans_from_bounds(plain, split, std::pair<__int128, __int128>{5, 5}, 8, false, false).size(), 1u);
    // No row: the whole table, which is empty.
    EXPECT_EQ(mysql::spans_from_bounds(plain, split, std::nullopt, 4, false, false),
              (std::vector<std::string>{"SELECT `id`, `v` FROM `shop`.`t` WHERE true"}));

    const Delta delta{"id", "100", ">"};
    const mysql::SpanTexts with_delta = mysql::span_texts("shop.t", lane, delta);
    EXPECT_EQ(mysql::key_bounds_sql(with_delta, "`id`"),
              "SELECT MIN(`id`), MAX(`id`) FROM `shop`.`t` WHERE true AND `id` > 100");
    EXPECT_EQ(mysql::spans_from_bounds(with_delta, split, std::pair<__int128, __int128>{101, 102}, 2, true, false),
              (std::vector<std::string>{
                  "SELECT `id`, `v` FROM `shop`.`t` WHERE `id` >= 101 AND `id` <= 101 AND `id` > 100",
                  "SELECT `id`, `v` FROM `shop`.`t` WHERE `id` >= 102 AND `id` <= 102 AND `id` > 100",
              }));
    EXPECT_EQ(mysql::spans_from_bounds(with_delta, split, std::nullopt, 2, true, false),
              (std::vector<std::string>{"SELECT `id`, `v` FROM `shop`.`t` WHERE false"}));

    // A nullable key: its NULL rows get a span of their own, except under a
    // delta, which no NULL passes.
    plan.columns[0].nullable = true;
    split = mysql::split_column(plan);
    const auto with_nulls =
        mysql::spans_from_bounds(plain, split, std::pair<__int128, __int128>{1, 4}, 2, false, false);
    ASSERT_EQ(with_nulls.size(), 3u);
    EXPECT_EQ(with_nulls.back(), "SELECT `id`, `v` FROM `shop`.`t` WHERE `id` IS NULL");
    EXPECT_EQ(mysql::spans_from_bounds(with_delta, split, std::pair<__int128, __int128>{1, 4}, 2, true, false).size(),
              2u);
    lane.filter = "`v` <> 'x'";
    const mysql::SpanTexts filtered = mysql::span_texts("shop.t", lane, std::nullopt);
    EXPECT_EQ(mysql::spans_from_bounds(filtered, split, std::nullopt, 2, false, true),
              (std::vector<std::string>{"SELECT `id`, `v` FROM `shop`.`t` WHERE true AND (`v` <> 'x')"}));

    // Only integer cursors split.
    plan.cursor = "v";
    EXPECT_EQ(mysql::split_column(plan), nullptr);
    plan.cursor.reset();
    EXPECT_EQ(mysql::split_column(plan), nullptr);
}

TEST(MySource, KeysAtBothEndsOfBigint) {
    TablePlan plan;
    plan.columns = {column("k", "bigint", "bigint(20) unsigned")};
    plan.cursor = "k";
    const Lane lane = mysql::plan_lane(plan, LaneDialect::BinaryCopy);
    const mysql::SpanTexts t = mysql::span_texts("t", lane, std::nullopt);
    const std::optional<__int128> lo = mysql::key_bound(std::string("0"));
    const std::optional<__int128> hi = mysql::key_bound(std::string("18446744073709551615"));
    ASSERT_TRUE(lo && hi);
    const auto stmts = mysql::spans_from_bounds(t, mysql::split_column(plan), std::pair<__int128, __int128>{*lo, *hi},
                                                2, false, false);
    EXPECT_EQ(stmts, (std::vector<std::string>{
                         "SELECT `k` FROM `t` WHERE `k` >= 0 AND `k` <= 9223372036854775807",
                         "SELECT `k` FROM `t` WHERE `k` >= 9223372036854775808 AND `k` <= 18446744073709551615",
                     }));
    const auto signed_ends =
        mysql::spans_from_bounds(t, mysql::split_column(plan),
                                 std::pair<__int128, __int128>{*mysql::key_bound(std::string("-9223372036854775808")),
                                                               *mysql::key_bound(std::string("9223372036854775807"))},
                                 3, false, false);
    ASSERT_EQ(signed_ends.size(), 3u);
    EXPECT_NE(signed_ends.front().find(">= -9223372036854775808 AND"), std::string::npos);
    EXPECT_NE(signed_ends.back().find("<= 9223372036854775807"), std::string::npos);
    EXPECT_FALSE(mysql::key_bound(std::nullopt));
    EXPECT_THROW((void)mysql::key_bound(std::string("1.5")), Error);
}

TEST(KeySpans128, CoverUnsignedRangesExactly) {
    using I = __int128;
    const I umax = static_cast<I>(std::numeric_limits<uint64_t>::max());
    const I smin = std::numeric_limits<int64_t>::min();
    for (const auto& [lo, hi] : {std::pair<I, I>{0, umax}, {smin, umax}, {umax - 5, umax}, {smin, smin + 3}}) {
        for (uint64_t n : {1u, 2u, 3u, 7u, 1000u}) {
            const auto got = spans128(lo, hi, n);
            ASSERT_FALSE(got.empty());
            ASSERT_LE(got.size(), n);
            EXPECT_TRUE(got.front().first == lo);
            EXPECT_TRUE(got.back().second == hi);
            for (size_t i = 0; i + 1 < got.size(); ++i) ASSERT_TRUE(got[i].second + 1 == got[i + 1].first);
        }
    }
    EXPECT_TRUE(spans128(5, 4, 3).empty());
}

}  // namespace
}  // namespace quarry::source
