// The PostgreSQL source's planning without a server: the snapshot key of its
// URL, the cursor check, lane planning and feasibility, span statement texts,
// the workers' read mode and plane, and the per-span COPY state.

#include "core/source/pg/source.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "copy_stream.h"
#include "core/common/progress.h"
#include "core/source/pg/read_mode.h"
#include "core/source/pg/worker.h"
#include "core/source/pg/spans.h"
#include "fake_loader.h"

namespace quarry::source {
namespace {

using quarry::testing::Cell;
using quarry::testing::copy_stream;
using Tag = Delivered::Tag;

// Builds one catalog column. With the defaults it is nullable and has no precision or scale, so a
// bare "numeric" here means the unbounded type, which the lane tests treat differently from
// numeric(p,s).
ColumnPlan col(std::string name, std::string udt, std::optional<int32_t> p = std::nullopt,
               std::optional<int32_t> s = std::nullopt, bool nullable = true) {
    ColumnPlan c;
    c.name = std::move(name);
    c.udt = std::move(udt);
    c.p = p;
    c.s = s;
    c.nullable = nullable;
    return c;
}

TablePlan plan_of(std::vector<ColumnPlan> cols) {
    TablePlan plan;
    plan.columns = std::move(cols);
    plan.source = "postgres";
    return plan;
}

// The key is cut out wherever it stands in the query, and the other parameters keep their order.
// When it was the only parameter the question mark goes too; when others follow, the next one
// moves up behind the question mark.
TEST(PgSnapshotKey, IsCutOutOfTheUrl) {
    struct Case {
        const char* url;
        const char* rest;
        // nullopt means the URL had no such key, which must stay distinct from a key that is
        // present.
        std::optional<std::string> snapshot;
    };
    // Empty segments between ampersands are dropped along with the key:
    // "?&&__quarry_snapshot=...&c=3" comes back as "?c=3", not "?&&c=3". A URL without the key
    // comes back unchanged.
    const Case cases[] = {
        {"postgres://u@h/db", "postgres://u@h/db", std::nullopt},
        {"postgres://u@h/db?sslmode=require", "postgres://u@h/db?sslmode=require", std::nullopt},
        {"postgres://u@h/db?__quarry_snapshot=S", "postgres://u@h/db", "S"},
        {"postgres://u@h/db?__quarry_snapshot=S&sslmode=require", "postgres://u@h/db?sslmode=require", "S"},
        {"postgres://u@h/db?a=1&__quarry_snapshot=S", "postgres://u@h/db?a=1", "S"},
        {"postgres://u@h/db?a=1&__quarry_snapshot=S&b=2", "postgres://u@h/db?a=1&b=2", "S"},
        {"postgres://u@h/db?x=1&__quarry_snapshot=", "postgres://u@h/db?x=1", ""},
        {"postgres://u@h/db?&&__quarry_snapshot=00000003-0000001B-1&c=3", "postgres://u@h/db?c=3",
         "00000003-0000001B-1"},
        // Taken verbatim: no percent-decoding.
        {"postgres://u@h/db?__quarry_snapshot=a%2Db", "postgres://u@h/db", "a%2Db"},
    };
    for (const Case& c : cases) {
        const postgres::SnapshotSplit got = postgres::split_snapshot_key(c.url);
        EXPECT_EQ(got.url, c.rest) << c.url;
        EXPECT_EQ(got.snapshot, c.snapshot) << c.url;
    }
}

// A good name is one or more groups of hex digits, in either case, joined by single hyphens. A
// hyphen at either end, a doubled hyphen or any other character refuses the whole name.
TEST(PgSnapshotKey, OnlyWellFormedNamesAreAccepted) {
    for (const char* ok : {"00000003-0000001B-1", "ABCDEF01-1", "0a", "1-2-3"}) {
        EXPECT_TRUE(postgres::snapshot_name_ok(ok)) << ok;
    }
    // The quote, the space and the trailing newline matter most: a check that matched only the
    // start of the name, or ignored a final newline, would accept some of these.
    for (const char* bad : {"", "-", "1-", "-1", "1--2", "x1", "1'; DROP TABLE t; --", "00000003 1", "1-2\n"}) {
        EXPECT_FALSE(postgres::snapshot_name_ok(bad)) << bad;
    }
}

// The result says whether a cursor value is written as a quoted literal. Any type outside the two
// accepted groups throws instead of returning a default.
TEST(PgCursor, IntegersBareDatesAndTimestampsQuotedOthersRefused) {
    for (const char* udt : {"int2", "int4", "int8"}) EXPECT_FALSE(postgres::cursor_quoted(udt)) << udt;
    for (const char* udt : {"date", "timestamp", "timestamptz"}) EXPECT_TRUE(postgres::cursor_quoted(udt)) << udt;
    // Names are matched exactly and in lower case, so "INT4" and the array type "_int4" are
    // refused although int4 is accepted. A domain is not resolved to its base type either.
    for (const char* udt : {"numeric", "text", "uuid", "_int4", "INT4", "my_int_domain"}) {
        const Error e = quarry::testing::error_of([&] { (void)postgres::cursor_quoted(udt); });
        EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
        // The message repeats the type name as it was given, so the user can see which column type
        // was refused.
        EXPECT_EQ(e.message(), "cursor type '" + std::string(udt) +
                                   "' is not usable for append/merge — use an integer or timestamp column");
    }
}

// Maps a column's type to what the lane hands over. Type names this mapping does not know fall
// back to Text, so an unusual type is still readable and raises no error here.
TEST(PgLanes, DeliveredTypeOfEveryUdt) {
    struct Case {
        ColumnPlan c;
        Delivered want;
    };
    // The decimal limit is 76 digits: numeric(76,0) stays a decimal and numeric(77,0) becomes
    // Float64. A negative scale is added first, so numeric(74,-2) needs 74 + 2 = 76 digits and
    // fits, while numeric(75,-2) needs 77 and does not. "Int4" with a capital counts as unknown
    // and comes out as Text.
    const Case cases[] = {
        {col("a", "int2"), Delivered::integer(2)},
        {col("a", "int4"), Delivered::integer(4)},
        {col("a", "int8"), Delivered::integer(8)},
        {col("a", "float4"), Delivered::of(Tag::Float32)},
        {col("a", "float8"), Delivered::of(Tag::Float64)},
        {col("a", "numeric", 10, 2), Delivered::decimal(10, 2)},
        {col("a", "numeric", 76, 0), Delivered::decimal(76, 0)},
        {col("a", "numeric", 77, 0), Delivered::of(Tag::Float64)},
        {col("a", "numeric"), Delivered::of(Tag::Float64)},
        // A negative scale adds its digits to the integer type: 9999900 fits numeric(5,-2).
        {col("a", "numeric", 5, -2), Delivered::decimal(7, 0)},
        {col("a", "numeric", 74, -2), Delivered::decimal(76, 0)},
        {col("a", "numeric", 75, -2), Delivered::of(Tag::Float64)},
        {col("a", "bool"), Delivered::of(Tag::Bool)},
        {col("a", "date"), Delivered::of(Tag::Date)},
        {col("a", "timestamp"), Delivered::datetime(false)},
        {col("a", "timestamptz"), Delivered::datetime(true)},
        {col("a", "uuid"), Delivered::of(Tag::Uuid)},
        {col("a", "json"), Delivered::of(Tag::Json)},
        {col("a", "jsonb"), Delivered::of(Tag::Json)},
        {col("a", "bytea"), Delivered::of(Tag::Bytes)},
        {col("a", "text"), Delivered::of(Tag::Text)},
        {col("a", "varchar"), Delivered::of(Tag::Text)},
        {col("a", "interval"), Delivered::of(Tag::Text)},
        {col("a", "_int4"), Delivered::of(Tag::Text)},
        {col("a", "Int4"), Delivered::of(Tag::Text)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(postgres::delivered_of_udt(c.c), c.want) << c.c.udt << " " << delivered_debug(c.want);
    }
}

// One plan is run through each dialect. It holds columns that some dialects cannot carry, such as
// bytea and interval for RowBinary, and planning still succeeds: plan_lane does not check
// feasibility, which is left to can_produce and read_mode.
TEST(PgLanes, SelectExpressionsPerDialect) {
    const TablePlan plan =
        plan_of({col("id", "int8"), col("ok", "bool"), col("doc", "jsonb"), col("raw", "bytea"), col("tags", "_text"),
                 col("at", "timestamptz"), col("we\"ird", "text"), col("span", "interval"), col("tod", "time")});
    struct Want {
        const char* expr;
        Delivered delivered;
    };
    // Expected columns for the dialects that select without casts. A double quote inside a name is
    // doubled, so the column we"ird cannot end its own identifier early.
    const std::vector<Want> plain = {
        {"\"id\"", Delivered::integer(8)},           {"\"ok\"", Delivered::of(Tag::Bool)},
        {"\"doc\"", Delivered::of(Tag::Json)},       {"\"raw\"", Delivered::of(Tag::Bytes)},
        {"\"tags\"", Delivered::of(Tag::Text)},      {"\"at\"", Delivered::datetime(true)},
        {"\"we\"\"ird\"", Delivered::of(Tag::Text)}, {"\"span\"", Delivered::of(Tag::Text)},
        {"\"tod\"", Delivered::of(Tag::Text)},
    };
    // The text form casts most types to text on the server. A bool is cast to int instead, since
    // PostgreSQL would otherwise print t or f. The integer, timestamptz and text columns need no
    // cast.
    const std::vector<Want> text = {
        {"\"id\"", Delivered::integer(8)},
        {"\"ok\"::int", Delivered::integer(1, true)},
        {"\"doc\"::text", Delivered::of(Tag::Json)},
        {"\"raw\"::text", Delivered::of(Tag::Text)},
        {"\"tags\"::text", Delivered::of(Tag::Text)},
        {"\"at\"", Delivered::datetime(true)},
        {"\"we\"\"ird\"", Delivered::of(Tag::Text)},
        {"\"span\"::text", Delivered::of(Tag::Text)},
        {"\"tod\"::text", Delivered::of(Tag::Text)},
    };
    for (LaneDialect d :
         {LaneDialect::BinaryCopy, LaneDialect::RowBinary, LaneDialect::PgText, LaneDialect::MySqlText}) {
        const Lane lane = postgres::plan_lane(plan, d);
        // The list is copied for each dialect so that the change to its last entry below does not
        // carry over to the next one. That change uses back(), so the time column has to stay last
        // in the plan.
        std::vector<Want> want = d == LaneDialect::PgText ? text : plain;
        // Binary COPY sends a time as its microseconds, and says so.
        if (d == LaneDialect::BinaryCopy) want.back().delivered = Delivered::time_of_day_micros();
        EXPECT_EQ(lane.dialect, d);
        EXPECT_FALSE(lane.filter.has_value());
        // Planning leaves framed off; a caller that wants the framed form sets it on the lane
        // afterwards, as the read mode test does.
        EXPECT_FALSE(lane.framed);
        // Stops the test on a length mismatch, because the loop below indexes both lists with the
        // same i.
        ASSERT_EQ(lane.cols.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(lane.cols[i].expr, want[i].expr) << dialect_name(d) << " " << i;
            EXPECT_EQ(lane.cols[i].delivered, want[i].delivered) << dialect_name(d) << " " << i;
        }
    }
    EXPECT_TRUE(postgres::plan_lane(plan_of({}), LaneDialect::RowBinary).cols.empty());
}

// Which types each lane form carries; BinaryCopy and PG text carry everything.
TEST(PgLanes, FeasibilityOfEachForm) {
    struct Case {
        ColumnPlan c;
        bool row_binary;
        bool mysql_text;
    };
    // For numeric, RowBinary takes 38 digits and refuses 40. MySQL text follows MySQL's DECIMAL
    // limits of 65 digits and scale 30: (65,30) passes, while (70,2) and (10,31) fail. A numeric
    // without precision is delivered as a float, so both forms carry it. A negative scale passes
    // in RowBinary but not in MySQL text.
    const Case cases[] = {
        {col("c", "int2"), true, true},
        {col("c", "int4"), true, true},
        {col("c", "int8"), true, true},
        {col("c", "float4"), true, true},
        {col("c", "float8"), true, true},
        {col("c", "bool"), true, true},
        {col("c", "date"), true, true},
        {col("c", "timestamp"), true, true},
        {col("c", "timestamptz"), true, true},
        {col("c", "text"), true, true},
        {col("c", "name"), true, true},
        {col("c", "json"), true, true},
        {col("c", "jsonb"), true, true},
        {col("c", "bpchar"), true, true},
        {col("c", "varchar"), true, true},
        {col("c", "uuid"), true, true},
        {col("c", "bytea"), false, true},
        {col("c", "numeric"), true, true},
        {col("c", "numeric", 38, 2), true, true},
        {col("c", "numeric", 40, 2), false, true},
        {col("c", "numeric", 65, 30), false, true},
        {col("c", "numeric", 70, 2), false, false},
        {col("c", "numeric", 10, 31), true, false},
        {col("c", "numeric", 5, -2), true, false},
        {col("c", "interval"), false, false},
        {col("c", "time"), false, false},
        {col("c", "_int4"), false, false},
        {col("c", "inet"), false, false},
    };
    for (const Case& c : cases) {
        const TablePlan plan = plan_of({c.c});
        // Label for failures. It reads the scale whenever a precision is set, so each numeric case
        // must give both or neither.
        const std::string what =
            c.c.udt + (c.c.p ? "(" + std::to_string(*c.c.p) + "," + std::to_string(*c.c.s) + ")" : "");
        EXPECT_EQ(postgres::can_produce(plan, LaneDialect::RowBinary), c.row_binary) << what;
        EXPECT_EQ(postgres::can_produce(plan, LaneDialect::MySqlText), c.mysql_text) << what;
        EXPECT_TRUE(postgres::can_produce(plan, LaneDialect::BinaryCopy)) << what;
        EXPECT_TRUE(postgres::can_produce(plan, LaneDialect::PgText)) << what;
        // The plan has a single column, so the list holds one entry exactly when can_produce says
        // no. This keeps the yes or no answer and the list of reasons in step.
        EXPECT_EQ(postgres::uncovered_cols(plan, LaneDialect::RowBinary).size(), c.row_binary ? 0u : 1u) << what;
        EXPECT_TRUE(postgres::uncovered_cols(plan, LaneDialect::BinaryCopy).empty()) << what;
        EXPECT_TRUE(postgres::uncovered_cols(plan, LaneDialect::PgText).empty()) << what;
    }
}

TEST(PgLanes, UncoveredColumnsComeInTableOrder) {
    // The refused columns are spread around an accepted one, so a list sorted by name or grouped
    // by type would show up as a wrong order.
    const TablePlan plan =
        plan_of({col("raw", "bytea"), col("id", "int8"), col("span", "interval"), col("big", "numeric", 70, 2)});
    auto pairs = [](const std::vector<UncoveredCol>& cols) {
        std::vector<std::string> out;
        for (const UncoveredCol& c : cols) out.push_back(c.column + ":" + c.type);
        return out;
    };
    EXPECT_EQ(pairs(postgres::uncovered_cols(plan, LaneDialect::RowBinary)),
              (std::vector<std::string>{"raw:bytea", "span:interval", "big:numeric"}));
    // MySQL text carries bytea, so "raw" is missing from this list although RowBinary reports it.
    EXPECT_EQ(pairs(postgres::uncovered_cols(plan, LaneDialect::MySqlText)),
              (std::vector<std::string>{"span:interval", "big:numeric"}));
    EXPECT_FALSE(postgres::can_produce(plan, LaneDialect::RowBinary));
    // With no columns there is nothing to refuse, so an empty plan is feasible.
    EXPECT_TRUE(postgres::can_produce(plan_of({}), LaneDialect::RowBinary));
}

// The read mode is derived from both arguments: the lane gives the form, and the table plan gives
// the column types, names and nullability that the converting modes need.
TEST(PgReadModes, FollowTheLaneForm) {
    const TablePlan plan =
        plan_of({col("id", "int8", std::nullopt, std::nullopt, false), col("n", "int4"), col("Label", "text")});
    Lane lane = postgres::plan_lane(plan, LaneDialect::BinaryCopy);
    EXPECT_TRUE(std::holds_alternative<PgReadMode::Binary>(postgres::read_mode(plan, lane).mode));
    // The same binary lane switches to the framed mode by this flag alone; its dialect stays
    // BinaryCopy.
    lane.framed = true;
    EXPECT_TRUE(std::holds_alternative<PgReadMode::Framed>(postgres::read_mode(plan, lane).mode));
    EXPECT_TRUE(postgres::read_mode(plan, postgres::plan_lane(plan, LaneDialect::PgText)).text());

    // The mode is kept in a named variable because rb_cols refers to the column list inside it.
    // Calling std::get on a temporary would leave that reference dangling.
    const PgReadMode rb = postgres::read_mode(plan, postgres::plan_lane(plan, LaneDialect::RowBinary));
    const auto& rb_cols = std::get<PgReadMode::RowBinary>(rb.mode).columns;
    ASSERT_EQ(rb_cols.size(), 3u);
    // The fixed width comes from the integer type, 8 bytes for int8 and 4 for int4, and the flag
    // is the column's nullability: false for "id", which the plan declares not null, and true for
    // "n".
    EXPECT_EQ(rb_cols[0], (wire::rowbinary::RbColumn{wire::rowbinary::RbKind::fixed(8), false, "id"}));
    EXPECT_EQ(rb_cols[1], (wire::rowbinary::RbColumn{wire::rowbinary::RbKind::fixed(4), true, "n"}));

    const PgReadMode my = postgres::read_mode(plan, postgres::plan_lane(plan, LaneDialect::MySqlText));
    const auto& my_cols = std::get<PgReadMode::MyTsv>(my.mode).columns;
    ASSERT_EQ(my_cols.size(), 3u);
    // The column name keeps its case.
    EXPECT_EQ(my_cols[2].name, "Label");
    EXPECT_EQ(my_cols[2].type, wire::pgmytsv::MyType::Text);

    // Planning a RowBinary lane over bytea succeeds, as the select expression test shows, so the
    // error here comes from read_mode. It is the guard for a caller that did not ask can_produce
    // first.
    const TablePlan raw = plan_of({col("raw", "bytea")});
    const Error e = quarry::testing::error_of(
        [&] { (void)postgres::read_mode(raw, postgres::plan_lane(raw, LaneDialect::RowBinary)); });
    EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
}

// The plane depends on the mode and the setting together. Unset, the framed and RowBinary modes
// read raw and the others go through the pool. "0" puts every mode on the pool, and "1" puts every
// mode but text on the raw plane.
TEST(PgReadModes, PlaneFromTheEnvironmentValue) {
    const PgReadMode binary{PgReadMode::Binary{}};
    const PgReadMode framed{PgReadMode::Framed{}};
    const PgReadMode rowbinary{PgReadMode::RowBinary{}};
    const PgReadMode mytsv{PgReadMode::MyTsv{}};
    const PgReadMode text{PgReadMode::Text{}};
    const PgPlane P = PgPlane::Pooled;
    const PgPlane R = PgPlane::Raw;
    struct Case {
        const char* value;
        PgPlane binary, framed, rowbinary, mytsv, text;
    };
    // Only the exact strings "0" and "1" are recognised. Near misses such as "true", "00" or "1"
    // with a space on either side give the same row as an unset variable, so a mistyped setting
    // falls back to the defaults without an error.
    const Case cases[] = {
        {nullptr, P, R, R, P, P}, {"0", P, P, P, P, P},  {"1", R, R, R, R, P},
        {"true", P, R, R, P, P},  {"00", P, R, R, P, P}, {" 1", P, R, R, P, P},
        {"1 ", P, R, R, P, P},    {"", P, R, R, P, P},   {"\xff", P, R, R, P, P},
    };
    for (const Case& c : cases) {
        // The null check comes first because building a std::string from a null pointer is
        // undefined.
        const std::string what = c.value ? "'" + std::string(c.value) + "'" : "unset";
        EXPECT_EQ(plane_for(binary, c.value), c.binary) << what;
        EXPECT_EQ(plane_for(framed, c.value), c.framed) << what;
        EXPECT_EQ(plane_for(rowbinary, c.value), c.rowbinary) << what;
        EXPECT_EQ(plane_for(mytsv, c.value), c.mytsv) << what;
        EXPECT_EQ(plane_for(text, c.value), c.text) << what;
    }
}

// ---- span statements ----

Lane lane_of(std::vector<std::string> exprs, LaneDialect d = LaneDialect::BinaryCopy) {
    Lane lane;
    lane.dialect = d;
    for (auto& e : exprs) lane.cols.push_back({std::move(e), Delivered::of(Tag::Text)});
    return lane;
}

TEST(PgSpanTexts, TemplatesFilledInOrder) {
    Lane lane = lane_of({"\"id\"", "\"v\""});
    // A dotted table name is split and each part quoted on its own. Without a delta or filter
    // nothing follows the range condition.
    const postgres::SpanTexts plain = postgres::span_texts("public.t", lane, std::nullopt);
    // Key ranges include both ends, so neighbouring spans must not share a bound or the row with
    // that key would be copied twice.
    EXPECT_EQ(postgres::key_range_stmt(plain, "\"id\"", 1, 84),
              "COPY (SELECT \"id\", \"v\" FROM \"public\".\"t\" WHERE \"id\" >= 1 AND \"id\" <= 84) TO STDOUT "
              "(FORMAT binary)");
    // The page range also names its last page inclusively, but the statement turns it into a
    // half-open one: pages 9 to 17 become ctid >= (9,0) and ctid < (18,0). No row on page 17 is
    // missed, however many that page holds.
    EXPECT_EQ(postgres::page_range_stmt(plain, 9, 17),
              "COPY (SELECT \"id\", \"v\" FROM \"public\".\"t\" WHERE ctid >= '(9,0)'::tid AND ctid < "
              "'(18,0)'::tid) TO STDOUT (FORMAT binary)");
    EXPECT_EQ(postgres::whole_stmt(plain),
              "COPY (SELECT \"id\", \"v\" FROM \"public\".\"t\" WHERE true) TO STDOUT (FORMAT binary)");
    EXPECT_EQ(postgres::empty_stmt(plain),
              "COPY (SELECT \"id\", \"v\" FROM \"public\".\"t\" WHERE false) TO STDOUT (FORMAT binary)");
    EXPECT_EQ(postgres::key_bounds_sql(plain, "\"id\""),
              "SELECT min(\"id\")::int8, max(\"id\")::int8 FROM \"public\".\"t\" WHERE true");

    // The filter is put in parentheses when it is added, so a filter containing OR cannot loosen
    // the range and delta conditions joined to it by AND.
    lane.filter = "v <> 'x'";
    // The delta holds the bare column name, a finished literal and the operator. The name is
    // quoted when the text is built; the literal goes in as it stands, so it must already carry
    // its quotes, as cursor_quoted decides.
    const Delta delta{"o\"k", "'2024-01-01'", ">="};
    const postgres::SpanTexts both = postgres::span_texts("t", lane, delta);
    // The delta text starts with its own AND, so it can only follow an existing condition. That is
    // why the whole-table statement says WHERE true.
    EXPECT_EQ(both.delta, " AND \"o\"\"k\" >= '2024-01-01'");
    EXPECT_EQ(postgres::key_range_stmt(both, "\"o\"\"k\"", -5, 7),
              "COPY (SELECT \"id\", \"v\" FROM \"t\" WHERE \"o\"\"k\" >= -5 AND \"o\"\"k\" <= 7 AND \"o\"\"k\" >= "
              "'2024-01-01' AND (v <> 'x')) TO STDOUT (FORMAT binary)");
    EXPECT_EQ(postgres::whole_stmt(both),
              "COPY (SELECT \"id\", \"v\" FROM \"t\" WHERE true AND \"o\"\"k\" >= "
              "'2024-01-01' AND (v <> 'x')) TO STDOUT (FORMAT binary)");
    // The bounds see the delta but never the lane's filter; the empty statement neither.
    EXPECT_EQ(postgres::key_bounds_sql(both, "\"o\"\"k\""),
              "SELECT min(\"o\"\"k\")::int8, max(\"o\"\"k\")::int8 FROM \"t\" WHERE true AND \"o\"\"k\" >= "
              "'2024-01-01'");
    EXPECT_EQ(postgres::empty_stmt(both),
              "COPY (SELECT \"id\", \"v\" FROM \"t\" WHERE false) TO STDOUT (FORMAT binary)");
    // Rows with a NULL key match no key range, and min and max ignore them, so a table split by
    // key needs this extra statement to copy them. It keeps both the delta and the filter, or it
    // would bring in rows the other spans leave out.
    EXPECT_EQ(postgres::null_key_stmt(both, "\"o\"\"k\""),
              "COPY (SELECT \"id\", \"v\" FROM \"t\" WHERE \"o\"\"k\" IS NULL AND \"o\"\"k\" >= '2024-01-01' AND "
              "(v <> 'x')) TO STDOUT (FORMAT binary)");

    // RowBinary and MySQL text lanes also read binary COPY from the server; the span state
    // converts the rows afterwards. Only the PgText dialect asks for the text format.
    for (LaneDialect d : {LaneDialect::RowBinary, LaneDialect::MySqlText}) {
        EXPECT_EQ(postgres::span_texts("t", lane_of({"\"a\""}, d), std::nullopt).format, "FORMAT binary");
    }
    EXPECT_EQ(
        postgres::whole_stmt(postgres::span_texts("t", lane_of({"\"a\"::text"}, LaneDialect::PgText), std::nullopt)),
        "COPY (SELECT \"a\"::text FROM \"t\" WHERE true) TO STDOUT (FORMAT text)");
}

// The range size is the page count divided by the number of parts, rounded up. For 100 pages in 12
// parts that is 9, giving 0-8, 9-17 and so on to 90-98, with the last range left holding page 99
// alone.
TEST(PgSpanTexts, PageRangesCoverEveryPageOnce) {
    using Ranges = std::vector<std::pair<int64_t, int64_t>>;
    const Ranges hundred = postgres::page_ranges(100, 12);
    ASSERT_EQ(hundred.size(), 12u);
    EXPECT_EQ(hundred.front(), (std::pair<int64_t, int64_t>{0, 8}));
    EXPECT_EQ(hundred[1], (std::pair<int64_t, int64_t>{9, 17}));
    EXPECT_EQ(hundred[10], (std::pair<int64_t, int64_t>{90, 98}));
    EXPECT_EQ(hundred.back(), (std::pair<int64_t, int64_t>{99, 99}));
    // With fewer pages than parts each page gets its own range, so the result can be shorter than
    // the requested count but holds no empty range.
    EXPECT_EQ(postgres::page_ranges(5, 12), (Ranges{{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}}));
    EXPECT_EQ(postgres::page_ranges(7, 2), (Ranges{{0, 3}, {4, 6}}));
    EXPECT_TRUE(postgres::page_ranges(0, 4).empty());
    for (int64_t pages : {1, 2, 3, 11, 97, 1000, 4097}) {
        for (uint64_t n : {2u, 3u, 7u, 12u, 64u}) {
            const Ranges r = postgres::page_ranges(pages, n);
            // These checks together prove exact cover: the first range starts at page 0, the last
            // ends at the final page, and each one starts right after its predecessor. The assert
            // guards the front() and back() calls that follow.
            ASSERT_FALSE(r.empty());
            EXPECT_LE(r.size(), n);
            EXPECT_EQ(r.front().first, 0);
            EXPECT_EQ(r.back().second, pages - 1);
            for (size_t i = 1; i < r.size(); ++i) EXPECT_EQ(r[i].first, r[i - 1].second + 1);
        }
    }
}

TEST(PgSpanTexts, SplitColumnIsTheFirstIntegerCursorColumn) {
    // Two columns share the name "id" on purpose, to show that only the first match is looked at.
    TablePlan plan = plan_of({col("ts", "timestamptz"), col("id", "int4"), col("id", "text"), col("n", "numeric")});
    EXPECT_EQ(postgres::split_column(plan), nullptr);
    plan.cursor = "id";
    ASSERT_NE(postgres::split_column(plan), nullptr);
    EXPECT_EQ(postgres::split_column(plan)->udt, "int4");
    // Swaps the types so that the integer is now on the second "id". Searching on past the first
    // match would return that column.
    plan.columns[1].udt = "text";
    plan.columns[2].udt = "int8";
    EXPECT_EQ(postgres::split_column(plan), nullptr);  // the first of the name decides
    // A timestamp or numeric cursor gives no split column, since key ranges are written with
    // integer bounds. A name that is not in the table gives null too, not an error.
    plan.cursor = "ts";
    EXPECT_EQ(postgres::split_column(plan), nullptr);
    plan.cursor = "n";
    EXPECT_EQ(postgres::split_column(plan), nullptr);
    plan.cursor = "missing";
    EXPECT_EQ(postgres::split_column(plan), nullptr);
}

// ---- span states ----

std::string feed(SpanState& st, std::string_view bytes, size_t piece) {
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += piece) st.push(bytes.substr(i, piece), out);
    // An empty stream never enters the loop, so one empty push is made to cover that call as well.
    if (bytes.empty()) st.push({}, out);
    return out;
}

// Rows of an int8 key and a text value, already in COPY's big-endian form. They include a NULL, a
// negative key and a value with a tab in it, which is also the column separator in tab-separated
// output.
const std::vector<std::vector<Cell>> kRows = {
    {quarry::testing::be64(1), std::string("a")},
    {quarry::testing::be64(2), std::nullopt},
    {quarry::testing::be64(-3), std::string("tab\there")},
};

PgReadMode rb_mode() {
    using wire::rowbinary::RbKind;
    // Matches kRows: the key is 8 bytes and not nullable, while the text column is nullable
    // because the second row has a NULL there.
    return {PgReadMode::RowBinary{{{RbKind::fixed(8), false}, {RbKind::of(RbKind::Tag::String), true}}}};
}

PgReadMode my_mode() {
    return {PgReadMode::MyTsv{{{wire::pgmytsv::MyType::Integer, "id"}, {wire::pgmytsv::MyType::Text, "v"}}}};
}

// Network reads may cut the stream anywhere, so a state has to carry partial headers, lengths and
// values from one push to the next. One push of the whole stream gives the reference output.
TEST(PgSpanState, AnyPieceSizeGivesTheSameOutput) {
    const std::string stream = copy_stream(kRows);
    for (const PgReadMode& mode : {PgReadMode{PgReadMode::Binary{}}, rb_mode(), my_mode(),
                                   PgReadMode{PgReadMode::Text{}}, PgReadMode{PgReadMode::Framed{}}}) {
        SpanState whole = SpanState::for_mode(mode);
        const std::string want = feed(whole, stream, stream.size());
        EXPECT_TRUE(whole.complete());
        EXPECT_FALSE(want.empty());
        // The small sizes cut through every multi-byte field. The fixed header is 11 + 4 + 4 = 19
        // bytes, so a piece of 19 ends exactly on it and a piece of 20 also brings the first byte
        // of a row.
        for (size_t piece : {1u, 2u, 3u, 7u, 19u, 20u}) {
            SpanState st = SpanState::for_mode(mode);
            EXPECT_EQ(feed(st, stream, piece), want) << mode.mode.index() << " piece " << piece;
            EXPECT_TRUE(st.complete());
        }
    }
}

TEST(PgSpanState, BinaryStripsEachSpansHeaderAndTrailer) {
    std::string first;
    quarry::testing::append_tuple(kRows[0], first);
    std::string second;
    quarry::testing::append_tuple(kRows[1], second);
    // A header with a 3-byte extension and flags set: the flags are not examined.
    std::string with_ext(wire::pgcopy::kSignature);
    with_ext += quarry::testing::be32(1 << 16) + quarry::testing::be32(3) + "xyz" + second + "\xff\xff";

    // Both spans append to the same output. With each header and trailer removed, the rows join
    // into one unbroken run of tuples, as if they had come from a single COPY.
    std::string out;
    SpanState a = SpanState::for_mode({PgReadMode::Binary{}});
    a.push(copy_stream({kRows[0]}), out);
    SpanState b = SpanState::for_mode({PgReadMode::Binary{}});
    // One byte at a time, so the extension length and the three extension bytes to skip arrive in
    // separate pushes.
    for (char c : with_ext) b.push(std::string_view(&c, 1), out);
    EXPECT_TRUE(a.complete());
    EXPECT_TRUE(b.complete());
    EXPECT_EQ(out, first + second);

    // A span without rows is still complete: its header and trailer arrived, and it adds nothing
    // to the output.
    SpanState empty = SpanState::for_mode({PgReadMode::Binary{}});
    std::string nothing;
    empty.push(copy_stream({}), nothing);
    EXPECT_TRUE(nothing.empty());
    EXPECT_TRUE(empty.complete());
}

TEST(PgSpanState, StreamsCutShortAreIncomplete) {
    const std::string stream = copy_stream(kRows);
    for (const PgReadMode& mode : {PgReadMode{PgReadMode::Binary{}}, rb_mode(), my_mode()}) {
        // The cuts fall before any byte, inside the 11-byte signature, right after the 19-byte
        // header, after the first row's column count and first length (19 + 2 + 4 = 25), before
        // the trailer, and halfway through it.
        for (size_t keep : {size_t{0}, size_t{10}, size_t{19}, size_t{25}, stream.size() - 2, stream.size() - 1}) {
            SpanState st = SpanState::for_mode(mode);
            (void)feed(st, std::string_view(stream).substr(0, keep), 1);
            EXPECT_FALSE(st.complete()) << mode.mode.index() << " kept " << keep;
        }
    }
    // Binary: two last bytes that are not the trailer.
    SpanState st = SpanState::for_mode({PgReadMode::Binary{}});
    (void)feed(st, stream.substr(0, stream.size() - 2) + "\x00\x01", 4);
    EXPECT_FALSE(st.complete());
    // Pass has no end test.
    SpanState pass = SpanState::for_mode({PgReadMode::Text{}});
    EXPECT_EQ(feed(pass, "1\tx\n2", 2), "1\tx\n2");
    EXPECT_TRUE(pass.complete());
}

// The signature is checked once the whole fixed header is there, not at the first wrong byte. The
// first 18 pushes must pass quietly, and nothing may reach the output before the error.
TEST(PgSpanState, WrongSignatureFailsAtTheNineteenthByte) {
    std::string stream = copy_stream(kRows);
    stream[3] = 'X';
    for (const PgReadMode& mode : {PgReadMode{PgReadMode::Binary{}}, rb_mode(), my_mode()}) {
        SpanState st = SpanState::for_mode(mode);
        std::string out;
        for (size_t i = 0; i < 18; ++i) st.push(std::string_view(stream).substr(i, 1), out);
        const Error e = quarry::testing::error_of([&] { st.push(std::string_view(stream).substr(18, 1), out); });
        EXPECT_EQ(e.display(), "transfer: pg binary COPY: bad header") << mode.mode.index();
        EXPECT_TRUE(out.empty());
    }
}

TEST(PgSpanState, RowBinaryCountsRowsOnlyWhileProgressIsOn) {
    const std::string stream = copy_stream(kRows);
    SpanState off = SpanState::for_mode(rb_mode());
    (void)feed(off, stream, 5);  // no call counters on this thread: nothing to count into
    // The counters belong to the call, and the thread counts into them only while adopted. The
    // inner scope ends the adoption before the totals are read.
    progress::Counters call;
    {
        const progress::Adopt adopted(&call);
        SpanState on = SpanState::for_mode(rb_mode());
        (void)feed(on, stream, 5);
        // The binary state sees the same three rows within the scope but does not count them. If
        // it did, the total below would be 6 instead of 3.
        SpanState binary = SpanState::for_mode({PgReadMode::Binary{}});
        (void)feed(binary, stream, 5);
    }
    EXPECT_EQ(call.rows.load(), 3u);
    EXPECT_TRUE(call.rows_exact.load());
}

}  // namespace
}  // namespace quarry::source

namespace quarry::source {
namespace {

// A lane of rows wider than its buffers reads through the engine's own
// client, which passes a value on in pieces, unless the setting keeps every
// lane on the pool; text lanes always read through the pool.
TEST(PgPlanes, WideRowsReadInPiecesWhereTheSettingAllows) {
    const PgReadMode binary{PgReadMode::Binary{}};
    const PgReadMode text{PgReadMode::Text{}};
    // The last argument says that the rows are wider than the buffers. It changes the binary
    // mode's default from the pool to raw, but gives way to an explicit "0" and has no effect on
    // text.
    EXPECT_EQ(plane_for(binary, nullptr, false), PgPlane::Pooled);
    EXPECT_EQ(plane_for(binary, nullptr, true), PgPlane::Raw);
    EXPECT_EQ(plane_for(binary, "0", true), PgPlane::Pooled);
    EXPECT_EQ(plane_for(text, nullptr, true), PgPlane::Pooled);
    // The raw plane holds no full copy of a row, since it passes values on in pieces, while the
    // pool accounts for three. Memory planned per lane therefore depends on the plane chosen
    // above.
    EXPECT_EQ(row_copies(binary, PgPlane::Raw), 0u);
    EXPECT_EQ(row_copies(binary, PgPlane::Pooled), 3u);
    EXPECT_EQ(row_copies(text, PgPlane::Pooled), 3u);
}

}  // namespace
}  // namespace quarry::source
