// The MySQL change source against two private MariaDB servers of its own
// (tests/integration/test_my_source.py starts them): these suites change
// global settings, so they never run against the shared session server.

#include "core/logbased/mysource.h"
#include "core/logbased/myrun.h"

#include "error_text.h"
#include "my_live.h"

#include <map>
#include <string>
#include <vector>

#include "core/common/options.h"
#include "platform/my_pool.h"
#include "platform/mysql.h"

namespace quarry::logbased::mysource {
namespace {

using quarry::testing::invalid_input_message;
using quarry::testing::my_deadline;
using quarry::testing::my_options;
using quarry::testing::transfer_message;

#define MYSRC_A "QUARRY_TEST_MYSRC_URL"
#define MYSRC_B "QUARRY_TEST_MYSRC_URL2"
constexpr const char* kA = MYSRC_A;
constexpr const char* kB = MYSRC_B;

platform::MyConn admin(const char* var = kA) { return platform::MyConn::connect(my_options(var), my_deadline()); }

std::string url(const char* var = kA) { return quarry::testing::live_env(var); }

// Sets a global setting for the test's duration; connections made afterwards see it.
class GlobalSetting {
public:
    GlobalSetting(std::string name, const std::string& value) : name_(std::move(name)) {
        platform::MyConn c = admin();
        old_ = c.query("SHOW GLOBAL VARIABLES LIKE '" + name_ + "'").at(0).at(1).value_or("");
        c.exec("SET GLOBAL " + name_ + " = '" + value + "'");
    }
    ~GlobalSetting() {
        try {
            admin().exec("SET GLOBAL " + name_ + " = '" + old_ + "'");
        } catch (const std::exception& e) {
            ADD_FAILURE() << "restoring " << name_ << ": " << e.what();
        }
    }
    GlobalSetting(const GlobalSetting&) = delete;
    GlobalSetting& operator=(const GlobalSetting&) = delete;

private:
    std::string name_;
    std::string old_;
};

class MySourceLive : public ::testing::Test {
protected:
    void SetUp() override {
        QUARRY_REQUIRE_LIVE(MYSRC_A);
        QUARRY_REQUIRE_LIVE(MYSRC_B);
    }
};

TEST_F(MySourceLive, PrecheckRefusesEachSettingWithTheValueFound) {
    EXPECT_NO_THROW(precheck(myrun::control_pool(url())));
    const std::string restart = " in the [mysqld] section of the server's option file and restart the server";
    const std::string until_restart = ", which holds until the server restarts";
    const std::string reconnect =
        until_restart + ", and reconnect every client that writes: a session keeps the value it started with";
    const std::string format_remedy = " — change capture reads each change as the rows it wrote, which only ROW logs; "
                                      "put binlog_format = ROW" +
                                      restart + ", or run SET GLOBAL binlog_format = 'ROW'" + reconnect;
    const std::string image_remedy =
        " — MINIMAL and NOBLOB leave unchanged columns out of the rows logged, which then cannot be replicated "
        "faithfully; put binlog_row_image = FULL" +
        restart + ", or run SET GLOBAL binlog_row_image = 'FULL'" + reconnect;
    struct Case {
        std::string name;
        std::string value;
        std::string want;
    };
    const Case cases[] = {
        {"binlog_format", "MIXED", "log_based: binlog_format=MIXED" + format_remedy},
        {"binlog_format", "STATEMENT", "log_based: binlog_format=STATEMENT" + format_remedy},
        {"binlog_row_image", "MINIMAL", "log_based: binlog_row_image=MINIMAL" + image_remedy},
        {"binlog_row_image", "NOBLOB", "log_based: binlog_row_image=NOBLOB" + image_remedy},
        {"log_bin_compress", "ON",
         "log_based: log_bin_compress=ON — change capture does not read compressed binlog events; put "
         "log_bin_compress = OFF" +
             restart + ", or run SET GLOBAL log_bin_compress = 'OFF'" + until_restart},
    };
    for (const Case& c : cases) {
        GlobalSetting set(c.name, c.value);
        EXPECT_EQ(invalid_input_message([&] { precheck(myrun::control_pool(url())); }), c.want);
    }
    EXPECT_NO_THROW(precheck(myrun::control_pool(url())));
}

TEST_F(MySourceLive, CoordinatesThroughTheFallbackInAnyLanguage) {
    for (const char* language : {"en_US", "de_DE"}) {
        GlobalSetting set("lc_messages", language);
        platform::MyConn c = admin();
        // The server really answers the first form with a syntax error, in
        // German under de_DE.
        try {
            (void)c.query("SHOW BINARY LOG STATUS");
            ADD_FAILURE() << "SHOW BINARY LOG STATUS answered";
        } catch (const platform::MyError& e) {
            EXPECT_EQ(e.code(), 1064u);
            const bool english =
                std::string_view(e.what()).find("You have an error in your SQL syntax") != std::string_view::npos;
            EXPECT_EQ(english, std::string_view(language) == "en_US") << e.what();
        }
        c.exec("CREATE TABLE IF NOT EXISTS pos_probe (id INT PRIMARY KEY)");
        c.exec("INSERT INTO pos_probe VALUES (1) ON DUPLICATE KEY UPDATE id = id");
        const platform::MyTextRow server = c.query("SHOW MASTER STATUS").at(0);
        const auto [file, pos] = master_position(myrun::control_pool(url()));
        EXPECT_EQ(file, *server.at(0));
        EXPECT_EQ(std::to_string(pos), *server.at(1));
        EXPECT_EQ(pack_pos(file, pos) >> 32, std::stoull(file.substr(file.rfind('.') + 1)));
        EXPECT_EQ(myrun::prefix_of(file) + file.substr(file.rfind('.')), file);
        EXPECT_EQ(file_name(myrun::prefix_of(file), pack_pos(file, pos) >> 32), file);
    }
}

TEST_F(MySourceLive, SchemasFromTheCatalog) {
    platform::MyConn c = admin();
    c.exec("DROP DATABASE IF EXISTS src_a");
    c.exec("CREATE DATABASE src_a");
    c.exec(
        "CREATE TABLE src_a.`b.c` (a INT, b VARCHAR(5) CHARACTER SET utf8mb3, c BIGINT UNSIGNED, "
        "d ENUM('x','y''z') CHARACTER SET ascii, e BLOB, f VARBINARY(4), g TIMESTAMP NULL, h JSON, "
        "PRIMARY KEY (c, a), UNIQUE KEY (b))");
    c.exec(
        "CREATE TABLE src_a.bad (id INT PRIMARY KEY, c1 VARCHAR(5) CHARACTER SET latin1, "
        "c2 TEXT CHARACTER SET cp1251, c3 TEXT CHARACTER SET utf8mb4)");
    const platform::MyPool pool = myrun::control_pool(url());

    const wire::mybinlog::TableSchema s = fetch_schema(pool, "src_a", "b.c");
    EXPECT_EQ(s.names, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h"}));
    EXPECT_EQ(s.keys, (std::vector<bool>{true, false, true, false, false, false, false, false}));
    EXPECT_EQ(s.is_unsigned, (std::vector<bool>{false, false, true, false, false, false, false, false}));
    EXPECT_EQ(s.binary, (std::vector<bool>{false, false, false, false, true, true, false, false}));
    ASSERT_NE(s.labels[3], nullptr);
    EXPECT_EQ(*s.labels[3], (std::vector<std::string>{"x", "y'z"}));
    // MariaDB's JSON is LONGTEXT with a check: text, not refused.
    EXPECT_EQ(s.type_ids, (std::vector<uint32_t>{23, 25, 1700, 25, 17, 17, 1184, 25}));

    EXPECT_EQ(invalid_input_message([&] { (void)fetch_schema(pool, "src_a", "bad"); }),
              "log_based: src_a.bad has string column(s) in a non-UTF-8 charset: c1 (latin1), c2 (cp1251). The "
              "binlog carries their bytes in the column's own charset while a bootstrap reads them decoded through "
              "the utf8mb4 connection, so the destination would mix encodings with no error. Convert them at the "
              "source (ALTER TABLE … MODIFY <col> … CHARACTER SET utf8mb4), expose the column through a view that "
              "casts it, or use mode='replace'/'append' for this table.");
    EXPECT_EQ(invalid_input_message([&] { (void)fetch_schema(pool, "src_a", "nope"); }), "source table src_a.nope not found");
    EXPECT_EQ(invalid_input_message([&] { (void)fetch_schema(pool, "src_a'", "b.c"); }), "source table src_a'.b.c not found");
}

// The catalog reads of one table, as the general log counts them.
size_t catalog_reads(platform::MyConn& c, const std::string& table) {
    const auto rows = c.query(
        "SELECT COUNT(*) FROM mysql.general_log WHERE command_type = 'Execute' AND "
        "CAST(argument AS CHAR) LIKE '%information_schema.columns%' AND CAST(argument AS CHAR) LIKE ?",
        {platform::MyParam("%'" + table + "'%")});
    return std::stoul(*rows.at(0).at(0));
}

TEST_F(MySourceLive, LayoutsReadTheCatalogOncePerSession) {
    platform::MyConn c = admin();
    c.exec("DROP DATABASE IF EXISTS src_l");
    c.exec("CREATE DATABASE src_l");
    c.exec("CREATE TABLE src_l.orders (a INT, b INT, t TIMESTAMP NULL, p BLOB, PRIMARY KEY (b, a))");
    c.exec("CREATE TABLE src_l.other (id INT PRIMARY KEY)");
    c.exec("SET GLOBAL log_output = 'TABLE'");
    c.exec("TRUNCATE mysql.general_log");
    c.exec("SET GLOBAL general_log = 'ON'");
    const platform::MyPool pool = myrun::control_pool(url());

    MySession session("binlog.000001");
    session.track("src_l.orders", {"b", "a"});
    const auto first = layout_for(session, pool, "src_l.orders");
    const auto again = layout_for(session, pool, "src_l.orders");
    EXPECT_EQ(first, again);
    EXPECT_EQ(first->key_columns, (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(first->key_idx, (std::vector<size_t>{1, 0}));
    EXPECT_EQ(first->type_ids, (std::vector<uint32_t>{23, 23, 1184, 17}));

    EXPECT_EQ(transfer_message([&] { (void)layout_for(session, pool, "src_l.other"); }),
              "log_based: src_l.other is not tracked");
    EXPECT_EQ(transfer_message([&] { (void)layout_for(session, pool, "src_l.other"); }),
              "log_based: src_l.other is not tracked");
    EXPECT_EQ(transfer_message([&] { (void)layout_for(session, pool, "orders"); }),
              "log_based: orders is not db.table");

    // A schema change clears the caches: the next request reads again.
    session.binlog.schemas.clear();
    session.layouts.clear();
    EXPECT_NE(layout_for(session, pool, "src_l.orders"), first);

    c.exec("SET GLOBAL general_log = 'OFF'");
    EXPECT_EQ(catalog_reads(c, "orders"), 2u);
    EXPECT_EQ(catalog_reads(c, "other"), 1u);
}

TEST_F(MySourceLive, ServersAreKnownByTheirServerId) {
    for (const char* var : {kA, kB}) {
        const std::string id = *admin(var).query("SELECT @@server_id").at(0).at(0);
        const std::string identity = server_identity(myrun::control_pool(url(var)));
        EXPECT_EQ(identity, "id:" + id);
        EXPECT_EQ(identity_value(identity), identity_value("id:" + id));
    }
    EXPECT_NE(server_identity(myrun::control_pool(url(kA))), server_identity(myrun::control_pool(url(kB))));
}

TEST_F(MySourceLive, ControlPoolFailureHidesThePassword) {
    const platform::MyConnectOptions o = my_options(kA);
    const std::string wrong = "mysql://" + o.user + ":s3cr3t-wr0ng@127.0.0.1:" + std::to_string(o.port) + "/quarry";
    const std::string msg =
        quarry::testing::error_message(ErrorKind::Connect, [&] { (void)myrun::control_pool(wrong); });
    EXPECT_TRUE(msg.starts_with("mysql source: ")) << msg;
    EXPECT_NE(msg.find("1045"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("s3cr3t"), std::string::npos) << msg;
}

TEST_F(MySourceLive, MembersFromTheCatalog) {
    platform::MyConn c = admin();
    c.exec("DROP DATABASE IF EXISTS shop");
    c.exec("DROP DATABASE IF EXISTS a");
    c.exec("CREATE DATABASE shop");
    c.exec("CREATE DATABASE a");
    c.exec("CREATE TABLE shop.orders (x INT, a INT, b INT, PRIMARY KEY (b, a))");
    c.exec("CREATE TABLE shop.nokey (x INT, UNIQUE KEY (x))");
    c.exec("CREATE TABLE a.`b.c` (id INT PRIMARY KEY)");
    c.exec("CREATE TABLE a.orders (id INT PRIMARY KEY)");
    const platform::MyPool pool = myrun::control_pool(url());
    const std::string db = myrun::default_database(url().substr(0, url().rfind('/')) + "/shop");
    ASSERT_EQ(db, "shop");
    TransferOptions options;

    const std::vector<std::string> tables = {"shop.orders", "a.b.c"};
    const std::vector<myrun::MyCtx> members = myrun::resolve(pool, db, tables, options);
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].table, "shop.orders");
    EXPECT_EQ(members[0].qualified, "shop.orders");
    EXPECT_EQ(members[0].dest, "orders");
    EXPECT_EQ(members[0].keys, (std::vector<std::string>{"b", "a"}));  // the key as declared, as a full load makes it
    EXPECT_EQ(members[0].source_id, "mysql:shop.orders");
    EXPECT_EQ(members[1].qualified, "a.b.c");
    EXPECT_EQ(members[1].dest, "b.c");
    EXPECT_EQ(members[1].keys, (std::vector<std::string>{"id"}));
    EXPECT_EQ(members[1].source_id, "mysql:a.b.c");

    // The bare name reaches the same table through the URL's database.
    options.dest_table = "renamed";
    const std::vector<std::string> bare = {"orders"};
    const std::vector<myrun::MyCtx> one = myrun::resolve(pool, db, bare, options);
    EXPECT_EQ(one.at(0).table, "orders");
    EXPECT_EQ(one[0].qualified, members[0].qualified);
    EXPECT_EQ(one[0].source_id, members[0].source_id);
    EXPECT_EQ(one[0].dest, "renamed");  // dest_table names the one table of a group of one
    EXPECT_EQ(myrun::resolve(pool, db, tables, options)[0].dest, "orders");

    struct Refusal {
        std::vector<std::string> tables;
        std::string want;
    };
    const Refusal refusals[] = {
        {{"shop.nokey"},
         "log_based: shop.nokey has no primary key — updates/deletes need an identity. Add a PK first."},
        {{"orders", "shop.missing"}, "source table shop.missing not found"},
        {{"shop.orders", "a.orders"}, "log_based: two tables resolve to the same destination name"},
    };
    for (const Refusal& r : refusals)
        EXPECT_EQ(invalid_input_message([&] { (void)myrun::resolve(pool, db, r.tables, TransferOptions{}); }), r.want);
}

TEST_F(MySourceLive, StoredIdentityOfAnotherServerIsRefused) {
    const std::vector<std::string> tables = {"quarry.ident_t"};
    for (const char* var : {kA, kB}) {
        platform::MyConn c = admin(var);
        c.exec("CREATE TABLE IF NOT EXISTS quarry.ident_t (id INT PRIMARY KEY)");
    }
    const uint64_t first = identity_value(server_identity(myrun::control_pool(url(kA))));
    std::map<std::string, uint64_t> stored;
    const myrun::ReadState read = [&](std::string_view dest, std::string_view key) -> std::optional<uint64_t> {
        auto it = stored.find(std::string(dest) + "|" + std::string(key));
        if (it == stored.end()) return std::nullopt;
        return it->second;
    };

    // A run against the first server: nothing stored yet, the member is listed and stamped.
    const platform::MyPool pool_a = myrun::control_pool(url(kA));
    const auto members_a = myrun::resolve(pool_a, "quarry", tables, TransferOptions{});
    const auto unstamped = myrun::identity_check(read, members_a, first);
    ASSERT_EQ(unstamped.size(), 1u);
    EXPECT_EQ(unstamped[0], (myrun::IdentityRow{"ident_t", "server-identity:mysql:quarry.ident_t"}));
    stored[unstamped[0].first + "|" + unstamped[0].second] = first;
    EXPECT_TRUE(myrun::identity_check(read, members_a, first).empty());

    // The same group with the URL now reaching the second server.
    const platform::MyPool pool_b = myrun::control_pool(url(kB));
    const auto members_b = myrun::resolve(pool_b, "quarry", tables, TransferOptions{});
    const uint64_t second = identity_value(server_identity(pool_b));
    EXPECT_NE(second, first);
    EXPECT_NE(invalid_input_message([&] {
                  (void)myrun::identity_check(read, members_b, second);
              }).find("log_based: quarry.ident_t was last drained from a DIFFERENT MySQL server"),
              std::string::npos);
}

}  // namespace
}  // namespace quarry::logbased::mysource
