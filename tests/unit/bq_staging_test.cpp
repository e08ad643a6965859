// The rows, schemas, casts and grouping that the BigQuery change apply
// stages a window with.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/logbased/dest_bq/apply.h"
#include "core/logbased/dest_bq/staging.h"
#include "error_text.h"

namespace quarry::logbased::dest_bq {
namespace {

namespace pgo = wire::pgoutput;
using quarry::testing::error_of;
using sink::bigquery::Json;

pgo::Cell val(std::string text) { return wire::SharedBytes::adopt(std::move(text)); }
const pgo::Cell kNull = pgo::NullCell{};
const pgo::Cell kToast = pgo::UnchangedCell{};

// A row image of value cells (none for NULL) and one unchanged cell where
// `toast` is set.
pgo::Tuple tuple(const std::vector<std::optional<std::string>>& cells, int toast = -1) {
    std::string buf;
    std::vector<pgo::CellSpan> spans;
    for (size_t i = 0; i < cells.size(); ++i) {
        if (static_cast<int>(i) == toast) {
            spans.push_back({pgo::CellKind::Unchanged, 0, 0});
        } else if (!cells[i]) {
            spans.push_back({pgo::CellKind::Null, 0, 0});
        } else {
            spans.push_back(
                {pgo::CellKind::Value, static_cast<uint32_t>(buf.size()), static_cast<uint32_t>(cells[i]->size())});
            buf += *cells[i];
        }
    }
    return pgo::Tuple(std::move(spans), wire::SharedBytes::adopt(std::move(buf)));
}

const std::vector<std::string> kNames = {"id", "b", "a_quote", "Z"};

TEST(BqStaging, ReplicaRows) {
    struct Case {
        const char* what;
        std::vector<pgo::Cell> cells;
        std::optional<std::string> mask;
        std::optional<std::vector<std::string>> old_key;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"keys in byte order, NULL and unchanged cells left out",
         {val("1"), kNull, val("x\"y\\z\nw\x01"), kToast},
         std::nullopt,
         std::nullopt,
         R"({"_quarry_op":"U","a_quote":"x\"y\\z\nw\u0001","id":"1"})"},
        {"all NULL: only the operation",
         {kNull, kNull, kNull, kNull},
         std::nullopt,
         std::nullopt,
         R"({"_quarry_op":"U"})"},
        {"an empty mask is written", {kNull}, std::string(), std::nullopt, R"({"_quarry_mask":"","_quarry_op":"U"})"},
        {"mask and a two-part old key",
         {val("2"), val("t"), kToast, val("é")},
         "0010",
         std::vector<std::string>{"1", "k'"},
         R"({"Z":"é","_quarry_from_0":"1","_quarry_from_1":"k'","_quarry_mask":"0010","_quarry_op":"U","b":"t","id":"2"})"},
    };
    for (const auto& c : cases) {
        std::string out = "before\n";
        push_upsert(out, kNames, c.cells, c.mask, c.old_key);
        EXPECT_EQ(out, "before\n" + c.line + "\n") << c.what;
        // A JSON reader reads it back as written.
        EXPECT_EQ(Json::parse(c.line).dump(), c.line) << c.what;
    }

    std::string out;
    push_delete(out, std::vector<std::string>{"k2", "k1"}, std::vector<std::string>{"b", "a"});
    EXPECT_EQ(out, "{\"_quarry_op\":\"D\",\"k1\":\"a\",\"k2\":\"b\"}\n");
}

TEST(BqStaging, ChangelogRows) {
    const std::vector<std::string> names = {"id", "v", "w"};
    std::string out;
    push_change(out, names, nullptr, "T", 0);
    const pgo::Tuple row = tuple({"7", std::nullopt, "q"}, -1);
    push_change(out, names, &row, "I", 4294967295u);
    const pgo::Tuple toasted = tuple({"8", "x", "y", "extra"}, 1);
    push_change(out, names, &toasted, "U", 12);
    EXPECT_EQ(out,
              "{\"_quarry_op\":\"T\",\"_quarry_seq\":\"0\"}\n"
              "{\"_quarry_op\":\"I\",\"_quarry_seq\":\"4294967295\",\"id\":\"7\",\"w\":\"q\"}\n"
              "{\"_quarry_op\":\"U\",\"_quarry_seq\":\"12\",\"id\":\"8\",\"w\":\"y\"}\n");
}

// A real goes as the double it is, as the bulk load fills its FLOAT64
// column: in an upsert's value, its key and old key, a delete's key and a
// changelog row; every other column as it came.
TEST(BqStaging, RealsGoAsTheirDoubles) {
    const std::vector<std::string> names = {"r", "v", "d"};
    const std::vector<uint32_t> types = {700, 700, 701};
    RowEncoder encoder(names, 1, std::vector<std::string>{"r"}, types);
    std::string out;
    encoder.upsert(out, std::vector<pgo::Cell>{val("0.1"), val("NaN"), val("0.1")}, nullptr,
                   std::vector<std::string>{"1.1"});
    encoder.remove(out, std::vector<std::string>{"0.1"});
    const pgo::Tuple row = tuple({"0.1", std::nullopt, "0.1"}, -1);
    push_change(out, names, &row, "I", 3, types);
    EXPECT_EQ(out,
              "{\"_quarry_from_0\":\"1.100000023841858\",\"_quarry_op\":\"U\",\"d\":\"0.1\",\"r\":"
              "\"0.10000000149011612\",\"v\":\"NaN\"}\n"
              "{\"_quarry_op\":\"D\",\"r\":\"0.10000000149011612\"}\n"
              "{\"_quarry_op\":\"I\",\"_quarry_seq\":\"3\",\"d\":\"0.1\",\"r\":\"0.10000000149011612\"}\n");
}

TEST(BqStaging, TextThatIsNotUtf8IsRefusedAndTheBufferKept) {
    const std::string bad = "\xff\xfe";
    struct Case {
        const char* what;
        std::function<void(std::string&)> push;
        std::string message;
    };
    const std::string not_utf8 =
        "log_based: column 'b' is not valid UTF-8 — a SQL_ASCII source can't land in BigQuery (which is UTF-8 only)";
    const pgo::Tuple row = tuple({"1", bad});
    const std::vector<Case> cases = {
        {"an upsert value",
         [&](std::string& out) {
             push_upsert(out, kNames, std::vector<pgo::Cell>{val("1"), val(bad)}, std::nullopt, std::nullopt);
         },
         not_utf8},
        {"an old key value",
         [&](std::string& out) {
             push_upsert(out, kNames, std::vector<pgo::Cell>{val("1")}, "0", std::vector<std::string>{bad});
         },
         "log_based: non-UTF8 key value"},
        {"a delete key",
         [&](std::string& out) { push_delete(out, std::vector<std::string>{"id"}, std::vector<std::string>{bad}); },
         "log_based: non-UTF8 key value"},
        {"a changelog value",
         [&](std::string& out) {
             push_change(out, std::vector<std::string>{"id", "b"}, &row, "I", 1);
         },
         not_utf8},
    };
    for (const auto& c : cases) {
        std::string out = "{\"kept\":\"1\"}\n";
        const Error e = error_of([&] { c.push(out); });
        EXPECT_EQ(e.kind(), ErrorKind::Transfer) << c.what;
        EXPECT_EQ(e.message(), c.message) << c.what;
        EXPECT_EQ(out, "{\"kept\":\"1\"}\n") << c.what;
    }
}

// One encoder writes many rows: every value comes back from a JSON reader as
// it went in, wherever its escapes and multi-byte characters fall against the
// eight-byte steps of the scan, and a value that is not UTF-8 is refused
// wherever its bad sequence starts, the body as it was.
TEST(BqStaging, EncoderValuesAtEveryPlace) {
    const std::vector<std::string> names = {"k", "v"};
    RowEncoder encoder(names, 1, std::vector<std::string>{"k"});
    const std::vector<std::string> pieces = {"a", "\"", "\\", "\n", "\x01", "\x1f", "\x7f", "é", "€", "𝄞", " "};
    std::string body;
    std::vector<std::string> values;
    for (const std::string& piece : pieces) {
        for (size_t before = 0; before < 18; ++before) {
            for (size_t after : {0, 1, 7, 8, 9}) {
                values.push_back(std::string(before, 'x') + piece + std::string(after, 'y'));
                encoder.upsert(body, std::vector<pgo::Cell>{val("1"), val(values.back())}, nullptr, {});
            }
        }
    }
    size_t line_start = 0;
    for (const std::string& v : values) {
        const size_t end = body.find('\n', line_start);
        ASSERT_NE(end, std::string::npos);
        const Json row = Json::parse(body.substr(line_start, end - line_start));
        EXPECT_EQ(row.at("v").get<std::string>(), v);
        line_start = end + 1;
    }
    EXPECT_EQ(line_start, body.size());

    const std::vector<std::string> bad = {"\xff",
                                          "\xc0\x80",
                                          "\xc1\xbf",
                                          "\xe0\x9f\xbf",
                                          "\xed\xa0\x80",
                                          "\xf0\x8f\xbf\xbf",
                                          "\xf4\x90\x80\x80",
                                          "\xf5\x80\x80\x80",
                                          "\x80",
                                          "\xc3",
                                          "\xe2\x82",
                                          "\xc3\x28"};
    for (const std::string& b : bad) {
        for (size_t before : {0, 5, 7, 8, 15}) {
            const std::string v = std::string(before, 'x') + b;
            std::string out = "kept\n";
            const Error e = error_of([&] {
                encoder.upsert(out, std::vector<pgo::Cell>{val("1"), val(v)}, nullptr, {});
            });
            EXPECT_EQ(e.message(),
                      "log_based: column 'v' is not valid UTF-8 — a SQL_ASCII source can't land in BigQuery (which is "
                      "UTF-8 only)")
                << before;
            EXPECT_EQ(out, "kept\n");
            const Error k = error_of([&] { encoder.remove(out, std::vector<std::string>{v}); });
            EXPECT_EQ(k.message(), "log_based: non-UTF8 key value");
            EXPECT_EQ(out, "kept\n");
        }
    }
    // The plan's rows equal the one-row functions' rows.
    const std::string mask = "01";
    const std::string_view mask_view = mask;
    std::string a, b;
    encoder.upsert(a, std::vector<pgo::Cell>{val("2"), kToast}, &mask_view, std::vector<std::string>{"9"});
    push_upsert(b, names, std::vector<pgo::Cell>{val("2"), kToast}, mask, std::vector<std::string>{"9"});
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, "{\"_quarry_from_0\":\"9\",\"_quarry_mask\":\"01\",\"_quarry_op\":\"U\",\"k\":\"2\"}\n");
    encoder.remove(a, std::vector<std::string>{"3"});
    EXPECT_EQ(a.substr(b.size()), "{\"_quarry_op\":\"D\",\"k\":\"3\"}\n");
}

TEST(BqStaging, StagingSchemas) {
    ApplyPlan plan;
    plan.cols = {"id", "v"};
    plan.keys = {"id", "v"};
    const auto f = [](const char* name, const char* mode) {
        return Json{{"name", name}, {"type", "STRING"}, {"mode", mode}};
    };
    EXPECT_EQ(plan.staging_fields(),
              Json::array({f("_quarry_op", "REQUIRED"), f("_quarry_mask", "NULLABLE"), f("id", "NULLABLE"),
                           f("v", "NULLABLE"), f("_quarry_from_0", "NULLABLE"), f("_quarry_from_1", "NULLABLE")}));
    EXPECT_EQ(plan.staging_fields_changelog(), Json::array({f("_quarry_op", "REQUIRED"), f("_quarry_seq", "REQUIRED"),
                                                            f("id", "NULLABLE"), f("v", "NULLABLE")}));
}

TEST(BqStaging, ColumnTypes) {
    const Json table = Json::parse(R"({"schema": {"fields": [
        {"name": "a", "type": "INTEGER"}, {"name": "b", "type": "FLOAT"}, {"name": "c", "type": "BOOLEAN"},
        {"name": "d", "type": "NUMERIC"}, {"name": "e", "type": "BIGNUMERIC"}, {"name": "f", "type": "bool"},
        {"name": "g"}, {"type": "STRING"}, 7, {"name": "a", "type": "STRING", "mode": "REQUIRED"}]}})");
    EXPECT_EQ(
        column_types(table),
        (std::map<std::string, std::string>{
            {"a", "STRING"}, {"b", "FLOAT64"}, {"c", "BOOL"}, {"d", "NUMERIC"}, {"e", "BIGNUMERIC"}, {"f", "bool"}}));
    for (const char* bad :
         {R"([])", R"({})", R"({"schema": []})", R"({"schema": {}})", R"({"schema": {"fields": 1}})"}) {
        const Error e = error_of([&] { (void)column_types(Json::parse(bad)); });
        EXPECT_EQ(e.kind(), ErrorKind::Transfer) << bad;
        EXPECT_EQ(e.message(), "log_based: BigQuery table has no schema") << bad;
    }
}

TEST(BqStaging, ColumnShapesAndWhatChanged) {
    const Json kept = Json::parse(R"({"schema": {"fields": [
        {"name": "id", "type": "INTEGER", "mode": "REQUIRED"}, {"name": "n", "type": "NUMERIC", "precision": "20",
         "scale": "3"}, {"name": "s", "type": "STRING", "maxLength": "10", "collation": "und:ci"},
        {"name": "b", "type": "BIGNUMERIC", "precision": 40}, {"name": "c", "type": "STRING", "collation": ""}]}})");
    EXPECT_EQ(column_shapes(kept), (std::map<std::string, std::string>{{"id", "INT64"},
                                                                       {"n", "NUMERIC(20, 3)"},
                                                                       {"s", "STRING(10) COLLATE 'und:ci'"},
                                                                       {"b", "BIGNUMERIC(40)"},
                                                                       {"c", "STRING"}}));
    const std::vector<std::string> written = {"id", "n", "s", "b", "c", "new"};
    // Each change of one field of the kept resource, and what a window that
    // writes every column is told.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {R"({"name": "id", "type": "INT64"})", std::nullopt},  // relaxed, under the standard name
        {R"({"name": "id", "type": "FLOAT"})", "column 'id' is now FLOAT64, was INT64"},
        {R"({"name": "id", "type": "NUMERIC"})", "column 'id' is now NUMERIC, was INT64"},
        {R"({"name": "n", "type": "NUMERIC", "precision": "20", "scale": "2"})",
         "column 'n' is now NUMERIC(20, 2), was NUMERIC(20, 3)"},
        {R"({"name": "n", "type": "FLOAT64"})", "column 'n' is now FLOAT64, was NUMERIC(20, 3)"},
        {R"({"name": "s", "type": "STRING", "maxLength": "10"})",
         "column 's' is now STRING(10), was STRING(10) COLLATE 'und:ci'"},
        {R"({"name": "b", "type": "BIGNUMERIC", "precision": "40"})", std::nullopt},
        {R"({"name": "renamed", "type": "STRING"})", "column 'c' is gone"},
    };
    for (const auto& [field, want] : cases) {
        Json now = kept;
        const Json f = Json::parse(field);
        auto& fields = now["schema"]["fields"];
        const std::string name = f["name"] == "renamed" ? "c" : f["name"].get<std::string>();
        for (Json& g : fields)
            if (g["name"] == name) g = f;
        EXPECT_EQ(changed_column(kept, now, written), want) << field;
    }
    // Only the columns the window writes count, the first changed one named;
    // a column added since is none of them.
    Json now = kept;
    now["schema"]["fields"][0]["type"] = "FLOAT64";
    now["schema"]["fields"][1] = Json{{"name", "n"}, {"type", "FLOAT64"}};
    now["schema"]["fields"].push_back(Json{{"name", "new"}, {"type", "FLOAT64"}});
    EXPECT_EQ(changed_column(kept, now, std::vector<std::string>{"s", "n", "id"}),
              "column 'n' is now FLOAT64, was NUMERIC(20, 3)");
    EXPECT_EQ(changed_column(kept, now, std::vector<std::string>{"s", "c", "new"}), std::nullopt);
}

TEST(BqStaging, CastTable) {
    const std::string to_bool =
        "CASE WHEN S.`x` IS NULL THEN NULL WHEN S.`x` IN ('t','true','TRUE','1') THEN TRUE WHEN S.`x` IN "
        "('f','false','FALSE','0') THEN FALSE ELSE ERROR(FORMAT('log_based: bad bool text %s for column x', S.`x`)) "
        "END";
    const std::string to_number =
        "CASE WHEN S.`x` IS NULL THEN NULL WHEN S.`x` IN ('t','true','TRUE','1') THEN 1 WHEN S.`x` IN "
        "('f','false','FALSE','0') THEN 0 ELSE ERROR(FORMAT('log_based: bad bool text %s for column x', S.`x`)) END";
    // A date or time text the type has no value for fails the statement
    // naming the column, as the cast itself would in its own words.
    const auto temporal = [](const std::string& text, const std::string& type) {
        const std::string as = text + " AS " + type + ")";
        return "CASE WHEN S.`x` IS NULL THEN NULL WHEN SAFE_CAST(" + as +
               " IS NULL THEN ERROR('log_based: table  column x holds a value BigQuery\\'s " + type +
               " cannot hold (an infinity, a date BC or past the year 9999) — change it at the source, or leave the "
               "row out through a source view, then re-run') ELSE CAST(" + as + " END";
    };
    const std::string no_zone = "REGEXP_REPLACE(S.`x`, r'\\+00(:00)?$', '')";
    struct Case {
        uint32_t type_id;
        const char* bq;
        std::string want;
    };
    const std::vector<Case> cases = {
        {16, "BOOL", to_bool},
        {16, "BOOLEAN", to_bool},
        {16, "INT64", to_number},
        {16, "NUMERIC", to_number},
        {16, "FLOAT64", to_number},
        {16, "BIGNUMERIC", to_number},
        {16, "STRING", "S.`x`"},
        {25, "STRING", "S.`x`"},
        {25, "BOOL", to_bool},
        {25, "BOOLEAN", to_bool},
        {20, "INT64", "CAST(S.`x` AS INT64)"},
        {701, "FLOAT64", "CAST(S.`x` AS FLOAT64)"},
        {1082, "DATE", temporal("S.`x`", "DATE")},
        {1083, "TIME", temporal(no_zone, "TIME")},
        {1114, "DATETIME", temporal(no_zone, "DATETIME")},
        {1184, "TIMESTAMP", temporal("S.`x`", "TIMESTAMP")},
        {17, "BYTES", "IF(S.`x` IS NULL, NULL, FROM_HEX(SUBSTR(S.`x`, 3)))"},
    };
    for (const auto& c : cases) EXPECT_EQ(cast_expr_of("S.`x`", "x", c.type_id, c.bq), c.want) << c.type_id << c.bq;

    // A decimal past the type's scale, or one the type cannot hold at all,
    // fails the statement naming the table and column instead of rounding.
    EXPECT_EQ(cast_expr_of("S.`x`", "x", 1700, "BIGNUMERIC", "t"),
              "CASE WHEN S.`x` IS NULL THEN NULL WHEN REGEXP_CONTAINS(S.`x`, r'\\.[0-9]{38}[0-9]*[1-9]') THEN "
              "ERROR('log_based: table t column x holds a value with more than 38 digits after the point, which "
              "BigQuery\\'s BIGNUMERIC cannot hold exactly — declare the column numeric(p,s) with a scale of at most "
              "38 at the source, or cast it to text in a source view') WHEN SAFE_CAST(S.`x` AS BIGNUMERIC) IS NULL "
              "THEN ERROR('log_based: table t column x holds NaN, an infinity or a value beyond the range of "
              "BigQuery\\'s BIGNUMERIC — declare the column numeric(p,s) with a scale of at most 38 at the source, "
              "or cast it to text in a source view') ELSE CAST(S.`x` AS BIGNUMERIC) END");
    const std::string numeric = cast_expr_of("S.`x`", "x", 20, "NUMERIC", "t");
    EXPECT_TRUE(numeric.find("r'\\.[0-9]{9}[0-9]*[1-9]'") != std::string::npos) << numeric;
    EXPECT_TRUE(numeric.ends_with("ELSE CAST(S.`x` AS NUMERIC) END")) << numeric;

    // The column name inside the error text is a literal, escaped.
    EXPECT_EQ(cast_expr_of("`it's\\`", "it's\\", 16, "BOOL"),
              "CASE WHEN `it's\\` IS NULL THEN NULL WHEN `it's\\` IN ('t','true','TRUE','1') THEN TRUE WHEN `it's\\` "
              "IN ('f','false','FALSE','0') THEN FALSE ELSE ERROR(FORMAT('log_based: bad bool text %s for column "
              "it\\'s\\\\', `it's\\`)) END");

    for (const char* t : {"JSON", "GEOGRAPHY", "INTERVAL", "RECORD", "bool", "DATE"}) {
        const Error e = error_of([&] { (void)cast_expr_of("e", "c", 16, t); });
        EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
        EXPECT_EQ(e.message(), "log_based: boolean column 'c' maps to BigQuery type " + std::string(t) +
                                   ", which the CDC path can't fill — run mode='replace' once so quarry owns the DDL");
    }
    for (const char* t : {"JSON", "GEOGRAPHY", "INTERVAL", "RECORD", "bool", "int64"}) {
        const Error e = error_of([&] { (void)cast_expr_of("e", "c", 25, t); });
        EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
        EXPECT_EQ(e.message(), "log_based: BigQuery column 'c' has type " + std::string(t) +
                                   ", which the CDC apply path can't cast into from WAL text — run mode='replace' "
                                   "once so quarry owns the DDL, or drop the column from replication");
    }
}

TEST(BqStaging, ResultsGoToTheUnitInMemberOrder) {
    const std::vector<Member> members = {
        {"shop.public.m0", "public.m0", "src", 0},
        {"m1", "public.m1", "src", 0},
        {"d.m2", "public.m2", "src2", 0},
        {"m3", "public.m3", "src", 0},
    };
    const std::vector<uint64_t> positions = {100, 100, 100, 100};
    std::vector<TableResult> results = {
        {3, 5, {"S3;"}},
        {1, 2, {"S1a;", "S1b;"}},
        {0, 0, {}},
        {2, 7, {"S2;"}},
    };
    Groups groups;
    append(groups, "m1", {"earlier;"});
    const auto marks = into_groups(groups, members, positions, std::move(results));
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].table, "m1");
    EXPECT_EQ(groups[0].statements, (std::vector<std::string>{"earlier;", "S1a;", "S1b;"}));
    EXPECT_EQ(groups[1].table, "m2");
    EXPECT_EQ(groups[2].table, "m3");
    ASSERT_EQ(marks.size(), 4u);
    EXPECT_EQ(marks[0].first, 0u);
    EXPECT_EQ(marks[0].second, lease::Watermark::set("shop.public.m0", "src", 100, 0));
    EXPECT_EQ(marks[2].second, lease::Watermark::set("d.m2", "src2", 100, 7));
    EXPECT_EQ(marks[3].first, 5u);

    // A member without a result keeps 0 rows and still gets its watermark;
    // the shorter of members and positions decides the length.
    Groups none;
    const auto short_marks = into_groups(none, members, std::vector<uint64_t>{9, 9}, {{1, 4, {"X;"}}});
    ASSERT_EQ(short_marks.size(), 2u);
    EXPECT_EQ(short_marks[0].second, lease::Watermark::set("shop.public.m0", "src", 9, 0));
    EXPECT_EQ(short_marks[1].second, lease::Watermark::set("m1", "src", 9, 4));
}

ApplyPlan sample_plan(std::vector<std::string> keys = {"id"}) {
    const std::vector<std::string> cols = {"id", "v"};
    const std::vector<uint32_t> types = {23, 25};
    return ApplyPlan::build("t", cols, types, keys, {{"id", "INT64"}, {"v", "STRING"}, {"unused", "JSON"}});
}

TEST(BqApplyPlan, Build) {
    const ApplyPlan plan = sample_plan();
    EXPECT_EQ(plan.cols, (std::vector<std::string>{"id", "v"}));
    EXPECT_EQ(plan.cast_plain, (std::vector<std::string>{"CAST(`id` AS INT64)", "`v`"}));
    EXPECT_EQ(plan.cast_s, (std::vector<std::string>{"CAST(S.`id` AS INT64)", "S.`v`"}));
    EXPECT_EQ(plan.key_join, (std::vector<std::string>{"F.`id` = CAST(S.`_quarry_from_0` AS INT64)"}));
    EXPECT_EQ(plan.col_types, (std::vector<std::pair<uint32_t, std::string>>{{23, "INT64"}, {25, "STRING"}}));
    EXPECT_EQ(plan.key_pos, (std::vector<size_t>{0}));

    // Fewer type ids than columns: 0 for the rest.
    const std::vector<std::string> cols = {"b", "c"};
    const std::vector<uint32_t> one = {16};
    const ApplyPlan short_types = ApplyPlan::build("t", cols, one, cols, {{"b", "INT64"}, {"c", "BOOL"}});
    EXPECT_EQ(short_types.col_types, (std::vector<std::pair<uint32_t, std::string>>{{16, "INT64"}, {0, "BOOL"}}));
    EXPECT_EQ(short_types.key_pos, (std::vector<size_t>{0, 1}));

    struct Case {
        const char* what;
        std::string table;
        std::vector<std::string> cols, keys;
        ErrorKind kind;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"a column missing at the target",
         "t",
         {"id", "gone"},
         {"id"},
         ErrorKind::InvalidInput,
         "log_based: column 'gone' is in the WAL but not in the BigQuery target t — run once with mode='replace' to "
         "realign the schema"},
        {"a key outside the columns",
         "t",
         {"id"},
         {"v"},
         ErrorKind::Transfer,
         "log_based: t: key column 'v' is not among the window's columns"},
        {"a table name with a backquote", "t`x", {"id"}, {"id"}, ErrorKind::InvalidInput, ""},
        {"a column name with a backslash", "t", {"id", "a\\b"}, {"id"}, ErrorKind::InvalidInput, ""},
    };
    for (const auto& c : cases) {
        const Error e = error_of([&] {
            (void)ApplyPlan::build(c.table, c.cols, std::vector<uint32_t>{}, c.keys,
                                   {{"id", "INT64"}, {"v", "STRING"}});
        });
        EXPECT_EQ(e.kind(), c.kind) << c.what;
        if (!c.message.empty()) {
            EXPECT_EQ(e.message(), c.message) << c.what;
        }
    }
    // A cast refusal is the plan's.
    EXPECT_EQ(error_of([&] {
                  (void)ApplyPlan::build("t", cols, one, cols, {{"b", "JSON"}, {"c", "BOOL"}});
              }).kind(),
              ErrorKind::InvalidInput);
}

TEST(BqApplyPlan, ReservedStagingColumns) {
    for (const char* name : {"_quarry_op", "_quarry_mask", "_quarry_from_", "_quarry_from_x"}) {
        const std::vector<std::string> cols = {"id", name};
        const Error e = error_of([&] { check_reserved_columns(cols); });
        EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
        EXPECT_EQ(e.message(), "log_based: source column '" + std::string(name) +
                                   "' collides with a reserved BigQuery CDC staging column — rename it at the source "
                                   "or alias it in a view");
    }
    EXPECT_NO_THROW(check_reserved_columns(std::vector<std::string>{"_quarry_fromx", "_quarry_seq", "_quarry_opx"}));
}

const std::string kTail =
    "WHEN NOT MATCHED BY TARGET AND S._quarry_op = 'U' AND S._quarry_mask IS NULL THEN\n"
    "  INSERT (`id`, `v`) VALUES (S.`id`, S.`v`)\n"
    "WHEN NOT MATCHED BY TARGET AND S._quarry_op = 'U' THEN\n"
    "  INSERT (`id`) VALUES (ERROR('log_based: masked update for a row missing at the BigQuery target — window replay "
    "out of order?'))\n";

TEST(BqApplyPlan, MergeTexts) {
    const std::string plain_head =
        "MERGE `p.d.t` T\n"
        "USING (\n"
        "  SELECT _quarry_op, _quarry_mask,\n"
        "    CAST(`id` AS INT64) AS `id`,\n"
        "    `v` AS `v`\n"
        "  FROM `p.d.s`\n"
        ") S\n"
        "ON T.`id` = S.`id`\n"
        "WHEN MATCHED AND S._quarry_op = 'D' THEN\n"
        "  DELETE\n";
    const std::string update =
        "WHEN MATCHED THEN\n"
        "  UPDATE SET\n"
        "    `v` = IF(S._quarry_mask IS NULL OR SUBSTR(S._quarry_mask, 2, 1) = '0', S.`v`, T.`v`)\n";
    const ApplyPlan plan = sample_plan();
    EXPECT_EQ(plan.merge_sql("`p.d.t`", "`p.d.s`", false, false), plain_head + update + kTail);
    EXPECT_EQ(plan.merge_sql("`p.d.t`", "`p.d.s`", true, false),
              plain_head + update + kTail + "WHEN NOT MATCHED BY SOURCE THEN\n  DELETE\n");
    EXPECT_EQ(plan.merge_sql("`p.d.t`", "`p.d.s`", false, true),
              "MERGE `p.d.t` T\n"
              "USING (\n"
              "  SELECT S._quarry_op,\n"
              "    IF(F.`id` IS NOT NULL, NULL, S._quarry_mask) AS _quarry_mask,\n"
              "    IF(F.`id` IS NOT NULL AND SUBSTR(S._quarry_mask, 1, 1) = '1', F.`id`,\n"
              "       CAST(S.`id` AS INT64)) AS `id`,\n"
              "    IF(F.`id` IS NOT NULL AND SUBSTR(S._quarry_mask, 2, 1) = '1', F.`v`,\n"
              "       S.`v`) AS `v`\n"
              "  FROM `p.d.s` S\n"
              "  LEFT JOIN `p.d.t` F\n"
              "    ON F.`id` = CAST(S.`_quarry_from_0` AS INT64)\n"
              ") S\n"
              "ON T.`id` = S.`id`\n"
              "WHEN MATCHED AND S._quarry_op = 'D' THEN\n"
              "  DELETE\n" +
                  update + kTail);
    // Every column a key: no update clause; two keys join with AND.
    const ApplyPlan all_keys = sample_plan({"id", "v"});
    const std::string keyed = all_keys.merge_sql("`p.d.t`", "`p.d.s`", false, false);
    EXPECT_NE(keyed.find("ON T.`id` = S.`id` AND T.`v` = S.`v`\n"), std::string::npos) << keyed;
    EXPECT_EQ(keyed.find("WHEN MATCHED THEN"), std::string::npos) << keyed;
    EXPECT_TRUE(keyed.ends_with(kTail)) << keyed;
}

}  // namespace
}  // namespace quarry::logbased::dest_bq

namespace quarry::logbased::dest_bq {
namespace {

// A window of a three-column table (id, a, b) keyed on id, folded into one
// staged row per key; each case lists the staged lines in key order.
TEST(BqStaging, AWindowFoldsIntoOneStagedRowPerKey) {
    Layout layout;
    layout.columns = {"id", "a", "b"};
    layout.type_ids = {23, 25, 25};
    layout.key_columns = {"id"};
    layout.key_idx = {0};
    const auto cells = [](std::vector<pgo::Cell> c) { return Cells(std::move(c)); };
    struct Case {
        const char* what;
        Collapsed body;
        std::string lines;
        bool masked;
    };
    std::vector<Case> cases;
    {
        Collapsed c;  // an image, then a patch of it: one whole row
        c.rows.push_back(tuple({"1", "a1", "b1"}));
        c.residue.emplace_back(Patch{{"1"}, cells({val("1"), kToast, val("b2")})});
        cases.push_back({"image then patch", std::move(c),
                         R"({"_quarry_op":"U","a":"a1","b":"b2","id":"1"})"
                         "\n",
                         false});
    }
    {
        Collapsed c;  // a patch without an image: masked, matched on its own key
        c.residue.emplace_back(Patch{{"2"}, cells({val("2"), kToast, kNull})});
        cases.push_back({"patch without image", std::move(c),
                         R"({"_quarry_mask":"010","_quarry_op":"U","id":"2"})"
                         "\n",
                         false});
    }
    {
        Collapsed c;  // a whole row, then a patch
        c.residue.emplace_back(Upsert{cells({val("3"), val("x"), val("y")})});
        c.residue.emplace_back(Patch{{"3"}, cells({val("3"), kToast, val("z")})});
        cases.push_back({"upsert then patch", std::move(c),
                         R"({"_quarry_op":"U","a":"x","b":"z","id":"3"})"
                         "\n",
                         false});
    }
    {
        Collapsed c;  // A→B→C with a cell unchanged throughout: origin A kept, A and B deleted
        c.residue.emplace_back(Rekey{{"10"}, {"11"}, cells({val("11"), kToast, val("p")})});
        c.residue.emplace_back(Rekey{{"11"}, {"12"}, cells({val("12"), kToast, val("q")})});
        cases.push_back({"rekey chain", std::move(c),
                         R"({"_quarry_op":"D","id":"10"})"
                         "\n"
                         R"({"_quarry_op":"D","id":"11"})"
                         "\n"
                         R"({"_quarry_from_0":"10","_quarry_mask":"010","_quarry_op":"U","b":"q","id":"12"})"
                         "\n",
                         true});
    }
    {
        Collapsed c;  // deletes with and without a residue entry
        c.deletes.push_back({"20"});
        c.residue.emplace_back(Upsert{cells({val("21"), val("x"), kNull})});
        c.residue.emplace_back(DeleteOp{{"21"}});
        cases.push_back({"deletes", std::move(c),
                         R"({"_quarry_op":"D","id":"20"})"
                         "\n"
                         R"({"_quarry_op":"D","id":"21"})"
                         "\n",
                         false});
    }
    {
        Collapsed c;  // a truncate, then a row
        c.truncate = true;
        c.rows.push_back(tuple({"30", std::nullopt, "b"}));
        cases.push_back({"truncate", std::move(c),
                         R"({"_quarry_op":"U","b":"b","id":"30"})"
                         "\n",
                         false});
    }
    for (const Case& c : cases) {
        const Staged s = stage_window("t", c.body, layout);
        EXPECT_EQ(s.body, c.lines) << c.what;
        EXPECT_EQ(s.masked, c.masked) << c.what;
        EXPECT_EQ(s.truncate, c.body.truncate) << c.what;
    }

    // A patch of a key the window truncated, or deleted, has nothing to take
    // its unchanged cells from.
    Collapsed truncated;
    truncated.truncate = true;
    truncated.residue.emplace_back(Patch{{"40"}, cells({val("40"), kToast, val("b")})});
    EXPECT_NE(error_of([&] { (void)stage_window("t", truncated, layout); }).message().find("out of order"),
              std::string::npos);
    Collapsed deleted;
    deleted.deletes.push_back({"41"});
    deleted.residue.emplace_back(Patch{{"41"}, cells({val("41"), kToast, val("b")})});
    EXPECT_NE(error_of([&] { (void)stage_window("t", deleted, layout); }).message().find("out of order"),
              std::string::npos);
}

}  // namespace
}  // namespace quarry::logbased::dest_bq
