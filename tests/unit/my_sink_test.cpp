// The MySQL destination's pieces: stream ids of file names, type texts a
// source may hand in, literal escaping, URL refusals; and on the real server
// the LOCAL INFILE hook (only registered streams are served) and the lease
// claim's lock-wait setting.

#include "core/sink/my/sink.h"

#include "core/sink/my/guard.h"
#include "core/sink/my/loader.h"
#include "my_live.h"

#include <gtest/gtest.h>

#include <string>

namespace quarry::sink {
namespace {

using quarry::testing::my_url;

TEST(MySqlSink, InfileIdsOfFileNames) {
    const struct {
        const char* name;
        uint64_t id;
    } cases[] = {
        {"quarry:0", 0},
        {"quarry:17", 17},
        {"quarry:+5", 5},
        {"quarry:", UINT64_MAX},
        {"quarry:-1", UINT64_MAX},
        {"quarry:x", UINT64_MAX},
        {"/etc/passwd", UINT64_MAX},
        {"quarry:18446744073709551616", UINT64_MAX},
        {"quarry:5 ", UINT64_MAX},
        {"\xff\xfequarry:1", UINT64_MAX},
    };
    for (const auto& c : cases) EXPECT_EQ(my_infile_id(c.name), c.id) << c.name;
}

TEST(MySqlSink, SourceTypeTextsAreOneColumnTypeOrRefused) {
    for (const char* ok : {"int", "int(11) unsigned zerofill", "varchar(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin",
                           "enum('a','b''c','d\\'e',')')", "decimal(10,2)", "double precision", "datetime(6)",
                           "set('x, y')", "longtext CHARSET latin1"}) {
        EXPECT_TRUE(my_column_type_ok(ok)) << ok;
    }
    for (const char* bad :
         {"", "int, evil int", "int) ; DROP TABLE t; --", "int DEFAULT 1", "enum('a", "int(1", "varchar(10) COLLATE",
          "int /* x */", "int NOT NULL", "(int)", "1int", "int GENERATED ALWAYS AS (1)"}) {
        EXPECT_FALSE(my_column_type_ok(bad)) << bad;
    }
}

TEST(MySqlSink, LiteralsTypesAndLengths) {
    EXPECT_EQ(sql_lit("\\'"), "\\\\''");
    EXPECT_EQ(my_fq("d`b", "t`"), "`d``b`.`t```");
    EXPECT_EQ(my_type_of(Delivered::integer(3, true), "c"), "BIGINT UNSIGNED");
    EXPECT_EQ(my_type_of(Delivered::decimal(65, 30), "c"), "DECIMAL(65,30)");
    for (auto [p, s] : {std::pair{66, 0}, {10, 31}, {10, 11}, {0, 0}}) {
        EXPECT_THROW((void)my_type_of(Delivered::decimal(p, s), "c"), Error) << p << "," << s;
    }
    EXPECT_EQ(bounded_char_len("character varying(255)"), 255u);
    EXPECT_EQ(bounded_char_len("character(10)"), 10u);
    EXPECT_EQ(bounded_char_len("character varying(+7)"), 7u);
    for (const char* none : {"character varying", "character varying()", "varchar(10)", "character varying(4294967296)",
                             "character varying(-1)"}) {
        EXPECT_EQ(bounded_char_len(std::string(none)), std::nullopt) << none;
    }
}

TEST(MySqlSink, DestinationUrlRefusals) {
    const struct {
        const char* url;
        const char* text;
    } cases[] = {
        {"mysql://u@127.0.0.1/db?ssl-mode=preferred",
         "ssl-mode=preferred is not available for a MySQL DESTINATION — the client here connects with TLS or "
         "without it, with no attempt-and-fall-back. Choose disabled, required or verify_identity."},
        {"mysql://u@127.0.0.1/db?sslmode=Sometimes",
         "ssl-mode=sometimes is not a MySQL ssl mode — use disabled, required or verify_identity"},
        {"mysql://u@127.0.0.1/", "mysql url needs a database"},
        {"mysql://u@127.0.0.1", "mysql url needs a database"},
    };
    for (const auto& c : cases) {
        try {
            (void)MySqlSink::shared_pool(c.url);
            ADD_FAILURE() << c.url;
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::InvalidInput) << c.url;
            EXPECT_EQ(e.message(), c.text) << c.url;
        }
    }
    // The later key wins, and a loopback host gets no TLS hint.
    const MySqlShared s = MySqlSink::shared_pool("mysql://u@localhost/db?ssl-mode=required&ssl-mode=disabled");
    EXPECT_EQ(s.tls_hint, nullptr);
    EXPECT_NE(MySqlSink::shared_pool("mysql://u@db.example.com/db").tls_hint, nullptr);
}

TEST(LiveMySqlSink, OnlyRegisteredStreamsAreServed) {
    QUARRY_REQUIRE_LIVE("QUARRY_TEST_MY_URL");
    const MySqlShared shared = MySqlSink::shared_pool(my_url());
    const platform::CancelToken cancel;
    auto conn = shared.conn(cancel);
    (void)conn->exec("DROP TABLE IF EXISTS my_sink_infile");
    (void)conn->exec("CREATE TABLE my_sink_infile (id INT PRIMARY KEY, t TEXT)");
    const auto refused = [&](const std::string& file) -> std::string {
        try {
            (void)conn->exec("LOAD DATA LOCAL INFILE '" + file + "' INTO TABLE my_sink_infile");
        } catch (const platform::MyError& e) {
            return e.what();
        }
        return "loaded";
    };
    EXPECT_NE(refused("/etc/passwd").find("quarry: no infile stream for id 18446744073709551615"), std::string::npos)
        << refused("/etc/passwd");
    EXPECT_NE(refused("quarry:999").find("quarry: no infile stream for id 999"), std::string::npos);

    const uint64_t first = shared.register_infile("1\tone\n2\ttwo\n");
    const MySqlShared copy = shared;  // copies draw from one counter
    const uint64_t second = copy.register_infile("");
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(conn->exec("LOAD DATA LOCAL INFILE 'quarry:" + std::to_string(first) + "' INTO TABLE my_sink_infile"),
              2u);
    // Served once: the same name again is refused.
    EXPECT_NE(refused("quarry:" + std::to_string(first)).find("quarry: no infile stream for id"), std::string::npos);
    EXPECT_EQ(conn->exec("LOAD DATA LOCAL INFILE 'quarry:" + std::to_string(second) + "' INTO TABLE my_sink_infile"),
              0u);
    copy.forget_infile(second);  // already taken: nothing to do
    EXPECT_EQ(conn->query("SELECT COUNT(*) FROM my_sink_infile")[0][0], "2");
    (void)conn->exec("DROP TABLE my_sink_infile");
}

TEST(LiveMySqlSink, ALeaseClaimLeavesNoShortLockWaitOnThePooledConnection) {
    QUARRY_REQUIRE_LIVE("QUARRY_TEST_MY_URL");
    const MySqlShared shared = MySqlSink::shared_pool(my_url());
    const platform::CancelToken cancel;
    {
        auto conn = shared.conn(cancel);
        (void)conn->exec("DROP TABLE IF EXISTS _quarry_lease");
        (void)conn->exec(
            "CREATE TABLE _quarry_lease (dest_key VARCHAR(255), token VARCHAR(32), expires_at DATETIME(6), "
            "collected TINYINT, PRIMARY KEY (dest_key, token))");
        (void)conn->exec(
            "INSERT INTO _quarry_lease VALUES ('d.t', 'old', UTC_TIMESTAMP(6) - INTERVAL 1 MINUTE, 0), "
            "('d.t', 'live', UTC_TIMESTAMP(6) + INTERVAL 1 HOUR, 0)");
    }
    MyGuard guard(shared);
    EXPECT_EQ(guard.lease_claim("d.t", "old", cancel), guard::ClaimOutcome::Taken);
    EXPECT_EQ(guard.lease_claim("d.t", "old", cancel), guard::ClaimOutcome::Taken);
    EXPECT_EQ(guard.lease_claim("d.t", "live", cancel), guard::ClaimOutcome::Busy);
    EXPECT_EQ(guard.lease_claim("d.t", "none", cancel), guard::ClaimOutcome::Absent);
    {
        // The only idle connection is the one the claims used.
        auto conn = shared.conn(cancel);
        EXPECT_NE(conn->query("SELECT @@session.innodb_lock_wait_timeout")[0][0], "1");
        EXPECT_EQ(conn->query("SELECT collected FROM _quarry_lease WHERE token = 'old'")[0][0], "1");
    }
    // A row held by another transaction answers busy after the short wait.
    auto holder = shared.conn(cancel);
    (void)holder->exec("START TRANSACTION");
    (void)holder->query("SELECT * FROM _quarry_lease WHERE token = 'live' FOR UPDATE");
    auto expired = shared.conn(cancel);
    EXPECT_EQ(guard.lease_claim("d.t", "live", cancel), guard::ClaimOutcome::Busy);
    (void)holder->exec("ROLLBACK");
    guard.lease_close("d.t", "old", cancel);
    EXPECT_EQ(guard.lease_get("d.t", "old", cancel), std::nullopt);
    (void)expired->exec("DROP TABLE _quarry_lease");
    EXPECT_EQ(guard.lease_get("d.t", "live", cancel), std::nullopt);
    EXPECT_EQ(guard.lease_claim("d.t", "live", cancel), guard::ClaimOutcome::Absent);
}

TEST(LiveMySqlSink, ALoaderFailsWhenTheServerStoresFewerRowsThanItSent) {
    QUARRY_REQUIRE_LIVE("QUARRY_TEST_MY_URL");
    auto sink = MySqlSink::bind(MySqlSink::shared_pool(my_url()), "loaded",
                                naming::RunId::mint_token(naming::RunKind::Replace, "test"));
    const platform::CancelToken cancel;
    sink->exec("DROP TABLE IF EXISTS " + sink->fq(sink->staging_name), cancel);
    // A key in the staging table makes the server drop a duplicate row with a warning.
    sink->exec("CREATE TABLE " + sink->fq(sink->staging_name) + " (k VARCHAR(8) PRIMARY KEY, `b``in` LONGBLOB)",
               cancel);
    sink->staged = {"k", "b`in"};
    {
        auto loader = sink->loader(cancel);
        // Raw bytes, escaped: NUL, one that is no UTF-8, a tab and a backslash.
        loader->send("a\t\\0\xff\\t\\\\\nb\t\\N\n", cancel);
        EXPECT_EQ(loader->finish(cancel), 2u);
    }
    auto loader = sink->loader(cancel);
    loader->send("c\ta\nC\tb\n", cancel);
    try {
        (void)loader->finish(cancel);
        ADD_FAILURE() << "the lost row went unnoticed";
    } catch (const Error& e) {
        EXPECT_NE(e.message().find("LOAD DATA: the server stored 1 of the 2 rows sent; the others became warnings "
                                   "(Warning 1062: Duplicate entry"),
                  std::string::npos)
            << e.message();
    }
    EXPECT_EQ(sink->scalar("SELECT GROUP_CONCAT(k, '=', IFNULL(HEX(`b``in`), 'null') ORDER BY k) FROM " +
                               sink->fq(sink->staging_name),
                           cancel),
              "a=00FF095C,b=null,c=61");
    sink->exec("DROP TABLE " + sink->fq(sink->staging_name), cancel);
}

TEST(LiveMySqlSink, ALoaderFailsWhenTheServerBendsAValueAndLeavesNoSessionBehind) {
    QUARRY_REQUIRE_LIVE("QUARRY_TEST_MY_URL");
    auto sink = MySqlSink::bind(MySqlSink::shared_pool(my_url()), "bent",
                                naming::RunId::mint_token(naming::RunKind::Replace, "test"));
    const platform::CancelToken cancel;
    sink->exec("DROP TABLE IF EXISTS " + sink->fq(sink->staging_name), cancel);
    sink->exec("CREATE TABLE " + sink->fq(sink->staging_name) + " (k INT, v TINYINT, d DECIMAL(4,2))", cancel);
    sink->staged = {"k", "v", "d"};
    // A LOCAL load turns what strict mode refuses into warnings: 300 is stored
    // as 127, and 1.005 as 1.01 with a note.
    for (const char* rows : {"1\t300\t1\n", "2\t1\t1.005\n"}) {
        auto loader = sink->loader(cancel);
        loader->send(rows, cancel);
        try {
            (void)loader->finish(cancel);
            ADD_FAILURE() << "the bent value went unnoticed: " << rows;
        } catch (const Error& e) {
            EXPECT_EQ(e.message().rfind("LOAD DATA into bent: the server changed values to make them fit, and "
                                        "nothing was published (",
                                        0),
                      0u)
                << e.message();
        }
    }
    // The loaders' connections never went back to the pool with their
    // session: every pooled connection runs the destination's own.
    auto conn = sink->shared.conn(cancel);
    EXPECT_EQ(conn->query("SELECT @@session.sql_mode")[0][0],
              "NO_AUTO_VALUE_ON_ZERO,STRICT_ALL_TABLES,NO_ENGINE_SUBSTITUTION");
    EXPECT_NE(conn->query("SELECT @@session.net_read_timeout")[0][0], "3600");
    sink->exec("DROP TABLE " + sink->fq(sink->staging_name), cancel);
}

}  // namespace
}  // namespace quarry::sink
