// The engine's own MySQL client against the private MariaDB server: logins
// and TLS on both planes, prepared spans whose binary rows agree cell for cell
// with the pooled driver's, rows past the 16 MiB packet size, the binlog
// dump; and, without a server, the connect's time limit and cancellation.

#include "core/wire/my/mywire.h"

#include "my_live.h"
#include "scoped_env.h"
#include "stall_listener.h"

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/wire/my/myurl.h"
#include "platform/mysql.h"

namespace quarry::wire {
namespace {

using quarry::testing::live_env;
using quarry::testing::my_deadline;
using quarry::testing::my_options;
using quarry::testing::my_url;
using quarry::testing::ScopedEnv;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

std::string refusal_of(std::string_view url) {
    try {
        MyWire w = MyWire::connect(url);
    } catch (const Error& e) {
        return e.message();
    }
    return "";
}

TEST(LiveMyWire, LoginsAndTlsOnBothPlanes) {
    QUARRY_REQUIRE_LIVE("QUARRY_TEST_MY_URL");
    const std::string ca = live_env("QUARRY_TEST_MY_CA");
    struct Case {
        const char* var;
        const char* query;
        const char* host;
        bool test_ca;         // SSL_CERT_FILE names the test CA; else the system store
        const char* refusal;  // prefix; nullptr: logs in
    };
    const Case cases[] = {
        {"QUARRY_TEST_MY_URL_NATIVE_USER", "ssl-mode=disabled", "127.0.0.1", false, nullptr},
        {"QUARRY_TEST_MY_URL_NATIVE_USER", "", "localhost", false, nullptr},  // loopback: TLS when offered
        {"QUARRY_TEST_MY_URL_NATIVE_USER", "ssl-mode=required", "127.0.0.1", false, nullptr},
        {"QUARRY_TEST_MY_URL_NATIVE_USER", "ssl-mode=verify_identity", "localhost", true, nullptr},
        {"QUARRY_TEST_MY_URL_NATIVE_USER", "ssl-mode=verify_identity", "localhost", false, "mysql wire: "},
        {"QUARRY_TEST_MY_URL_TLS_USER", "ssl-mode=disabled", "127.0.0.1", true, "mysql [1045]: Access denied"},
        {"QUARRY_TEST_MY_URL_TLS_USER", "ssl-mode=required", "127.0.0.1", true, nullptr},
    };
    for (const Case& c : cases) {
        ScopedEnv cert("SSL_CERT_FILE", c.test_ca ? ca.c_str() : nullptr);
        const std::string url = my_url(c.var, c.query, c.host);
        const std::string got = refusal_of(url);
        const std::string password = platform::percent_decode_lenient(platform::Url::parse(url).url().password());
        if (c.refusal) {
            EXPECT_EQ(got.substr(0, std::strlen(c.refusal)), c.refusal) << c.query << " " << got;
            EXPECT_EQ(got.find(password), std::string::npos);
        } else {
            EXPECT_EQ(got, "") << c.query << " " << c.host;
        }
        // The pooled plane reads the same URL to the same verdict.
        bool pooled_ok = true;
        try {
            (void)platform::MyConn::connect(my_pool_options(parse_my_url(url)), my_deadline());
        } catch (const platform::MyError& e) {
            pooled_ok = false;
            EXPECT_EQ(std::string(e.what()).find(password), std::string::npos);
        }
        EXPECT_EQ(pooled_ok, c.refusal == nullptr) << c.query << " " << c.host;
    }
}

TEST(LiveMyWire, DeclinesEd25519WhichThePooledPlaneSpeaks) {
    QUARRY_REQUIRE_LIVE("QUARRY_TEST_MY_URL_ED25519_USER");
    const std::string url = my_url("QUARRY_TEST_MY_URL_ED25519_USER", "ssl-mode=disabled");
    const std::string got = refusal_of(url);
    EXPECT_NE(got.find("authentication plugin 'client_ed25519'"), std::string::npos) << got;
    EXPECT_NE(got.find("pooled MySQL driver"), std::string::npos) << got;
    platform::MyConn pooled = platform::MyConn::connect(my_pool_options(parse_my_url(url)), my_deadline());
    EXPECT_TRUE(pooled.ping());
}

// The cells of a binary-protocol row, by the column types the pooled plane reports.
std::vector<std::optional<Bytes>> walk(std::span<const uint8_t> row, const std::vector<platform::MyColumn>& cols) {
    const size_t n = cols.size();
    size_t at = 1 + (n + 7 + 2) / 8;
    std::vector<std::optional<Bytes>> cells;
    for (size_t i = 0; i < n; ++i) {
        const size_t bit = i + 2;
        if (row[1 + bit / 8] & (1u << (bit % 8))) {
            cells.emplace_back(std::nullopt);
            continue;
        }
        size_t len = 0;
        switch (cols[i].type) {
            case 1: len = 1; break;  // TINY
            case 2:
            case 13: len = 2; break;  // SHORT, YEAR
            case 3:
            case 9:
            case 4: len = 4; break;  // LONG, INT24, FLOAT
            case 8:
            case 5: len = 8; break;  // LONGLONG, DOUBLE
            case 7:
            case 10:
            case 11:
            case 12:  // TIMESTAMP, DATE, TIME, DATETIME
                len = row[at];
                at += 1;
                break;
            default: {
                const MyLenenc l = lenenc(row.subspan(at));
                at += l.used;
                len = l.value;
            }
        }
        cells.emplace_back(Bytes(row.begin() + static_cast<long>(at), row.begin() + static_cast<long>(at + len)));
        at += len;
    }
    EXPECT_EQ(at, row.size());
    return cells;
}

TEST(LiveMyWire, PreparedSpansAgreeWithThePooledPlaneCellForCell) {
    QUARRY_REQUIRE_LIVE("QUARRY_TEST_MY_URL");
    platform::MyConn pooled = platform::MyConn::connect(my_options(), my_deadline());
    pooled.exec("DROP TABLE IF EXISTS wire_types");
    pooled.exec(
        "CREATE TABLE wire_types (id INT PRIMARY KEY, ti TINYINT, si SMALLINT UNSIGNED, mi MEDIUMINT, "
        "bi BIGINT UNSIGNED, f FLOAT, d DOUBLE, dec_ DECIMAL(20,4), dt DATE, tm TIME(3), dtm DATETIME(6), "
        "ts TIMESTAMP NULL, y YEAR, c CHAR(3), vc VARCHAR(300), bl LONGBLOB, j JSON, e ENUM('a','bb'), "
        "s SET('x','y'), b BIT(12), t0 TIME, d0 DATETIME)");
    pooled.exec(
        "INSERT INTO wire_types VALUES (1, -5, 65535, -8388608, 18446744073709551615, 1.5, -2.25, "
        "-1234567890123456.0001, '2024-02-29', '-838:59:58.5', '2001-02-03 04:05:06.000007', "
        "'2038-01-19 03:14:07', 2155, 'abc', REPEAT('é', 300), REPEAT('z', 70000), '{\"k\": [1]}', 'bb', "
        "'x,y', b'101010101010', '00:00:00', '2001-02-03 00:00:00'), (2, NULL, NULL, NULL, NULL, NULL, NULL, "
        "NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)");
    for (int i = 3; i <= 300; ++i) {
        pooled.exec("INSERT INTO wire_types (id, ti, vc, dtm) VALUES (?, ?, ?, ?)",
                    {std::to_string(i), std::to_string(i % 100), std::string(static_cast<size_t>(i), 'v'),
                     "2020-01-01 00:00:" + std::to_string(i % 60)});
    }

    MyWire wire = MyWire::connect(my_url("QUARRY_TEST_MY_URL", "ssl-mode=disabled"));
    const char* spans[] = {"id BETWEEN 1 AND 100", "id BETWEEN 101 AND 200", "id BETWEEN 201 AND 300"};
    size_t rows = 0;
    for (const char* span : spans) {
        const std::string sql = std::string("SELECT * FROM wire_types WHERE ") + span + " ORDER BY id";
        const MyPrepared st = wire.prepare(sql);
        EXPECT_EQ(st.columns, 22u);
        wire.execute(st.id);
        platform::MyRowStream expected = pooled.stream(sql);
        while (auto row = wire.next_row()) {
            ASSERT_TRUE(expected.next());
            const auto cells = walk(*row, expected.columns());
            for (size_t c = 0; c < cells.size(); ++c) {
                const platform::MyCell want = expected.cell(c);
                ASSERT_EQ(cells[c].has_value(), want.has_value()) << span << " column " << c;
                if (want) {
                    EXPECT_EQ(*cells[c], Bytes(want->begin(), want->end())) << span << " column " << c;
                }
            }
            ++rows;
        }
        EXPECT_FALSE(expected.next());
        wire.close_stmt(st.id);
    }
    EXPECT_EQ(rows, 300u);

    // Statements without a result set, and the server's refusals.
    auto error_of = [&](auto&& call) -> std::string {
        try {
            call();
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Transfer);
            return e.message();
        }
        return "";
    };
    EXPECT_EQ(error_of([&] { wire.exec("SELECT 1"); }), "mysql wire: unexpected exec response");
    wire = MyWire::connect(my_url("QUARRY_TEST_MY_URL", "ssl-mode=disabled"));
    EXPECT_EQ(error_of([&] { wire.exec("SELECT * FROM no_such_table"); }).substr(0, 13), "mysql [1146]:");
    EXPECT_EQ(error_of([&] { (void)wire.prepare("SELEKT 1"); }).substr(0, 13), "mysql [1064]:");
    const MyPrepared upd = wire.prepare("UPDATE wire_types SET ti = ti WHERE id = 1");
    EXPECT_EQ(upd.columns, 0u);
    EXPECT_EQ(error_of([&] { wire.execute(upd.id); }), "mysql wire: unexpected resultset-less span SELECT");
    wire.exec("SET @x = 1");  // the connection still answers
    EXPECT_EQ(error_of([&] { wire.exec("SET time_zone = 'Nowhere/Else'"); }).substr(0, 13), "mysql [1298]:");
    pooled.exec("DROP TABLE wire_types");
}

TEST(LiveMyWire, RowsPastTheLargestPacketAndTheSessionTimeZone) {
    QUARRY_REQUIRE_LIVE("QUARRY_TEST_MY_URL");
    MyWire wire = MyWire::connect(my_url("QUARRY_TEST_MY_URL", "ssl-mode=disabled"));
    constexpr size_t kBig = size_t{20} << 20;
    for (int round = 0; round < 2; ++round) {
        const MyPrepared st = wire.prepare("SELECT REPEAT('x', 20971520), @@session.time_zone");
        wire.execute(st.id);
        auto row = wire.next_row();
        ASSERT_TRUE(row);
        // Header, bitmap, an 8-byte length form, the text, then the zone.
        ASSERT_EQ(row->size(), 1 + 1 + 9 + kBig + 1 + 6);
        EXPECT_EQ((*row)[2], 0xFE);
        EXPECT_EQ(std::count(row->begin() + 11, row->begin() + 11 + static_cast<long>(kBig), 'x'),
                  static_cast<long>(kBig));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(row->data()) + row->size() - 6, 6), "+00:00");
        EXPECT_FALSE(wire.next_row());
        wire.close_stmt(st.id);
    }
}

TEST(LiveMyWire, TheBinlogDumpYieldsTheServersFirstEvents) {
    QUARRY_REQUIRE_LIVE("QUARRY_TEST_MY_URL");
    platform::MyConn pooled = platform::MyConn::connect(my_options(), my_deadline());
    const auto logs = pooled.query("SHOW BINARY LOGS");
    ASSERT_FALSE(logs.empty());
    const std::string first = *logs[0][0];
    MyWire wire = MyWire::connect(my_url("QUARRY_TEST_MY_URL", "ssl-mode=disabled"));
    wire.set_deadline(Clock::now() + std::chrono::seconds(20));
    wire.binlog_dump(first, 4, 4000000000u - static_cast<uint32_t>(::getpid()), 5);
    std::vector<uint8_t> types;
    for (int i = 0; i < 3; ++i) {
        auto event = wire.next_binlog_event();
        ASSERT_TRUE(event);
        ASSERT_GE(event->size(), 19u);
        types.push_back((*event)[4]);
    }
    // An artificial ROTATE naming the file, then the file's FORMAT_DESCRIPTION.
    EXPECT_EQ(types[0], 4);
    EXPECT_EQ(types[1], 15);
}

TEST(MyWireConnect, TimeLimitAndCancellation) {
    EXPECT_EQ(MyConnectControl{}.time_limit, std::chrono::seconds(10));
    testing::StallListener stall;
    const std::string url = "mysql://u:secretpw@127.0.0.1:" + std::to_string(stall.port()) + "/db?ssl-mode=disabled";
    MyConnectControl quick;
    quick.time_limit = std::chrono::seconds(1);
    try {
        MyWire w = MyWire::connect(url, quick);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Connect);
        EXPECT_EQ(e.message(), "mysql wire: connect timed out (1s)");
    }
    platform::CancelToken token;
    MyConnectControl cancellable;
    cancellable.cancel = token;
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        token.cancel();
    });
    const auto t0 = Clock::now();
    try {
        MyWire w = MyWire::connect(url, cancellable);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Transfer);
        EXPECT_NE(e.message().find("mysql wire: "), std::string::npos) << e.message();
    }
    later.join();
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
}

}  // namespace
}  // namespace quarry::wire
