// PostgreSQL text COPY rows, turned into CSV, load back into PostgreSQL with
// COPY (FORMAT csv) and equal the source row for row.

#include <gtest/gtest.h>

#include "core/wire/codec/csvout.h"
#include "live.h"
#include "live_servers.h"

namespace quarry::wire::csvout {
namespace {

using quarry::testing::LivePg;
using Tag = Delivered::Tag;

// The first matching CASE branch wins, so row 90 has a NULL t, not an empty one. Row 11 holds the
// literal text \N, which must not come back as NULL. The bytea values are 16 to 48 bytes from md5
// plus 0 to 3 more (backslash, comma, quote), so their lengths reach every form of base64 padding.
constexpr const char* kSource = R"(
CREATE TEMP TABLE src AS
SELECT i::int8 AS id,
  CASE WHEN i % 9 = 0 THEN NULL WHEN i % 10 = 0 THEN '' WHEN i % 11 = 0 THEN '\N' WHEN i % 12 = 0 THEN '\\N'
       ELSE md5(i::text) || repeat(E' ,"\n\r\t\\' || chr(233) || chr(8), i % 3) END AS t,
  CASE WHEN i % 13 = 0 THEN NULL ELSE jsonb_build_object('s', E'a,"b"\n\\', 'n', i) END AS jb,
  CASE WHEN i % 14 = 0 THEN NULL ELSE i % 3 = 0 END AS b,
  CASE WHEN i % 15 = 0 THEN NULL WHEN i % 16 = 0 THEN timestamptz '0044-03-15 12:00:00+00 BC'
       ELSE timestamptz '1900-01-01 00:00:00+00' + floor(random() * 73000) * interval '1 day'
            + floor(random() * 86400000000) * interval '1 microsecond' END AS tz,
  CASE WHEN i % 17 = 0 THEN NULL
       ELSE timestamp '1900-01-01' + floor(random() * 73000) * interval '1 day'
            + floor(random() * 86400000000) * interval '1 microsecond' END AS ts,
  CASE WHEN i % 18 = 0 THEN NULL ELSE date '1900-01-01' + (random() * 73000)::int END AS d,
  CASE WHEN i % 19 = 0 THEN NULL ELSE round(((random() - 0.5) * 1e9)::numeric, 3) END::numeric(12,3) AS n,
  CASE WHEN i % 20 = 0 THEN NULL ELSE (random() - 0.5) * 10 ^ (random() * 600 - 300) END AS f,
  CASE WHEN i % 21 = 0 THEN NULL ELSE gen_random_uuid() END AS u,
  CASE WHEN i % 22 = 0 THEN NULL WHEN i % 23 = 0 THEN ''::bytea
       ELSE decode(repeat(md5(i::text), 1 + i % 3) || left('5c2c22', 2 * (i % 4)), 'hex') END AS ba
FROM generate_series(1, 3000) i
)";

// One entry per column of the COPY below, in the same order; the converter gets no column names to
// match them by.
const std::vector<Delivered> kTypes = {
    Delivered::integer(8),       Delivered::of(Tag::Text),   Delivered::of(Tag::Json),  Delivered::of(Tag::Bool),
    Delivered::datetime(true),   Delivered::datetime(false), Delivered::of(Tag::Date),  Delivered::decimal(12, 3),
    Delivered::of(Tag::Float64), Delivered::of(Tag::Uuid),   Delivered::of(Tag::Bytes),
};

TEST(LiveCsvOut, CsvLoadsBackIntoPostgresEqual) {
    QUARRY_REQUIRE_LIVE("QUARRY_TEST_PG_URL");
    LivePg pg;
    // Makes random() repeatable, so it has to run in this session before the table is built. The
    // UUIDs still differ from run to run.
    pg.exec("SELECT setseed(0.5)");
    pg.exec(kSource);
    const std::vector<std::string> pieces =
        pg.copy_out("COPY (SELECT id, t, jb::text, b, tz, ts, d, n, f, u, ba FROM src) TO STDOUT");

    for (const bool null_marker : {false, true}) {
        SCOPED_TRACE(null_marker ? "NULL as \\N" : "NULL as an empty field");
        // These live across the buffers: csv grows by each one, and max carries the highest id
        // seen so far into the next call.
        std::string csv, scratch;
        std::optional<std::string> max;
        size_t rows = 0;
        // A few rows per buffer, as a loader receives them.
        for (size_t i = 0; i < pieces.size(); i += 7) {
            std::string buffer;
            for (size_t k = i; k < std::min(i + 7, pieces.size()); ++k) buffer += pieces[k];
            rows += tsv_to_csv(buffer, kTypes, null_marker, 0, CursorKind::Int, max, csv, scratch);
        }
        EXPECT_EQ(rows, 3000u);
        // Ids compare as numbers; in byte order '999' would win.
        EXPECT_EQ(max, "3000");

        pg.exec("DROP TABLE IF EXISTS dst");
        // The converter writes bytea as base64, so that column is loaded as text and decoded in
        // the comparison.
        pg.exec(
            "CREATE TEMP TABLE dst (id int8, t text, j jsonb, b bool, tz timestamptz, ts timestamp, d date, "
            "n numeric(12,3), f float8, u uuid, ba_b64 text)");
        pg.copy_in(null_marker ? "COPY dst FROM STDIN (FORMAT csv, NULL '\\N')" : "COPY dst FROM STDIN (FORMAT csv)",
                   csv);
        // IS DISTINCT FROM takes two NULLs as equal and a NULL against an empty string as
        // different. With <> such a row would yield NULL and drop out of the check.
        const std::string differs =
            "(s.t, s.jb, s.b, s.tz, s.ts, s.d, s.n, s.f, s.u, s.ba) IS DISTINCT FROM "
            "(d.t, d.j, d.b, d.tz, d.ts, d.d, d.n, d.f, d.u, decode(d.ba_b64, 'base64'))";
        // The full join also reports a row that exists on one side only.
        const auto bad = pg.query(
            "SELECT s.id::text, s.t, d.t, s.ba::text, d.ba_b64 FROM src s FULL JOIN dst d "
            "USING (id) WHERE s.id IS NULL OR d.id IS NULL OR " +
            differs + " ORDER BY 1 LIMIT 5");
        for (const auto& row : bad) {
            // Only text and bytea are printed; if both pairs look equal, another column differs.
            ADD_FAILURE() << "row " << row[0].value_or("?") << ": text " << row[1].value_or("NULL") << " / "
                          << row[2].value_or("NULL") << ", bytea " << row[3].value_or("NULL") << " / "
                          << row[4].value_or("NULL");
        }
        // A row loaded twice would join and compare equal, so the count has to catch it.
        EXPECT_EQ(pg.query("SELECT count(*) FROM dst")[0][0], "3000");
    }
}

}  // namespace
}  // namespace quarry::wire::csvout
