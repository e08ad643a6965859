#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/logbased/mysource.h"
#include "core/logbased/rowtext.h"
#include "error_text.h"
#include "platform/my_pool.h"

namespace quarry::logbased::mysource {
namespace {

using platform::MyError;
using platform::MyErrorKind;
using platform::MyTextRow;
using quarry::testing::invalid_input_message;
using quarry::testing::transfer_message;

constexpr uint64_t k32 = uint64_t{1} << 32;

TEST(MySourcePackPos, FileNumberHighPositionLow) {
    struct Case {
        std::string_view file;
        uint32_t pos;
        uint64_t want;
    };
    const Case cases[] = {
        {"binlog.000042", 157, 42 * k32 + 157},
        {"mysql-bin.000123", 4, 123 * k32 + 4},
        {"binlog", 157, 157},
        {"binlog.", 157, 157},
        {"binlog.+7", 1, 7 * k32 + 1},
        {"binlog.00a042", 157, 157},
        {"binlog.-1", 9, 9},
        {"binlog.++7", 1, 1},
        {"7", 3, 7 * k32 + 3},  // no '.': the whole name is the number
        {"my.log.000003", 0xFFFFFFFF, 3 * k32 + 0xFFFFFFFF},
        {"binlog.18446744073709551616", 5, 5},  // past 64 bits
        {"binlog.4294967298", 5, 2 * k32 + 5},  // only the low 32 bits of the number survive
    };
    for (const Case& c : cases) EXPECT_EQ(pack_pos(c.file, c.pos), c.want) << c.file;
}

TEST(MySourcePackPos, FileNamesFromPrefixAndNumber) {
    EXPECT_EQ(file_name("binlog", 7), "binlog.000007");
    EXPECT_EQ(file_name("binlog", 42), "binlog.000042");
    EXPECT_EQ(file_name("mysql-bin", 1234567), "mysql-bin.1234567");
    EXPECT_EQ(file_name("my.log", 3), "my.log.000003");
    EXPECT_EQ(pack_pos(file_name("mysql-bin", 123), 4), 123 * k32 + 4);
}

TEST(MySourceCharset, OnlyTheUtf8FamilyAndAscii) {
    for (std::string_view ok : {"utf8", "utf8mb3", "utf8mb4", "ascii", "UTF8MB4", "Ascii"})
        EXPECT_TRUE(charset_is_utf8_compatible(ok)) << ok;
    for (std::string_view no : {"", "latin1", "cp1251", "binary", "utf16", "utf8mb4 ", "utf8_general_ci"})
        EXPECT_FALSE(charset_is_utf8_compatible(no)) << no;
}

TEST(MySourceLabels, EnumAndSetLists) {
    using L = std::optional<std::vector<std::string>>;
    const std::pair<std::string_view, L> cases[] = {
        {"enum('a','b')", L{{"a", "b"}}},
        {"set('x','y''z')", L{{"x", "y'z"}}},
        {"ENUM('Red','Green')", L{{"Red", "Green"}}},
        {"  enum('ü','€ b')", L{{"ü", "€ b"}}},
        {"enum('a\\','b')", L{{"a\\", "b"}}},  // a backslash is no escape
        {"enum('(x)','y')", L{{"(x)", "y"}}},
        {"enum()", L{std::vector<std::string>{}}},
        {"varchar(10)", std::nullopt},
        {"enumeration('a')", std::nullopt},
        {"enum('a','b", std::nullopt},
        {"enum('a','b)", L{{"a"}}},
    };
    for (const auto& [type, want] : cases) {
        const auto got = enum_set_labels(type);
        if (!want) {
            EXPECT_EQ(got, nullptr) << type;
            continue;
        }
        ASSERT_NE(got, nullptr) << type;
        EXPECT_EQ(*got, *want) << type;
    }
}

MyTextRow col(std::string name, std::string key, std::string column_type, std::string data_type,
              std::optional<std::string> charset = std::nullopt) {
    return {std::move(name), std::move(key), std::move(column_type), std::move(data_type), std::move(charset)};
}

TEST(MySourceSchema, FlagsLabelsAndTypeIdsPerColumn) {
    const std::vector<MyTextRow> rows = {
        col("id", "PRI", "int(10) unsigned", "int"),
        col("b", "pri", "bigint(20) UNSIGNED", "bigint"),
        col("c", "MUL", "enum('x','y')", "enum", "utf8mb4"),
        col("d", "UNI", "varchar(10)", "varchar", "utf8mb3"),
        col("e", "PRI", "blob", "blob"),
        col("f", "", "timestamp(3)", "timestamp"),
        col("g", "", "varbinary(8)", "varbinary"),
        col("h", "", "bit(3)", "bit"),
        col("i", "", "datetime(6)", "datetime"),
        col("j", "", "decimal(10,2)", "decimal"),
        col("k", "", "char(2)", "char", "ascii"),
    };
    const wire::mybinlog::TableSchema s = schema_from_rows("shop", "t", rows);
    EXPECT_EQ(s.names, (std::vector<std::string>{"id", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"}));
    EXPECT_EQ(s.keys, (std::vector<bool>{true, false, false, false, true, false, false, false, false, false, false}));
    EXPECT_EQ(s.is_unsigned,
              (std::vector<bool>{true, true, false, false, false, false, false, false, false, false, false}));
    EXPECT_EQ(s.binary, (std::vector<bool>{false, false, false, false, true, false, true, true, false, false, false}));
    ASSERT_NE(s.labels[2], nullptr);
    EXPECT_EQ(*s.labels[2], (std::vector<std::string>{"x", "y"}));
    for (size_t i : {0, 1, 3, 4}) EXPECT_EQ(s.labels[i], nullptr) << i;
    EXPECT_EQ(s.type_ids, (std::vector<uint32_t>{20, 1700, 25, 25, 17, 1184, 17, 17, 1114, 1700, 25}));
}

TEST(MySourceSchema, RefusesWhatCaptureCannotReproduce) {
    struct Case {
        std::vector<MyTextRow> rows;
        std::string want;
    };
    const std::string charset_tail =
        ". The binlog carries their bytes in the column's own charset while a bootstrap reads them decoded "
        "through the utf8mb4 connection, so the destination would mix encodings with no error. Convert them at "
        "the source (ALTER TABLE … MODIFY <col> … CHARACTER SET utf8mb4), expose the column through a view that "
        "casts it, or use mode='replace'/'append' for this table.";
    const std::string json_tail =
        " and quarry cannot yet render MySQL's binary JSON encoding from the binlog. A CDC update would write the "
        "raw envelope where the full load wrote the document, so the run refuses instead of corrupting the column. "
        "Use mode='replace' or 'append' for this table, or store the document in a text column. (MariaDB is "
        "unaffected — its JSON is LONGTEXT.)";
    const std::vector<Case> cases = {
        {{}, "source table shop.t not found"},
        {{col("id", "PRI", "int", "int"), col("c1", "", "varchar(5)", "varchar", "latin1"),
          col("c2", "", "text", "TEXT", "cp1251")},
         "log_based: shop.t has string column(s) in a non-UTF-8 charset: c1 (latin1), c2 (cp1251)" + charset_tail},
        // As MySQL 8 reports a JSON column: no character set, data type json.
        {{col("id", "PRI", "int", "int"), col("doc", "", "json", "json"), col("d2", "", "json", "JSON")},
         "log_based: shop.t has JSON column(s) doc, d2" + json_tail},
        // Both problems: the character sets are named.
        {{col("doc", "", "json", "json"), col("c1", "", "char(1)", "char", "latin1")},
         "log_based: shop.t has string column(s) in a non-UTF-8 charset: c1 (latin1)" + charset_tail},
    };
    for (const Case& c : cases)
        EXPECT_EQ(invalid_input_message([&] { (void)schema_from_rows("shop", "t", c.rows); }), c.want);
}

TEST(MySourceSchema, BinaryAndUnsetCharsetsAreNeverTested) {
    const std::vector<MyTextRow> rows = {
        col("a", "PRI", "blob", "blob", "latin1"),
        col("b", "", "varbinary(3)", "varbinary", "binary"),
        col("c", "", "varchar(3)", "varchar"),
        col("d", "", "char(3)", "CHAR", "UTF8MB4"),
    };
    EXPECT_EQ(schema_from_rows("s", "t", rows).names.size(), 4u);
}

// Answers each statement from a table of recorded answers and keeps the
// statements it was asked.
struct Recorded {
    std::map<std::string, std::vector<MyTextRow>> rows;
    std::map<std::string, MyError> errors;
    std::vector<std::string> asked;

    Query query() {
        return [this](std::string_view sql) {
            asked.emplace_back(sql);
            if (auto e = errors.find(std::string(sql)); e != errors.end()) throw e->second;
            if (auto r = rows.find(std::string(sql)); r != rows.end()) return r->second;
            throw MyError(MyErrorKind::Server, "ERROR 1193 (HY000): Unknown system variable", 1193, "HY000");
        };
    }
    void var(const std::string& name, const std::string& value) {
        rows["SHOW VARIABLES LIKE '" + name + "'"] = {{name, value}};
    }
};

Recorded mysql8() {
    Recorded r;
    r.rows[std::string(kVersionSql)] = {{"8.0.36"}};
    r.var("log_bin", "ON");
    r.var("binlog_format", "ROW");
    r.var("binlog_row_image", "FULL");
    r.var("binlog_row_value_options", "");
    r.var("binlog_transaction_compression", "OFF");
    return r;
}

// Each refusal's remedy: the option file's line and a restart, and, where
// the server takes the value at once, SET GLOBAL.
const std::string kRestart = " in the [mysqld] section of the server's option file and restart the server";
const std::string kReconnect =
    ", which holds until the server restarts, and reconnect every client that writes: a session keeps the value it "
    "started with";

TEST(MySourcePrecheck, MySqlSettings) {
    const std::string image_remedy =
        " — MINIMAL and NOBLOB leave unchanged columns out of the rows logged, which then cannot be replicated "
        "faithfully; put binlog_row_image = FULL" +
        kRestart + ", or run SET GLOBAL binlog_row_image = 'FULL'" + kReconnect;
    struct Case {
        std::string var;
        std::string value;
        std::string want;  // empty: passes
    };
    const std::vector<Case> cases = {
        {"log_bin", "on", ""},
        {"binlog_format", "row", ""},
        {"binlog_row_image", "Full", ""},
        // Turned on by a bare log_bin: "log_bin = ON" would name the log files "ON".
        {"log_bin", "OFF",
         "log_based: log_bin=OFF — change capture reads the binary log, and binary logging is off; put log_bin" +
             kRestart},
        {"binlog_format", "MIXED",
         "log_based: binlog_format=MIXED — change capture reads each change as the rows it wrote, which only ROW "
         "logs; put binlog_format = ROW in the [mysqld] section of the server's option file and restart the server, "
         "or run SET GLOBAL binlog_format = 'ROW', which holds until the server restarts, and reconnect every client "
         "that writes: a session keeps the value it started with"},
        {"binlog_row_image", "MINIMAL", "log_based: binlog_row_image=MINIMAL" + image_remedy},
        {"binlog_row_image", "FULLX", "log_based: binlog_row_image=FULLX" + image_remedy},
        {"binlog_row_value_options", "PARTIAL_JSON",
         "log_based: binlog_row_value_options=PARTIAL_JSON — JSON columns are then logged as partial updates, which "
         "change capture cannot apply faithfully; put binlog_row_value_options = ''" +
             kRestart + ", or run SET GLOBAL binlog_row_value_options = ''" + kReconnect},
        {"binlog_transaction_compression", "on",
         "log_based: binlog_transaction_compression=ON — change capture does not read transactions compressed into "
         "one payload event; put binlog_transaction_compression = OFF" +
             kRestart + ", or run SET GLOBAL binlog_transaction_compression = 'OFF'" + kReconnect},
        // A MySQL server is never asked about MariaDB's compression.
        {"log_bin_compress", "ON", ""},
    };
    for (const Case& c : cases) {
        Recorded r = mysql8();
        r.var(c.var, c.value);
        if (c.want.empty()) {
            EXPECT_NO_THROW(precheck(r.query())) << c.var;
        } else {
            EXPECT_EQ(invalid_input_message([&] { precheck(r.query()); }), c.want);
        }
        for (const std::string& sql : r.asked) EXPECT_EQ(sql.find("log_bin_compress"), std::string::npos);
    }
}

TEST(MySourcePrecheck, MariaDbAndUnreadableSettings) {
    Recorded r = mysql8();
    r.rows[std::string(kVersionSql)] = {{"10.11.6-MariaDB-0+deb12u1-log"}};
    r.var("log_bin_compress", "on");
    // A global setting only: every session logs by it at once.
    EXPECT_EQ(invalid_input_message([&] { precheck(r.query()); }),
              "log_based: log_bin_compress=ON — change capture does not read compressed binlog events; put "
              "log_bin_compress = OFF" +
                  kRestart + ", or run SET GLOBAL log_bin_compress = 'OFF', which holds until the server restarts");
    EXPECT_EQ(r.asked.at(1), "SHOW VARIABLES LIKE 'log_bin_compress'");

    // Settings the server does not have pass; a required one it lacks does not.
    Recorded m = mysql8();
    m.rows[std::string(kVersionSql)] = {{"10.11.6-MARIADB"}};
    m.rows.erase("SHOW VARIABLES LIKE 'binlog_row_value_options'");
    m.rows["SHOW VARIABLES LIKE 'binlog_transaction_compression'"] = {};
    EXPECT_NO_THROW(precheck(m.query()));
    m.rows["SHOW VARIABLES LIKE 'binlog_format'"] = {};
    EXPECT_EQ(transfer_message([&] { precheck(m.query()); }), "probe binlog_format: no row returned");
    m.errors.emplace(std::string(kVersionSql), MyError(MyErrorKind::Client, "Lost connection to server"));
    EXPECT_EQ(transfer_message([&] { precheck(m.query()); }), "probe version: Lost connection to server");
}

MyError parse_error(std::string text) {
    return MyError(MyErrorKind::Server, "ERROR 1064 (42000): " + std::move(text), 1064, "42000");
}

TEST(MySourcePosition, FallsBackOnlyOnSyntaxErrors) {
    const std::string english =
        "You have an error in your SQL syntax; check the manual that corresponds to your MariaDB server version "
        "for the right syntax to use near 'BINARY LOG STATUS' at line 1";
    const std::string german =
        "Fehler in der SQL-Syntax. Bitte die korrekte Syntax im Handbuch nachschlagen bei "
        "'BINARY LOG STATUS' in Zeile 1";
    using Pos = std::pair<std::string, uint32_t>;

    Recorded mysql84;  // MySQL 8.4 knows the new form and has dropped the old one
    mysql84.rows["SHOW BINARY LOG STATUS"] = {{"binlog.000042", "157", "", "", ""}};
    EXPECT_EQ(master_position(mysql84.query()), (Pos{"binlog.000042", 157}));
    EXPECT_EQ(mysql84.asked.size(), 1u);

    for (const MyError& first :
         {parse_error(english), parse_error(german), MyError(MyErrorKind::Client, "near: " + english)}) {
        Recorded r;
        r.errors.emplace("SHOW BINARY LOG STATUS", first);
        r.rows["SHOW MASTER STATUS"] = {{"mysql-bin.000003", "4294967300", "", ""}};
        EXPECT_EQ(master_position(r.query()), (Pos{"mysql-bin.000003", 4})) << first.what();
        r.errors.emplace("SHOW MASTER STATUS", first);
        EXPECT_EQ(transfer_message([&] { (void)master_position(r.query()); }),
                  "cannot read binlog coordinates (tried SHOW BINARY LOG STATUS and SHOW MASTER STATUS)");
    }

    Recorded off;  // binary logging off: an empty answer, and no second try
    off.rows["SHOW BINARY LOG STATUS"] = {};
    EXPECT_EQ(transfer_message([&] { (void)master_position(off.query()); }), "SHOW BINARY LOG STATUS: no row returned");
    EXPECT_EQ(off.asked.size(), 1u);

    Recorded denied;
    denied.errors.emplace("SHOW BINARY LOG STATUS",
                          MyError(MyErrorKind::Server, "ERROR 1227 (42000): Access denied", 1227, "42000"));
    EXPECT_EQ(transfer_message([&] { (void)master_position(denied.query()); }),
              "SHOW BINARY LOG STATUS: ERROR 1227 (42000): Access denied");

    Recorded garbled;
    garbled.rows["SHOW BINARY LOG STATUS"] = {{"binlog.000001", "-3"}};
    EXPECT_EQ(transfer_message([&] { (void)master_position(garbled.query()); }),
              "SHOW BINARY LOG STATUS: column 1 is not an unsigned 64-bit number");
}

TEST(MySourceIdentity, UuidElseServerId) {
    Recorded mysql;
    mysql.rows["SELECT @@server_uuid"] = {{"3e11fa47-71ca-11e1-9e33-c80aa9429562"}};
    EXPECT_EQ(server_identity(mysql.query()), "uuid:3e11fa47-71ca-11e1-9e33-c80aa9429562");

    Recorded maria;  // no such variable: error 1193
    maria.rows["SELECT CAST(@@server_id AS CHAR)"] = {{"4711"}};
    EXPECT_EQ(server_identity(maria.query()), "id:4711");
    maria.rows["SELECT @@server_uuid"] = {{std::nullopt}};
    EXPECT_EQ(server_identity(maria.query()), "id:4711");

    Recorded none;
    none.errors.emplace("SELECT CAST(@@server_id AS CHAR)", MyError(MyErrorKind::Client, "server gone"));
    EXPECT_EQ(transfer_message([&] { (void)server_identity(none.query()); }), "probe server identity: server gone");
}

TEST(MySourceIdentity, ValueIsFnv1aAndNeverZero) {
    EXPECT_EQ(identity_value(""), 0xcbf29ce484222325ull);
    EXPECT_EQ(identity_value("a"), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(identity_value("foobar"), 0x85944171f73967e8ull);
    EXPECT_NE(identity_value("id:1"), identity_value("id:2"));
}

// A pool that never connects: the layouts below come from the session's caches.
platform::MyPool idle_pool() {
    platform::MyConnectOptions o;
    o.host = "127.0.0.1";
    o.port = 1;
    platform::MyPoolOptions opts;
    opts.connect_at_open = false;
    opts.acquire_timeout = std::chrono::milliseconds(200);
    return platform::MyPool::open(o, opts);
}

TEST(MySourceLayout, SessionTracksTheMembersByQualifiedName) {
    std::vector<myrun::MyCtx> members(3);
    members[0].qualified = "shop.orders";
    members[0].keys = {"id"};
    members[1].qualified = "shop.items";
    members[1].keys = {"b", "a"};
    members[2].qualified = "shop.orders";  // the later member wins
    members[2].keys = {"k"};
    const MySession session("binlog.000042", members);
    EXPECT_EQ(session.file, "binlog.000042");
    EXPECT_EQ(session.tracked, (KeyMap{{"shop.orders", {"k"}}, {"shop.items", {"b", "a"}}}));
    EXPECT_TRUE(session.layouts.empty());
    EXPECT_TRUE(session.binlog.schemas.empty());
}

TEST(MySourceLayout, FromTheSessionsCaches) {
    const platform::MyPool pool = idle_pool();
    MySession session("binlog.000001");
    session.track("shop.orders", {"b", "a"});
    session.track("shop.orders", {"a", "b"});  // a later member replaces an earlier one
    session.binlog.schemas["shop.orders"] = schema_from_rows(
        "shop", "orders",
        std::vector<MyTextRow>{col("a", "PRI", "int", "int"), col("b", "PRI", "timestamp", "timestamp"),
                               col("c", "", "blob", "blob")});

    const auto layout = layout_for(session, pool, "shop.orders");
    EXPECT_EQ(layout->columns, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(layout->key_columns, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(layout->key_idx, (std::vector<size_t>{0, 1}));
    EXPECT_EQ(layout->type_ids, (std::vector<uint32_t>{23, 1184, 17}));
    EXPECT_EQ(layout_for(session, pool, "shop.orders"), layout);  // shared, not rebuilt

    EXPECT_EQ(transfer_message([&] { (void)layout_for(session, pool, "orders"); }),
              "log_based: orders is not db.table");
    session.binlog.schemas["shop.other"] = session.binlog.schemas["shop.orders"];
    EXPECT_EQ(transfer_message([&] { (void)layout_for(session, pool, "shop.other"); }),
              "log_based: shop.other is not tracked");
    EXPECT_FALSE(session.layouts.contains("shop.other"));

    session.track("shop.gone", {"x"});
    session.binlog.schemas["shop.gone"] = session.binlog.schemas["shop.orders"];
    EXPECT_NE(transfer_message([&] {
                  (void)layout_for(session, pool, "shop.gone");
              }).find("key column 'x' is not among the source's columns (a, b, c)"),
              std::string::npos);
    EXPECT_FALSE(session.layouts.contains("shop.gone"));
}

// The decoder writes TIMESTAMP cells in UTC with "+00" and binary cells as
// "\x" hex; the layout's type ids let the MySQL apply write them as the full
// load did, which a type id of 0 would not.
TEST(MySourceLayout, TypeIdsRenderCellsAsTheFullLoadWroteThem) {
    const platform::MyPool pool = idle_pool();
    MySession session("binlog.000001");
    session.track("s.t", {"id"});
    session.binlog.schemas["s.t"] = schema_from_rows(
        "s", "t",
        std::vector<MyTextRow>{col("id", "PRI", "int", "int"), col("ts", "", "timestamp(6)", "timestamp"),
                               col("b", "", "blob", "blob"), col("bits", "", "bit(9)", "bit"),
                               col("v", "", "varchar(9)", "varchar", "utf8mb4")});
    const auto layout = layout_for(session, pool, "s.t");
    const std::string_view cells[] = {"7", "2024-02-29 23:59:59.000001+00", "\\x00ff", "\\x01ff", "a+00"};
    std::string out;
    for (size_t i = 0; i < layout->columns.size(); ++i) {
        if (i > 0) out += '|';
        render_my_value(cells[i], layout->type_ids[i], out);
    }
    EXPECT_EQ(out, "7|2024-02-29 23:59:59.000001|00ff|01ff|a+00");
}

}  // namespace
}  // namespace quarry::logbased::mysource
