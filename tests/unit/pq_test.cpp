/*
 * Tests a PgConn wrapper over libpq against a live PostgreSQL server, together with string helpers
 * for array parameters and connection strings that need no server. A live test first names the
 * environment variable it requires, then opens its own connections and drives them through exec,
 * exec_batch or the COPY calls. Tables are real ones, so a test drops a leftover of the same name
 * before creating its own. Error cases make the call, record a failure if it returns, and check
 * the PgError's sqlstate or kind. Afterwards usable() and busy() show whether the connection can
 * carry on.
 */
#include "platform/pq.h"

#include "pg_live.h"
#include "scoped_env.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace quarry::platform {
namespace {

using quarry::testing::eventually;
using quarry::testing::live_env;
using quarry::testing::pg_deadline;
using quarry::testing::pg_url;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Asks for a new deadline on each call, so a reconnect late in a test does not reuse the one its
// first connect was given.
PgConn connect_live(std::string_view query = {}) { return PgConn::connect(pg_url(query), pg_deadline()); }

// A NULL becomes a fixed marker text, so a comparison with the expected value fails readably
// instead of reading an empty optional.
std::string cell_text(const PgResult& r, int row = 0, int col = 0) {
    return std::string(r.text(row, col).value_or("<null>"));
}

// Binary COPY framing for tests that build their own stream.
void put_be(std::vector<uint8_t>& out, uint64_t v, int bytes) {
    // Writes the most significant byte first, the network order binary COPY uses. Only the low
    // bytes of v are kept: put_be(out, 1, 2) appends 00 01, and 0xffffffff in 4 bytes appends ff
    // four times.
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Nineteen bytes that must precede the first row: the 11-byte signature, then 32-bit flags and a
// 32-bit extension length, both zero.
std::vector<uint8_t> copy_header() {
    std::vector<uint8_t> out{'P', 'G', 'C', 'O', 'P', 'Y', '\n', 0xff, '\r', '\n', 0};
    put_be(out, 0, 4);
    put_be(out, 0, 4);
    return out;
}

// Appends a row of one column: a 16-bit field count of 1, the 32-bit length, then the bytes
// unchanged. For "row" that is 2 + 4 + 3 = 9 bytes. A NULL cannot be written this way, since it
// has a length of -1 and no bytes.
void copy_row(std::vector<uint8_t>& out, std::string_view field) {
    put_be(out, 1, 2);
    put_be(out, field.size(), 4);
    out.insert(out.end(), field.begin(), field.end());
}

// Quoting even plain items keeps an empty string from disappearing and the word NULL from being
// read as a null element. Inside the quotes a quote or backslash gets a backslash in front, while
// commas and braces stay as they are.
TEST(PgTextArray, QuotesAndEscapesEveryItem) {
    struct Case {
        std::vector<std::string_view> items;
        const char* text;
    };
    const Case cases[] = {
        {{}, "{}"},
        {{"a"}, "{\"a\"}"},
        {{"", "NULL"}, "{\"\",\"NULL\"}"},
        {{"pub.\"T\"", "a\\b", "x,y{z}"}, "{\"pub.\\\"T\\\"\",\"a\\\\b\",\"x,y{z}\"}"},
    };
    for (const auto& c : cases) EXPECT_EQ(pg_text_array(c.items), c.text);
}

TEST(LivePq, ParametersResultsAndNulls) {
    QUARRY_REQUIRE_LIVE("QUARRY_TEST_PG_URL");
    PgConn conn = connect_live();
    // Holds a two-byte UTF-8 letter, both kinds of quote, a tab and a backslash. It must come back
    // byte for byte, which shows that the caller has no escaping to do for a parameter.
    const std::string text = "h\xc3\xa9llo \"x\"\t'y'\\z";
    const PgResult r = conn.exec("SELECT $1::text AS a, $2::int8 AS b, $3::text AS c, $4::bool AS d, $5::int8 AS e",
                                 {text, "-9223372036854775808", std::nullopt, "true", "9223372036854775807"});
    ASSERT_EQ(r.rows(), 1);
    EXPECT_EQ(r.text(0, "a"), text);
    EXPECT_EQ(r.int64(0, "b"), INT64_MIN);
    // The third parameter was nullopt, so NULL comes back as an empty optional from both
    // accessors, distinct from an empty string or 0.
    EXPECT_EQ(r.text(0, "c"), std::nullopt);
    EXPECT_EQ(r.int64(0, "c"), std::nullopt);
    EXPECT_EQ(r.boolean(0, "d"), true);
    EXPECT_EQ(r.int64(0, "e"), INT64_MAX);
    // Names match exactly; a text that is not an integer is refused.
    EXPECT_THROW((void)r.column("A"), PgError);
    EXPECT_THROW((void)r.int64(0, "a"), PgError);
    // The result has one row, so index 1 is just past the end. That has to be an error, or a wrong
    // index would look like a NULL.
    EXPECT_THROW((void)r.text(1, 0), PgError);

    // Even numbers turn into NULL, so t reads 1, NULL, 3, NULL, 5. Rows are indexed from 0 while n
    // starts at 1: index 2 holds "3" and index 4 holds n = 5.
    const PgResult many = conn.exec(
        "SELECT i AS n, CASE WHEN i % 2 = 0 THEN NULL ELSE i::text END AS t "
        "FROM generate_series(1, 5) i ORDER BY i");
    ASSERT_EQ(many.rows(), 5);
    EXPECT_EQ(many.int64(4, "n"), 5);
    EXPECT_EQ(many.text(1, "t"), std::nullopt);
    EXPECT_EQ(many.text(2, "t"), "3");

    // The simple protocol runs several statements and answers with the last.
    conn.exec("DROP TABLE IF EXISTS pq_rows; CREATE TABLE pq_rows (id int)");
    EXPECT_EQ(conn.exec("INSERT INTO pq_rows SELECT generate_series(1, 7)").affected(), 7u);
    EXPECT_EQ(cell_text(conn.exec("SELECT 1; SELECT count(*) FROM pq_rows")), "7");
    conn.exec("DROP TABLE pq_rows");

    // The text form of a text[] parameter survives the server's parser.
    const std::vector<std::string_view> names{"public.\"Odd\"", "a\\b", "", "x,y{z}", "NULL"};
    // WITH ORDINALITY numbers the elements as unnest yields them, and sorting by that number is
    // what allows row i to be compared with names[i].
    const PgResult arr = conn.exec(
        "SELECT g.t AS t FROM unnest($1::text[]) WITH ORDINALITY AS g(t, ord) ORDER BY g.ord", {pg_text_array(names)});
    ASSERT_EQ(arr.rows(), static_cast<int>(names.size()));
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(arr.text(static_cast<int>(i), "t"), names[i]);

    // A NUL byte cannot travel in a text parameter; refusing beats cutting it short.
    EXPECT_THROW(conn.exec("SELECT $1::text", {std::string_view("a\0b", 3)}), PgError);
    // The refused parameter must leave nothing behind on the connection: the next statement still
    // gets its own answer.
    EXPECT_EQ(cell_text(conn.exec("SELECT 1")), "1");
}

TEST(LivePq, ServerErrorsCarryTheirSqlstate) {
    QUARRY_REQUIRE_LIVE("QUARRY_TEST_PG_URL");
    PgConn conn = connect_live();
    conn.exec("DROP TABLE IF EXISTS pq_unique; CREATE TABLE pq_unique (id int PRIMARY KEY)");
    conn.exec("INSERT INTO pq_unique VALUES (1)");
    // The text is a piece of the server's English message, so these cases expect a server whose
    // lc_messages is English. The sqlstate does not depend on the language.
    struct Case {
        const char* sql;
        const char* sqlstate;
        const char* text;
    };
    const Case cases[] = {
        {"INSERT INTO pq_unique VALUES (1)", "23505", "duplicate key value"},
        {"SELECT * FROM pq_no_such_table", "42P01", "does not exist"},
        {"SELEKT 1", "42601", "syntax error"},
        // The first failing statement of a batch is the one reported.
        {"SELECT 1; SELECT * FROM pq_no_such_table; SELECT 1/0", "42P01", "does not exist"},
    };
    for (const auto& c : cases) {
        try {
            conn.exec(c.sql);
            // Reached when exec returns normally; without it a statement that wrongly succeeded
            // would pass unnoticed.
            ADD_FAILURE() << c.sql << " succeeded";
        } catch (const PgError& e) {
            EXPECT_TRUE(e.from_server()) << c.sql;
            EXPECT_EQ(e.sqlstate(), c.sqlstate) << c.sql;
            EXPECT_TRUE(e.is(c.sqlstate));
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
            // libpq messages can span several lines, for instance with the position of a syntax
            // error, but what() has to fit on one.
            EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << e.what();
        }
        // The connection stays usable after a server error.
        EXPECT_TRUE(conn.usable());
        EXPECT_FALSE(conn.busy());
        EXPECT_EQ(cell_text(conn.exec("SELECT 2")), "2");
    }
    // Inside a failed transaction block the connection reports itself busy.
    conn.exec("BEGIN");
    // An open transaction alone makes busy() true, though no statement is running.
    EXPECT_TRUE(conn.busy());
    // The duplicate key moves the block from open to failed. busy() has to stay true across that
    // change, until ROLLBACK ends the block.
    EXPECT_THROW(conn.exec("INSERT INTO pq_unique VALUES (1)"), PgError);
    EXPECT_TRUE(conn.busy());
    conn.exec("ROLLBACK");
    EXPECT_FALSE(conn.busy());
    conn.exec("DROP TABLE pq_unique");
}

TEST(LivePq, ABatchAnswersInOrderAndStopsAtItsFirstFailure) {
    QUARRY_REQUIRE_LIVE("QUARRY_TEST_PG_URL");
    PgConn conn = connect_live();
    conn.exec("DROP TABLE IF EXISTS pq_batch; CREATE TABLE pq_batch (id int PRIMARY KEY, v text)");
    // Both rounds use the same connection and table, first without and then with kept statements,
    // and must give the same answers.
    for (const bool keep : {false, true}) {
        conn.keep_statements(keep);
        // Removes the two rows that the round before committed; otherwise inserting id 1 again
        // would violate the primary key.
        conn.exec("TRUNCATE pq_batch");
        const std::array<PgParam, 2> one{std::string_view("1"), std::nullopt};
        const std::array<PgParam, 2> two{std::string_view("2"), std::string_view("b")};
        const std::array<PgParam, 1> first{std::string_view("1")};
        const std::vector<PgConn::Batched> batch{{"BEGIN", {}},
                                                 {"INSERT INTO pq_batch VALUES ($1, $2)", one},
                                                 {"INSERT INTO pq_batch VALUES ($1, $2)", two},
                                                 {"SELECT v IS NULL AS unset FROM pq_batch WHERE id = $1", first},
                                                 {"COMMIT", {}}};
        const std::vector<PgResult> answers = conn.exec_batch(batch);
        // An ASSERT, because the checks below index into answers and would read past its end if
        // the batch had come back short.
        ASSERT_EQ(answers.size(), 5U);
        EXPECT_EQ(answers[1].affected(), 1U);
        EXPECT_EQ(answers[2].affected(), 1U);
        EXPECT_EQ(answers[3].boolean(0, "unset"), true);
        EXPECT_FALSE(conn.busy());

        // A failure leaves the statements after it unrun: the transaction
        // it was in stays open and failed for the caller to roll back.
        const std::array<PgParam, 2> three{std::string_view("3"), std::string_view("c")};
        const std::vector<PgConn::Batched> failing{{"BEGIN", {}},
                                                   {"INSERT INTO pq_batch VALUES ($1, $2)", three},
                                                   {"INSERT INTO pq_batch VALUES ($1, $2)", two},
                                                   {"SELECT 1 / 0", {}},
                                                   {"COMMIT", {}}};
        // 99 is no index in the batch, so the check below proves that exec_batch wrote the value.
        // Counting from 0, BEGIN is 0, the insert of id 3 is 1, and the insert of id 2, already
        // committed above, fails as 2.
        size_t failed = 99;
        try {
            (void)conn.exec_batch(failing, {}, &failed);
            ADD_FAILURE() << "a duplicate key went through";
        } catch (const PgError& e) {
            // The batch also holds a division by zero after the duplicate. Seeing 23505 instead of
            // 22012 shows that the first failure is the one reported.
            EXPECT_TRUE(e.is("23505")) << e.what();
        }
        EXPECT_EQ(failed, 2U);
        EXPECT_TRUE(conn.usable());
        EXPECT_TRUE(conn.busy());
        conn.exec("ROLLBACK");
        // The two rows are ids 1 and 2 from the good batch. Id 3 went in before the failure, but
        // inside the transaction that was rolled back.
        EXPECT_EQ(cell_text(conn.exec("SELECT count(*) FROM pq_batch")), "2");
        // A statement the server could not parse is not kept: the next batch
        // that sends it is told so again, and a good one after it runs.
        const std::vector<PgConn::Batched> unparsed{{"SELECT $1::int", first}, {"SELEKT $1", first}};
        for (int twice = 0; twice < 2; ++twice) {
            // Reset in both passes, so the second cannot pass on the index the first one left.
            // Statement 0 parses and statement 1 does not, hence the expected 1.
            failed = 99;
            EXPECT_THROW((void)conn.exec_batch(unparsed, {}, &failed), PgError);
            EXPECT_EQ(failed, 1U);
        }
        EXPECT_EQ(conn.exec_batch(std::vector<PgConn::Batched>{{"SELECT $1::int + 1 AS n", first}})[0].int64(0, "n"),
                  2);
        // The length 3 is given by hand because a string_view built from the literal alone would
        // end at the NUL and hold just "a".
        EXPECT_THROW((void)conn.exec_batch(std::vector<PgConn::Batched>{{"SELECT $1::text", std::array<PgParam, 1>{
                                                                                                 std::string_view("a\0b", 3)}}}),
                     PgError);
        EXPECT_EQ(cell_text(conn.exec("SELECT 3")), "3");
    }
    conn.exec("DROP TABLE pq_batch");
}

// Copies 20,000 rows out in binary, feeds the same bytes into a second table and lets the server
// compare the two, so no value has to be decoded here.
TEST(LivePq, BinaryCopyOutAndInRoundTrip) {
    QUARRY_REQUIRE_LIVE("QUARRY_TEST_PG_URL");
    PgConn conn = connect_live();
    // The columns cover integer, text, numeric, bytea and timestamp values, with a NULL in n
    // wherever id divides by 7. LIKE gives the target the same column types, which matters because
    // binary COPY does not convert between types.
    conn.exec(
        "DROP TABLE IF EXISTS pq_copy_src, pq_copy_dst;"
        "CREATE TABLE pq_copy_src AS SELECT i AS id, md5(i::text) AS t, "
        "  CASE WHEN i % 7 = 0 THEN NULL ELSE i * 1.5 END AS n, "
        "  decode(md5(i::text), 'hex') AS b, now() AS ts "
        "FROM generate_series(1, 20000) i;"
        "CREATE TABLE pq_copy_dst (LIKE pq_copy_src)");

    std::vector<uint8_t> stream;
    conn.copy_out_start("COPY (SELECT * FROM pq_copy_src ORDER BY id) TO STDOUT (FORMAT binary)");
    EXPECT_TRUE(conn.busy());
    EXPECT_THROW(conn.exec("SELECT 1"), PgError);  // one thing at a time
    size_t pieces = 0;
    // An empty optional marks the end of the data. Reading up to it also completes the COPY, which
    // is why busy() is false right after the loop.
    while (auto piece = conn.copy_out_next()) {
        stream.insert(stream.end(), piece->begin(), piece->end());
        ++pieces;
    }
    EXPECT_GT(pieces, 1u);
    EXPECT_FALSE(conn.busy());
    ASSERT_GT(stream.size(), 19u);

    // Sent in uneven pieces that cut through rows, then in one large piece.
    conn.copy_in_start("COPY pq_copy_dst FROM STDIN (FORMAT binary)");
    const std::span<const uint8_t> all(stream);
    // The first cut, at 7, falls inside the 11-byte signature; the second is at 7 + 100,003 =
    // 100,010. The empty send between them must not count as the end of the data. The offsets need
    // a stream of at least 100,010 bytes, which t and b alone exceed: 20,000 rows of 32 + 16 bytes
    // are 960,000.
    conn.copy_in_send(all.subspan(0, 7));
    conn.copy_in_send(all.subspan(7, 0));
    conn.copy_in_send(all.subspan(7, 100'003));
    conn.copy_in_send(all.subspan(100'010));
    EXPECT_EQ(conn.copy_in_finish(), 20000u);
    EXPECT_FALSE(conn.busy());

    // EXCEPT ALL keeps duplicates and treats two NULLs as equal, so missing counts the source rows
    // without a counterpart. Together with the equal total of 20,000 this rules out lost, altered
    // and extra rows.
    const PgResult diff = conn.exec(
        "SELECT (SELECT count(*) FROM (SELECT * FROM pq_copy_src EXCEPT ALL "
        "SELECT * FROM pq_copy_dst) d) AS missing, "
        "(SELECT count(*) FROM pq_copy_dst) AS copied");
    EXPECT_EQ(diff.int64(0, "missing"), 0);
    EXPECT_EQ(diff.int64(0, "copied"), 20000);
    conn.exec("DROP TABLE pq_copy_src, pq_copy_dst");
}

// Takes one connection through the ways a COPY can fail. Where a failure leaves it unusable, a new
// connection replaces it; the other steps go on with the same one, so their order matters.
TEST(LivePq, CopyFailuresAndAbort) {
    QUARRY_REQUIRE_LIVE("QUARRY_TEST_PG_URL");
    PgConn conn = connect_live();
    conn.exec("DROP TABLE IF EXISTS pq_copy_t; CREATE TABLE pq_copy_t (t text NOT NULL)");
    // Runs on the connection under test, so a count also proves that it still answers after the
    // failure before it.
    auto count = [&] { return conn.exec("SELECT count(*) FROM pq_copy_t").int64(0, 0); };

    // The server refuses malformed data when the COPY completes.
    conn.copy_in_start("COPY pq_copy_t FROM STDIN (FORMAT binary)");
    // Eight bytes are too few even for the signature. The send stands outside the try block
    // because the refusal is expected from copy_in_finish.
    const std::vector<uint8_t> junk{'n', 'o', 't', ' ', 'c', 'o', 'p', 'y'};
    conn.copy_in_send(junk);
    try {
        (void)conn.copy_in_finish();
        ADD_FAILURE() << "malformed COPY data accepted";
    } catch (const PgError& e) {
        EXPECT_EQ(e.sqlstate(), "22P04") << e.what();
    }
    EXPECT_TRUE(conn.usable());

    // A constraint violated by a row fails the COPY: no row of it stays.
    std::vector<uint8_t> stream = copy_header();
    // A thousand good rows go ahead of the bad one, so a count of 0 afterwards means they were
    // undone, not that nothing had been read.
    for (int i = 0; i < 1000; ++i) copy_row(stream, "row");
    put_be(stream, 1, 2);  // a NULL into the NOT NULL column
    // A length of -1, with all 32 bits set, stands for NULL and has no bytes after it. The trailer
    // is a 16-bit -1 in the place of a row's field count.
    put_be(stream, 0xffffffff, 4);
    put_be(stream, 0xffff, 2);  // trailer
    conn.copy_in_start("COPY pq_copy_t FROM STDIN (FORMAT binary)");
    conn.copy_in_send(stream);
    try {
        (void)conn.copy_in_finish();
        ADD_FAILURE() << "NULL accepted";
    } catch (const PgError& e) {
        EXPECT_EQ(e.sqlstate(), "23502") << e.what();
    }
    EXPECT_EQ(count(), 0);

    // An aborted COPY stores nothing and leaves the connection ready.
    stream = copy_header();
    // No trailer follows these rows: the stream breaks off as it would if the source failed
    // partway.
    for (int i = 0; i < 1000; ++i) copy_row(stream, "row");
    conn.copy_in_start("COPY pq_copy_t FROM STDIN (FORMAT binary)");
    conn.copy_in_send(stream);
    conn.copy_in_abort("quarry: source failed");
    EXPECT_TRUE(conn.usable());
    EXPECT_FALSE(conn.busy());
    EXPECT_EQ(count(), 0);

    // exec ends a COPY FROM STDIN it meets without sending data.
    EXPECT_THROW(conn.exec("COPY pq_copy_t FROM STDIN"), PgError);
    EXPECT_TRUE(conn.usable());
    EXPECT_FALSE(conn.busy());
    EXPECT_EQ(count(), 0);

    // A statement that is no COPY, or names a missing table, does not start one.
    EXPECT_THROW(conn.copy_in_start("SELECT 1"), PgError);
    try {
        // Runs on the connection that has just refused the SELECT. Getting 42P01 from the server
        // therefore also shows that the refusal did not leave it stuck.
        conn.copy_in_start("COPY pq_no_such_table FROM STDIN (FORMAT binary)");
        ADD_FAILURE();
    } catch (const PgError& e) {
        EXPECT_EQ(e.sqlstate(), "42P01");
    }
    EXPECT_THROW(conn.copy_out_start("COPY pq_copy_t FROM STDIN"), PgError);
    EXPECT_FALSE(conn.usable());  // the server now waits for data nobody sends
    conn = connect_live();
    // Rows sent as COPY data cannot be returned as a result, so exec throws. Unlike the COPY FROM
    // STDIN above, which it ends itself, this one costs the connection.
    EXPECT_THROW(conn.exec("COPY (SELECT 1) TO STDOUT"), PgError);
    EXPECT_FALSE(conn.usable());
    conn = connect_live();

    // A COPY OUT that fails in the middle reports the server's error.
    conn.copy_out_start("COPY (SELECT 1 / (i - 5000) FROM generate_series(1, 10000) i) TO STDOUT (FORMAT binary)");
    try {
        while (conn.copy_out_next()) {
        }
        ADD_FAILURE() << "COPY OUT survived a division by zero";
    } catch (const PgError& e) {
        EXPECT_EQ(e.sqlstate(), "22012") << e.what();
    }
    // The server closed the COPY itself by reporting the error, so nothing is pending and the
    // connection can be used again.
    EXPECT_TRUE(conn.usable());
    EXPECT_FALSE(conn.busy());
    conn.exec("DROP TABLE pq_copy_t");
}

TEST(LivePq, CancellingARunningStatement) {
    QUARRY_REQUIRE_LIVE("QUARRY_TEST_PG_URL");
    PgConn conn = connect_live();
    // A second connection does the watching, because conn is blocked in pg_sleep and cannot be
    // asked anything meanwhile.
    PgConn watcher = connect_live();
    const std::string pid = std::to_string(conn.backend_pid());
    // True while conn's server process runs the sleep. The pid filter keeps this query from
    // counting itself, as its own text contains pg_sleep. The state matters because the view goes
    // on showing the last statement after it has ended.
    auto sleeping = [&] {
        return watcher
                   .exec(
                       "SELECT count(*) FROM pg_stat_activity WHERE pid = $1::int "
                       "AND query LIKE '%pg_sleep%' AND state = 'active'",
                       {pid})
                   .int64(0, 0) == 1;
    };

    // From another thread through the server's cancel request: the statement
    // fails with query_canceled and the connection carries on.
    {
        std::thread canceller([&] {
            // Waits until the server shows the sleep as running. A cancel sent earlier would find
            // nothing to stop, and the exec would last its full 60 seconds.
            EXPECT_TRUE(eventually(sleeping));
            conn.request_cancel();
        });
        const auto t0 = Clock::now();
        try {
            conn.exec("SELECT pg_sleep(60)");
            ADD_FAILURE() << "pg_sleep was not cancelled";
        } catch (const PgError& e) {
            EXPECT_EQ(e.sqlstate(), "57014") << e.what();
        }
        // Joined before conn is used again, so request_cancel cannot overlap with the next
        // statement and hit that one instead.
        canceller.join();
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(30));
        EXPECT_TRUE(conn.usable());
        EXPECT_EQ(cell_text(conn.exec("SELECT 3")), "3");
    }

    // Through the caller's check: the wait ends, the server stops the
    // statement, and the connection is written off.
    {
        // Atomic because the canceller thread sets it while exec's check is reading it.
        std::atomic<bool> stop{false};
        std::thread canceller([&] {
            EXPECT_TRUE(eventually(sleeping));
            stop = true;
        });
        const auto t0 = Clock::now();
        try {
            conn.exec("SELECT pg_sleep(60)", [&] { return stop.load(); });
            ADD_FAILURE() << "pg_sleep was not cancelled";
        } catch (const PgError& e) {
            // Told by kind, where the case above looks at the sqlstate: here the caller's check
            // ended the wait, not an answer from the server.
            EXPECT_EQ(e.kind(), PgErrorKind::Cancelled);
        }
        canceller.join();
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(30));
        EXPECT_FALSE(conn.usable());
        EXPECT_TRUE(conn.busy());  // a pool will not keep it
        // Polled, because the server may take a moment to stop after exec has returned.
        EXPECT_TRUE(eventually([&] { return !sleeping(); }));
    }
}

// A trigger that sleeps for half a second per row makes the server a slow reader. The send has to
// block on it, and the test then cancels that wait.
TEST(LivePq, CopyInWaitsForTheServerAndCanBeCancelled) {
    QUARRY_REQUIRE_LIVE("QUARRY_TEST_PG_URL");
    // Kept apart from conn, which is given up during the test, so that something is left to check
    // the outcome and drop the table.
    PgConn setup = connect_live();
    setup.exec(
        "DROP TABLE IF EXISTS pq_slow; CREATE TABLE pq_slow (b text);"
        "CREATE OR REPLACE FUNCTION pq_slow_row() RETURNS trigger LANGUAGE plpgsql AS "
        "$$BEGIN PERFORM pg_sleep(0.5); RETURN NEW; END$$;"
        "CREATE TRIGGER pq_slow_row BEFORE INSERT ON pq_slow FOR EACH ROW EXECUTE FUNCTION pq_slow_row()");

    // Far more than the socket buffers hold: a send that returned before the
    // server read it all would mean unbounded buffering on our side.
    std::vector<uint8_t> stream = copy_header();
    const std::string row(64 * 1024, 'x');
    // 512 rows of 64 KiB make 32 MiB. At half a second each the server would need 256 seconds, far
    // beyond the 20 allowed below, so a send that ignored the check could not pass.
    for (int i = 0; i < 512; ++i) copy_row(stream, row);

    PgConn conn = connect_live();
    conn.copy_in_start("COPY pq_slow FROM STDIN (FORMAT binary)");
    std::atomic<bool> stop{false};
    std::thread canceller([&] {
        std::this_thread::sleep_for(milliseconds(300));
        stop = true;
    });
    const auto t0 = Clock::now();
    try {
        conn.copy_in_send(stream, [&] { return stop.load(); });
        ADD_FAILURE() << "32 MiB went out to a server that reads a row every half second";
    } catch (const PgError& e) {
        EXPECT_EQ(e.kind(), PgErrorKind::Cancelled) << e.what();
    }
    canceller.join();
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(20));
    EXPECT_FALSE(conn.usable());
    // Waits until no session shows the COPY as its query. Until its transaction has ended it holds
    // a lock on pq_slow that the DROP TABLE below would have to wait for. The pattern cannot match
    // this query itself, which begins with SELECT.
    EXPECT_TRUE(eventually([&] {
        return setup.exec("SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'COPY pq_slow%'").int64(0, 0) == 0;
    }));
    EXPECT_EQ(setup.exec("SELECT count(*) FROM pq_slow").int64(0, 0), 0);
    setup.exec("DROP TABLE pq_slow; DROP FUNCTION pq_slow_row()");
}

// A TCP port on 127.0.0.1 that accepts connections into its backlog and never answers.
struct SilentPort {
    int fd = -1;
    int port = 0;
    // Listening is enough for a client's TCP connect to succeed, since the kernel completes the
    // handshake. As accept is not called, the client then waits for a reply that does not come.
    SilentPort() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 8);
        // The port in the address was left at 0, which lets the system choose a free one;
        // getsockname reads back which it was.
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~SilentPort() { ::close(fd); }
};

// Makes connect fail through wrong passwords and malformed strings, in URL and key=value form,
// then through a server that stays silent.
TEST(LivePq, ConnectFailuresNeverShowThePassword) {
    QUARRY_REQUIRE_LIVE("QUARRY_TEST_PG_URL");
    const std::string host = live_env("QUARRY_TEST_PG_HOST");
    const std::string port = live_env("QUARRY_TEST_PG_PORT");
    const std::string base = "postgres://scram_user:";
    struct Case {
        std::string url;
        std::string secret;
        const char* text;  // part of the expected message
    };
    const Case cases[] = {
        {base + "Wr0ngSecret@" + host + ":" + port + "/quarry", "Wr0ngSecret", "password authentication failed"},
        // libpq quotes a malformed percent sequence, here inside the password.
        {base + "se%zzcret@" + host + ":" + port + "/quarry", "se%zzcret", "percent"},
        {"postgres://scram_user@" + host + ":" + port + "/quarry?password=qu%zzery", "qu%zzery", "percent"},
        {"host=" + host + " port=" + port + " user=scram_user password='Wr0ng Secret' dbname=quarry", "Wr0ng Secret",
         "password authentication failed"},
    };
    for (const auto& c : cases) {
        try {
            (void)PgConn::connect(c.url, pg_deadline());
            ADD_FAILURE() << c.text;
        } catch (const PgError& e) {
            const std::string msg = e.what();
            // A wrong password is refused by the server, yet it has the same kind as a malformed
            // string: a failed connect yields no result to take an SQLSTATE from.
            EXPECT_EQ(e.kind(), PgErrorKind::Client) << msg;
            EXPECT_NE(msg.find(c.text), std::string::npos) << msg;
            // Works together with the check above it: an emptied message would hide the password
            // too, but would no longer name the cause.
            EXPECT_EQ(msg.find(c.secret), std::string::npos) << msg;
            EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
        }
    }

    // A server that never answers runs into the deadline; a cancelled wait ends early.
    SilentPort silent;
    const std::string silent_url = "postgres://u:p@127.0.0.1:" + std::to_string(silent.port) + "/db?sslmode=disable";
    try {
        (void)PgConn::connect(silent_url, Clock::now() + milliseconds(300));
        ADD_FAILURE() << "connected to a silent port";
    } catch (const PgError& e) {
        EXPECT_EQ(e.kind(), PgErrorKind::TimedOut) << e.what();
    }
    std::atomic<bool> stop{false};
    std::thread canceller([&] {
        std::this_thread::sleep_for(milliseconds(100));
        stop = true;
    });
    // The deadline is a minute away while stop is set after 100 ms, so the Cancelled kind shows
    // that the check ended the wait and not the clock.
    try {
        (void)PgConn::connect(silent_url, pg_deadline(std::chrono::seconds(60)), [&] { return stop.load(); });
        ADD_FAILURE() << "connected to a silent port";
    } catch (const PgError& e) {
        EXPECT_EQ(e.kind(), PgErrorKind::Cancelled) << e.what();
    }
    canceller.join();
}

using quarry::testing::ScopedEnv;

TEST(LivePq, VerifiedTlsUsesTheSystemTrustStore) {
    QUARRY_REQUIRE_LIVE("QUARRY_TEST_PG_URL_SSL_USER");
    if (const char* home = std::getenv("HOME")) {
        // libpq picks up this file by itself when it exists. The CA set through SSL_CERT_FILE
        // below would then not decide the outcome.
        if (::access((std::string(home) + "/.postgresql/root.crt").c_str(), F_OK) == 0) {
            GTEST_SKIP() << "~/.postgresql/root.crt would be used instead";
        }
    }
    // PGSSLROOTCERT names a root certificate file for libpq and would likewise take the place of
    // the system store.
    ScopedEnv no_root("PGSSLROOTCERT", nullptr);
    const std::string url = pg_url("sslmode=verify-full", "QUARRY_TEST_PG_URL_SSL_USER");
    {
        // SSL_CERT_FILE is OpenSSL's variable for its default CA file, so the test CA counts as
        // part of the system store within this block.
        ScopedEnv trust("SSL_CERT_FILE", live_env("QUARRY_TEST_PG_CA").c_str());
        PgConn conn = PgConn::connect(url, pg_deadline());
        // Asks the server about this very session. The cast to text gives "true", where a plain
        // boolean column would arrive as "t".
        EXPECT_EQ(cell_text(conn.exec("SELECT ssl::text FROM pg_stat_ssl WHERE pid = pg_backend_pid()")), "true");
    }
    {
        // The system's own store does not know the test CA.
        ScopedEnv trust("SSL_CERT_FILE", nullptr);
        try {
            (void)PgConn::connect(url, pg_deadline());
            ADD_FAILURE() << "an unknown CA was trusted";
        } catch (const PgError& e) {
            EXPECT_NE(std::string(e.what()).find("certificate"), std::string::npos) << e.what();
        }
    }
}

// The "ssl-mode" key of MySQL-style URLs reaches libpq as its "sslmode", which
// libpq would otherwise refuse as an unknown key on every connection.
TEST(LibpqConninfo, SslModeSpellingIsTranslated) {
    struct Case {
        const char* in;
        const char* out;
    };
    // The value names differ in more than case: REQUIRED becomes require, preferred becomes prefer
    // and VERIFY_IDENTITY becomes verify-full. Parameters on either side of the key keep their
    // place, and a mysql URL is left alone.
    const Case cases[] = {
        {"postgres://u:p@h:5/db?ssl-mode=REQUIRED", "postgres://u:p@h:5/db?sslmode=require"},
        {"postgresql://h/db?a=1&ssl-mode=Disabled&b=2", "postgresql://h/db?a=1&sslmode=disable&b=2"},
        {"postgres://h?ssl-mode=preferred", "postgres://h?sslmode=prefer"},
        {"postgres://h?ssl-mode=verify_ca", "postgres://h?sslmode=verify-ca"},
        {"postgres://h?ssl-mode=VERIFY_IDENTITY", "postgres://h?sslmode=verify-full"},
        {"postgres://h?ssl-mode=verify-full", "postgres://h?sslmode=verify-full"},
        // An unknown value goes on as written, for libpq to name in its refusal.
        {"postgres://h?ssl-mode=bogus", "postgres://h?sslmode=bogus"},
        // A "?" in the password is no query; libpq's own key stays as it is.
        {"postgres://u:p?ssl-mode=x@h/db?sslmode=require", "postgres://u:p?ssl-mode=x@h/db?sslmode=require"},
        {"postgres://h/db", "postgres://h/db"},
        {"host=h sslmode=require", "host=h sslmode=require"},
        {"mysql://h/db?ssl-mode=REQUIRED", "mysql://h/db?ssl-mode=REQUIRED"},
    };
    for (const auto& c : cases) EXPECT_EQ(libpq_conninfo(c.in), c.out) << c.in;
    // PGSSLMODE is libpq's default for sslmode. It is taken out so that the mode checked next can
    // come from the URL alone.
    ScopedEnv no_mode("PGSSLMODE", nullptr);
    EXPECT_EQ(pq_ssl_mode("postgres://h/db?ssl-mode=Disabled"), "disable");
}

}  // namespace
}  // namespace quarry::platform
