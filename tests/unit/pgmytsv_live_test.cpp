// Binary COPY from PostgreSQL, through the MySQL text lane, into MariaDB with
// LOAD DATA LOCAL INFILE: every row reads back equal.

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "copy_stream.h"
#include "core/wire/codec/pgmytsv.h"
#include "live.h"
#include "live_servers.h"

namespace quarry::wire::pgmytsv {
namespace {

using quarry::testing::LiveMy;
using quarry::testing::LivePg;
using quarry::testing::TextRow;

struct Column {
    const char* name;
    const char* pg_type;
    std::optional<int32_t> p, s;
    const char* my_type;
    const char* pg_text;  // the value as text in the form MariaDB prints it back
    const char* my_text;
    bool floating;  // compare as doubles
};

// A column per kind, with the SQL that fills it: random values, NULLs, and
// the ends of each range.
const Column kColumns[] = {
    {"id", "int4", {}, {}, "INT PRIMARY KEY", "id::text", "id", false},
    {"i2", "int2", {}, {}, "SMALLINT", "i2::text", "i2", false},
    {"i8", "int8", {}, {}, "BIGINT", "i8::text", "i8", false},
    {"f4", "float4", {}, {}, "FLOAT", "f4::float8::text", "CAST(f4 AS DOUBLE)", true},
    {"f8", "float8", {}, {}, "DOUBLE", "f8::text", "f8", true},
    {"b", "bool", {}, {}, "BOOL", "b::int::text", "b", false},
    {"d", "date", {}, {}, "DATE", "d::text", "d", false},
    {"ts", "timestamp", {}, {}, "DATETIME(6)", "to_char(ts, 'YYYY-MM-DD HH24:MI:SS.US')", "ts", false},
    {"tz",
     "timestamptz",
     {},
     {},
     "DATETIME(6)",
     "to_char(tz AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US')",
     "tz",
     false},
    {"n20", "numeric", 20, 6, "DECIMAL(20,6)", "n20::text", "n20", false},
    {"n65", "numeric", 65, 30, "DECIMAL(65,30)", "n65::text", "n65", false},
    {"num", "numeric", {}, {}, "DECIMAL(65,30)", "num::numeric(65,30)::text", "num", false},
    {"t", "text", {}, {}, "LONGTEXT", "t", "t", false},
    {"vc", "varchar", {}, {}, "VARCHAR(50)", "vc", "vc", false},
    {"bp", "bpchar", {}, {}, "CHAR(10)", "rtrim(bp)", "bp", false},
    {"nm", "name", {}, {}, "VARCHAR(64)", "nm::text", "nm", false},
    {"j", "json", {}, {}, "LONGTEXT", "j::text", "j", false},
    {"jb", "jsonb", {}, {}, "LONGTEXT", "jb::text", "jb", false},
    {"u", "uuid", {}, {}, "CHAR(36)", "u::text", "u", false},
    {"ba", "bytea", {}, {}, "LONGBLOB", "upper(encode(ba, 'hex'))", "HEX(ba)", false},
};

constexpr const char* kSource = R"(
CREATE TEMP TABLE src AS
SELECT i AS id,
  CASE WHEN i % 11 = 0 THEN NULL WHEN i % 23 = 0 THEN -32768 WHEN i % 29 = 0 THEN 32767
       ELSE ((random() - 0.5) * 65535)::int2 END AS i2,
  CASE WHEN i % 13 = 0 THEN NULL WHEN i % 17 = 0 THEN -9223372036854775808 WHEN i % 19 = 0 THEN 9223372036854775807
       ELSE ((random() - 0.5) * 1e18)::int8 END AS i8,
  CASE WHEN i % 7 = 0 THEN NULL WHEN i % 31 = 0 THEN '1.4e-45'::float4 WHEN i % 37 = 0 THEN '-0'::float4
       ELSE ((random() - 0.5) * 10 ^ (random() * 70 - 35))::float4 END AS f4,
  CASE WHEN i % 5 = 0 THEN NULL WHEN i % 31 = 0 THEN '5e-324'::float8 WHEN i % 37 = 0 THEN 1.7976931348623157e308
       WHEN i % 41 = 0 THEN 1e23 ELSE (random() - 0.5) * 10 ^ (random() * 600 - 300) END AS f8,
  CASE WHEN i % 9 = 0 THEN NULL ELSE random() < 0.5 END AS b,
  CASE WHEN i % 8 = 0 THEN NULL WHEN i % 43 = 0 THEN date '1000-01-01' WHEN i % 47 = 0 THEN date '9999-12-31'
       ELSE date '1000-01-01' + (random() * 3287181)::int END AS d,
  CASE WHEN i % 10 = 0 THEN NULL WHEN i % 43 = 0 THEN timestamp '1000-01-01 00:00:00'
       WHEN i % 47 = 0 THEN timestamp '9999-12-31 23:59:59.999999' WHEN i % 53 = 0 THEN timestamp '1969-12-31 23:59:59.999999'
       ELSE timestamp '1000-01-01' + floor(random() * 3287181) * interval '1 day'
            + floor(random() * 86400000000) * interval '1 microsecond' END AS ts,
  CASE WHEN i % 12 = 0 THEN NULL
       ELSE timestamptz '1900-01-01 00:00:00+00' + floor(random() * 73000) * interval '1 day'
            + floor(random() * 86400000000) * interval '1 microsecond' END AS tz,
  CASE WHEN i % 14 = 0 THEN NULL WHEN i % 59 = 0 THEN -99999999999999.999999
       ELSE round(((random() - 0.5) * 10 ^ (random() * 14))::numeric, 6) END::numeric(20,6) AS n20,
  CASE WHEN i % 15 = 0 THEN NULL WHEN i % 59 = 0 THEN 99999999999999999999999999999999999.999999999999999999999999999999
       WHEN i % 61 = 0 THEN 0.000000000000000000000000000001
       ELSE ((random() - 0.5) * 10 ^ (random() * 34))::numeric / 7 END::numeric(65,30) AS n65,
  CASE WHEN i % 16 = 0 THEN NULL WHEN i % 59 = 0 THEN -99999999999999999999999999999999999.999999999999999999999999999999
       WHEN i % 61 = 0 THEN 0.000000000000000000000000000001 WHEN i % 67 = 0 THEN 1.000000000000000000000000000000000000
       ELSE round(((random() - 0.5) * 10 ^ (random() * 40 - 20))::numeric / 3, 30) END AS num,
  CASE WHEN i % 18 = 0 THEN NULL WHEN i % 20 = 0 THEN ''
       ELSE repeat(md5(i::text) || E'\t\n\r\\' || chr(26) || '\N' || chr(233) || chr(128512), 1 + i % 4) END AS t,
  CASE WHEN i % 21 = 0 THEN NULL ELSE left(md5(i::text) || E'\\', i % 50)::varchar(50) END AS vc,
  CASE WHEN i % 22 = 0 THEN NULL ELSE left(md5(i::text), i % 10)::char(10) END AS bp,
  CASE WHEN i % 24 = 0 THEN NULL ELSE md5(i::text)::name END AS nm,
  CASE WHEN i % 25 = 0 THEN NULL ELSE ('{"a" :  ' || i || ', "s": "x\ty\\z"}')::json END AS j,
  CASE WHEN i % 26 = 0 THEN NULL ELSE jsonb_build_object('n', i, 's', md5(i::text) || E'\t\\', 'f', random()) END AS jb,
  CASE WHEN i % 27 = 0 THEN NULL ELSE gen_random_uuid() END AS u,
  CASE WHEN i % 28 = 0 THEN NULL WHEN i % 30 = 0 THEN ''::bytea
       ELSE decode(md5(i::text) || '000a090d5c1a', 'hex') END AS ba
FROM generate_series(1, 3000) i
)";

std::string joined(const char* const* parts, size_t n, const std::string& sep) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += (i ? sep : "") + parts[i];
    return s;
}

TEST(LiveMyTsv, PostgresBinaryCopyLoadsIntoMariaDbRowForRow) {
    QUARRY_REQUIRE_LIVE("QUARRY_TEST_PG_URL");
    QUARRY_REQUIRE_LIVE("QUARRY_TEST_MY_URL");
    LivePg pg;
    LiveMy my;
    pg.exec("SELECT setseed(0.25)");
    pg.exec(kSource);

    std::vector<MyColumn> cols;
    std::vector<const char*> names, pg_texts, my_texts;
    std::string ddl = "CREATE TABLE mytsv_rows (";
    for (const Column& c : kColumns) {
        cols.push_back({my_tsv_type(c.pg_type, c.p, c.s).value(), c.name});
        names.push_back(c.name);
        pg_texts.push_back(c.pg_text);
        my_texts.push_back(c.my_text);
        ddl += std::string(c.name) + " " + c.my_type + ", ";
    }
    ddl.resize(ddl.size() - 2);
    ddl += ") CHARACTER SET utf8mb4";

    const std::vector<std::string> pieces = pg.copy_out("COPY (SELECT " + joined(names.data(), names.size(), ", ") +
                                                        " FROM src) TO STDOUT (FORMAT binary)");
    // The pieces as the server sent them (a row each), and the same stream cut at random.
    std::string lines;
    Transcoder t(cols);
    for (const std::string& piece : pieces) t.push(piece, lines);
    ASSERT_TRUE(t.finished());
    std::string stream;
    for (const std::string& piece : pieces) stream += piece;
    std::mt19937_64 rng(5);
    std::string recut;
    Transcoder t2(cols);
    quarry::testing::feed(stream, quarry::testing::random_cuts(stream.size(), rng),
                          [&](std::string_view piece) { t2.push(piece, recut); });
    ASSERT_EQ(recut, lines);

    my.exec("DROP TABLE IF EXISTS mytsv_rows");
    my.exec(ddl);
    const unsigned warnings =
        my.load_local("LOAD DATA LOCAL INFILE 'mytsv_rows.tsv' INTO TABLE mytsv_rows CHARACTER SET utf8mb4 (" +
                          joined(names.data(), names.size(), ", ") + ")",
                      lines);
    EXPECT_EQ(warnings, 0u);

    const std::vector<TextRow> want =
        pg.query("SELECT " + joined(pg_texts.data(), pg_texts.size(), ", ") + " FROM src ORDER BY src.id");
    const std::vector<TextRow> got =
        my.query("SELECT " + joined(my_texts.data(), my_texts.size(), ", ") + " FROM mytsv_rows ORDER BY id");
    ASSERT_EQ(got.size(), want.size());
    ASSERT_EQ(want.size(), 3000u);
    int mismatches = 0;
    for (size_t r = 0; r < want.size(); ++r) {
        for (size_t c = 0; c < std::size(kColumns); ++c) {
            const auto& w = want[r][c];
            const auto& g = got[r][c];
            bool same = w.has_value() == g.has_value();
            if (same && w) {
                same = kColumns[c].floating ? std::strtod(w->c_str(), nullptr) == std::strtod(g->c_str(), nullptr)
                                            : *w == *g;
            }
            if (!same && ++mismatches <= 10) {
                ADD_FAILURE() << "row " << r + 1 << " column " << kColumns[c].name << ": PostgreSQL "
                              << w.value_or("NULL") << ", MariaDB " << g.value_or("NULL");
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
    my.exec("DROP TABLE mytsv_rows");
}

}  // namespace
}  // namespace quarry::wire::pgmytsv
