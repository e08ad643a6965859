// The binlog decoder against events the private MariaDB writes: every column
// type the change source accepts, at its edges and NULL, inserted, updated
// (full and minimal images) and deleted, each decoded cell compared with the
// server's own text of the same value. A bounded loop then cuts and damages
// the captured bodies: the decoder refuses with its own texts, never crashes
// and never reads past a body.

#include "core/wire/my/mybinlog.h"

#include "my_live.h"

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/common/dialect.h"
#include "core/wire/my/mywire.h"
#include "platform/mysql.h"

namespace quarry::wire::mybinlog {
namespace {

using quarry::testing::my_deadline;
using quarry::testing::my_options;
using quarry::testing::my_url;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

struct Event {
    uint8_t type = 0;
    Bytes body;  // without the header and the checksum
};

constexpr const char* kTable = R"(CREATE TABLE bl_types (
  id INT PRIMARY KEY,
  ti TINYINT, tu TINYINT UNSIGNED, si SMALLINT, su SMALLINT UNSIGNED, mi MEDIUMINT, mu MEDIUMINT UNSIGNED,
  ii INT, iu INT UNSIGNED, bi BIGINT, bu BIGINT UNSIGNED,
  f FLOAT, d DOUBLE,
  n1 DECIMAL(12,2), n2 DECIMAL(65,30), n3 DECIMAL(4,4), n4 DECIMAL(19,0), n5 DECIMAL(10,0), n6 DECIMAL(30,10),
  n7 DECIMAL(1,0), n8 DECIMAL(18,9),
  da DATE, dt0 DATETIME, dt3 DATETIME(3), dt6 DATETIME(6),
  ts0 TIMESTAMP NULL, ts3 TIMESTAMP(3) NULL, ts6 TIMESTAMP(6) NULL,
  t0 TIME, t1 TIME(1), t2 TIME(2), t4 TIME(4), t6 TIME(6),
  y YEAR,
  c10 CHAR(10), c63 CHAR(63), c64 CHAR(64), c255 CHAR(255), vc VARCHAR(300), vs VARCHAR(10),
  tt TINYTEXT, tx TEXT, mt MEDIUMTEXT, lt LONGTEXT,
  e ENUM('a','b','c d'), s SET('x','y','z'),
  b1 BIT(1), b19 BIT(19), b64 BIT(64),
  bn BINARY(4), vb VARBINARY(10), tb TINYBLOB, bl BLOB, mb MEDIUMBLOB, lb LONGBLOB,
  j JSON,
  dt1 DATETIME(1), dt2 DATETIME(2), dt4 DATETIME(4), dt5 DATETIME(5),
  ts1 TIMESTAMP(1) NULL, ts2 TIMESTAMP(2) NULL, ts4 TIMESTAMP(4) NULL, ts5 TIMESTAMP(5) NULL,
  t3 TIME(3), t5 TIME(5)
) CHARACTER SET utf8mb4)";

// The columns after `j`, filled by the update from the six-digit ones.
constexpr size_t kInserted = 56;
constexpr const char* kUpdate =
    "UPDATE bl_types SET vc = IF(id IN (4, 5), CONCAT(vc, '!'), vc), ii = IF(id IN (4, 5), 7, ii), "
    "e = IF(id IN (4, 5), 'b', e), dt1 = dt6, dt2 = dt6, dt4 = dt6, dt5 = dt6, ts1 = ts6, ts2 = ts6, "
    "ts4 = ts6, ts5 = ts6, t3 = t6, t5 = t6";

// One row per entry: the first kInserted columns in table order.
const char* const kRows[] = {
    "(1, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
    "NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
    "NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
    "NULL, NULL)",
    "(2, 127, 255, 32767, 65535, 8388607, 16777215, 2147483647, 4294967295, 9223372036854775807, "
    "18446744073709551615, 3.4028235e38, 1.7976931348623157e308, 9999999999.99, "
    "99999999999999999999999999999999999.999999999999999999999999999999, 0.9999, 9999999999999999999, "
    "9999999999, 12345678901234567890.0123456789, 9, 123456789.123456789, '9999-12-31', '9999-12-31 23:59:59', "
    "'9999-12-31 23:59:59.999', '9999-12-31 23:59:59.999999', '2038-01-19 03:14:07', '2038-01-19 03:14:07.999', "
    "'2038-01-19 03:14:07.999999', '838:59:59', '838:59:59.9', '838:59:59.99', '838:59:59.9999', "
    "'838:59:59.000000', 2155, 'abcdefghij', REPEAT('é', 63), REPEAT('ü', 64), REPEAT('😀', 255), "
    "REPEAT('x', 300), 'short', 'tiny', REPEAT('text ', 100), 'medium', 'long', 'c d', 'x,y,z', b'1', "
    "b'1111111111111111111', b'1111111111111111111111111111111111111111111111111111111111111111', "
    "X'00FF5C0A', X'', X'5C78', X'0001', X'FF', X'', '{\"k\": [1, 2.5, null, \"é\"]}')",
    "(3, -128, 0, -32768, 0, -8388608, 0, -2147483648, 0, -9223372036854775808, 0, -0.000001, 0.000001, "
    "-9999999999.99, -99999999999999999999999999999999999.999999999999999999999999999999, -0.9999, "
    "-1000000000, -1, -0.0000000001, -9, -0.000000001, '0000-00-00', '0000-00-00 00:00:00', "
    "'0000-00-00 00:00:00.000', '1000-01-01 00:00:00.000001', '1970-01-01 00:00:01', "
    "'1970-01-01 00:00:01.120', '1970-01-01 00:00:01.000001', '-838:59:59', '-00:00:00.5', '-00:00:00.99', "
    "'-00:00:01.0001', '-00:00:00.500000', 0, '', '', ' lead', 'trail  ', '', '', '', '', '', '', '', '', "
    "b'0', b'0', b'0', X'', X'00', X'', X'', X'', X'', '[]')",
    "(4, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0.1, 1e21, 0, 0, 0, 0, 0, 0, 0, 0, '2024-01-02', "
    "'2024-01-02 03:04:05', '2024-01-02 03:04:05.120', '2024-01-02 03:04:05.000120', '2024-01-02 03:04:05', "
    "'2024-01-02 03:04:05.120', '2024-01-02 03:04:05', '120:00:00', '-01:02:03.4', '00:00:00', "
    "'-100:00:00.0001', '01:02:03.000001', 1999, 'a\\tb', 'q', 'r', 's', 'it''s', 'v', 'w', 'x', 'y', 'z', 'a', "
    "'', b'1', b'101', b'10000000', X'61', X'5C', X'5C30303030', X'00', X'01', X'02', 'null')",
    "(5, -1, 128, -1, 32768, -1, 8388608, -1, 2147483648, -1, 9223372036854775808, 100, 100, 12.34, -12.34, "
    "0.5, 1000000000, 100, 100, 1, 0.5, '0001-01-01', '1000-01-01 00:00:00', '2000-02-29 12:00:00.001', "
    "'2000-02-29 12:00:00.5', '2000-01-01 00:00:00', '2000-01-01 00:00:00.001', '2000-01-01 00:00:00.5', "
    "'-00:00:01', '99:59:59.9', '100:00:00.01', '00:00:00.0001', '-00:00:00.000001', 1901, 'x', 'y', 'z', 'w', "
    "'v', 'u', 't', 's', 'r', 'q', 'b', 'y', b'0', b'0', b'1', X'FFFFFFFF', X'FF', X'FF', X'FF', X'FF', X'FF', "
    "'{}')",
};

// The server's text of every column, in the form the decoder must produce.
std::string oracle_select(const std::vector<std::string>& names, const std::vector<std::string>& types) {
    std::string sql = "SELECT ";
    for (size_t j = 0; j < names.size(); ++j) {
        const std::string c = "`" + names[j] + "`";
        if (j > 0) sql += ", ";
        if (types[j] == "bit") {
            // HEX of a BIT is its number; the binlog holds the column's bytes.
            sql += "IF(" + c + " IS NULL, NULL, CONCAT(CHAR(92), 'x', LOWER(LPAD(HEX(" + c +
                   "), 2 * CEIL(CHARACTER_MAXIMUM_LENGTH_PLACEHOLDER / 8), '0'))))";
        } else if (dialect::mysql::is_binary_udt(types[j])) {
            sql += "IF(" + c + " IS NULL, NULL, CONCAT(CHAR(92), 'x', LOWER(HEX(" + c + "))))";
        } else if (types[j] == "float") {
            sql += "CAST(" + c + " AS DOUBLE)";
        } else if (types[j] == "timestamp") {
            sql += "CONCAT(DATE_FORMAT(" + c + ", IF(MICROSECOND(" + c +
                   ") = 0, '%Y-%m-%d %H:%i:%s', '%Y-%m-%d %H:%i:%s.%f')), '+00')";
        } else {
            sql += "CAST(" + c + " AS CHAR)";
        }
    }
    return sql + " FROM bl_types ORDER BY id";
}

using Image = std::vector<std::optional<std::string>>;

Image image_of(const Tuple& t) {
    Image out;
    for (size_t j = 0; j < t.size(); ++j) {
        const auto v = t.cell(j);
        EXPECT_NE(v.kind, CellKind::Unchanged) << j;
        if (v.kind == CellKind::Value)
            out.emplace_back(std::string(reinterpret_cast<const char*>(v.bytes.data()), v.bytes.size()));
        else out.emplace_back(std::nullopt);
    }
    return out;
}

// Floats compare by the value they read back as; all else by text.
void expect_same(const Image& got, const Image& want, const std::vector<std::string>& names,
                 const std::vector<std::string>& types) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t j = 0; j < got.size(); ++j) {
        ASSERT_EQ(got[j].has_value(), want[j].has_value()) << names[j];
        if (!got[j]) continue;
        if (types[j] == "float") {
            // The server's FLOAT text keeps six digits; its value is read as a double.
            EXPECT_EQ(std::strtof(got[j]->c_str(), nullptr), static_cast<float>(std::strtod(want[j]->c_str(), nullptr)))
                << names[j] << " " << *got[j] << " vs " << *want[j];
        } else if (types[j] == "double") {
            EXPECT_EQ(std::strtod(got[j]->c_str(), nullptr), std::strtod(want[j]->c_str(), nullptr))
                << names[j] << " " << *got[j] << " vs " << *want[j];
        } else {
            EXPECT_EQ(*got[j], *want[j]) << names[j];
        }
    }
}

// The events from `pos` of `file` up to `end`, in order.
std::vector<Event> capture(const std::string& file, uint32_t pos, uint64_t end) {
    MyWire wire = MyWire::connect(my_url("QUARRY_TEST_MY_URL", "ssl-mode=disabled"));
    wire.set_deadline(Clock::now() + std::chrono::seconds(30));
    wire.binlog_dump(file, pos, 3900000000u - static_cast<uint32_t>(::getpid()), 5);
    std::vector<Event> out;
    for (;;) {
        auto ev = wire.next_binlog_event();
        if (!ev) break;
        EXPECT_GE(ev->size(), 23u);
        const uint8_t type = (*ev)[4];
        const uint32_t log_pos = (*ev)[13] | (*ev)[14] << 8 | (*ev)[15] << 16 | uint32_t{(*ev)[16]} << 24;
        if (type != 27) out.push_back({type, Bytes(ev->begin() + 19, ev->end() - 4)});
        if (type != 27 && log_pos >= end) break;
    }
    return out;
}

std::vector<std::string> labels_of(const std::string& column_type) {
    // enum('a','b') or set(...): quoted members, '' for a quote.
    std::vector<std::string> out;
    size_t i = column_type.find('(');
    while (i != std::string::npos && i < column_type.size()) {
        const size_t q = column_type.find('\'', i);
        if (q == std::string::npos) break;
        std::string label;
        size_t k = q + 1;
        for (; k < column_type.size(); ++k) {
            if (column_type[k] == '\'') {
                if (k + 1 < column_type.size() && column_type[k + 1] == '\'') {
                    label.push_back('\'');
                    ++k;
                    continue;
                }
                break;
            }
            label.push_back(column_type[k]);
        }
        out.push_back(label);
        i = k + 1;
    }
    return out;
}

TEST(LiveMyBinlog, EveryColumnTypeMatchesTheServersText) {
    QUARRY_REQUIRE_LIVE("QUARRY_TEST_MY_URL");
    platform::MyConn my = platform::MyConn::connect(my_options(), my_deadline());
    my.exec("SET time_zone = '+00:00', sql_mode = ''");
    my.exec("DROP TABLE IF EXISTS bl_types");
    my.exec(kTable);

    TableSchema schema;
    std::vector<std::string> types;
    std::vector<uint32_t> bits;
    for (const auto& row :
         my.query("SELECT column_name, data_type, column_type, column_key, COALESCE(numeric_precision, 0) "
                  "FROM information_schema.columns WHERE table_schema = DATABASE() AND table_name = 'bl_types' "
                  "ORDER BY ordinal_position")) {
        schema.names.push_back(*row[0]);
        types.push_back(*row[1]);
        schema.keys.push_back(*row[3] == "PRI");
        schema.is_unsigned.push_back(row[2]->find("unsigned") != std::string::npos);
        schema.binary.push_back(dialect::mysql::is_binary_udt(*row[1]));
        schema.labels.push_back(*row[1] == "enum" || *row[1] == "set"
                                    ? std::make_shared<const std::vector<std::string>>(labels_of(*row[2]))
                                    : nullptr);
        bits.push_back(static_cast<uint32_t>(std::stoul(*row[4])));
    }
    std::string select = oracle_select(schema.names, types);
    for (size_t j = 0; j < types.size(); ++j) {
        if (types[j] != "bit") continue;
        const std::string ph = "CHARACTER_MAXIMUM_LENGTH_PLACEHOLDER";
        select.replace(select.find(ph), ph.size(), std::to_string(bits[j]));
    }
    const auto read_state = [&] {
        std::map<std::string, Image> out;
        for (auto& row : my.query(select)) out[*row[0]] = Image(row.begin(), row.end());
        return out;
    };

    const auto start = my.query("SHOW MASTER STATUS");
    ASSERT_FALSE(start.empty());
    std::string insert = "INSERT INTO bl_types (";
    for (size_t j = 0; j < kInserted; ++j) insert += (j > 0 ? ", `" : "`") + schema.names[j] + "`";
    insert += ") VALUES ";
    for (const char* row : kRows) my.exec(insert + row);
    const auto inserted = read_state();
    my.exec(kUpdate);
    const auto updated = read_state();
    my.exec("SET SESSION binlog_row_image = 'MINIMAL'");
    my.exec("UPDATE bl_types SET tx = 'minimal', ti = NULL WHERE id = 2");
    my.exec("SET SESSION binlog_row_image = 'FULL'");
    my.exec("DELETE FROM bl_types WHERE id IN (3, 5)");
    const auto end = my.query("SHOW MASTER STATUS");

    const std::vector<Event> events =
        capture(*start[0][0], static_cast<uint32_t>(std::stoul(*start[0][1])), std::stoull(*end[0][1]));

    // Every row of the table's rows events as read_rows hands it over: the
    // event type and its (before, after) images.
    struct Change {
        uint8_t type;
        std::optional<Tuple> before, after;
    };
    std::unordered_map<uint64_t, TableMap> tables;
    std::vector<Change> changes;
    std::vector<std::pair<Event, TableMap>> rows_events;  // kept for the damage loop
    for (const Event& ev : events) {
        if (ev.type == 19) {
            TableMap m = parse_table_map(ev.body);
            if (m.table != "bl_types") continue;
            ASSERT_EQ(m.cols.size(), schema.names.size());
            complete(m, schema);
            tables[m.table_id] = std::move(m);
        } else if ((ev.type >= 23 && ev.type <= 25) || (ev.type >= 30 && ev.type <= 32)) {
            uint64_t id = 0;
            for (size_t k = 6; k-- > 0;) id = (id << 8) | ev.body.at(k);
            const auto map = tables.find(id);
            if (map == tables.end()) continue;  // another table's events
            EXPECT_EQ(read_rows(ev.body, ev.type, map->second,
                                [&](std::optional<Tuple> before, std::optional<Tuple> after) {
                                    changes.push_back({ev.type, std::move(before), std::move(after)});
                                }),
                      id);
            rows_events.emplace_back(ev, map->second);
        }
    }

    size_t inserts = 0, full_updates = 0, minimal = 0, deletes = 0;
    for (const Change& c : changes) {
        if (c.type == 23 || c.type == 30) {
            ASSERT_TRUE(c.after);
            EXPECT_FALSE(c.before);
            const Image got = image_of(*c.after);
            expect_same(got, inserted.at(*got[0]), schema.names, types);
            ++inserts;
        } else if (c.type == 24 || c.type == 31) {
            ASSERT_TRUE(c.before);
            ASSERT_TRUE(c.after);
            const auto key = c.before->cell(0);
            const std::string id(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size());
            if (id == "2" && c.before->cell(1).kind == CellKind::Unchanged) {
                // The minimal image: the key before, the changed cells after.
                for (size_t j = 1; j < schema.names.size(); ++j)
                    EXPECT_EQ(c.before->cell(j).kind, CellKind::Unchanged) << schema.names[j];
                for (size_t j = 0; j < schema.names.size(); ++j) {
                    const auto cell = c.after->cell(j);
                    if (schema.names[j] == "tx") {
                        EXPECT_EQ(std::string(reinterpret_cast<const char*>(cell.bytes.data()), cell.bytes.size()),
                                  "minimal");
                    } else if (schema.names[j] == "ti") {
                        EXPECT_EQ(cell.kind, CellKind::Null);
                    } else {
                        EXPECT_EQ(cell.kind, CellKind::Unchanged) << schema.names[j];
                    }
                }
                ++minimal;
            } else {
                expect_same(image_of(*c.before), inserted.at(id), schema.names, types);
                expect_same(image_of(*c.after), updated.at(id), schema.names, types);
                ++full_updates;
            }
        } else {
            ASSERT_TRUE(c.before);
            EXPECT_FALSE(c.after);
            const Image got = image_of(*c.before);
            expect_same(got, updated.at(*got[0]), schema.names, types);
            ++deletes;
        }
    }
    EXPECT_EQ(inserts, std::size(kRows));
    EXPECT_EQ(full_updates, 4u);  // the all-NULL row is left as it was, and so not logged
    EXPECT_EQ(minimal, 1u);
    EXPECT_EQ(deletes, 2u);

    // Damage: every cut of every captured rows event and TABLE_MAP, and
    // bounded bit flips, end in a value or one of the decoder's refusals.
    const std::set<std::string> fixed = {
        "mysql binlog: truncated u8",
        "mysql binlog: truncated slice",
        "mysql binlog: meta underflow",
        "mysql binlog: rows event stopped consuming bytes with data still left — a row that reads nothing would "
        "repeat for ever, so the frame is refused as damaged",
        "mysql binlog: SET column has no members in the source catalog — refusing to write the raw bitmask, which "
        "is not what the bulk load writes",
    };
    const auto allowed = [&](const std::string& msg) {
        if (fixed.contains(msg)) return true;
        for (const char* prefix : {"mysql binlog: rows event declares ", "mysql binlog: unsupported column type 0x",
                                   "mysql binlog: ENUM index ", "mysql binlog: SET bitmask "})
            if (msg.starts_with(prefix)) return true;
        return false;
    };
    const auto attempt = [&](const Bytes& body, uint8_t type, const TableMap& map) {
        // A copy of exactly the body's size: a read past it is caught by the sanitizers.
        const auto exact = std::make_unique<uint8_t[]>(body.size() + 1);
        std::copy(body.begin(), body.end(), exact.get());
        const std::span<const uint8_t> s(exact.get(), body.size());
        try {
            if (type == 19) {
                (void)parse_table_map(s);
            } else {
                (void)read_rows(s, type, map, [](std::optional<Tuple>, std::optional<Tuple>) {});
            }
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Transfer);
            EXPECT_TRUE(allowed(e.message())) << e.message();
        }
    };
    ASSERT_GE(rows_events.size(), 4u);
    std::mt19937 rng(35);
    std::vector<std::pair<Event, TableMap>> all = rows_events;
    for (const Event& ev : events)
        if (ev.type == 19) all.emplace_back(ev, TableMap{});
    for (const auto& [ev, map] : all) {
        for (size_t n = 0; n < ev.body.size(); ++n) attempt(Bytes(ev.body.begin(), ev.body.begin() + n), ev.type, map);
        for (int k = 0; k < 400; ++k) {
            Bytes b = ev.body;
            const size_t at = rng() % b.size();
            b[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
            if (k % 2 == 1) b.resize(rng() % (b.size() + 1));
            attempt(b, ev.type, map);
        }
    }
    my.exec("DROP TABLE bl_types");
}

}  // namespace
}  // namespace quarry::wire::mybinlog
