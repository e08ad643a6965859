// The ClickHouse client against the local ClickHouse peer
// (tests/support/clickhouse.py): ClickHouse's own engine behind the HTTP
// interface, with a request log and fault switches.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ch_peer.h"
#include "core/common/dialect.h"
#include "core/common/error.h"
#include "core/net/clickhouse.h"
#include "platform/cancel.h"
#include "platform/hex.h"
#include "scoped_env.h"

namespace quarry::clickhouse {
namespace {

using dialect::clickhouse::ch_ident;
using dialect::clickhouse::ch_str;
using quarry::testing::ch_url_with;
using quarry::testing::ChPeerControl;
using quarry::testing::live_env;
using quarry::testing::RecordedWaits;
using quarry::testing::ScopedEnv;

const std::string kProxySuffix =
    " — this is not a ClickHouse exception, so it came from a proxy or load balancer in front of it (quarry "
    "already retried this statement)";
const std::string kNotRetriedSuffix =
    " — this is not a ClickHouse exception, so it came from a proxy or load balancer in front of it (quarry did "
    "not retry this statement: it may already have run, and running it twice would change the result)";

std::string hex_upper(std::string_view bytes) {
    std::string out;
    platform::append_hex(bytes, platform::kHexUpper, out);
    return out;
}

// A port on 127.0.0.1 that nothing listens on.
int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    ::close(fd);
    return ntohs(a.sin_port);
}

// The URL with another port (and the TLS scheme kept).
std::string with_port(const std::string& url, int port) {
    const size_t at = url.rfind('@');
    const size_t colon = url.find(':', at);
    const size_t slash = url.find('/', colon);
    return url.substr(0, colon + 1) + std::to_string(port) + url.substr(slash);
}

// "1000 rows of (a UInt64, s String)" as RowBinary: a little-endian a and a
// length-prefixed s.
std::string rowbinary_rows(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        const auto a = static_cast<uint64_t>(i) * 1000003u;
        for (int b = 0; b < 8; ++b) out.push_back(static_cast<char>((a >> (8 * b)) & 0xff));
        const std::string s = "row " + std::to_string(i) + (i % 7 == 0 ? "\t\\'\"`" : "");
        out.push_back(static_cast<char>(s.size()));
        out += s;
    }
    return out;
}

// A producer handing `body` over `piece` bytes at a time, so pieces split rows.
http::BodyProducer pieces_of(std::string body, size_t piece) {
    auto at = std::make_shared<size_t>(0);
    auto all = std::make_shared<std::string>(std::move(body));
    return [at, all, piece](std::string& out) {
        if (*at >= all->size()) return false;
        out.assign(*all, *at, piece);
        *at += out.size();
        return true;
    };
}

class LiveCh : public ::testing::Test {
protected:
    void SetUp() override {
        QUARRY_REQUIRE_LIVE("QUARRY_TEST_CH_URL");
        peer.reset();
        db = peer.fresh_database("conn");
        conn.emplace(ChConn::parse(ch_url_with(live_env("QUARRY_TEST_CH_URL"), db), waits.config()));
    }
    void TearDown() override {
        if (!db.empty()) (void)peer.sql("DROP DATABASE IF EXISTS " + ch_ident(db) + " SYNC");
    }

    // The error of `fn`, which must fail.
    template <class Fn>
    Error failure(Fn&& fn) {
        try {
            fn();
        } catch (const Error& e) {
            return e;
        }
        ADD_FAILURE() << "no failure";
        return Error::transfer("");
    }

    ChPeerControl peer;
    RecordedWaits waits;
    std::string db;
    std::optional<ChConn> conn;
    platform::CancelToken cancel;
};

using LiveChStatements = LiveCh;

TEST_F(LiveChStatements, RunReadAndCountWrittenRows) {
    const auto yes = Idempotent::Yes;
    EXPECT_EQ(conn->exec("CREATE TABLE t (a UInt64, s String) ENGINE = MergeTree ORDER BY a", Idempotent::No, cancel),
              "");
    EXPECT_EQ(conn->exec_written("INSERT INTO t SELECT number, toString(number) FROM numbers(3)", {}, yes, cancel), 3u);
    EXPECT_EQ(conn->exec_written("INSERT INTO t SELECT number, 'x' FROM numbers(3) WHERE 0", {}, yes, cancel), 0u);
    EXPECT_EQ(conn->read("SELECT a, s FROM t ORDER BY a FORMAT TabSeparated", cancel), "0\t0\n1\t1\n2\t2\n");
    // The fixed settings, and the caller's after them.
    EXPECT_EQ(conn->exec_with("SELECT currentDatabase(), getSetting('session_timezone'), "
                              "getSetting('date_time_input_format'), getSetting('max_threads')",
                              {{"max_threads", "3"}}, yes, cancel),
              db + "\tUTC\tbest_effort\t3\n");
    const auto logged = peer.log().back();
    EXPECT_EQ(logged["path"].get<std::string>(),
              "/?database=" + db +
                  "&wait_end_of_query=1&date_time_input_format=best_effort&session_timezone=UTC"
                  "&send_progress_in_http_headers=1&http_headers_progress_interval_ms=10000&max_threads=3");
    EXPECT_EQ(conn->exec("SELECT 'caf\xC3\xA9', unhex('FF')", yes, cancel), "caf\xC3\xA9\t\xEF\xBF\xBD\n");

    // A summary left out, or a read that must not write.
    peer.fault("no_summary", 1);
    EXPECT_EQ(conn->exec_written("INSERT INTO t VALUES (9, 'n')", {}, yes, cancel), std::nullopt);
    const Error e = failure([&] { (void)conn->read("INSERT INTO t VALUES (10, 'r')", cancel); });
    EXPECT_EQ(e.kind(), ErrorKind::Transfer);
    EXPECT_EQ(e.message(),
              "clickhouse 500 Internal Server Error: Code: 164. DB::Exception: default: Cannot execute "
              "query in readonly mode. (READONLY)");
    EXPECT_EQ(conn->read("SELECT count() FROM t", cancel), "4\n");
    EXPECT_TRUE(waits.ms->empty());
}

TEST_F(LiveChStatements, NamesHoldingQuotesBackslashesAndTabsGoInAndComeOut) {
    const std::vector<std::string> names = {"we`ird",    "back\\slash", "it's",
                                            "tab\there", "trail\\",     "x\\` WHERE 0 UNION ALL SELECT 42 --"};
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const std::string t = ch_ident(name);
        (void)conn->exec("CREATE TABLE " + t + " (v String) ENGINE = MergeTree ORDER BY tuple()", Idempotent::No,
                         cancel);
        (void)conn->exec("INSERT INTO " + t + " VALUES ('" + ch_str(name) + "')", Idempotent::No, cancel);
        EXPECT_EQ(conn->read("SELECT count() FROM system.tables WHERE database = currentDatabase() AND name = '" +
                                 ch_str(name) + "'",
                             cancel),
                  "1\n");
        EXPECT_EQ(conn->read("SELECT hex(v) FROM " + t, cancel), hex_upper(name) + "\n");
        (void)conn->exec("DROP TABLE " + t, Idempotent::No, cancel);
        EXPECT_EQ(conn->read("SELECT count() FROM system.tables WHERE database = currentDatabase()", cancel), "0\n");
    }
    // The name of the last case is read as a name, never as SQL.
    const Error e = failure([&] { (void)conn->read("SELECT * FROM " + ch_ident(names.back()), cancel); });
    EXPECT_NE(e.message().find("(UNKNOWN_TABLE)"), std::string::npos) << e.message();
}

using LiveChInsert = LiveCh;

TEST_F(LiveChInsert, BodiesSplitMidRowAreInsertedWhole) {
    (void)conn->exec("CREATE TABLE t (a UInt64, s String) ENGINE = MergeTree ORDER BY a", Idempotent::No, cancel);
    const std::string rows = rowbinary_rows(1000);
    EXPECT_EQ(conn->insert_stream_summary("INSERT INTO t (a, s) FORMAT RowBinary", {}, pieces_of(rows, 7), cancel),
              1000u);
    const std::string expect = "1000\t499500\t" + conn->read(
                                                      "SELECT sum(length('row ' || toString(number)) + "
                                                      "if(number % 7 = 0, 5, 0)) FROM numbers(1000)",
                                                      cancel);
    EXPECT_EQ(conn->read("SELECT count(), sum(a) / 1000003, sum(length(s)) FROM t", cancel), expect);
    EXPECT_EQ(conn->read("SELECT hex(s) FROM t WHERE a = 0", cancel), hex_upper("row 0\t\\'\"`") + "\n");

    // TabSeparated, pieces of 5 bytes, a whole buffer, and the caller's settings.
    const std::string tsv = "2000\tescaped\\ttab\n2001\tback\\\\slash\n2002\t\\N\n";
    EXPECT_EQ(conn->insert_stream_summary("INSERT INTO t (a, s) FORMAT TabSeparated",
                                          {{"input_format_tsv_empty_as_default", "1"}}, pieces_of(tsv, 5), cancel),
              3u);
    conn->insert_stream("INSERT INTO t (a, s) FORMAT TabSeparated", std::string("2003\twhole\n"), cancel);
    EXPECT_EQ(conn->read("SELECT a, s FROM t WHERE a BETWEEN 2000 AND 2003 ORDER BY a FORMAT TabSeparated", cancel),
              "2000\tescaped\\ttab\n2001\tback\\\\slash\n2002\t\n2003\twhole\n");
    const auto logged = peer.requests("INSERT INTO t (a, s) FORMAT TabSeparated");
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0]["path"].get<std::string>(),
              "/?database=" + db +
                  "&wait_end_of_query=1&date_time_input_format=best_effort&session_timezone=UTC"
                  "&send_progress_in_http_headers=1&http_headers_progress_interval_ms=10000"
                  "&query=INSERT+INTO+t+%28a%2C+s%29+FORMAT+TabSeparated&input_format_tsv_empty_as_default=1"
                  "&min_insert_block_size_rows=1048576&min_insert_block_size_bytes=536870912"
                  "&input_format_null_as_default=0");

    // No summary: no count.
    peer.fault("no_summary", 1);
    EXPECT_EQ(
        conn->insert_stream_summary("INSERT INTO t (a, s) FORMAT TabSeparated", {}, std::string("3000\tn\n"), cancel),
        std::nullopt);
}

TEST_F(LiveChInsert, ABodyThatFailsMidwayCommitsNothing) {
    (void)conn->exec("CREATE TABLE t (a UInt64, s String) ENGINE = MergeTree ORDER BY a", Idempotent::No, cancel);
    auto inner = pieces_of(rowbinary_rows(500), 1000);
    int handed = 0;
    http::BodyProducer failing = [&](std::string& out) {
        if (handed++ == 3) throw Error::transfer("quarry: stream closed without Finish — discarded, never committed");
        return inner(out);
    };
    const Error e = failure([&] { conn->insert_stream("INSERT INTO t (a, s) FORMAT RowBinary", failing, cancel); });
    EXPECT_EQ(e.kind(), ErrorKind::Transfer);
    EXPECT_EQ(e.message(), "clickhouse insert: quarry: stream closed without Finish — discarded, never committed");
    // The peer saw the body break off and cancelled the insert.
    auto logged = peer.requests("INSERT INTO t (a, s) FORMAT RowBinary");
    for (int i = 0; i < 100 && (logged.empty() || logged[0]["status"].is_null()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        logged = peer.requests("INSERT INTO t (a, s) FORMAT RowBinary");
    }
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0]["status"], "broken");
    EXPECT_EQ(conn->read("SELECT count() FROM t", cancel), "0\n");
}

// A body broken off after whole blocks: the server keeps the blocks it
// wrote, as ClickHouse does (a block being min_insert_block_size_rows rows).
TEST_F(LiveChInsert, ABodyBrokenOffAfterWholeBlocksKeepsThem) {
    (void)conn->exec("CREATE TABLE t (a UInt64, s String) ENGINE = MergeTree ORDER BY a", Idempotent::No, cancel);
    for (const char* sql : {"INSERT INTO t (a, s) FORMAT RowBinary",
                            "INSERT INTO t (a, s) SELECT a, s FROM input('a UInt64, s String') FORMAT RowBinary"}) {
        SCOPED_TRACE(sql);
        (void)conn->exec("TRUNCATE TABLE t", Idempotent::Yes, cancel);
        peer.fault("blocks", 1, {{"rows", "100"}}, "insert");
        // Past the client's upload buffer (512 KiB), so that rows reach the server before the break.
        auto inner = pieces_of(rowbinary_rows(50000), 4096);
        int handed = 0;
        http::BodyProducer failing = [&](std::string& out) {
            if (handed++ == 200)
                throw Error::transfer("quarry: stream closed without Finish — discarded, never committed");
            return inner(out);
        };
        const Error e = failure([&] { conn->insert_stream(sql, failing, cancel); });
        EXPECT_EQ(e.kind(), ErrorKind::Transfer);
        // The peer ran the statement on what arrived: the whole blocks stay.
        auto logged = peer.requests(sql);
        for (int i = 0; i < 100 && (logged.empty() || logged[0]["done"].is_null()); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            logged = peer.requests(sql);
        }
        const uint64_t kept = std::stoull(conn->read("SELECT count() FROM t", cancel));
        EXPECT_GT(kept, 0u);
        EXPECT_LT(kept, 50000u);
        EXPECT_EQ(kept % 100, 0u);
        peer.reset();
    }
}

TEST_F(LiveChInsert, RefusalsCarryTheServersTextAndA413NamesTheBodyLimit) {
    (void)conn->exec("CREATE TABLE t (a UInt64, s String) ENGINE = MergeTree ORDER BY a", Idempotent::No, cancel);
    peer.fault("status", 1, {{"status", "413"}, {"body", "<html>\r\n<center>nginx</center>\r\n</html>\r\n"}}, "insert");
    Error e = failure(
        [&] { conn->insert_stream("INSERT INTO t (a, s) FORMAT TabSeparated", std::string("1\ta\n"), cancel); });
    EXPECT_EQ(e.kind(), ErrorKind::Transfer);
    EXPECT_EQ(e.message(),
              "clickhouse 413 Payload Too Large: a proxy in front of ClickHouse refused the request body. quarry "
              "streams each worker's data as ONE chunked request, so a body limit (nginx client_max_body_size, "
              "ingress/ALB caps) rejects it regardless of chunk size. Either raise that limit, or set "
              "QUARRY_CH_MAX_BODY=<size below the limit, e.g. 512K> plus a matching chunk_bytes= to split the load "
              "across requests. Proxy said: <html> <center>nginx</center> </html>");
    // The engine's refusal of the data, mid-stream.
    e = failure([&] {
        conn->insert_stream("INSERT INTO t (a, s) FORMAT TabSeparated", pieces_of("1\ta\nnot a number\tb\n", 4),
                            cancel);
    });
    EXPECT_EQ(e.kind(), ErrorKind::Transfer);
    EXPECT_EQ(e.message().rfind("clickhouse 400 Bad Request: Code: 27. DB::Exception: Cannot parse input", 0), 0u)
        << e.message();
    EXPECT_EQ(e.message().find('\n'), std::string::npos);
    // A query too large for the server is its own 413: no proxy in it.
    peer.fault("status", 1,
               {{"status", "413"}, {"body", "Code: 62. DB::Exception: Max query size exceeded. (QUERY_IS_TOO_LARGE)"}},
               "insert");
    e = failure(
        [&] { conn->insert_stream("INSERT INTO t (a, s) FORMAT TabSeparated", std::string("1\ta\n"), cancel); });
    EXPECT_EQ(e.message(),
              "clickhouse 413 Payload Too Large: Code: 62. DB::Exception: Max query size exceeded. "
              "(QUERY_IS_TOO_LARGE)");
    // A proxy that drops the connection while the body arrives.
    peer.fault("drop_body", 1, {{"after", "1"}}, "insert");
    e = failure([&] {
        conn->insert_stream("INSERT INTO t (a, s) FORMAT RowBinary", pieces_of(rowbinary_rows(20000), 4096), cancel);
    });
    EXPECT_EQ(e.kind(), ErrorKind::Transfer);
    EXPECT_EQ(e.message().rfind(
                  "clickhouse insert: POST " + conn->base_url().substr(0, conn->base_url().size() - 1) + ": ", 0),
              0u)
        << e.message();
    EXPECT_EQ(conn->read("SELECT count() FROM t", cancel), "0\n");
    EXPECT_TRUE(waits.ms->empty());
}

using LiveChStream = LiveCh;

TEST_F(LiveChStream, AnswersArriveInPiecesAndAFailingSelectShowsTheServersText) {
    uint64_t bytes = 0;
    int pieces = 0;
    const http::Response head = conn->query_stream(
        "SELECT number FROM numbers(1000000) FORMAT RowBinary",
        [&](std::string_view p) {
            bytes += p.size();
            ++pieces;
        },
        cancel);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(bytes, 8000000u);
    EXPECT_GT(pieces, 1);
    const auto logged = peer.log().back();
    EXPECT_EQ(logged["path"].get<std::string>(), "/?database=" + db + "&wait_end_of_query=0&session_timezone=UTC");

    // An error answer never reaches the consumer.
    bytes = 0;
    Error e = failure([&] {
        (void)conn->query_stream(
            "SELECT * FROM nope", [&](std::string_view p) { bytes += p.size(); }, cancel);
    });
    EXPECT_EQ(e.kind(), ErrorKind::Transfer);
    EXPECT_EQ(e.message().rfind("clickhouse 404 Not Found: Code: 60. DB::Exception: ", 0), 0u) << e.message();
    EXPECT_NE(e.message().find("(UNKNOWN_TABLE)"), std::string::npos);
    EXPECT_EQ(bytes, 0u);

    // A failure after the head: the rows so far came, then the server's text.
    e = failure([&] {
        (void)conn->query_stream(
            "SELECT throwIf(number = 900000, 'late') FROM numbers(1000000)",
            [&](std::string_view p) { bytes += p.size(); }, cancel);
    });
    EXPECT_EQ(e.kind(), ErrorKind::Transfer);
    EXPECT_EQ(e.message().rfind("clickhouse: the query failed after its answer began: Code: 395. DB::Exception: ", 0),
              0u)
        << e.message();
    EXPECT_GT(bytes, 0u);

    // The consumer's own failure comes out as it was thrown.
    e = failure([&] {
        (void)conn->query_stream(
            "SELECT number FROM numbers(10)", [&](std::string_view) { throw Error::invalid_input("consumer says no"); },
            cancel);
    });
    EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(e.message(), "consumer says no");
}

// Every form a server writes its exception in after rows already went out
// is found, and never reaches the reader as rows: a 26.x server's tagged
// block, a 24.11 to 25.x server's text and broken connection, an older
// server's text at the end of a clean answer (found where the rows before it
// end, so also where it would read as whole rows of the table).
TEST_F(LiveChStream, AnExceptionAfterTheHeadIsFoundInEveryFormServersWriteIt) {
    const std::string prefix = "Code: 241. DB::Exception: ";
    const std::string suffix = ". (MEMORY_LIMIT_EXCEEDED) (version 26.11.1.1)";
    // A text whose line, with its line end, is 8-byte rows long: read as rows
    // it would make up the rows the failure cut short.
    std::string text = "Memory limit (total) exceeded";
    while ((prefix.size() + text.size() + suffix.size() + 1) % 8 != 0) text += '!';
    const uint64_t text_rows = (prefix.size() + text.size() + suffix.size() + 1) / 8;
    struct Case {
        const char* style;
        size_t after;  // bytes of rows before the failure
    };
    for (const Case c : {Case{"tagged", 800}, Case{"broken", 800}, Case{"legacy", 800}, Case{"tagged", 200000},
                         Case{"legacy", 200000}, Case{"legacy", 8 * (100000 - text_rows)}}) {
        SCOPED_TRACE(std::string(c.style) + " after " + std::to_string(c.after));
        peer.reset();
        peer.fault("stream_error", 1,
                   {{"match", "SELECT number"}, {"after", std::to_string(c.after)}, {"style", c.style},
                    {"text", text}});
        std::string got;
        const Error e = failure([&] {
            (void)conn->query_stream(
                "SELECT number FROM numbers(100000) FORMAT RowBinary", [&](std::string_view p) { got.append(p); },
                cancel, [&](std::string_view rest) { return (got.size() + rest.size()) % 8 == 0; });
        });
        EXPECT_EQ(e.kind(), ErrorKind::Transfer);
        EXPECT_EQ(e.message(), "clickhouse: the query failed after its answer began: " + prefix + text + suffix);
        EXPECT_EQ(got.find("DB::Exception"), std::string::npos);
        EXPECT_LE(got.size(), c.after);
    }
    // Where the rows before it do not end, an older server's text is the
    // rows' own bytes: they all reach the reader.
    peer.reset();
    peer.fault("stream_error", 1, {{"match", "SELECT number"}, {"after", "800"}, {"style", "legacy"}});
    std::string got;
    (void)conn->query_stream(
        "SELECT number FROM numbers(1000) FORMAT RowBinary", [&](std::string_view p) { got.append(p); }, cancel,
        [&](std::string_view) { return false; });
    EXPECT_EQ(got.substr(800), prefix + "Memory limit (total) exceeded" + suffix + "\n");
}

using LiveChRetry = LiveCh;

// (fault arguments, idempotent, sends, waits, message)
struct RetryCase {
    const char* name;
    std::vector<http::Header> fault;
    int count;
    Idempotent idempotent;
    size_t sends;
    std::vector<int64_t> waits;
    std::string message;  // "" for success
};

TEST_F(LiveChRetry, ProxyAnswersAreRetriedOnlyWhenTheyMayBeAndTheCountsAndWaitsAreTheLadders) {
    const std::string exc = "Code: 202. DB::Exception: Too many simultaneous queries. (TOO_MANY_SIMULTANEOUS_QUERIES)";
    const std::vector<RetryCase> cases = {
        {"503 empty",
         {{"status", "503"}},
         4,
         Idempotent::Yes,
         4,
         {500, 2000, 4500},
         "clickhouse 503 Service Unavailable: " + kProxySuffix},
        {"503 then an answer", {{"status", "503"}}, 1, Idempotent::Yes, 2, {500}, ""},
        {"502 twice then an answer",
         {{"status", "502"}, {"body", "bad gateway"}},
         2,
         Idempotent::Yes,
         3,
         {500, 2000},
         ""},
        {"503 with DB::Exception",
         {{"status", "503"}, {"body", exc}},
         4,
         Idempotent::Yes,
         1,
         {},
         "clickhouse 503 Service Unavailable: " + exc},
        {"500 without",
         {{"status", "500"}, {"body", "upstream broke"}},
         4,
         Idempotent::Yes,
         1,
         {},
         "clickhouse 500 Internal Server Error: upstream broke" + kProxySuffix},
        {"404",
         {{"status", "404"}, {"body", "not here"}},
         4,
         Idempotent::Yes,
         1,
         {},
         "clickhouse 404 Not Found: not here"},
        {"unreadable 502",
         {{"status", "502"}},
         4,
         Idempotent::Yes,
         1,
         {},
         "clickhouse 502 Bad Gateway: " + kProxySuffix},
        {"504 not idempotent",
         {{"status", "504"}, {"body", "<html>gateway\r\ntimeout</html>"}},
         4,
         Idempotent::No,
         1,
         {},
         "clickhouse 504 Gateway Timeout: <html>gateway timeout</html>" + kNotRetriedSuffix},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        waits.ms->clear();
        peer.reset();
        peer.fault(std::string(c.name) == "unreadable 502" ? "cut_answer" : "status", c.count, c.fault);
        const std::string sql = "SELECT " + std::to_string(++n);
        if (c.message.empty()) {
            EXPECT_EQ(conn->exec(sql, c.idempotent, cancel), std::to_string(n) + "\n");
        } else {
            const Error e = failure([&] { (void)conn->exec(sql, c.idempotent, cancel); });
            EXPECT_EQ(e.kind(), ErrorKind::Transfer);
            EXPECT_EQ(e.message(), c.message);
        }
        EXPECT_EQ(peer.requests(sql).size(), c.sends);
        EXPECT_EQ(*waits.ms, c.waits);
    }
}

TEST_F(LiveChRetry, AStatementThatRanBeforeTheProxyGaveUpIsNotRunTwice) {
    for (const char* t : {"a", "b"})
        (void)conn->exec(std::string("CREATE TABLE ") + t + " (v String) ENGINE = MergeTree ORDER BY v", Idempotent::No,
                         cancel);
    (void)conn->exec("INSERT INTO a VALUES ('was a')", Idempotent::No, cancel);
    (void)conn->exec("INSERT INTO b VALUES ('was b')", Idempotent::No, cancel);
    peer.fault("ran_then", 4, {{"status", "504"}});
    const Error e = failure([&] { (void)conn->exec("EXCHANGE TABLES a AND b", Idempotent::No, cancel); });
    EXPECT_EQ(e.message(), "clickhouse 504 Gateway Timeout: " + kNotRetriedSuffix);
    EXPECT_EQ(peer.requests("EXCHANGE TABLES a AND b").size(), 1u);
    EXPECT_TRUE(waits.ms->empty());
    peer.reset();
    EXPECT_EQ(conn->read("SELECT v FROM a", cancel), "was b\n");
}

TEST_F(LiveChRetry, AConnectionNeverMadeIsTriedFourTimesForEveryStatement) {
    const ChConn down = ChConn::parse(with_port(live_env("QUARRY_TEST_CH_URL"), closed_port()), waits.config());
    const Error e = failure([&] { (void)down.exec("EXCHANGE TABLES a AND b", Idempotent::No, cancel); });
    EXPECT_EQ(e.kind(), ErrorKind::Connect);
    EXPECT_EQ(e.message().rfind("clickhouse: POST " + down.base_url().substr(0, down.base_url().size() - 1) + ": ", 0),
              0u)
        << e.message();
    EXPECT_EQ(*waits.ms, (std::vector<int64_t>{500, 2000, 4500}));
    // Neither inserts nor streamed reads are sent again.
    waits.ms->clear();
    const Error ins =
        failure([&] { down.insert_stream("INSERT INTO t FORMAT TabSeparated", std::string("1\n"), cancel); });
    EXPECT_EQ(ins.kind(), ErrorKind::Transfer);
    EXPECT_EQ(ins.message().rfind("clickhouse insert: POST ", 0), 0u) << ins.message();
    const Error read = failure([&] {
        (void)down.query_stream(
            "SELECT 1", [](std::string_view) {}, cancel);
    });
    EXPECT_EQ(read.kind(), ErrorKind::Connect);
    EXPECT_TRUE(waits.ms->empty());
    // A cancel ends the ladder.
    platform::CancelToken stop;
    ConnConfig cancelling;
    cancelling.wait = [&](std::chrono::milliseconds, const platform::CancelToken& c) {
        stop.cancel();
        if (c.cancelled()) throw Error::cancelled("clickhouse wait: cancelled");
    };
    const ChConn stopping = ChConn::parse(std::string(down.base_url()).replace(0, 4, "clickhouse"), cancelling);
    const Error cancelled = failure([&] { (void)stopping.exec("SELECT 1", Idempotent::Yes, stop); });
    EXPECT_EQ(cancelled.kind(), ErrorKind::Cancelled);
}

using LiveChAuth = LiveCh;

TEST_F(LiveChAuth, CredentialsTravelOnlyInTheBasicAuthHeader) {
    // The peer's password holds ":", "@", "/" and "%".
    EXPECT_EQ(conn->password(), "pa:ss@w/rd%");
    EXPECT_EQ(conn->exec("SELECT currentUser()", Idempotent::Yes, cancel), "default\n");
    const auto logged = peer.log().back();
    EXPECT_EQ(logged["user"], "quarry");
    for (const char* piece : {"pa:ss", "pa%3Ass", "rd%25", "w/rd", "Basic"})
        EXPECT_EQ(logged["path"].get<std::string>().find(piece), std::string::npos) << piece;

    const std::string url = live_env("QUARRY_TEST_CH_URL");
    const std::string bad = "clickhouse://quarry:wr%3Ao%40ng%2F%25pw@" + url.substr(url.rfind('@') + 1);
    const ChConn wrong = ChConn::parse(bad, waits.config());
    EXPECT_EQ(wrong.password(), "wr:o@ng/%pw");
    const Error e = failure([&] { (void)wrong.exec("SELECT 1", Idempotent::Yes, cancel); });
    // A refused login reads as every database end's does.
    EXPECT_EQ(e.kind(), ErrorKind::Connect);
    EXPECT_EQ(e.message(),
              "clickhouse: 403 Forbidden: Code: 516. DB::Exception: quarry: Authentication failed: "
              "password is incorrect, or there is no user with such name. (AUTHENTICATION_FAILED) (version "
              "26.11.1.1)");
    for (const char* piece : {"wr:o", "wr%3Ao", "ng/"}) EXPECT_EQ(e.message().find(piece), std::string::npos);
    EXPECT_TRUE(waits.ms->empty());
}

// A user whose profile makes it read-only, or forbids a setting quarry sends:
// the refusal says which user, why, and what to change.
TEST_F(LiveChAuth, AReadOnlyUserAndAForbiddenSettingAreRefusedWithTheirRemedy) {
    const std::string url = live_env("QUARRY_TEST_CH_URL");
    const std::string host_db = url.substr(url.rfind('@') + 1);
    const ChConn reader = ChConn::parse("clickhouse://reader:reader-pw@" + host_db, waits.config());
    Error e = failure([&] { (void)reader.exec("SELECT 1", Idempotent::Yes, cancel); });
    EXPECT_EQ(e.kind(), ErrorKind::Transfer);
    EXPECT_EQ(e.message(),
              "clickhouse 500 Internal Server Error: Code: 164. DB::Exception: Cannot modify 'date_time_input_format' "
              "setting in readonly mode. (READONLY) — the ClickHouse user reader is read-only (readonly=1 in its "
              "settings profile), and quarry sets the session's settings (session_timezone, date_time_input_format, "
              "…) on every request: give it a profile with readonly=2 to read from it, readonly=0 to write into it");
    e = failure([&] { (void)reader.query_stream("SELECT 1", [](std::string_view) {}, cancel); });
    EXPECT_NE(e.message().find("— the ClickHouse user reader is read-only"), std::string::npos) << e.message();

    const ChConn bounded = ChConn::parse("clickhouse://bounded:bounded-pw@" + host_db, waits.config());
    EXPECT_EQ(bounded.exec("SELECT 1", Idempotent::Yes, cancel), "1\n");
    e = failure([&] { (void)bounded.exec_with("SELECT 1", {{"insert_deduplicate", "0"}}, Idempotent::Yes, cancel); });
    EXPECT_EQ(e.message(),
              "clickhouse 500 Internal Server Error: Code: 452. DB::Exception: Setting insert_deduplicate should not "
              "be changed. (SETTING_CONSTRAINT_VIOLATION) — the settings profile of the ClickHouse user bounded does "
              "not let it change a setting quarry sends with its requests (named above): allow that setting in the "
              "profile's constraints, or use another user");
    e = failure([&] {
        (void)bounded.insert_stream_summary("INSERT INTO t FORMAT TabSeparated", {{"insert_deduplicate", "0"}},
                                            std::string("1\n"), cancel);
    });
    EXPECT_NE(e.message().find("(SETTING_CONSTRAINT_VIOLATION) — the settings profile of the ClickHouse user bounded"),
              std::string::npos)
        << e.message();
    for (const char* secret : {"reader-pw", "bounded-pw"}) EXPECT_EQ(e.message().find(secret), std::string::npos);
    EXPECT_TRUE(waits.ms->empty());
}

// The server's progress headers while a statement runs: the read limit
// measures its silence, so a statement longer than the limit completes, and
// one that fails after its head went out is still a failure.
TEST_F(LiveChStatements, ProgressHeadersKeepALongStatementWithinTheReadLimit) {
    ConnConfig config = waits.config();
    config.http.read_timeout = std::chrono::seconds(3);
    const ChConn limited = ChConn::parse(ch_url_with(live_env("QUARRY_TEST_CH_URL"), db), config);
    peer.fault("hold", 1, {{"match", "SELECT 42"}, {"ms", "6000"}});
    EXPECT_EQ(limited.exec("SELECT 42", Idempotent::No, cancel), "42\n");
    const auto logged = peer.requests("SELECT 42");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0]["params"]["send_progress_in_http_headers"], "1");
    EXPECT_EQ(logged[0]["params"]["http_headers_progress_interval_ms"], "750");

    peer.fault("hold", 1, {{"match", "SELECT * FROM nope"}, {"ms", "2000"}});
    const Error e = failure([&] { (void)limited.exec("SELECT * FROM nope", Idempotent::Yes, cancel); });
    EXPECT_EQ(e.kind(), ErrorKind::Transfer);
    EXPECT_EQ(e.message().rfind("clickhouse: the statement failed after the server's answer began (exception 60): "
                                "Code: 60. DB::Exception: ",
                                0),
              0u)
        << e.message();
    // An insert likewise.
    (void)conn->exec("CREATE TABLE t (a UInt64) ENGINE = MergeTree ORDER BY a", Idempotent::No, cancel);
    peer.fault("hold", 1, {{"match", "INSERT INTO t (a) SELECT a FROM"}, {"ms", "6000"}});
    EXPECT_EQ(limited.insert_stream_summary("INSERT INTO t (a) SELECT a FROM input('a UInt64') FORMAT TabSeparated",
                                            {}, std::string("1\n2\n"), cancel),
              2u);
    EXPECT_TRUE(waits.ms->empty());
}

TEST(ChConnProgress, TheIntervalIsAQuarterOfTheReadLimit) {
    using std::chrono::seconds;
    EXPECT_EQ(progress_interval_ms(std::nullopt), 10000u);
    EXPECT_EQ(progress_interval_ms(seconds(60)), 10000u);
    EXPECT_EQ(progress_interval_ms(seconds(3)), 750u);
    EXPECT_EQ(progress_interval_ms(seconds(0)), 100u);
}

using LiveChTls = LiveCh;

TEST_F(LiveChTls, TheServerIsVerifiedAgainstTheTrustStore) {
    const std::string ca = live_env("QUARRY_TEST_CH_CA");
    {
        ScopedEnv trust("SSL_CERT_FILE", ca.c_str());
        const ChConn tls = ChConn::parse(live_env("QUARRY_TEST_CH_TLS_URL"), waits.config());
        EXPECT_EQ(tls.base_url().rfind("https://127.0.0.1:", 0), 0u);
        EXPECT_EQ(tls.exec("SELECT 'over tls'", Idempotent::Yes, cancel), "over tls\n");

        const ChConn wrong = ChConn::parse(live_env("QUARRY_TEST_CH_WRONG_TLS_URL"), waits.config());
        const Error e = failure([&] { (void)wrong.exec("SELECT 1", Idempotent::Yes, cancel); });
        EXPECT_EQ(e.kind(), ErrorKind::Connect);
        EXPECT_NE(e.message().find("127.0.0.1"), std::string::npos) << e.message();
        EXPECT_NE(e.message().find("certificate"), std::string::npos) << e.message();
    }
    // Without the test CA the server's certificate is not trusted.
    ScopedEnv trust("SSL_CERT_FILE", nullptr);
    const ChConn tls = ChConn::parse(live_env("QUARRY_TEST_CH_TLS_URL"), waits.config());
    const Error e = failure([&] { (void)tls.exec("SELECT 1", Idempotent::Yes, cancel); });
    EXPECT_EQ(e.kind(), ErrorKind::Connect);
    EXPECT_NE(e.message().find("certificate"), std::string::npos) << e.message();
}

}  // namespace
}  // namespace quarry::clickhouse
