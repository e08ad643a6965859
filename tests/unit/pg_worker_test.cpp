// The PostgreSQL lane worker against a scripted server: the faults a real
// server never shows (a COPY cut short, a failing COMMIT), the statements
// each plane sends around a span, and the plane fallback.

#include "core/source/pg/worker.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "copy_stream.h"
#include "core/wire/codec/pgcopy.h"
#include "fake_loader.h"
#include "pg_fake_server.h"
#include "recording_loader.h"
#include "scoped_env.h"

namespace quarry::source {
namespace {

using quarry::testing::copy_stream;
using quarry::testing::FakePg;
using quarry::testing::LaneRecord;
using quarry::testing::RawCopyEnv;
using quarry::testing::RecordScript;

// Runs one PostgreSQL lane at a time from COPY statements to recorded output and compares the
// bytes, the error text or the SQL the server saw. A lambda in each scripted server turns a query
// into raw reply bytes. run_lane passes the statements through Pipes to a PgBody, which gets both
// a pool and a URL because the two planes connect differently. RawCopyEnv selects the plane, "0"
// for pooled and "1" for the raw wire client, so it has to be set before the lane runs. Results
// come back in a PgLaneRun, where records[0] is the single lane.
platform::PgPool pool_of(const std::string& url, bool connect_now = true) {
    platform::PgPoolOptions options;
    options.max_connections = 4;
    // Passing false allows a pool to be opened for an address where nobody answers, as the
    // empty-queue test needs.
    options.connect_at_open = connect_now;
    options.acquire_timeout = std::chrono::seconds(5);
    return platform::PgPool::open(url, options);
}

// The outcome of one lane. When error is set, rows is still 0, because the count is assigned only
// if the run returns normally; records keeps what the loader received up to the failure.
struct PgLaneRun {
    uint64_t rows = 0;
    std::optional<Error> error;
    std::vector<std::shared_ptr<LaneRecord>> records;
};

// Each statement is one span. A run that throws Error is reported through the result instead of
// failing the test, so callers have to check error before they rely on the recorded data. Any
// other exception type escapes to the test framework.
PgLaneRun run_lane(const PgReadMode& mode, const platform::PgPool& pool, const std::string& url,
                   std::vector<std::string> stmts, std::optional<std::string> snapshot = std::nullopt,
                   RecordScript script = {}, size_t chunk = 1 << 20) {
    PgLaneRun run;
    Pipes pipes = quarry::testing::recording_pipes(1, script, run.records);
    auto shared_url = std::make_shared<const std::string>(url);
    // A null pointer, not an empty string, stands for "no snapshot", and then the lane sends no
    // transaction statements.
    auto shared_snapshot = snapshot ? std::make_shared<const std::string>(*snapshot) : nullptr;
    // Captures by reference, which holds because the factory is used only while the run below is
    // in progress and all captured objects outlive it.
    const BodyFactory bodies = [&](const Spans& spans) {
        return std::make_unique<PgBody>(mode, pool, shared_url, chunk, shared_snapshot, spans);
    };
    try {
        run.rows = Pipes::run(std::move(pipes), std::move(stmts), bodies, platform::CancelToken());
    } catch (const Error& e) {
        run.error = e;
    }
    return run;
}

// Describes the single 8-byte column of kIds; the column list has to match the field count of the
// stream.
PgReadMode ids_rb_mode() {
    using wire::rowbinary::RbKind;
    return {PgReadMode::RowBinary{{{RbKind::fixed(8), true}}}};
}
PgReadMode ids_my_mode() { return {PgReadMode::MyTsv{{{wire::pgmytsv::MyType::Integer, "id"}}}}; }

// One NULL row and one row holding 7. In binary COPY the NULL row takes 6 bytes (2 for the field
// count, 4 for length -1) and the other 14 (2 + 4 + 8). With a 19-byte header and a 2-byte trailer
// the stream is 41 bytes, which the split points in the tests below rely on.
const std::vector<std::vector<quarry::testing::Cell>> kIds = {{std::nullopt}, {quarry::testing::be64(7)}};

// Default script for a server. Statements starting with COPY get the pieces as separate data
// messages; everything else, BEGIN and COMMIT included, gets the same "SET" command tag. Only an
// exact "COMMIT" can be refused, and only when commit_fails is set.
std::string answer_ok(const std::string& sql, const std::vector<std::string>& copy_pieces, bool commit_fails = false) {
    if (sql.rfind("COPY", 0) == 0) return quarry::testing::pg_copy(copy_pieces);
    if (sql == "COMMIT" && commit_fails) return quarry::testing::pg_error("commit refused");
    return quarry::testing::pg_command_ok("SET");
}

// A binary stream without its trailer has to be an error even if it stops exactly between two
// rows, since otherwise missing rows would pass as a complete result.
TEST(PgWorker, StreamCutShortFailsOnBothPlanes) {
    const std::string whole = copy_stream(kIds);
    // Cut where the trailer would start, after a row whose last field is
    // NULL: the stream's last two bytes are FF FF, as a trailer's are.
    const std::string nulls = copy_stream({{quarry::testing::be64(7)}, {std::nullopt}, {quarry::testing::be64(8)}});
    // Both cuts are 39 bytes long. The first drops only the trailer from 41 bytes. The second
    // drops the last 14-byte row and the trailer from 55, so it ends on the NULL length FF FF FF
    // FF, and looking at the final two bytes alone would mistake it for complete.
    const std::string cuts[] = {whole.substr(0, whole.size() - 2), nulls.substr(0, nulls.size() - 16)};
    for (const std::string& cut : cuts) {
        // Byte 25 is the end of the first row in the first cut, but falls inside the first row in
        // the second, after its field count and length. The parser therefore meets a message
        // boundary both between rows and within one.
        FakePg server([&](const std::string& sql) { return answer_ok(sql, {cut.substr(0, 25), cut.substr(25)}); });
        const platform::PgPool pool = pool_of(server.url());
        for (const char* plane : {"0", "1"}) {
            RawCopyEnv env(plane);
            // These three modes all parse the binary format, so they have to report the same text
            // on either plane.
            for (const PgReadMode& mode : {PgReadMode{PgReadMode::Binary{}}, ids_rb_mode(), ids_my_mode()}) {
                const PgLaneRun run = run_lane(mode, pool, server.url(), {"COPY (SELECT 1) TO STDOUT (FORMAT binary)"});
                ASSERT_TRUE(run.error) << cut.size() << " " << plane << " " << mode.mode.index();
                EXPECT_EQ(run.error->display(), "transfer: pg binary COPY ended mid-stream")
                    << cut.size() << " " << plane << " " << mode.mode.index();
                // The loader must be told to abort, not finish, or it could commit the partial
                // rows.
                EXPECT_TRUE(run.records[0]->aborted.has_value());
            }
            // A text lane has no end test.
            const PgLaneRun text = run_lane({PgReadMode::Text{}}, pool, server.url(), {"COPY (SELECT 1) TO STDOUT"});
            // The streamed message is evaluated only when the check fails, so error is
            // dereferenced only when it holds a value.
            EXPECT_FALSE(text.error) << text.error->display();
            EXPECT_EQ(text.records[0]->data, cut);
        }
    }
}

TEST(PgWorker, SnapshotStatementsAroundEachSpan) {
    const std::string stream = copy_stream(kIds);
    for (const char* plane : {"0", "1"}) {
        RawCopyEnv env(plane);
        FakePg server([&](const std::string& sql) { return answer_ok(sql, {stream}); });
        const platform::PgPool pool = pool_of(server.url());
        // Opening the pool may already have sent statements. Counting them here lets the
        // comparison start at the lane's own.
        const size_t before = server.queries().size();
        // The quote inside the snapshot name has to be doubled in the SQL literal: 0A-b'1 becomes
        // '0A-b''1'.
        const PgLaneRun run = run_lane({PgReadMode::Binary{}}, pool, server.url(), {"COPY a", "COPY b"}, "0A-b'1");
        ASSERT_FALSE(run.error) << run.error->display();
        std::vector<std::string> sent = server.queries();
        sent.erase(sent.begin(), sent.begin() + static_cast<long>(before));
        // Empty queries and the bytea_output setting are connection upkeep, not part of the
        // sequence around a span.
        std::erase_if(sent, [](const std::string& q) { return q.empty() || q.rfind("SET bytea_output", 0) == 0; });
        // Both planes open and commit a transaction per span; the raw one joins BEGIN and SET
        // TRANSACTION in one query string, the pooled one sends two. PostgreSQL accepts a snapshot
        // only before the first query of a transaction, and only at repeatable read or stricter,
        // so the order matters.
        const std::vector<std::string> want =
            plane[0] == '1'
                ? std::vector<std::string>{"BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY; SET TRANSACTION "
                                           "SNAPSHOT '0A-b''1'",
                                           "COPY a", "COMMIT",
                                           "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY; SET TRANSACTION "
                                           "SNAPSHOT '0A-b''1'",
                                           "COPY b", "COMMIT"}
                : std::vector<std::string>{"BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY",
                                           "SET TRANSACTION SNAPSHOT '0A-b''1'",
                                           "COPY a",
                                           "COMMIT",
                                           "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY",
                                           "SET TRANSACTION SNAPSHOT '0A-b''1'",
                                           "COPY b",
                                           "COMMIT"};
        EXPECT_EQ(sent, want) << plane;

        // Without a snapshot neither plane opens a transaction.
        const size_t mark = server.queries().size();
        const PgLaneRun plain = run_lane({PgReadMode::Binary{}}, pool, server.url(), {"COPY c"});
        ASSERT_FALSE(plain.error);
        std::vector<std::string> sent2 = server.queries();
        // The server's log keeps growing across runs, so the first run's statements are cut off by
        // position.
        sent2.erase(sent2.begin(), sent2.begin() + static_cast<long>(mark));
        std::erase_if(sent2, [](const std::string& q) { return q.empty() || q.rfind("SET bytea_output", 0) == 0; });
        EXPECT_EQ(sent2, std::vector<std::string>{"COPY c"}) << plane;
    }
}

// How the wire client shows a server error, inside the worker's context.
constexpr const char* kRawServerError = "server error 42000: ";

// Checks which step each failure is attributed to. The planes word server errors differently: the
// raw client puts the SQLSTATE in front, the pool gives the bare message.
TEST(PgWorker, FailuresAroundTheCopyAndTheirTexts) {
    const std::string stream = copy_stream(kIds);
    for (const char* plane : {"0", "1"}) {
        RawCopyEnv env(plane);
        const bool raw = plane[0] == '1';
        {
            FakePg server([&](const std::string& sql) { return answer_ok(sql, {stream}, true); });
            const platform::PgPool pool = pool_of(server.url());
            // A snapshot is passed because without one no COMMIT would be sent and there would be
            // nothing to refuse.
            const PgLaneRun run = run_lane({PgReadMode::Binary{}}, pool, server.url(), {"COPY a"}, "1-2");
            if (raw) {
                ASSERT_TRUE(run.error);
                EXPECT_EQ(run.error->display(), "transfer: COMMIT: server error 42000: commit refused");
            } else {
                EXPECT_FALSE(run.error) << "a pooled COMMIT is not checked: " << run.error->display();
            }
        }
        {
            FakePg server([&](const std::string& sql) {
                // Searches the whole string rather than its start, because on the raw plane this
                // statement follows BEGIN in the same query.
                if (sql.find("SET TRANSACTION SNAPSHOT") != std::string::npos)
                    return quarry::testing::pg_error("invalid snapshot identifier");
                return answer_ok(sql, {stream});
            });
            const platform::PgPool pool = pool_of(server.url());
            const PgLaneRun run = run_lane({PgReadMode::Binary{}}, pool, server.url(), {"COPY a"}, "1-2");
            ASSERT_TRUE(run.error);
            EXPECT_EQ(run.error->display(),
                      std::string("transfer: SET TRANSACTION SNAPSHOT: ") + (raw ? kRawServerError : "") +
                          "invalid snapshot identifier — is the slot's walsender session still open?");
        }
        {
            FakePg server([&](const std::string& sql) {
                if (sql.rfind("COPY", 0) == 0) return quarry::testing::pg_error("relation \"t\" does not exist");
                return answer_ok(sql, {});
            });
            const platform::PgPool pool = pool_of(server.url());
            const PgLaneRun run = run_lane(ids_rb_mode(), pool, server.url(), {"COPY a"});
            ASSERT_TRUE(run.error);
            EXPECT_EQ(run.error->display(), std::string("transfer: COPY OUT: ") + (raw ? kRawServerError : "") +
                                                "relation \"t\" does not exist");
        }
    }
}

TEST(PgWorker, EmptyQueueSendsOnlyTheBinaryLanesHeaderAndTrailer) {
    // Nothing listens here: a lane without spans needs no connection.
    const platform::PgPool pool = pool_of("postgres://u@127.0.0.1:1/d?sslmode=disable", false);
    const PgLaneRun binary = run_lane({PgReadMode::Binary{}}, pool, "postgres://u@127.0.0.1:1/d", {});
    ASSERT_FALSE(binary.error) << binary.error->display();
    // A single send of 21 bytes: 11 of signature, 4 of flags, 4 of extension length and 2 of
    // trailer.
    EXPECT_EQ(binary.records[0]->sends, std::vector<size_t>{21});
    EXPECT_EQ(binary.records[0]->data, copy_stream({}));
    EXPECT_TRUE(binary.records[0]->finished);
    for (const PgReadMode& mode :
         {ids_rb_mode(), ids_my_mode(), PgReadMode{PgReadMode::Text{}}, PgReadMode{PgReadMode::Framed{}}}) {
        const PgLaneRun run = run_lane(mode, pool, "postgres://u@127.0.0.1:1/d", {});
        ASSERT_FALSE(run.error) << run.error->display();
        // The other modes add no envelope of their own, so without spans they have nothing to
        // send.
        EXPECT_TRUE(run.records[0]->sends.empty()) << mode.mode.index();
    }
}

// The pool reaches the scripted server while the lane's URL points to a closed port, so data can
// arrive only if the lane switches planes.
TEST(PgWorker, UnreachableWireClientFallsBackToThePool) {
    const std::string stream = copy_stream(kIds);
    FakePg server([&](const std::string& sql) { return answer_ok(sql, {stream}); });
    const platform::PgPool pool = pool_of(server.url());
    RawCopyEnv env("1");
    const PgLaneRun run = run_lane({PgReadMode::Binary{}}, pool, "postgres://u@127.0.0.1:1/d", {"COPY a", "COPY b"});
    ASSERT_FALSE(run.error) << run.error->display();
    std::string tuples;
    quarry::testing::append_tuple(kIds[0], tuples);
    quarry::testing::append_tuple(kIds[1], tuples);
    std::string want;
    wire::pgcopy::header(want);
    // Each COPY reply has its own header and trailer, but the lane's output may have just one of
    // each around all rows: 19 + 2 × 20 + 2 = 61 bytes.
    want += tuples + tuples;
    wire::pgcopy::trailer(want);
    EXPECT_EQ(run.records[0]->data, want);
}

TEST(PgWorker, FramedLaneForwardsTheRestOfACutMessageAndChecksLengths) {
    const std::string stream = copy_stream(kIds);
    RawCopyEnv env("1");
    {
        FakePg server([&](const std::string& sql) {
            // Byte 30 lies five bytes into the second row, so the row's length field is split
            // between two messages.
            return answer_ok(sql, {stream.substr(0, 30), stream.substr(30)});
        });
        const platform::PgPool pool = pool_of(server.url());
        RecordScript script;
        script.framed = true;
        script.leave_payload = true;
        const PgLaneRun run =
            run_lane({PgReadMode::Framed{}}, pool, server.url(), {"COPY a", "COPY b"}, std::nullopt, script);
        ASSERT_FALSE(run.error) << run.error->display();
        // Unlike Binary mode, a framed lane passes on each span's stream whole, headers and
        // trailers included: 2 × 41 = 82 bytes.
        EXPECT_EQ(run.records[0]->data, stream + stream);
        EXPECT_GE(run.records[0]->framed_calls, 2u);  // the second span starts framed again
    }
    {
        FakePg server([&](const std::string& sql) {
            if (sql.rfind("COPY", 0) != 0) return quarry::testing::pg_command_ok("SET");
            // After the first CopyData message, a head announcing a length below 4.
            const std::string first = quarry::testing::pg_msg('d', stream);
            const std::string full = quarry::testing::pg_copy({stream});
            // Keeps the replies that precede the data, then one valid message, then a bare head.
            // The length counts its own four bytes, so 3 is impossible. The explicit size 5 is
            // needed because the literal contains zero bytes.
            return full.substr(0, full.find(first)) + first + std::string("d\0\0\0\3", 5);
        });
        const platform::PgPool pool = pool_of(server.url());
        RecordScript script;
        script.framed = true;
        script.leave_payload = true;
        const PgLaneRun run = run_lane({PgReadMode::Framed{}}, pool, server.url(), {"COPY a"}, std::nullopt, script);
        ASSERT_TRUE(run.error);
        EXPECT_EQ(run.error->display(), "transfer: copy_out: bad message length");
    }
}

}  // namespace
}  // namespace quarry::source
