// The BigQuery change store's multipart NDJSON loads against the local
// BigQuery peer (tests/support/bqpeer.py): the staging table a load makes
// and replaces, a lost answer sent again under its id, retries by the kind of
// failure, and the replica MERGE of the staged rows.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bq_peer.h"
#include "core/logbased/dest_bq/staging.h"
#include "core/logbased/dest_bq/store.h"
#include "core/sink/bq/sink.h"
#include "error_text.h"

namespace quarry::sink::bigquery {
namespace {

using quarry::testing::error_of;

// Drives staged NDJSON loads through a running BigQuery peer and judges them by the tables and
// rows left behind, the requests the peer logged and the errors that come back. A test takes a
// store on a fresh dataset, opens a unit or builds a load by hand, and can have the peer inject
// faults before the load runs. load_ids turns the peer's log into job ids, which is how attempts
// and reused ids are counted, so the log has to be emptied between loads that are counted apart.
// The last test goes on from loading to the MERGE and the commit that a unit's close makes.
class LiveBqLoad : public LiveBqStore {
protected:
    // Json::array keeps the outer list an array, while the inner name and value pairs become
    // objects. Both columns are nullable, as no mode is given.
    static Json fields() {
        return Json::array({{{"name", "id"}, {"type", "INT64"}}, {{"name", "v"}, {"type", "STRING"}}});
    }
    // The multipart inserts of the log, as their job ids.
    std::vector<std::string> load_ids() const {
        std::vector<std::string> out;
        // The state is held in a local because the loop walks a reference into it; iterating over
        // peer.state()["log"] directly could leave that reference to a destroyed temporary.
        const Json s = peer.state();
        // A log entry holds method, path and job id in that order. Repeated ids are kept, so the
        // size of the result is the number of sends.
        for (const auto& e : s["log"])
            if (e[1].get<std::string>().find("uploadType=multipart") != std::string::npos)
                out.push_back(e[2].get<std::string>());
        return out;
    }
};

TEST_F(LiveBqLoad, AStagingLoadMakesTheRunsTableAndReplacesItsRows) {
    const auto s = store();
    const BqConn& conn = s->conn();
    conn.ensure_dataset(cancel);
    // The run's token becomes part of the working table names, which keeps the tables of two runs
    // apart within one dataset.
    const std::string tok = "1a2b3c4d5e6f7a8b";
    Unit unit = s->open_unit(std::vector<std::string>{s->lease_key("orders")}, tok, cancel);
    auto& u = bq(unit);
    // Only the last part of a dotted name counts, so "shop.public.orders" and "orders" lead to the
    // same staging table. The loads below use both spellings for that reason.
    EXPECT_EQ(u.staging("shop.public.orders"), "orders" + tok + "__quarry_cdc");
    EXPECT_EQ(u.staging_fq("orders"), "`quarry-test." + conn.dataset + ".orders" + tok + "__quarry_cdc`");
    EXPECT_EQ(u.tmp("shop.public.orders"), "orders" + tok + "__quarry_cl");
    const std::string staging = u.staging("orders");

    // Empties the log so that the ids counted below belong to the one load that follows.
    peer.reset();
    // The INT64 id travels as a JSON string and is converted by the load. The null v comes back as
    // the text "NULL" because rows() writes it so.
    u.load("shop.public.orders", fields(), "{\"id\":\"1\",\"v\":\"a\"}\n{\"id\":\"2\",\"v\":null}\n", cancel);
    const auto made = conn.table_get(staging, cancel);
    ASSERT_TRUE(made);
    EXPECT_EQ((*made)["schema"]["fields"][0]["name"], "id");
    EXPECT_EQ((*made)["schema"]["fields"][1]["type"], "STRING");
    EXPECT_EQ(rows(conn, "SELECT id, v FROM " + u.staging_fq("orders") + " ORDER BY id"),
              (std::vector<std::vector<std::string>>{{"1", "a"}, {"2", "NULL"}}));
    const auto ids = load_ids();
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_TRUE(ids[0].starts_with("quarry_cdc_")) << ids[0];
    // The prefix quarry_cdc_ has 11 characters, followed by 32 that tell one job from another.
    EXPECT_EQ(ids[0].size(), 11u + 32u);
    const Json job = conn.api("GET", conn.project_url() + "/jobs/" + ids[0] + "?location=EU", nullptr, cancel);
    // The configuration is compared whole, so an added or dropped option fails too. WRITE_TRUNCATE
    // is what makes a repeated load replace rows instead of appending them, and maxBadRecords 0
    // lets one unreadable row fail the job.
    const Json want = {
        {"createDisposition", "CREATE_IF_NEEDED"},
        {"destinationTable", {{"datasetId", conn.dataset}, {"projectId", conn.project}, {"tableId", staging}}},
        {"maxBadRecords", 0},
        {"schema", {{"fields", fields()}}},
        {"sourceFormat", "NEWLINE_DELIMITED_JSON"},
        {"writeDisposition", "WRITE_TRUNCATE"}};
    EXPECT_EQ(job["configuration"]["load"], want);

    // The next load replaces the rows; an empty body leaves none.
    u.load("orders", fields(), "{\"id\":\"3\",\"v\":\"c\"}\n", cancel);
    EXPECT_EQ(rows(conn, "SELECT id, v FROM " + u.staging_fq("orders")),
              (std::vector<std::vector<std::string>>{{"3", "c"}}));
    // An empty body must still run as a load job: skipping it would leave row 3 of the previous
    // load in the staging table.
    u.load("orders", fields(), "", cancel);
    EXPECT_TRUE(rows(conn, "SELECT id FROM " + u.staging_fq("orders")).empty());
}

TEST_F(LiveBqLoad, ALostAnswerIsSentAgainUnderItsIdAndTheJobThatRanIsAdopted) {
    const auto s = store();
    const BqConn& conn = s->conn();
    conn.ensure_dataset(cancel);
    Unit unit = s->open_unit(std::vector<std::string>{s->lease_key("t")}, "00aa11bb22cc33dd", cancel);
    auto& u = bq(unit);
    // The job is made and runs, then the connection drops before its answer.
    peer.fault({{"faults", {{{"method", "POST"}, {"contains", "uploadType=multipart"}, {"when", "after"}}}}});
    u.load("t", fields(), "{\"id\":\"7\",\"v\":\"x\"}\n", cancel);
    const auto ids = load_ids();
    // Two sends with one id: the id is chosen before the first send and kept, so BigQuery can
    // recognise the second as the same job.
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0], ids[1]);
    const auto log = peer.log();
    // The taken id sends the client to read the job itself, with its location, and to use that
    // job's outcome as its own.
    EXPECT_NE(
        std::find(log.begin(), log.end(), "GET /bigquery/v2/projects/quarry-test/jobs/" + ids[0] + "?location=EU"),
        log.end());
    EXPECT_EQ(rows(conn, "SELECT id, v FROM " + u.staging_fq("t")),
              (std::vector<std::vector<std::string>>{{"7", "x"}}));

    // A 409 whose job loads another table is refused at once, nothing loaded.
    peer.reset();
    // The made-up job is DONE and carries no error, so its destination table is the one thing that
    // shows it is not the load that was sent.
    const Json other = {{"jobReference", {{"projectId", conn.project}, {"jobId", "x"}, {"location", "EU"}}},
                        {"configuration",
                         {{"load",
                           {{"destinationTable",
                             {{"projectId", conn.project}, {"datasetId", conn.dataset}, {"tableId", "elsewhere"}}}}}}},
                        {"status", {{"state", "DONE"}}}};
    // The first fault answers the insert with a conflict, the second answers the job lookup that
    // follows it with the foreign job.
    peer.fault(
        {{"faults",
          {{{"method", "POST"}, {"contains", "uploadType=multipart"}, {"status", 409}, {"body", {{"error", "dup"}}}},
           {{"method", "GET"}, {"contains", "/jobs/quarry_cdc_"}, {"status", 200}, {"body", other}}}}});
    const Error e = error_of([&] { u.load("u", fields(), "{\"id\":\"1\",\"v\":\"y\"}\n", cancel); });
    EXPECT_EQ(e.kind(), ErrorKind::Transfer);
    const auto refused = load_ids();
    // One send means that the refusal is not retried, under this id or a new one.
    ASSERT_EQ(refused.size(), 1u);
    // The message names the id that was sent, not the "x" in the answered job.
    EXPECT_EQ(e.message(), "bigquery job id " + refused[0] + " belongs to another job");
    EXPECT_FALSE(conn.table_get(u.staging("u"), cancel));
}

TEST_F(LiveBqLoad, FailuresAreRetriedByTheirKind) {
    const auto s = store();
    const BqConn& conn = s->conn();
    conn.ensure_dataset(cancel);
    // The number in the text tells which of several errors finally reaches the caller.
    const auto backend = [](int i) {
        return Json{{"reason", "backendError"}, {"message", "Backend error " + std::to_string(i)}};
    };
    // Each job that runs uses up one entry, so six entries fail six attempts in a row.
    Json six = Json::array();
    for (int i = 0; i < 6; ++i) six.push_back(backend(i));
    // Here the request fails, not a job that ran. The sender can't tell whether a job was made, so
    // repeating the same id keeps the load from running twice.
    const Json status503 = {{"method", "POST"},
                            {"contains", "uploadType=multipart"},
                            {"status", 503},
                            {"body", {{"error", {{"code", 503}, {"message", "busy"}}}}}};
    const Json status400 = {
        {"method", "POST"}, {"contains", "uploadType=multipart"}, {"status", 400}, {"body", {{"_raw", " refused \n"}}}};
    struct Case {
        const char* what;
        Json fault;
        bool ok;
        size_t attempts;
        bool fresh_ids;  // every attempt under a new id
        // Milliseconds asked for between attempts, so a case that retries has one wait fewer than
        // attempts.
        std::vector<int64_t> waits;
        std::string message;  // contained in the failure
    };
    // A job that ran and failed has used up its id, so its retry needs a new one. Waits start at
    // 800 ms and double: six attempts give 800, 1600, 3200, 6400 and 12800, and the sixth failure
    // is thrown without a further wait. With a single attempt fresh_ids makes no difference, as
    // one id is expected either way.
    const std::vector<Case> cases = {
        {"a backend error ran: a new job", {{"job_errors", {backend(0)}}}, true, 2, true, {800}, ""},
        {"a schema error is final",
         {{"job_errors", {{{"reason", "invalid"}, {"message", "Provided Schema does not match Table"}}}}},
         false,
         1,
         true,
         {},
         "Provided Schema does not match Table"},
        {"six backend errors: the sixth is the failure",
         {{"job_errors", six}},
         false,
         6,
         true,
         {800, 1600, 3200, 6400, 12800},
         "Backend error 5"},
        {"a 503 answer: the same id again", {{"faults", {status503}}}, true, 2, false, {800}, ""},
        {"a 400 answer is final", {{"faults", {status400}}}, false, 1, false, {}, "bigquery cdc staging load 400 "},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        peer.reset();
        peer.fault(c.fault);
        // Each case loads a table of its own, so the check that a failed load left no table can't
        // be upset by an earlier success.
        const std::string table = "s" + std::to_string(n++);
        std::vector<int64_t> waits;
        NdjsonLoad load = logbased::dest_bq::staging_load(table, fields());
        // Replaces the real pause with a record of its length; the six-attempt case would
        // otherwise sleep for 24.8 seconds.
        load.wait = [&](std::chrono::milliseconds w, const platform::CancelToken&) { waits.push_back(w.count()); };
        std::optional<Error> failed;
        try {
            load_rows(conn, load, "{\"id\":\"1\",\"v\":\"a\"}\n", cancel);
        } catch (const Error& e) {
            failed = e;
        }
        EXPECT_EQ(!failed, c.ok) << (failed ? failed->message() : "");
        if (failed) {
            EXPECT_EQ(failed->kind(), ErrorKind::Transfer);
            EXPECT_NE(failed->message().find(c.message), std::string::npos) << failed->message();
            EXPECT_FALSE(conn.table_get(table, cancel));
        } else {
            EXPECT_EQ(rows(conn, "SELECT id FROM " + conn.fq(table)), (std::vector<std::vector<std::string>>{{"1"}}));
        }
        const auto ids = load_ids();
        EXPECT_EQ(ids.size(), c.attempts);
        // The set drops repeats: its size equals the attempts when each had a new id, and is 1
        // when one id was sent again.
        EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), c.fresh_ids ? c.attempts : 1u);
        EXPECT_EQ(waits, c.waits);
    }
}

// The replica MERGE over a loaded staging table, committed by a unit's close.
TEST_F(LiveBqLoad, AMergeOfStagedRowsAppliesUpsertsDeletesAndMaskedRows) {
    namespace db = logbased::dest_bq;
    const auto s = store();
    const BqConn& conn = s->conn();
    const std::string tok = "5a5b5c5d5e5f5a5b";
    const std::vector<std::string> keys = {s->lease_key("t")};
    // Claims are taken here because this test closes units, and a close writes under the claims of
    // its token. The tests above load without closing.
    s->lease_open(keys, tok, cancel);
    (void)conn.query("CREATE TABLE " + conn.fq("t") + " (id INT64, v STRING, flag BOOL, extra STRING)", cancel);
    (void)conn.query("INSERT INTO " + conn.fq("t") +
                         " VALUES (1, 'a', TRUE, 'x'), (2, 'b', FALSE, 'y'), (3, 'c', TRUE, 'z'), (6, 'f', NULL, 'w')",
                     cancel);
    // The target's fourth column, extra, is left out on purpose: an updated row must keep its
    // value there and an inserted row gets NULL.
    const std::vector<std::string> cols = {"id", "v", "flag"};
    // Runs parallel to cols, one type for each name in the same order.
    const std::vector<uint32_t> types = {23, 25, 16};
    const std::vector<std::string> key = {"id"};
    const auto meta = conn.table_get("t", cancel);
    ASSERT_TRUE(meta);
    // The plan is built from the column types read from the real target, so the table has to exist
    // by now.
    const db::ApplyPlan plan = db::ApplyPlan::build("t", cols, types, key, db::column_types(*meta));
    namespace pgo = wire::pgoutput;
    const auto v = [](const char* text) -> pgo::Cell { return wire::SharedBytes::adopt(text); };
    // An unchanged cell means that the source did not send the value, so the target's must be
    // kept; a null cell is a real NULL to write.
    const pgo::Cell toast = pgo::UnchangedCell{}, null = pgo::NullCell{};

    // One window from start to end: load the staging table, queue the MERGE over it, then close,
    // which runs the MERGE and records the watermark. The load is a job of its own before that, so
    // a failing MERGE leaves the target as it was.
    const auto apply = [&](const std::string& body, bool truncate, bool masked) {
        Unit unit = s->open_unit(keys, tok, cancel);
        bq(unit).load("t", plan.staging_fields(), body, cancel);
        // The semicolon is added here because a unit's statements are joined into one script,
        // where an unterminated one would run into the next.
        bq(unit).push("t", {plan.merge_sql(conn.fq("t"), bq(unit).staging_fq("t"), truncate, masked) + ";"});
        const Watermark marks[] = {Watermark::set("t", "src", 1, 1)};
        s->close_unit(std::move(unit), marks, tok, cancel);
    };
    const auto target = [&] { return rows(conn, "SELECT id, v, flag, extra FROM " + conn.fq("t") + " ORDER BY id"); };

    // An update, a delete, an insert, a row whose v stayed at the target,
    // and a key change 3 -> 5 whose v is taken from the old row.
    std::string body;
    db::push_upsert(body, cols, std::vector<pgo::Cell>{v("1"), v("A"), v("f")}, std::nullopt, std::nullopt);
    db::push_delete(body, key, std::vector<std::string>{"2"});
    db::push_upsert(body, cols, std::vector<pgo::Cell>{v("4"), v("d"), null}, std::nullopt, std::nullopt);
    // The mask has one digit per column in the order of cols; "010" marks v as not sent, so row 6
    // keeps 'f' while flag turns true.
    db::push_upsert(body, cols, std::vector<pgo::Cell>{v("6"), toast, v("t")}, "010", std::nullopt);
    // The last argument is the old key. Row 5 does not exist yet, so v is looked up at row 3 and
    // becomes 'c'; extra is not carried over and ends NULL.
    db::push_upsert(body, cols, std::vector<pgo::Cell>{v("5"), toast, v("true")}, "010", std::vector<std::string>{"3"});
    // The old row's delete may sit in the same window as the row that reads from it, since a MERGE
    // sees the target as it stood before the statement.
    db::push_delete(body, key, std::vector<std::string>{"3"});
    apply(body, false, true);
    EXPECT_EQ(target(), (std::vector<std::vector<std::string>>{{"1", "A", "false", "x"},
                                                               {"4", "d", "NULL", "NULL"},
                                                               {"5", "c", "true", "NULL"},
                                                               {"6", "f", "true", "w"}}));

    // A masked row found under neither key stops the statement; a bad
    // boolean text too; nothing of either window is written.
    for (const auto& [mask_body, message] : std::vector<std::pair<std::string, std::string>>{
             {"", "log_based: masked update for a row missing at the BigQuery target — window replay out of order?"},
             {"{\"_quarry_op\":\"U\",\"flag\":\"maybe\",\"id\":\"1\",\"v\":\"q\"}\n",
              "log_based: bad bool text maybe for column flag"}}) {
        std::string bad = mask_body;
        // An empty text stands for a masked row 9 with old key 8. The target holds 1, 4, 5 and 6
        // by now, so neither key is found.
        if (bad.empty())
            db::push_upsert(bad, cols, std::vector<pgo::Cell>{v("9"), toast, v("t")}, "010",
                            std::vector<std::string>{"8"});
        // A good row 7 goes into each bad window. If the window were applied in part, the target
        // would grow to five rows.
        db::push_upsert(bad, cols, std::vector<pgo::Cell>{v("7"), v("g"), v("t")}, std::nullopt, std::nullopt);
        const Error e = error_of([&] { apply(bad, false, true); });
        EXPECT_EQ(e.kind(), ErrorKind::Transfer);
        EXPECT_NE(e.message().find(message), std::string::npos) << e.message();
        EXPECT_EQ(target().size(), 4u);
    }

    // A truncate followed by rows: what no staged row matches goes.
    body.clear();
    // Row 4 is matched and updated, row 8 is inserted, and 1, 5 and 6 go because no staged row
    // matches them. The flags "1" and "0" are read as true and false, like "t" and "f" above.
    db::push_upsert(body, cols, std::vector<pgo::Cell>{v("4"), v("D"), v("1")}, std::nullopt, std::nullopt);
    db::push_upsert(body, cols, std::vector<pgo::Cell>{v("8"), v("h"), v("0")}, std::nullopt, std::nullopt);
    apply(body, true, false);
    EXPECT_EQ(target(),
              (std::vector<std::vector<std::string>>{{"4", "D", "true", "NULL"}, {"8", "h", "false", "NULL"}}));
}

}  // namespace
}  // namespace quarry::sink::bigquery
