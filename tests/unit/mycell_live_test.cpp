// MySQL values end to end: the cells of one table read by the engine's own
// client (walked) and by the pooled client agree byte for byte; encoded for
// binary COPY they load into PostgreSQL, and as MySQL text into MariaDB,
// equal to MariaDB's own text of each value.

#include "core/wire/codec/mycell.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/source/my/source.h"
#include "core/wire/codec/pgcopy.h"
#include "core/wire/my/mywire.h"
#include "core/wire/my/myrow.h"
#include "live_servers.h"
#include "my_live.h"

namespace quarry::wire::mycell {
namespace {

using quarry::testing::LiveMy;
using quarry::testing::LivePg;
using quarry::testing::my_url;
using quarry::testing::TextRow;
using Cells = std::vector<std::optional<std::string>>;

// Column name, MariaDB type, PostgreSQL type of its binary COPY delivery.
struct ColDef {
    const char* name;
    const char* my_type;
    const char* pg_type;
};
const ColDef kCols[] = {
    {"id", "INT NOT NULL PRIMARY KEY", "int4"},
    {"i8", "TINYINT", "int2"},
    {"u8", "TINYINT UNSIGNED", "int2"},
    {"i16", "SMALLINT", "int2"},
    {"u16", "SMALLINT UNSIGNED", "int4"},
    {"i24", "MEDIUMINT", "int4"},
    {"u24", "MEDIUMINT UNSIGNED", "int8"},
    {"i32", "INT", "int4"},
    {"u32", "INT UNSIGNED", "int8"},
    {"i64", "BIGINT", "int8"},
    {"u64", "BIGINT UNSIGNED", "numeric(20,0)"},
    {"dec", "DECIMAL(65,30)", "numeric(65,30)"},
    {"f", "FLOAT", "real"},
    {"d", "DOUBLE", "float8"},
    {"b", "BIT(10)", "bytea"},
    {"y", "YEAR", "int2"},
    {"dt", "DATE", "date"},
    {"dtm", "DATETIME(6)", "timestamp"},
    {"ts", "TIMESTAMP(6) NULL", "timestamptz"},
    {"tm", "TIME(6)", "text"},
    {"txt", "VARCHAR(20) CHARACTER SET utf8mb4", "text"},
    {"bin", "VARBINARY(10)", "bytea"},
    {"bl", "BLOB", "bytea"},
    {"en", "ENUM('a','b c')", "text"},
    {"st", "SET('x','y')", "text"},
    {"js", "JSON", "text"},
};
constexpr size_t kN = sizeof kCols / sizeof kCols[0];

const char* kRows[] = {
    "(1, -128, 0, -32768, 0, -8388608, 0, -2147483648, 0, -9223372036854775808, 0, "
    "'-99999999999999999999999999999999999.999999999999999999999999999999', -3.40282e38, -1.7976931348623157e308, "
    "b'0', 1901, '1000-01-01', '1000-01-01 00:00:00.000000', '1970-01-01 00:00:01.000000', '-838:59:59.000000', "
    "'', '', '', 'a', '', '[]')",
    "(2, 127, 255, 32767, 65535, 8388607, 16777215, 2147483647, 4294967295, 9223372036854775807, "
    "18446744073709551615, '99999999999999999999999999999999999.999999999999999999999999999999', 1.1, 0.1, "
    "b'1111111111', 2155, '9999-12-31', '9999-12-31 23:59:59.999999', '2038-01-19 03:14:07.999999', "
    "'838:59:59.000000', 'a\\tb\\\\c\\n😀é', x'00FF0A5C09', x'000102', 'b c', 'x,y', '{\"k\": [1, \"é\"]}')",
    "(3, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, '0.000000000000000000000000000001', 0, -0.000001, b'1', 0, "
    "'0000-00-00', '0000-00-00 00:00:00', '0000-00-00 00:00:00', '-00:00:00.000001', 'x', x'5C4E', x'0D0A', "
    "NULL, NULL, 'null')",
    "(4, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
    "NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)",
    "(5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, '-12.5', 3.5e-38, 1e21, b'101', 2024, '2024-02-29', "
    "'2024-02-29 12:34:56.000005', '2024-02-29 12:34:56.500000', '12:00:00.5', 'Ω', x'41', x'', 'a', 'y', '{}')",
};

// MariaDB's own text of each value, the form the comparison uses.
std::string my_text_list(const std::string& table) {
    std::string s;
    for (size_t i = 0; i < kN; ++i) {
        const std::string c = kCols[i].name;
        const std::string t = kCols[i].pg_type;
        if (i) s += ", ";
        if (c == "b") {
            s += "LPAD(HEX(`b`), 4, '0')";  // a BIT's HEX is its number's
        } else if (t == "bytea") {
            s += "HEX(`" + c + "`)";
        } else if (c == "f") {
            s += "CAST(`" + c + "` AS DOUBLE)";  // the exact double of the float
        } else {
            s += "CAST(`" + c + "` AS CHAR)";
        }
    }
    return "SELECT " + s + " FROM " + table + " ORDER BY id";
}

// PostgreSQL's text of each loaded value in MariaDB's forms.
std::string pg_text_list() {
    std::string s;
    for (size_t i = 0; i < kN; ++i) {
        const std::string c = kCols[i].name;
        const std::string t = kCols[i].pg_type;
        if (i) s += ", ";
        if (t == "bytea") {
            s += "upper(encode(" + c + ", 'hex'))";
        } else if (t == "timestamp" || t == "timestamptz") {
            s += "to_char(" + c + ", 'YYYY-MM-DD HH24:MI:SS.US')";
        } else if (c == "f") {
            s += c + "::float8::text";
        } else {
            s += c + "::text";
        }
    }
    return "SELECT " + s + " FROM my_cells ORDER BY id";
}

bool zero_dated(const std::optional<std::string>& v) { return v && v->rfind("0000-00-00", 0) == 0; }

TEST(LiveMyCells, BothPlanesAgreeAndLoadEqual) {
    QUARRY_REQUIRE_LIVE("QUARRY_TEST_MY_URL");
    QUARRY_REQUIRE_LIVE("QUARRY_TEST_PG_URL");
    LiveMy my;
    my.exec("SET SESSION sql_mode = ''");
    my.exec("DROP TABLE IF EXISTS my_cells, my_cells_back");
    std::string ddl = "CREATE TABLE my_cells (";
    for (size_t i = 0; i < kN; ++i) ddl += std::string(i ? ", " : "") + "`" + kCols[i].name + "` " + kCols[i].my_type;
    my.exec(ddl + ")");
    my.exec("CREATE TABLE my_cells_back LIKE my_cells");
    for (const char* r : kRows) my.exec(std::string("INSERT INTO my_cells VALUES ") + r);

    const auto src = source::MySqlSource::connect(my_url(), 2, platform::CancelToken());
    const TablePlan plan = src->probe("my_cells", platform::CancelToken());
    ASSERT_EQ(plan.columns.size(), kN);
    const Lane lane = src->plan_lane(plan, LaneDialect::BinaryCopy);
    const std::string sql =
        src->span_stmts("my_cells", plan, lane, 1, std::nullopt, platform::CancelToken())[0] + " ORDER BY id";
    std::vector<ArKind> kinds;
    for (const ColumnPlan& c : plan.columns) kinds.push_back(my_ar(c).kind);

    // The pooled plane's cells.
    std::vector<Cells> pooled;
    {
        auto conn = src->pool().acquire();
        platform::MyRowStream rows = conn->stream(sql);
        while (rows.next()) {
            Cells cells;
            for (size_t c = 0; c < kN; ++c) {
                const Cell cell = raw_cell(rows, c);
                cells.push_back(cell ? std::optional<std::string>(*cell) : std::nullopt);
            }
            pooled.push_back(std::move(cells));
        }
        EXPECT_THROW((void)raw_cell(rows, kN), Error);
    }
    // The raw plane's, walked out of the row packets.
    std::vector<Cells> walked;
    {
        MyWire wire = MyWire::connect(src->url());
        const MyPrepared st = wire.prepare(sql);
        wire.execute(st.id);
        while (auto row = wire.next_row()) {
            Cells cells;
            walk_raw_cells(*row, kinds, [&](size_t, Cell cell) {
                cells.push_back(cell ? std::optional<std::string>(*cell) : std::nullopt);
            });
            walked.push_back(std::move(cells));
        }
        wire.close_stmt(st.id);
        wire.quit();
    }
    ASSERT_EQ(pooled.size(), std::size(kRows));
    for (size_t r = 0; r < pooled.size(); ++r) {
        for (size_t c = 0; c < kN; ++c)
            EXPECT_EQ(walked[r][c], pooled[r][c]) << "row " << r << " column " << kCols[c].name;
    }

    // Binary COPY into PostgreSQL.
    std::string copy;
    pgcopy::header(copy);
    std::vector<PgKind> pg_kinds;
    for (const ColumnPlan& c : plan.columns) pg_kinds.push_back(my_pg(c).kind);
    for (const Cells& row : walked) {
        pgcopy::tuple_start(static_cast<int16_t>(kN), copy);
        for (size_t c = 0; c < kN; ++c) {
            encode_pg(row[c] ? Cell(*row[c]) : std::nullopt, c, pg_kinds[c], copy);
        }
    }
    pgcopy::trailer(copy);
    LivePg pg;
    pg.exec("DROP TABLE IF EXISTS my_cells");
    std::string pg_ddl = "CREATE TABLE my_cells (";
    for (size_t i = 0; i < kN; ++i) pg_ddl += std::string(i ? ", " : "") + kCols[i].name + " " + kCols[i].pg_type;
    pg.exec(pg_ddl + ")");
    pg.copy_in("COPY my_cells FROM STDIN (FORMAT binary)", copy);

    const std::vector<TextRow> want = my.query(my_text_list("my_cells"));
    const std::vector<TextRow> in_pg = pg.query(pg_text_list());
    ASSERT_EQ(in_pg.size(), want.size());
    for (size_t r = 0; r < want.size(); ++r) {
        for (size_t c = 0; c < kN; ++c) {
            SCOPED_TRACE("row " + std::to_string(r) + " column " + kCols[c].name);
            const std::optional<std::string>& w = want[r][c];
            const std::optional<std::string>& g = in_pg[r][c];
            if (zero_dated(w)) {
                EXPECT_FALSE(g.has_value());  // zero dates are NULL on the typed lanes
            } else if (w && g && std::string(kCols[c].name) == "y") {
                EXPECT_EQ(std::stoi(*w), std::stoi(*g));  // YEAR 0 reads "0000"
            } else if (w && g && (std::string(kCols[c].name) == "f" || std::string(kCols[c].name) == "d")) {
                EXPECT_EQ(std::strtod(w->c_str(), nullptr), std::strtod(g->c_str(), nullptr)) << *w << " vs " << *g;
            } else {
                EXPECT_EQ(g, w);
            }
        }
    }

    // MySQL text into MariaDB.
    std::string tsv;
    std::vector<TsvKind> tsv_kinds;
    for (const ColumnPlan& c : plan.columns) tsv_kinds.push_back(my_tsv(c));
    for (const Cells& row : pooled) {
        for (size_t c = 0; c < kN; ++c) {
            if (c) tsv += '\t';
            if (row[c]) {
                tsv_write(tsv_kinds[c], *row[c], tsv);
            } else {
                tsv += "\\N";
            }
        }
        tsv += '\n';
    }
    // Raw bytes load straight into their binary and BIT columns, as a MySQL
    // destination loads them.
    EXPECT_EQ(my.load_local("LOAD DATA LOCAL INFILE 'cells.tsv' INTO TABLE my_cells_back CHARACTER SET utf8mb4", tsv),
              0u);
    // BIT values come back as their bytes; compare their hex.
    EXPECT_EQ(my.query(my_text_list("my_cells_back")), want);
}

}  // namespace
}  // namespace quarry::wire::mycell
