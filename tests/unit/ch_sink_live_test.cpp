// The ClickHouse destination's loader and state rows against the local
// ClickHouse peer (tests/support/clickhouse.py), whose request log counts
// and times the requests.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ch_peer.h"
#include "core/common/dialect.h"
#include "core/common/error.h"
#include "core/common/naming.h"
#include "core/net/clickhouse.h"
#include "core/sink/ch/loader.h"
#include "core/sink/ch/sink.h"
#include "error_text.h"
#include "platform/cancel.h"

namespace quarry::sink {
namespace {

using clickhouse::ChConn;
using clickhouse::Idempotent;
using dialect::clickhouse::ch_ident;
using quarry::testing::ch_url_with;
using quarry::testing::ChPeerControl;
using quarry::testing::invalid_input_message;
using quarry::testing::live_env;
using quarry::testing::RecordedWaits;
using quarry::testing::transfer_message;

constexpr std::string_view kInsert = "INSERT INTO t (a, s) FORMAT RowBinary";

// One RowBinary row of (UInt64, String) that is exactly `bytes` long (138 to
// 16393): a, a two-byte length, the string.
std::string row_of(uint64_t a, size_t bytes) {
    std::string out;
    for (int b = 0; b < 8; ++b) out.push_back(static_cast<char>((a >> (8 * b)) & 0xff));
    const size_t len = bytes - 10;
    out.push_back(static_cast<char>(0x80 | (len & 0x7f)));
    out.push_back(static_cast<char>(len >> 7));
    out.append(len, static_cast<char>('a' + a % 26));
    return out;
}

class LiveChDest : public ::testing::Test {
protected:
    void SetUp() override {
        QUARRY_REQUIRE_LIVE("QUARRY_TEST_CH_URL");
        peer.reset();
        db = peer.fresh_database("dest");
        url = ch_url_with(live_env("QUARRY_TEST_CH_URL"), db);
        conn.emplace(ChConn::parse(url, waits.config()));
        (void)conn->exec("CREATE TABLE t (a UInt64, s String) ENGINE = MergeTree ORDER BY a", Idempotent::No, cancel);
    }
    void TearDown() override {
        if (!db.empty()) (void)peer.sql("DROP DATABASE IF EXISTS " + ch_ident(db) + " SYNC");
    }

    std::unique_ptr<ChLoader> loader(uint64_t max_body) {
        return ChLoader::open(*conn, std::string(kInsert), max_body, acks, cancel);
    }
    std::string count() { return conn->read("SELECT count() FROM t", cancel); }
    // The peer's log of the loader's INSERTs, once each has its outcome.
    std::vector<nlohmann::json> inserts(size_t expected) {
        std::vector<nlohmann::json> got;
        for (int i = 0; i < 200; ++i) {
            got = peer.requests(std::string(kInsert));
            bool settled = got.size() >= expected;
            for (const auto& e : got) settled = settled && !e["status"].is_null();
            if (settled) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return got;
    }

    ChPeerControl peer;
    RecordedWaits waits;
    std::string db, url;
    std::optional<ChConn> conn;
    std::shared_ptr<ChAcks> acks = std::make_shared<ChAcks>();
    platform::CancelToken cancel;
};

TEST_F(LiveChDest, TheBodyLimitSplitsTheLaneBetweenWholeRows) {
    {
        auto l = loader(1000);
        l->send(row_of(1, 600), cancel);
        l->send(row_of(2, 400), cancel);
        EXPECT_EQ(l->finish(cancel), 0u);
        EXPECT_EQ(inserts(1).size(), 1u);
    }
    peer.reset();
    {
        auto l = loader(1000);
        l->send(row_of(3, 600), cancel);
        l->send(row_of(4, 401), cancel);
        EXPECT_EQ(l->finish(cancel), 0u);
        auto logged = inserts(2);
        ASSERT_EQ(logged.size(), 2u);
        for (const auto& e : logged) {
            EXPECT_EQ(e["status"], 200) << e.dump();
            EXPECT_EQ(e["rows"], 1) << e.dump();
        }
        // The heads may arrive in either order; the bodies may not: the
        // request that got data first was answered before the other got any.
        if (logged[1]["first_byte"].get<double>() < logged[0]["first_byte"].get<double>())
            std::swap(logged[0], logged[1]);
        EXPECT_LT(logged[0]["answered"].get<double>(), logged[1]["first_byte"].get<double>())
            << logged[0].dump() << " " << logged[1].dump();
    }
    peer.reset();
    {
        auto l = loader(1000);
        l->send(row_of(5, 1000), cancel);
        EXPECT_EQ(l->finish(cancel), 0u);
        EXPECT_EQ(inserts(1).size(), 1u);
    }
    peer.reset();
    {
        auto l = loader(1000);
        EXPECT_EQ(invalid_input_message([&] { l->send(row_of(6, 1001), cancel); }),
                  "QUARRY_CH_MAX_BODY is 1000 bytes but one pipeline buffer is 1001 bytes, and a request can only "
                  "end between whole rows. Pass chunk_bytes=1000 (or smaller) to transfer() so each buffer fits the "
                  "cap.");
        (void)l->abort(Error::invalid_input("refused"));
    }
    EXPECT_EQ(conn->read("SELECT a, length(s) FROM t ORDER BY a FORMAT TabSeparated", cancel),
              "1\t590\n2\t390\n3\t590\n4\t391\n5\t990\n");
    // Every request that completed came back with its count.
    EXPECT_EQ(acks->requests(), 4u);
    EXPECT_EQ(acks->rows(), 5u);
    EXPECT_TRUE(acks->complete());
}

TEST_F(LiveChDest, ALaneWithoutRowsMakesOneEmptyInsert) {
    auto l = loader(0);
    EXPECT_EQ(l->finish(cancel), 0u);
    const auto logged = inserts(1);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0]["status"], 200);
    EXPECT_EQ(logged[0]["rows"], 0);
    EXPECT_EQ(acks->rows(), 0u);
    EXPECT_TRUE(acks->complete());
}

TEST_F(LiveChDest, AnAbortedLaneLeavesNoRows) {
    auto l = loader(0);
    for (uint64_t i = 0; i < 20; ++i) l->send(row_of(i, 5000), cancel);
    const Error got = l->abort(Error::transfer("the source failed"));
    EXPECT_EQ(got.message(), "the source failed");
    const auto logged = inserts(1);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0]["status"], "broken");
    EXPECT_EQ(count(), "0\n");
}

TEST_F(LiveChDest, TheServersRefusalMidStreamReachesTheLane) {
    const std::string tsv_insert = "INSERT INTO t (a, s) FORMAT TabSeparated";
    auto l = ChLoader::open(*conn, tsv_insert, 0, acks, cancel);
    l->send("1\ta\n", cancel);
    l->send("not a number\tb\n", cancel);
    // The refusal reaches the next send or, at the latest, the finish.
    std::string message = "no error";
    for (int i = 0; i < 2000 && message == "no error"; ++i)
        message = transfer_message([&] { l->send(std::to_string(i + 2) + "\tc\n", cancel); });
    if (message == "no error") message = transfer_message([&] { (void)l->finish(cancel); });
    EXPECT_EQ(message.rfind("clickhouse 400 Bad Request: Code: 27. DB::Exception: Cannot parse input", 0), 0u)
        << message;
    (void)l->abort(Error::transfer("x"));
    EXPECT_EQ(count(), "0\n");
}

TEST_F(LiveChDest, TheAcknowledgedSumIsMarkedIncompleteWithoutASummary) {
    {
        auto l = loader(2000);
        for (uint64_t i = 0; i < 4; ++i) l->send(row_of(i, 1000), cancel);
        EXPECT_EQ(l->finish(cancel), 0u);
    }
    EXPECT_EQ(acks->requests(), 2u);
    EXPECT_EQ(acks->rows(), 4u);
    EXPECT_TRUE(acks->complete());

    peer.fault("no_summary", 1, {}, "insert");
    auto partial = std::make_shared<ChAcks>();
    {
        auto l = ChLoader::open(*conn, std::string(kInsert), 2000, partial, cancel);
        for (uint64_t i = 10; i < 14; ++i) l->send(row_of(i, 1000), cancel);
        EXPECT_EQ(l->finish(cancel), 0u);
    }
    EXPECT_EQ(partial->requests(), 2u);
    EXPECT_EQ(partial->rows(), 2u);
    EXPECT_FALSE(partial->complete());
    EXPECT_EQ(count(), "8\n");
}

TEST_F(LiveChDest, StateRowsGoInAndComeBackUnchanged) {
    const naming::RunId run{"_0s44we8akhsi3v9", std::nullopt};
    auto sink = ChSink::bind(conn->clone(), "analytics.ev'en\\ts", ChDdl{}, run);
    sink->ensure_state_table(cancel);
    sink->ensure_state_table(cancel);
    EXPECT_EQ(conn->read("SELECT engine, sorting_key FROM system.tables WHERE database = currentDatabase() AND "
                         "name = '_quarry_state' FORMAT TabSeparated",
                         cancel),
              "ReplacingMergeTree\tdest_table, source_id\n");

    // A replace run keeps no watermark: nothing is sent.
    peer.reset();
    sink->write_state("5", 5, cancel);
    EXPECT_TRUE(peer.log().empty());

    const std::string source = "postgres://h:5432/db?x='y'\\z";
    sink->source_id = source;
    sink->cursor_col = "we\"ird\tcol\\'";
    sink->mode_label = "append";
    const std::string hostile = "it's a\\b\tc\nd\r'\\N";
    sink->write_state(hostile, 7, cancel);
    std::optional<naming::StateRow> row =
        ChStateTable::row_of(conn->read(ChStateTable::read_sql(sink->table, source), cancel));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->watermark, hostile);
    EXPECT_EQ(row->cursor_col, "we\"ird\tcol\\'");
    EXPECT_EQ(row->mode, "append");

    // The newest row of a table and source wins; another source has its own.
    sink->write_state("2024-01-02 03:04:05.000006", 9, cancel);
    row = ChStateTable::row_of(conn->read(ChStateTable::read_sql(sink->table, source), cancel));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->watermark, "2024-01-02 03:04:05.000006");
    EXPECT_EQ(conn->read("SELECT last_rows FROM `_quarry_state` FINAL FORMAT TabSeparated", cancel), "9\n");
    EXPECT_FALSE(ChStateTable::row_of(conn->read(ChStateTable::read_sql(sink->table, "another"), cancel)));
    EXPECT_FALSE(ChStateTable::row_of(conn->read(ChStateTable::read_sql("events", source), cancel)));
}

TEST_F(LiveChDest, TheStateTableOnAClusterIsReplicated) {
    // The peer has no Keeper: the statement is refused, as it goes out.
    const naming::RunId run{"_0s44we8akhsi3v9", std::nullopt};
    auto sink = ChSink::bind(conn->clone(), "t", ChDdl{"ReplicatedMergeTree", std::nullopt, "main"}, run);
    peer.reset();
    const std::string message = transfer_message([&] { sink->ensure_state_table(cancel); });
    EXPECT_NE(message.find("DB::Exception"), std::string::npos) << message;
    const auto logged = peer.log();
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged[0]["sql"].get<std::string>(),
              "CREATE TABLE IF NOT EXISTS `_quarry_state` ON CLUSTER `main` (dest_table String, source_id String, "
              "cursor_col String, watermark String, mode String, last_rows UInt64, synced_at DateTime64(6, 'UTC') "
              "DEFAULT now64(6)) ENGINE = ReplicatedReplacingMergeTree(synced_at) ORDER BY (dest_table, source_id)");
}

// A staging table built with the user's engine, as a cluster's staging is:
// a ReplacingMergeTree folds rows of one key on insert, so its count() is no
// measure of what arrived and the acknowledged rows decide.
TEST_F(LiveChDest, ACollapsingStagingIsCheckedByTheAcknowledgedRows) {
    (void)conn->exec("CREATE TABLE r (a UInt64, s String) ENGINE = ReplacingMergeTree ORDER BY a", Idempotent::No,
                     cancel);
    auto l = ChLoader::open(*conn, "INSERT INTO r (a, s) FORMAT RowBinary", 0, acks, cancel);
    std::string buf;
    for (uint64_t i = 0; i < 100; ++i) buf += row_of(i % 10, 20);
    l->send(std::move(buf), cancel);
    EXPECT_EQ(l->finish(cancel), 0u);
    const uint64_t stored = std::stoull(conn->read("SELECT count() FROM r", cancel));
    EXPECT_EQ(stored, 10u);
    EXPECT_EQ(acks->rows(), 100u);

    // The plain rule would report 10 and the driver refuse the run; the
    // collapsing rule reports what the workers sent, as acknowledged.
    EXPECT_EQ(staged_rows("r", stored, 100, *acks, false), 10u);
    EXPECT_EQ(staged_rows("r", stored, 100, *acks, true), 100u);
    EXPECT_EQ(transfer_message([&] { (void)staged_rows("r", stored, 101, *acks, true); }),
              "the server acknowledged 100 rows of r but the workers sent 101 — nothing was published; run the "
              "transfer again");
    // Without a summary nothing can be checked: the workers' count stands.
    ChAcks unsummarised;
    unsummarised.add(std::nullopt);
    EXPECT_EQ(staged_rows("r", stored, 101, unsummarised, true), 101u);
}

// An empty source publishes nothing, except for a load nested in a change
// capture's start: the capture's changes need the table to exist.
TEST_F(LiveChDest, OnlyANestedEmptyLoadPublishesItsEmptyTable) {
    TablePlan plan;
    ColumnPlan id;
    id.name = "id";
    id.udt = "int8";
    id.nullable = false;
    id.pk = true;
    plan.columns = {id};
    plan.cursor = "id";
    Lane lane;
    lane.dialect = LaneDialect::RowBinary;
    lane.cols = {LaneCol{"\"id\"", Delivered::integer(8)}};
    const auto count_tables = [&](std::string_view name) {
        return conn->read("SELECT count() FROM system.tables WHERE database = currentDatabase() AND name LIKE '" +
                              std::string(name) + "%'",
                          cancel);
    };
    for (const bool nested : {false, true}) {
        naming::RunId run{nested ? "_0s44we8akhsi3va" : "_0s44we8akhsi3vb", std::nullopt};
        if (nested) run.parent = "_0s44we8akhsi3vc";
        const std::string table = nested ? "nested" : "alone";
        auto sink = ChSink::bind(conn->clone(), table, ChDdl{}, run);
        sink->prepare(plan, lane, Mode::Replace, true, cancel);
        sink->finalize(sink->rows_staged(0, cancel), Mode::Replace, cancel);
        EXPECT_EQ(count_tables(table), nested ? "1\n" : "0\n") << table;
    }
    EXPECT_EQ(conn->read("SELECT count() FROM nested", cancel), "0\n");
    EXPECT_EQ(conn->read("SELECT engine_full FROM system.tables WHERE database = currentDatabase() AND name = "
                         "'nested' FORMAT TabSeparatedRaw",
                         cancel)
                  .rfind("MergeTree ORDER BY id", 0),
              0u);
}

TEST_F(LiveChDest, AWorkingTableNamePastTheServersLimitFailsWithItsText) {
    const naming::RunId run{"_0s44we8akhsi3v9", std::nullopt};
    // The peer takes table names of about 200 bytes (less the longer the
    // database's name): the table's fits, its staging name does not.
    const std::string table(180, 'n');
    auto sink = ChSink::bind(conn->clone(), table, ChDdl{}, run);
    EXPECT_EQ(sink->staging_name.size() - 2, 180u + 16 + 16);
    const std::string message = transfer_message([&] {
        (void)conn->exec("CREATE TABLE " + sink->staging_name + " (a UInt64) ENGINE = MergeTree ORDER BY a",
                         Idempotent::No, cancel);
    });
    EXPECT_EQ(message.rfind("clickhouse 500 Internal Server Error: Code: 69. DB::Exception: The max length of table "
                            "name for database ",
                            0),
              0u)
        << message;
    EXPECT_TRUE(message.ends_with(", current length is 212. (ARGUMENT_OUT_OF_BOUND)")) << message;
    EXPECT_EQ(
        conn->read("SELECT count() FROM system.tables WHERE database = currentDatabase() AND name != 't'", cancel),
        "0\n");
    // The final table's own name fits.
    (void)conn->exec("CREATE TABLE " + sink->final_name + " (a UInt64) ENGINE = MergeTree ORDER BY a", Idempotent::No,
                     cancel);
}

}  // namespace
}  // namespace quarry::sink
