// The MySQL source against the private MariaDB: opening, the catalog, the
// probe, the cursor literals in a real WHERE, and span statements whose
// union is exactly the table.

#include "core/source/my/source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/wire/my/myurl.h"
#include "error_text.h"
#include "live_servers.h"
#include "my_live.h"

namespace quarry::source {
namespace {

using quarry::testing::live_env;
using quarry::testing::LiveMy;
using quarry::testing::my_url;
using quarry::testing::TextRow;

// The token is made here and no test keeps a handle on it, so nothing in these tests cancels a
// connect.
std::unique_ptr<MySqlSource> open_source(const std::string& url, uint32_t n = 4) {
    return MySqlSource::connect(url, n, platform::CancelToken());
}

// The URL of the test login without its database.
std::string url_without_database() {
    std::string url = live_env("QUARRY_TEST_MY_URL");
    const size_t slash = url.find('/', url.find('@'));
    return url.substr(0, slash) + "/";
}

// A database of its own for each suite, dropped first.
void fresh_database(LiveMy& my, const std::string& name) {
    // No test drops its database at the end, so the leftover of an earlier run is removed here.
    // The backticks let a name contain a dot.
    my.exec("DROP DATABASE IF EXISTS `" + name + "`");
    // The character set is fixed so that the tables do not depend on the server's default.
    my.exec("CREATE DATABASE `" + name + "` CHARACTER SET utf8mb4");
}

TEST(LiveMySource, ConnectsWithAUtcSessionAndKeepsTheUrl) {
    QUARRY_REQUIRE_LIVE("QUARRY_TEST_MY_URL");
    const std::string url = live_env("QUARRY_TEST_MY_URL");
    const auto src = open_source(url);
    EXPECT_EQ(src->url(), url);  // loopback: unchanged
    EXPECT_EQ(src->pool().acquire()->query("SELECT @@session.time_zone")[0][0], "+00:00");
    // Read after the acquire above, whose lease ended with its statement, so the count also shows
    // that the query ran on the first connection.
    EXPECT_EQ(src->pool().stats().open, 1u);  // one connection made at once

    // A bad password on loopback: the driver's text, no TLS hint.
    std::string bad = url;
    const size_t colon = bad.find(':', bad.find("://") + 3);
    bad.replace(colon + 1, bad.find('@') - colon - 1, "wrong");
    const std::string msg = quarry::testing::error_message(ErrorKind::Connect, [&] { (void)open_source(bad); });
    // rfind from position 0 can match only at the start, so this checks a prefix.
    EXPECT_EQ(msg.rfind("mysql source: ", 0), 0u) << msg;
    EXPECT_EQ(msg.find(" — "), std::string::npos) << msg;
    EXPECT_EQ(msg.find("wrong"), std::string::npos) << msg;

    // A URL parse_my_url refuses: its error, unchanged, before any connection.
    const std::string odd = my_url("QUARRY_TEST_MY_URL", "ssl-mode=sometimes");
    // The expected text is taken from the parser itself, so a change of its wording does not break
    // this test.
    const std::string want = quarry::testing::invalid_input_message([&] { (void)wire::parse_my_url(odd); });
    // Without this check, a parser and a source that both accepted the URL would return the same
    // "no error" and pass.
    EXPECT_NE(want, "no error");
    EXPECT_EQ(quarry::testing::invalid_input_message([&] { (void)open_source(odd); }), want);
    // The TLS-only login over TLS.
    if (!live_env("QUARRY_TEST_MY_URL_TLS_USER").empty()) {
        // Runs only where the environment names such a login; without one the test ends after the
        // checks above.
        const auto tls = open_source(my_url("QUARRY_TEST_MY_URL_TLS_USER", "ssl-mode=required"));
        EXPECT_TRUE(tls->pool().acquire()->encrypted());
    }
}

TEST(LiveMySource, Catalog) {
    QUARRY_REQUIRE_LIVE("QUARRY_TEST_MY_URL");
    LiveMy my;
    fresh_database(my, "qsrc_cat");
    // MyISAM keeps exact row counts, so the estimates order the listing.
    for (const char* t : {"orders", "items", "orders__quarry_staging", "_quarry_state", "_quarry_fence_x", "empty_t"}) {
        my.exec(std::string("CREATE TABLE qsrc_cat.`") + t + "` (id INT) ENGINE=MyISAM");
    }
    // Five rows and two, so that the estimates differ and the expected order has no ties.
    my.exec("INSERT INTO qsrc_cat.orders VALUES (1),(2),(3),(4),(5)");
    my.exec("INSERT INTO qsrc_cat.items VALUES (1),(2)");
    my.exec("CREATE VIEW qsrc_cat.v AS SELECT id FROM qsrc_cat.orders");
    const auto src = open_source(my_url());

    // Selecting a whole schema returns base tables by falling estimate. Of the seven objects made
    // here three remain: the view, the staging table and the two _quarry_ tables are left out.
    const auto listed = src->catalog(TableSelection::of_schema(std::string("qsrc_cat")), platform::CancelToken());
    std::vector<std::pair<std::string, int64_t>> got;
    for (const auto& e : listed) got.emplace_back(e.table, e.estimate);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{
                       {"qsrc_cat.orders", 5}, {"qsrc_cat.items", 2}, {"qsrc_cat.empty_t", 0}}));

    // Tables asked for by name come back in the order given, duplicates included, and a view is
    // accepted here although the schema listing omits it.
    const auto named =
        src->catalog(TableSelection::of_tables({"qsrc_cat.items", "qsrc_cat.Orders", "qsrc_cat.v", "qsrc_cat.items"}),
                     platform::CancelToken());
    ASSERT_EQ(named.size(), 4u);
    EXPECT_EQ(named[0].table, "qsrc_cat.items");
    EXPECT_EQ(named[0].estimate, 2);
    EXPECT_EQ(named[1].table, "qsrc_cat.Orders");  // found lower-cased, named as given
    EXPECT_EQ(named[1].estimate, 5);
    EXPECT_EQ(named[2].estimate, -1);  // a view has no estimate

    // One missing name fails the whole call, even though the other table exists.
    EXPECT_EQ(quarry::testing::invalid_input_message([&] {
                  (void)src->catalog(TableSelection::of_tables({"qsrc_cat.items", "qsrc_cat.missing"}),
                                     platform::CancelToken());
              }),
              "source table qsrc_cat.missing not found");
    const auto no_db = open_source(url_without_database());
    // Without a database in the URL a bare name is an error, whereas a listing of the default
    // schema below is just empty.
    EXPECT_EQ(quarry::testing::invalid_input_message(
                  [&] { (void)no_db->catalog(TableSelection::of_tables({"orders"}), platform::CancelToken()); }),
              "table 'orders' is unqualified and the mysql url has no database — use 'db.orders'");
    EXPECT_TRUE(no_db->catalog(TableSelection::of_schema(std::nullopt), platform::CancelToken()).empty());
}

TEST(LiveMySource, ProbeOfEveryType) {
    QUARRY_REQUIRE_LIVE("QUARRY_TEST_MY_URL");
    LiveMy my;
    fresh_database(my, "qsrc_probe");
    // The columns after id are named a to u, so the index in plan.columns is the place of the
    // letter: e is 5, m is 13, n is 14.
    my.exec(
        "CREATE TABLE qsrc_probe.t (id BIGINT NOT NULL PRIMARY KEY, a TINYINT, b SMALLINT UNSIGNED, c MEDIUMINT, "
        "d INT UNSIGNED, e DECIMAL(12,2), f FLOAT, g DOUBLE, h BIT(5), i YEAR, j DATE, k DATETIME(6), "
        "l TIMESTAMP(6) NULL, m TIME, n VARCHAR(40) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin, o TEXT, "
        "p BLOB, q VARBINARY(8), r ENUM('x','y'), s SET('u','v'), t JSON, u CHAR(3))");
    const auto src = open_source(my_url());
    const TablePlan plan = src->probe("qsrc_probe.t", platform::CancelToken());
    ASSERT_EQ(plan.columns.size(), 22u);
    EXPECT_EQ(plan.source, "mysql");
    EXPECT_EQ(plan.key, std::vector<std::string>{"id"});
    // Set only for a key of one integer column; the composite key further down yields nothing
    // although its first column is an INT.
    EXPECT_EQ(plan.single_int_pk(), "id");
    EXPECT_TRUE(plan.columns[0].pk);
    EXPECT_FALSE(plan.columns[0].nullable);
    EXPECT_EQ(plan.columns[3].udt, "mediumint");
    // The native type is the server's own spelling, with display width and sign, while udt holds
    // the bare type name.
    EXPECT_EQ(plan.columns[4].native, "int(10) unsigned");
    EXPECT_EQ(plan.columns[5].p, 12);
    EXPECT_EQ(plan.columns[5].s, 2);
    // The length 40 of a VARCHAR is not reported as a precision; it appears only in the native
    // text.
    EXPECT_FALSE(plan.columns[14].p);
    EXPECT_EQ(plan.columns[14].native, "varchar(40) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin");
    EXPECT_EQ(plan.columns[13].udt, "time");

    // A composite key is no split column.
    my.exec("CREATE TABLE qsrc_probe.comp (id INT, region VARCHAR(5), PRIMARY KEY (id, region))");
    const TablePlan comp = src->probe("qsrc_probe.comp", platform::CancelToken());
    EXPECT_EQ(comp.key, (std::vector<std::string>{"id", "region"}));
    EXPECT_FALSE(comp.single_int_pk());

    // Types no lane carries are refused by the probe, before anything runs.
    for (const char* ty : {"UUID", "INET6", "GEOMETRY"}) {
        // Each pass reuses the table name, so the table of the previous type has to go first.
        my.exec("DROP TABLE IF EXISTS qsrc_probe.bad");
        my.exec(std::string("CREATE TABLE qsrc_probe.bad (id INT, x ") + ty + ")");
        std::string lower = ty;
        // The refusal quotes the type in lower case, while the list above is in upper case for the
        // DDL.
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](char c) { return static_cast<char>(std::tolower(c)); });
        EXPECT_EQ(quarry::testing::invalid_input_message(
                      [&] { (void)src->probe("qsrc_probe.bad", platform::CancelToken()); }),
                  "mysql type '" + lower + "' is not supported yet");
    }
    EXPECT_EQ(
        quarry::testing::invalid_input_message([&] { (void)src->probe("qsrc_probe.nope", platform::CancelToken()); }),
        "source table qsrc_probe.nope not found");
    // Unqualified names read the URL's database.
    const auto no_db = open_source(url_without_database());
    // The name is reported as it was given, with no database put in front.
    EXPECT_EQ(quarry::testing::invalid_input_message([&] { (void)no_db->probe("t", platform::CancelToken()); }),
              "source table t not found");
}

TEST(LiveMySource, CursorLiteralsInARealWhere) {
    QUARRY_REQUIRE_LIVE("QUARRY_TEST_MY_URL");
    LiveMy my;
    fresh_database(my, "qsrc_cur");
    my.exec("CREATE TABLE qsrc_cur.t (v VARCHAR(20), ts DATETIME(6))");
    // Two layers of escaping: the compiler halves the backslashes, then the server halves them
    // again and joins the doubled quotes. The stored values are a'b\c and \', the same as the C++
    // strings in the loop.
    my.exec("INSERT INTO qsrc_cur.t VALUES ('a''b\\\\c', '2024-01-02 03:04:05.000006'), ('\\\\''', NULL), ('x', NULL)");
    const auto src = open_source(my_url());
    for (const std::string v : {"a'b\\c", "\\'"}) {
        // The literal is pasted straight after the equals sign, so it must bring its own quotes. A
        // wrong escape would break the statement or match none of the three rows.
        const auto rows =
            src->pool().acquire()->query("SELECT COUNT(*) FROM qsrc_cur.t WHERE v = " + src->cursor_literal(v));
        EXPECT_EQ(rows[0][0], "1") << v;
    }
    EXPECT_FALSE(src->cursor_quoted("bigint"));
    EXPECT_TRUE(src->cursor_quoted("datetime"));
    // Only the first row has a timestamp, and a comparison with NULL is not true. The literal
    // equals the stored value, so one rounded up by a microsecond would count 0.
    const auto rows = src->pool().acquire()->query("SELECT COUNT(*) FROM qsrc_cur.t WHERE ts >= " +
                                                   src->cursor_literal("2024-01-02 03:04:05.000006"));
    EXPECT_EQ(rows[0][0], "1");
}

// Every row the statements read, sorted, next to the whole table's.
void expect_union_is_table(LiveMy& my, const std::vector<std::string>& stmts, const std::string& whole) {
    std::vector<TextRow> got;
    for (const std::string& s : stmts) {
        // The rows are moved out of the temporary result, which lives until this loop ends.
        for (TextRow& r : my.query(s)) got.push_back(std::move(r));
    }
    std::vector<TextRow> want = my.query(whole);
    // Sorting removes the order in which the spans return rows but keeps duplicates, so a row read
    // by two spans fails the comparison just as a missing one does.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
}

TEST(LiveMySource, SpansReadTheTableOnce) {
    QUARRY_REQUIRE_LIVE("QUARRY_TEST_MY_URL");
    LiveMy my;
    // The dot in the database name means that "qsrc.dotted.t" has to be split at its last dot, not
    // its first.
    fresh_database(my, "qsrc.dotted");
    my.exec("CREATE TABLE `qsrc.dotted`.t (k INT NULL, v VARCHAR(10), u BIGINT UNSIGNED, s BIGINT, UNIQUE KEY (u))");
    std::string values;
    for (int i = 1; i <= 40; ++i) {
        if (i > 1) values += ",";
        // Every seventh k is NULL, which makes five such rows (7, 14, 21, 28, 35). A range
        // condition on k matches none of them, so they need a statement of their own.
        values += "(" + (i % 7 == 0 ? std::string("NULL") : std::to_string(i)) + ", 'v" + std::to_string(i) + "', " +
                  std::to_string(i) + ", " + std::to_string(i * 1000) + ")";
    }
    my.exec("INSERT INTO `qsrc.dotted`.t VALUES " + values);
    // These two rows stretch u and s over their full 64-bit ranges. The distance from MIN to MAX
    // of s does not fit a signed 64-bit integer, so splitting it puts the range arithmetic to the
    // test.
    my.exec(
        "INSERT INTO `qsrc.dotted`.t VALUES (41, 'lo', 0, -9223372036854775808), "
        "(42, 'hi', 18446744073709551615, 9223372036854775807)");
    const auto src = open_source(my_url());
    const std::string table = "qsrc.dotted.t";
    TablePlan plan = src->probe(table, platform::CancelToken());
    const std::string whole = "SELECT k, v, u, s FROM `qsrc.dotted`.`t`";

    for (const char* cursor : {"k", "u", "s"}) {
        SCOPED_TRACE(cursor);
        plan.cursor = cursor;
        const Lane lane = src->plan_lane(plan, LaneDialect::BinaryCopy);
        const auto stmts = src->span_stmts(table, plan, lane, 4, std::nullopt, platform::CancelToken());
        // At least two statements, so that a source which gave up splitting and read the table
        // whole would not pass.
        EXPECT_GE(stmts.size(), 2u);
        EXPECT_LE(stmts.size(), 5u);  // four ranges and the NULL keys
        expect_union_is_table(my, stmts, whole);
        // With a delta, the rows past it, once.
        const Delta delta{cursor, "20", ">"};
        // For k this leaves 19 rows: 21 to 40 without the three NULLs among them, plus 41 and 42.
        // NULL keys are not past the delta, so no statement may add them here.
        const auto inc = src->span_stmts(table, plan, lane, 3, delta, platform::CancelToken());
        expect_union_is_table(my, inc, whole + " WHERE `" + cursor + "` > 20");
        const Delta none{cursor, "18446744073709551615", ">"};
        // Nothing lies above the largest unsigned value. The result is one statement that reads no
        // rows, not an empty list.
        EXPECT_EQ(src->span_stmts(table, plan, lane, 3, none, platform::CancelToken()),
                  std::vector<std::string>{"SELECT `k`, `v`, `u`, `s` FROM `qsrc.dotted`.`t` WHERE false"});
    }
    plan.cursor.reset();
    const Lane lane = src->plan_lane(plan, LaneDialect::MySqlText);
    // With no cursor there is nothing to split by, so one statement reads the whole table although
    // four spans were asked for.
    EXPECT_EQ(src->span_stmts(table, plan, lane, 4, std::nullopt, platform::CancelToken()),
              std::vector<std::string>{"SELECT `k`, `v`, `u`, `s` FROM `qsrc.dotted`.`t` WHERE true"});

    // MIN/MAX that fails names the cursor.
    plan.cursor = "k";
    // The plan belongs to a table that exists and only the name passed is wrong, so the failure
    // comes from the MIN/MAX query. Only the prefix is compared, as the rest of the message is not
    // fixed here.
    const std::string msg = quarry::testing::invalid_input_message(
        [&] { (void)src->span_stmts("qsrc.dotted.gone", plan, lane, 4, std::nullopt, platform::CancelToken()); });
    EXPECT_EQ(msg.rfind("min/max of cursor k: ", 0), 0u) << msg;
}

}  // namespace
}  // namespace quarry::source
