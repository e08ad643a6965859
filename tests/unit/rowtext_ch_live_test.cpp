// The ClickHouse renderers against the local ClickHouse peer
// (tests/support/clickhouse.py): the same binary row images loaded as the
// bulk load does (RowBinary) and as a followed change renders them
// (TabSeparated lines of their text), into tables of the types the
// destination creates, read back byte for byte equal.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ch_peer.h"
#include "copy_gen.h"
#include "core/common/ch_types.h"
#include "core/common/dialect.h"
#include "core/common/plan.h"
#include "core/logbased/rowtext_ch.h"
#include "core/net/clickhouse.h"
#include "core/source/pg/source.h"
#include "core/wire/codec/rowbinary.h"
#include "core/wire/pg/pgoutput.h"
#include "row_image.h"
#include "platform/cancel.h"

namespace quarry::logbased {
namespace {

using clickhouse::ChConn;
using clickhouse::Idempotent;
using dialect::clickhouse::ch_ident;
using quarry::testing::ch_url_with;
using quarry::testing::ChPeerControl;
using quarry::testing::live_env;
using quarry::testing::RecordedWaits;
namespace pgo = wire::pgoutput;
namespace t = quarry::testing;

struct Col {
    std::string name, udt;
    std::optional<int32_t> p, s;
    uint32_t oid;
};

const std::vector<Col> kCols = {
    {"id", "int4", {}, {}, 23},          {"i2", "int2", {}, {}, 21},       {"i4", "int4", {}, {}, 23},
    {"i8", "int8", {}, {}, 20},          {"f4", "float4", {}, {}, 700},    {"f8", "float8", {}, {}, 701},
    {"d9", "numeric", 9, 2, 1700},       {"d38", "numeric", 38, 10, 1700}, {"dx", "numeric", 38, 0, 1700},
    {"b", "bool", {}, {}, 16},           {"dt", "date", {}, {}, 1082},     {"ts", "timestamp", {}, {}, 1114},
    {"tz", "timestamptz", {}, {}, 1184}, {"u", "uuid", {}, {}, 2950},      {"s", "text", {}, {}, 25},
    {"j", "jsonb", {}, {}, 3802},        {"dn", "numeric", {}, {}, 1700},
};

class LiveRowTextCh : public ::testing::Test {
protected:
    void SetUp() override {
        QUARRY_REQUIRE_LIVE("QUARRY_TEST_CH_URL");
        db = peer.fresh_database("rowtext");
        conn.emplace(ChConn::parse(ch_url_with(live_env("QUARRY_TEST_CH_URL"), db), waits.config()));
    }
    void TearDown() override {
        if (!db.empty()) (void)peer.sql("DROP DATABASE IF EXISTS " + ch_ident(db) + " SYNC");
    }

    // A table of the types the destination creates for kCols.
    void create(const std::string& table) const {
        std::string ddl = "CREATE TABLE " + ch_ident(table) + " (";
        for (size_t i = 0; i < kCols.size(); ++i) {
            const Col& c = kCols[i];
            ColumnPlan plan{c.name, std::nullopt, c.udt, c.p, c.s, i != 0, i == 0, std::nullopt};
            const std::string type = ch_type_of(source::postgres::delivered_of_udt(plan));
            ddl += (i ? ", " : "") + ch_ident(c.name) + " " + (i ? "Nullable(" + type + ")" : type);
        }
        (void)conn->exec(ddl + ") ENGINE = MergeTree ORDER BY id", Idempotent::Yes, cancel);
    }

    std::string read_rb(const std::string& table) const {
        std::string out;
        (void)conn->query_stream(
            "SELECT * FROM " + ch_ident(table) + " ORDER BY id FORMAT RowBinary",
            [&](std::string_view piece) { out.append(piece); }, cancel);
        return out;
    }

    ChPeerControl peer;
    RecordedWaits waits;
    std::string db;
    std::optional<ChConn> conn;
    platform::CancelToken cancel;
};

// Random rows of every type with their extremes, and the float specials:
// the bulk load's RowBinary and the change's TabSeparated text store the
// same bytes.
TEST_F(LiveRowTextCh, FollowedRowsEqualTheBulkLoad) {
    std::vector<wire::rowbinary::RbColumn> rb;
    std::vector<t::GenCol> gen;
    std::vector<uint32_t> oids;
    for (size_t i = 0; i < kCols.size(); ++i) {
        const Col& c = kCols[i];
        rb.push_back({*wire::rowbinary::rb_type(c.udt, c.p, c.s), i != 0});
        gen.emplace_back(c.udt, c.p, c.s, i != 0);
        oids.push_back(c.oid);
    }
    t::TupleGen g(64);
    std::vector<std::vector<t::Cell>> rows;
    for (int n = 0; n < 400; ++n) rows.push_back(g.row(gen));
    // The float specials, and dates at the ends of the years PostgreSQL
    // prints with four digits.
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const float finf = std::numeric_limits<float>::infinity();
    for (const auto& [f4, f8] :
         {std::pair{finf, -inf}, std::pair{-finf, inf}, std::pair{std::numeric_limits<float>::quiet_NaN(), nan}}) {
        std::vector<t::Cell> r = g.row(gen);
        r[4] = t::f4(f4);
        r[5] = t::f8(f8);
        rows.push_back(r);
    }
    for (const int32_t days : {-730119 /* 0001-01-01 */, 2921939 /* 9999-12-31 */}) {
        std::vector<t::Cell> r = g.row(gen);
        r[10] = t::be32(days);
        r[11] = r[12] = t::be64(int64_t{days} * 86400000000LL);
        rows.push_back(r);
    }
    std::string rb_body, tsv_body;
    for (size_t n = 0; n < rows.size(); ++n) {
        rows[n][0] = t::be32(static_cast<int32_t>(n));
        const pgo::Tuple image = quarry::testing::cells_image(rows[n]);
        render_ch_row_rb(image, rb, rb_body);
        render_ch_row_binary_as_text(image, oids, tsv_body);
    }
    create("bulk");
    create("followed");
    conn->insert_stream("INSERT INTO bulk FORMAT RowBinary", rb_body, cancel);
    conn->insert_stream("INSERT INTO followed FORMAT TabSeparated", tsv_body, cancel);

    EXPECT_EQ(conn->read("SELECT count() FROM followed FORMAT TabSeparated", cancel),
              std::to_string(rows.size()) + "\n");
    // The differing columns, named, before the bytes.
    std::string diff_sql = "SELECT b.id", differs;
    for (size_t i = 1; i < kCols.size(); ++i) {
        const std::string q = ch_ident(kCols[i].name);
        const std::string ne = "ifNull(toString(b." + q + "), '-') != ifNull(toString(f." + q + "), '-')";
        diff_sql += ", if(" + ne + ", concat('" + kCols[i].name + "=', ifNull(toString(b." + q +
                    "), '-'), '/', ifNull(toString(f." + q + "), '-')), '')";
        differs += (differs.empty() ? "" : " OR ") + ne;
    }
    diff_sql += " FROM bulk b JOIN followed f USING id WHERE " + differs;
    EXPECT_EQ(conn->read(diff_sql + " LIMIT 10 FORMAT TabSeparated", cancel), "");
    EXPECT_TRUE(read_rb("bulk") == read_rb("followed"));
}

// The text forms the change stream delivers, with the escapes and the
// offsets, read back as the values they were.
TEST_F(LiveRowTextCh, TextRowsAndKeysReadBack) {
    (void)conn->exec(
        "CREATE TABLE t (k Int64, s Nullable(String), b UInt8, tz DateTime64(6, 'UTC'), "
        "x Nullable(String)) ENGINE = MergeTree ORDER BY k",
        Idempotent::Yes, cancel);
    const std::vector<uint32_t> oids = {20, 25, 16, 1184, 17};
    std::string body;
    render_ch_row(quarry::testing::cells_image(
                      {"1", "tab\there\nline\\slash\\N", "t", "2024-02-29 23:59:59.999999+00", "\\x00ff"}),
                  oids, body);
    render_ch_row(quarry::testing::cells_image({"2", std::nullopt, "f", "1970-01-01 00:00:00+00", std::nullopt}), oids,
                  body);
    conn->insert_stream("INSERT INTO t FORMAT TabSeparated", body, cancel);
    EXPECT_EQ(conn->read("SELECT k, hex(s), b, toUnixTimestamp64Micro(tz), x FROM t ORDER BY k "
                         "FORMAT TabSeparated",
                         cancel),
              "1\t" + std::string("7461620968657265") +
                  "0A6C696E655C736C6173685C4E\t1\t1709251199999999\t\\\\x00ff\n"
                  "2\t\\N\t0\t0\t\\N\n");
    // Key literals select exactly their rows.
    EXPECT_EQ(conn->read("SELECT k FROM t WHERE k = " + ch_key_literal("2", 20) + " AND s IS NULL OR s = " +
                             ch_key_literal("tab\there\nline\\slash\\N", 25) + " ORDER BY k FORMAT TabSeparated",
                         cancel),
              "1\n2\n");
}

}  // namespace
}  // namespace quarry::logbased
