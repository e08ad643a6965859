// The binary COPY loader of the PostgreSQL destination against the private
// server, in both forms: streams cut anywhere, back-pressure, spare buffers,
// and lanes that fail, abort or are dropped never committing a row.
#include "core/sink/pg/copy_loader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "pg_sink_live.h"

namespace quarry::sink {
namespace {

using pg_fixture::kLive;
using Buffer = PgCopyLoader::Buffer;

// Every type the PostgreSQL source delivers, NULLs in each column.
const char* kRows =
    "SELECT g::bigint AS id, (g % 7)::smallint AS s, CASE WHEN g % 11 = 0 THEN NULL ELSE g * 1.5 END::numeric(30,10) "
    "AS n, (g / 3.0)::float8 AS f, g % 2 = 0 AS b, 'q''uote\t\\' || chr(10) || 'é' || g AS t, "
    "decode(md5(g::text), 'hex') AS raw, date '2020-01-01' + g AS d, timestamptz '2020-01-01 00:00:00.123456+00' + "
    "g * interval '1 minute' AS at, gen_random_uuid() AS u, jsonb_build_object('k', g) AS j, ARRAY[g, g + 1]::bigint[] "
    "AS arr "
    "FROM generate_series(1, 3000) g";

const char* kColumns =
    "(id bigint, s smallint, n numeric(30,10), f float8, b boolean, t text, raw bytea, d date, at timestamptz, u uuid, "
    "j jsonb, arr bigint[])";

class LivePgCopyLoader : public pg_fixture::LivePgSinkBase {
protected:
    void SetUp() override {
        pg_fixture::LivePgSinkBase::SetUp();
        if (!db) return;
        db->exec("CREATE TABLE " + qn("t") + " " + kColumns);
        copy_sql = "COPY " + qn("t") + " FROM STDIN (FORMAT binary)";
    }
    std::string count() { return one("SELECT count(*) FROM " + qn("t")); }

    std::string copy_sql;
};

// The stream cut at awkward places: inside the header, inside a tuple, a byte at a time.
std::vector<Buffer> cut(const Buffer& stream) {
    std::vector<Buffer> pieces;
    const size_t sizes[] = {5, 1, 13, 7, 300, 65536};
    size_t at = 0;
    for (size_t i = 0; at < stream.size(); ++i) {
        const size_t n = std::min(sizes[i % std::size(sizes)], stream.size() - at);
        pieces.emplace_back(stream.begin() + static_cast<ptrdiff_t>(at),
                            stream.begin() + static_cast<ptrdiff_t>(at + n));
        at += n;
    }
    return pieces;
}

TEST_F(LivePgCopyLoader, BothFormsLoadAStreamCutAnywhere) {
    db->exec("CREATE TABLE " + qn("src") + " AS " + kRows);
    const Buffer stream = copy_of("SELECT * FROM " + qn("src"));
    for (const bool spawned : {true, false}) {
        db->exec("TRUNCATE " + qn("t"));
        auto loader = PgCopyLoader::open(pool, copy_sql, spawned, kLive);
        EXPECT_EQ(loader->spawned(), spawned);
        for (Buffer& piece : cut(stream)) loader->send(std::move(piece), kLive);
        EXPECT_EQ(loader->finish(kLive), 3000u);
        EXPECT_EQ(one("SELECT count(*) FROM (SELECT * FROM " + qn("src") + " EXCEPT SELECT * FROM " + qn("t") + ") x"),
                  "0");
        EXPECT_EQ(count(), "3000");
    }
    // Header and trailer only.
    const Buffer empty = copy_of("SELECT * FROM " + qn("src") + " WHERE false");
    for (const bool spawned : {true, false}) {
        auto loader = PgCopyLoader::open(pool, copy_sql, spawned, kLive);
        loader->send(empty, kLive);
        EXPECT_EQ(loader->finish(kLive), 0u);
    }
}

TEST_F(LivePgCopyLoader, SpentBuffersComeBackAsSpares) {
    const Buffer stream = copy_of(kRows);
    auto direct = PgCopyLoader::open(pool, copy_sql, false, kLive);
    direct->send(stream, kLive);
    EXPECT_FALSE(direct->spare_buffer());
    EXPECT_EQ(direct->finish(kLive), 3000u);

    auto loader = PgCopyLoader::open(pool, copy_sql, true, kLive);
    EXPECT_FALSE(loader->spare_buffer());
    Buffer big;
    big.reserve(1 << 20);
    big.assign(stream.begin(), stream.begin() + 19);  // the header
    loader->send(std::move(big), kLive);
    loader->send(Buffer(), kLive);  // writes nothing, still comes back
    std::vector<Buffer> spares;
    ASSERT_TRUE(quarry::testing::eventually([&] {
        while (auto s = loader->spare_buffer()) spares.push_back(std::move(*s));
        return spares.size() == 2;
    }));
    EXPECT_TRUE(spares[0].empty());
    EXPECT_GE(spares[0].capacity(), size_t{1} << 20);
    EXPECT_TRUE(spares[1].empty());
    loader->send(Buffer(stream.begin() + 19, stream.end()), kLive);
    EXPECT_EQ(loader->finish(kLive), 3000u);
    EXPECT_FALSE(loader->spare_buffer());
}

TEST_F(LivePgCopyLoader, AMissingTableFailsTheLane) {
    const std::string missing = "COPY " + qn("nope") + " FROM STDIN (FORMAT binary)";
    const auto is_copy_in = [](const std::string& m) {
        return m.rfind("COPY IN: relation", 0) == 0 && m.find("does not exist") != std::string::npos;
    };
    try {
        (void)PgCopyLoader::open(pool, missing, false, kLive);
        ADD_FAILURE() << "opened";
    } catch (const Error& e) {
        EXPECT_TRUE(is_copy_in(e.message())) << e.message();
    }

    // Spawned: the open succeeds; the first send after the task ended says why.
    auto loader = PgCopyLoader::open(pool, missing, true, kLive);
    std::string failure;
    for (int i = 0; i < 2000 && failure.empty(); ++i) {
        try {
            loader->send(Buffer(1, 0), kLive);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        } catch (const Error& e) {
            failure = e.message();
        }
    }
    EXPECT_TRUE(is_copy_in(failure)) << failure;
    // The task was joined by that send.
    try {
        (void)loader->finish(kLive);
        ADD_FAILURE() << "finished";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "pg copy closed early: the sender task had already ended");
    }

    auto straight = PgCopyLoader::open(pool, missing, true, kLive);
    try {
        (void)straight->finish(kLive);
        ADD_FAILURE() << "finished";
    } catch (const Error& e) {
        EXPECT_TRUE(is_copy_in(e.message())) << e.message();
    }
}

TEST_F(LivePgCopyLoader, RefusedDataFailsAtFinish) {
    Buffer stream = copy_of("SELECT 1::bigint");  // one column where the table has twelve
    for (const bool spawned : {true, false}) {
        auto loader = PgCopyLoader::open(pool, copy_sql, spawned, kLive);
        loader->send(stream, kLive);
        try {
            (void)loader->finish(kLive);
            ADD_FAILURE() << "finished";
        } catch (const Error& e) {
            EXPECT_EQ(e.message().rfind("pg finish: row field count is 1, expected 12", 0), 0u) << e.message();
        }
    }
    EXPECT_EQ(count(), "0");
}

TEST_F(LivePgCopyLoader, AbortedOrDroppedLanesCommitNothing) {
    const Buffer stream = copy_of(kRows);
    const Buffer head(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(stream.size() / 2));
    for (const bool spawned : {true, false}) {
        auto loader = PgCopyLoader::open(pool, copy_sql, spawned, kLive);
        loader->send(head, kLive);
        const Error back = loader->abort(Error::transfer("the source broke"));
        EXPECT_EQ(back.kind(), ErrorKind::Transfer);
        EXPECT_EQ(back.message(), "the source broke");

        auto dropped = PgCopyLoader::open(pool, copy_sql, spawned, kLive);
        dropped->send(head, kLive);
        dropped.reset();
    }
    // A sibling that finished keeps its rows while the other lane aborts.
    auto kept = PgCopyLoader::open(pool, copy_sql, true, kLive);
    auto failed = PgCopyLoader::open(pool, copy_sql, true, kLive);
    kept->send(stream, kLive);
    failed->send(head, kLive);
    EXPECT_EQ(kept->finish(kLive), 3000u);
    (void)failed->abort(Error::transfer("lane failed"));
    EXPECT_EQ(count(), "3000");
    // Every connection came back or was closed.
    EXPECT_TRUE(quarry::testing::eventually([&] {
        return one("SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'COPY %" + schema +
                   "%' AND state <> 'idle'") == "0";
    }));
}

TEST_F(LivePgCopyLoader, AFullChannelHoldsTheLaneBack) {
    const Buffer stream = copy_of(kRows);
    // The COPY cannot start while another session holds the table.
    auto other = std::make_unique<quarry::testing::LivePg>();
    other->exec("BEGIN");
    other->exec("LOCK TABLE " + qn("t") + " IN ACCESS EXCLUSIVE MODE");
    auto loader = PgCopyLoader::open(pool, copy_sql, true, kLive);
    const std::vector<Buffer> pieces = cut(stream);
    for (size_t i = 0; i < PgCopyLoader::kDataSlots; ++i) loader->send(pieces[i], kLive);
    std::atomic<bool> sent{false};
    auto fourth = std::async(std::launch::async, [&] {
        loader->send(pieces[PgCopyLoader::kDataSlots], kLive);
        sent = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(sent.load());
    other->exec("ROLLBACK");
    fourth.get();
    EXPECT_TRUE(sent.load());
    for (size_t i = PgCopyLoader::kDataSlots + 1; i < pieces.size(); ++i) loader->send(pieces[i], kLive);
    EXPECT_EQ(loader->finish(kLive), 3000u);
}

// Abandoning a lane whose destination does not take its COPY (here: the
// table is locked, so the COPY waits on the server) waits a short grace and
// then cancels the COPY task, rather than waiting on the destination.
TEST_F(LivePgCopyLoader, AbortingALaneTheDestinationDoesNotServeEndsAfterTheGrace) {
    auto other = std::make_unique<quarry::testing::LivePg>();
    other->exec("BEGIN");
    other->exec("LOCK TABLE " + qn("t") + " IN ACCESS EXCLUSIVE MODE");
    const std::string waiting =
        "SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'COPY %" + schema + "%' AND wait_event_type = 'Lock'";
    auto loader = PgCopyLoader::open(pool, copy_sql, true, kLive);
    loader->send(Buffer("PGCOPY\n"), kLive);
    ASSERT_TRUE(quarry::testing::eventually([&] { return one(waiting) == "1"; }));

    auto aborted = std::async(std::launch::async, [&] { return loader->abort(Error::transfer("the source broke")); });
    const bool ended = aborted.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // The lock goes only now, so a failing test ends instead of hanging.
    if (!ended) other->exec("ROLLBACK");
    ASSERT_TRUE(ended) << "the abort waited on the destination";
    EXPECT_EQ(aborted.get().message(), "the source broke");
    // The server has let go of the COPY while the table is still locked.
    EXPECT_TRUE(quarry::testing::eventually([&] { return one(waiting) == "0"; }));
    other->exec("ROLLBACK");
    EXPECT_EQ(count(), "0");
}

}  // namespace
}  // namespace quarry::sink
