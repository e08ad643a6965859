// The Connector/C wrapper against the private MariaDB server: logins and TLS,
// statements with bound parameters, streamed rows of every column type, and
// waits that a cancel or a deadline ends.

#include "platform/mysql.h"

#include "my_live.h"
#include "scoped_env.h"
#include "stall_listener.h"
#include "wait_for.h"

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace quarry::platform {
namespace {

using quarry::testing::live_env;
using quarry::testing::my_deadline;
using quarry::testing::my_options;
using quarry::testing::ScopedEnv;
using Clock = std::chrono::steady_clock;

// A NULL cell becomes the word "NULL", the same result as a cell holding those four letters. The
// length comes from the cell, so a zero byte inside a value does not cut it short.
std::string text(const MyCell& c) {
    return c ? std::string(reinterpret_cast<const char*>(c->data()), c->size()) : "NULL";
}

// Joins the bytes of a cell, lowest first: e8 07 gives 232 + (7 << 8) = 2024. The cell must not be
// NULL, since it is dereferenced unchecked, and must hold at most 8 bytes, as a shift by 64 is
// undefined.
uint64_t le(const MyCell& c) {
    uint64_t v = 0;
    // The byte is widened before the shift; left as an int it could not be moved by 32 bits or
    // more.
    for (size_t i = 0; i < c->size(); ++i) v |= uint64_t{(*c)[i]} << (8 * i);
    return v;
}

TEST(LiveMyConn, LoginsOverPlaintextAndTls) {
    QUARRY_REQUIRE_LIVE("QUARRY_TEST_MY_URL");
    struct Case {
        const char* what;
        const char* var;
        MyTls tls;
        // The VerifyIdentity cases dial by name, because that mode also matches the host name
        // against the certificate.
        const char* host;
        const char* cert_file;  // SSL_CERT_FILE: "ca", "none" (a file without the test CA)
        bool ok;
        // Read only for cases that connect; the two refused cases leave the loop body before it is
        // looked at.
        bool encrypted;
    };
    const std::string ca = live_env("QUARRY_TEST_MY_CA");
    const Case cases[] = {
        {"plaintext on loopback", "QUARRY_TEST_MY_URL_NATIVE_USER", MyTls::Disabled, "127.0.0.1", "ca", true, false},
        {"TLS without verification", "QUARRY_TEST_MY_URL_NATIVE_USER", MyTls::Required, "127.0.0.1", "none", true,
         true},
        {"verified by the test CA", "QUARRY_TEST_MY_URL_NATIVE_USER", MyTls::VerifyIdentity, "localhost", "ca", true,
         true},
        {"verified, CA unknown", "QUARRY_TEST_MY_URL_NATIVE_USER", MyTls::VerifyIdentity, "localhost", "none", false,
         false},
        {"REQUIRE SSL login in plaintext", "QUARRY_TEST_MY_URL_TLS_USER", MyTls::Disabled, "127.0.0.1", "ca", false,
         false},
        {"REQUIRE SSL login over TLS", "QUARRY_TEST_MY_URL_TLS_USER", MyTls::Required, "127.0.0.1", "ca", true, true},
    };
    for (const Case& c : cases) {
        // "none": the system's own trust store, which does not know the test CA.
        ScopedEnv cert("SSL_CERT_FILE", std::strcmp(c.cert_file, "ca") == 0 ? ca.c_str() : nullptr);
        if (!c.ok) {
            // A connect that returns must be reported by hand, since the only checks of a refused
            // case sit in the catch.
            try {
                (void)MyConn::connect(my_options(c.var, c.tls, c.host), my_deadline());
                ADD_FAILURE() << c.what << ": connected";
            } catch (const MyError& e) {
                // The server's refusal of the login, or the library's of the certificate.
                const unsigned want = c.tls == MyTls::Disabled ? 1045u : 2026u;
                // The TLS mode alone picks the expected code: 1045 is access denied, 2026 a failed
                // TLS connection. A new refused case that fails for another reason, such as a bad
                // login over TLS, needs a different rule here.
                EXPECT_EQ(e.code(), want) << c.what << ": " << e.what();
            }
            continue;
        }
        MyConn conn = MyConn::connect(my_options(c.var, c.tls, c.host), my_deadline());
        EXPECT_EQ(conn.encrypted(), c.encrypted) << c.what;
        // Both directions are checked, the encoding the server assumes for statements and the one
        // it uses for results.
        EXPECT_EQ(conn.query("SELECT @@character_set_client, @@character_set_results")[0],
                  (MyTextRow{"utf8mb4", "utf8mb4"}))
            << c.what;
    }
}

TEST(LiveMyConn, Ed25519LoginsAreSpokenByTheLibrary) {
    QUARRY_REQUIRE_LIVE("QUARRY_TEST_MY_URL_ED25519_USER");
    MyConn conn = MyConn::connect(my_options("QUARRY_TEST_MY_URL_ED25519_USER"), my_deadline());
    // CURRENT_USER() returns user@host. The 13 characters compared are the name and the @, so the
    // host part of the account may be anything.
    EXPECT_EQ(conn.query("SELECT CURRENT_USER()")[0][0].value().substr(0, 13), "ed25519_user@");
}

TEST(LiveMyConn, ErrorsCarryTheServersNumbersAndNoPassword) {
    QUARRY_REQUIRE_LIVE("QUARRY_TEST_MY_URL");
    // Kept in a variable because the same options, with the password altered, serve the refused
    // login further down.
    MyConnectOptions o = my_options();
    MyConn conn = MyConn::connect(o, my_deadline());
    try {
        conn.exec("SELECT * FROM no_such_table_here");
        ADD_FAILURE();
    } catch (const MyError& e) {
        EXPECT_EQ(e.kind(), MyErrorKind::Server);
        // 1146 with SQLSTATE 42S02 is the server's answer for a missing table. The number, the
        // state and the message prefix are checked apart, as callers can read each on its own.
        EXPECT_EQ(e.code(), 1146u);
        EXPECT_EQ(e.sqlstate(), "42S02");
        EXPECT_NE(std::string(e.what()).find("ERROR 1146 (42S02): "), std::string::npos) << e.what();
    }
    EXPECT_TRUE(conn.usable());  // a server error leaves the connection usable
    o.password += "x";
    try {
        (void)MyConn::connect(o, my_deadline());
        ADD_FAILURE();
    } catch (const MyError& e) {
        EXPECT_EQ(e.code(), 1045u) << e.what();
        // The search is for the altered password, which is the one this login sent.
        EXPECT_EQ(std::string(e.what()).find(o.password), std::string::npos);
    }
}

TEST(LiveMyConn, AnIdleConnectionIsQuietUntilTheServerEndsItsSession) {
    QUARRY_REQUIRE_LIVE("QUARRY_TEST_MY_URL");
    // Run once in plaintext and once over TLS, where the end of the session reaches the client
    // through the TLS layer.
    for (const MyTls tls : {MyTls::Disabled, MyTls::Required}) {
        MyConn conn = MyConn::connect(my_options("QUARRY_TEST_MY_URL_NATIVE_USER", tls, "127.0.0.1"), my_deadline());
        EXPECT_EQ(conn.query("SELECT 1")[0][0], std::optional<std::string>("1"));
        EXPECT_TRUE(conn.quiet());
        // The KILL comes from a second session, so conn has no statement in flight when its own
        // session ends.
        MyConn admin = MyConn::connect(my_options(), my_deadline());
        admin.exec("KILL " + std::to_string(conn.connection_id()));
        // KILL returns before the server has closed the other session, so the change is polled for
        // rather than expected at once.
        EXPECT_TRUE(quarry::testing::eventually([&] { return !conn.quiet(); })) << conn.encrypted();
        // On a dead session ping reports false instead of throwing, and after it the connection
        // counts as unusable.
        EXPECT_FALSE(conn.ping());
        EXPECT_FALSE(conn.usable());
    }
}

TEST(LiveMyConn, BoundParametersAffectedRowsAndTheConnectionId) {
    QUARRY_REQUIRE_LIVE("QUARRY_TEST_MY_URL");
    MyConn conn = MyConn::connect(my_options(), my_deadline());
    conn.exec("DROP TABLE IF EXISTS conn_params");
    conn.exec("CREATE TABLE conn_params (id INT PRIMARY KEY, t TEXT)");
    // Pasted between single quotes, this text would end the literal at its first apostrophe. Bound
    // as a value it is plain data, and the table is still there for the statements below.
    const std::string tricky = "it's a \\ \"quote\" ; DROP TABLE conn_params; --";
    // exec returns the number of affected rows, and std::nullopt binds SQL NULL.
    EXPECT_EQ(conn.exec("INSERT INTO conn_params VALUES (?, ?), (?, ?)", {"1", tricky, "2", std::nullopt}), 2u);
    // Neither row holds "x" yet, so the count is 2 whether the server counts matched or changed
    // rows.
    EXPECT_EQ(conn.exec("UPDATE conn_params SET t = ? WHERE id >= ?", {"x", "0"}), 2u);
    EXPECT_EQ(conn.exec("UPDATE conn_params SET t = ? WHERE id = ?", {std::nullopt, "2"}), 1u);
    // Row 1 matches by its bound id and row 2 by the NULL just written. query returns numbers as
    // text, hence "1" and "2".
    EXPECT_EQ(conn.query("SELECT id, t FROM conn_params WHERE id = ? OR t IS NULL ORDER BY id", {"1"}),
              (std::vector<MyTextRow>{{"1", "x"}, {"2", std::nullopt}}));
    // One placeholder and no value is an error, yet the connection goes on to serve the next
    // query.
    EXPECT_THROW((void)conn.exec("SELECT ?", {}), MyError);
    EXPECT_EQ(conn.query("SELECT CONNECTION_ID()")[0][0], std::to_string(conn.connection_id()));
    conn.exec("DROP TABLE conn_params");
}

TEST(LiveMyConn, StreamsRowsOfEveryColumnTypeAsBinaryCells) {
    QUARRY_REQUIRE_LIVE("QUARRY_TEST_MY_URL");
    MyConn conn = MyConn::connect(my_options(), my_deadline());
    // The zone must be set before the insert. The TIMESTAMP below is the last second a signed
    // 32-bit Unix time holds, and a session west of UTC would push it past that.
    conn.exec("SET time_zone = '+00:00'");
    conn.exec("DROP TABLE IF EXISTS conn_types");
    conn.exec(
        "CREATE TABLE conn_types (id INT PRIMARY KEY, ti TINYINT, si SMALLINT UNSIGNED, mi MEDIUMINT, "
        "bi BIGINT UNSIGNED, f FLOAT, d DOUBLE, dec_ DECIMAL(20,4), dt DATE, tm TIME(3), dtm DATETIME(6), "
        "ts TIMESTAMP NULL, y YEAR, c CHAR(3), vc VARCHAR(300), bl LONGBLOB, j JSON, e ENUM('a','bb'), "
        "s SET('x','y'), b BIT(12))");
    // Row 1 holds edge values and long texts, row 2 is NULL in each column but id. The 600 bytes
    // of é and the 70000 of z exceed what one-byte and two-byte lengths can express.
    conn.exec(
        "INSERT INTO conn_types VALUES (1, -5, 65535, -8388608, 18446744073709551615, 1.5, -2.25, "
        "-1234567890123456.0001, '2024-02-29', '-838:59:58.5', '2001-02-03 04:05:06.000007', "
        "'2038-01-19 03:14:07', 2155, 'abc', REPEAT('é', 300), REPEAT('z', 70000), '{\"k\": [1]}', 'bb', "
        "'x,y', b'101010101010'), (2, "
        "NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
        "NULL, NULL)");
    // Three spans, one connection.
    for (int span = 0; span < 3; ++span) {
        // The ORDER BY matters, as the checks expect the full row first. Each pass reads to the
        // end, which frees the connection for the stream of the next pass.
        MyRowStream rows = conn.stream("SELECT * FROM conn_types WHERE id >= 1 ORDER BY id");
        ASSERT_EQ(rows.columns().size(), 20u);
        EXPECT_TRUE(conn.streaming());
        EXPECT_EQ(rows.columns()[4].name, "bi");
        // The cell bytes of 18446744073709551615 and of -1 are the same; this flag is what tells a
        // reader which is meant.
        EXPECT_NE(rows.columns()[4].flags & 32u, 0u);  // UNSIGNED_FLAG
        ASSERT_TRUE(rows.next());
        EXPECT_EQ(le(rows.cell(0)), 1u);
        EXPECT_EQ(rows.cell(1)->size(), 1u);
        EXPECT_EQ(static_cast<int8_t>((*rows.cell(1))[0]), -5);
        EXPECT_EQ(le(rows.cell(2)), 65535u);
        // MEDIUMINT arrives sign-extended to four bytes, 00 00 80 ff. Three bytes would read as
        // +8388608.
        EXPECT_EQ(static_cast<int32_t>(le(rows.cell(3))), -8388608);
        EXPECT_EQ(le(rows.cell(4)), 18446744073709551615u);
        float f = 0;
        // Copied rather than cast, as the bytes of a cell need not be aligned for a float. 1.5 and
        // -2.25 are exact in binary, so plain equality holds.
        std::memcpy(&f, rows.cell(5)->data(), 4);
        EXPECT_EQ(f, 1.5f);
        double d = 0;
        std::memcpy(&d, rows.cell(6)->data(), 8);
        EXPECT_EQ(d, -2.25);
        // DECIMAL travels as text, which keeps all 20 digits; a double would lose the last ones.
        EXPECT_EQ(text(rows.cell(7)), "-1234567890123456.0001");
        EXPECT_EQ(rows.cell(8)->size(), 4u);  // 2024-02-29
        EXPECT_EQ(le(MyCell(rows.cell(8)->subspan(0, 2))), 2024u);
        EXPECT_EQ((*rows.cell(8))[2], 2);
        EXPECT_EQ((*rows.cell(8))[3], 29);
        // The 12 bytes are sign, four of days, hour, minute, second and four of microseconds. 838
        // hours are 34 * 24 + 22, and the half second is 500000 at offset 8.
        const auto tm = *rows.cell(9);  // -838:59:58.5: negative, 34 days 22 h
        ASSERT_EQ(tm.size(), 12u);
        EXPECT_EQ(tm[0], 1);
        EXPECT_EQ(le(MyCell(tm.subspan(1, 4))), 34u);
        EXPECT_EQ(tm[5], 22);
        EXPECT_EQ(le(MyCell(tm.subspan(8, 4))), 500000u);
        const auto dtm = *rows.cell(10);
        // Seven bytes of date and time, then four of microseconds. A value without a fraction
        // stops after the seven, as the TIMESTAMP below does.
        ASSERT_EQ(dtm.size(), 11u);
        EXPECT_EQ(le(MyCell(dtm.subspan(7, 4))), 7u);
        EXPECT_EQ(rows.cell(11)->size(), 7u);  // whole seconds
        EXPECT_EQ((*rows.cell(11))[4], 3);     // UTC: no zone applied
        EXPECT_EQ(le(rows.cell(12)), 2155u);
        EXPECT_EQ(text(rows.cell(13)), "abc");
        std::string accents;
        for (int i = 0; i < 300; ++i) accents += "é";
        EXPECT_EQ(text(rows.cell(14)), accents);
        EXPECT_EQ(text(rows.cell(15)), std::string(70000, 'z'));
        EXPECT_NE(text(rows.cell(16)).find("\"k\""), std::string::npos);
        EXPECT_EQ(text(rows.cell(17)), "bb");
        EXPECT_EQ(text(rows.cell(18)), "x,y");
        // BIT arrives with its high byte first: 101010101010 is 0xAAA, sent as 0a aa. le() would
        // turn that round into 0xaa0a.
        EXPECT_EQ(text(rows.cell(19)), std::string("\x0a\xaa", 2));
        ASSERT_TRUE(rows.next());
        for (size_t i = 1; i < 20; ++i) EXPECT_FALSE(rows.cell(i).has_value()) << i;
        EXPECT_FALSE(rows.next());
        // The next() that returns false ends the streaming state, while the rows object is still
        // alive.
        EXPECT_FALSE(conn.streaming());
    }
    EXPECT_TRUE(conn.ping());
    // A stream left unread writes the connection off rather than reading the rest.
    {
        MyRowStream rows = conn.stream("SELECT seq FROM seq_1_to_100000");
        ASSERT_TRUE(rows.next());
        // A second statement is refused while rows are outstanding, instead of being mixed into
        // the unread result.
        EXPECT_THROW((void)conn.query("SELECT 1"), MyError);
    }
    EXPECT_FALSE(conn.usable());
    // conn has been written off, so the cleanup needs a new connection.
    MyConn again = MyConn::connect(my_options(), my_deadline());
    again.exec("DROP TABLE conn_types");
}

TEST(LiveMyConn, WaitsEndOnCancelAndDeadline) {
    QUARRY_REQUIRE_LIVE("QUARRY_TEST_MY_URL");
    MyConn conn = MyConn::connect(my_options(), my_deadline());
    std::atomic<bool> stop{false};
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop = true;
    });
    const auto t0 = Clock::now();
    try {
        // The second argument is polled during the wait. The sleep outlasts the 10 second limit
        // checked below, so a cancel that is ignored cannot pass.
        conn.exec("SELECT SLEEP(20)", [&] { return stop.load(); });
        ADD_FAILURE() << "the sleep was not cut short";
    } catch (const MyError& e) {
        EXPECT_EQ(e.kind(), MyErrorKind::Cancelled) << e.what();
    }
    // The thread writes to stop by reference and must be joined before stop goes out of scope.
    canceller.join();
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
    // Unlike a server error, a cancel in mid-statement costs the connection.
    EXPECT_FALSE(conn.usable());

    // A server that accepts TCP and never greets: the deadline, or a cancel, ends the connect.
    testing::StallListener stall;
    MyConnectOptions o = my_options();
    o.port = stall.port();
    try {
        (void)MyConn::connect(o, Clock::now() + std::chrono::milliseconds(300));
        ADD_FAILURE();
    } catch (const MyError& e) {
        EXPECT_EQ(e.kind(), MyErrorKind::TimedOut) << e.what();
    }
    // A flag of its own, as stop is already true and would cancel this connect at once.
    std::atomic<bool> give_up{false};
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        give_up = true;
    });
    try {
        (void)MyConn::connect(o, my_deadline(std::chrono::seconds(30)), [&] { return give_up.load(); });
        ADD_FAILURE();
    } catch (const MyError& e) {
        EXPECT_EQ(e.kind(), MyErrorKind::Cancelled) << e.what();
    }
    // The deadline of 30 seconds lies far behind the 200 ms cancel, so the kind seen above shows
    // that the cancel ended the wait.
    later.join();
}

}  // namespace
}  // namespace quarry::platform
