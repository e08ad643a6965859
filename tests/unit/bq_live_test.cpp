// The BigQuery client and guard against the local BigQuery peer
// (tests/support/bqpeer.py), which keeps real state and logs every request.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "core/common/naming.h"
#include "core/coord/lease.h"
#include "core/coord/tenure.h"
#include "core/logbased/dest_bq/scripts.h"
#include "core/logbased/dest_bq/staging.h"
#include "core/logbased/dest_bq/store.h"
#include "core/net/http.h"
#include "core/sink/bq/conn.h"
#include "core/sink/bq/guard.h"
#include "core/sink/bq/lease.h"
#include "core/sink/bq/sink.h"
#include "error_text.h"
#include "live.h"
#include "scoped_env.h"

namespace quarry::sink::bigquery {
namespace {

using quarry::testing::error_of;
using quarry::testing::live_env;

// The peer's control API.
struct Peer {
    std::string base = live_env("QUARRY_TEST_BQ_URL");
    http::Client client = http::client_idle(5);

    Json call(const std::string& method, const std::string& path, const Json& body = nullptr) const {
        http::Request req;
        req.method = method;
        req.url = base + path;
        if (!body.is_null()) req.body = body.dump();
        const auto resp = client.send(req);
        EXPECT_TRUE(resp.ok()) << path;
        return resp.body.empty() ? Json() : Json::parse(resp.body);
    }
    void reset() const { (void)call("POST", "/_peer/reset"); }
    void fault(const Json& doc) const { (void)call("POST", "/_peer/fault", doc); }
    [[nodiscard]] Json state() const { return call("GET", "/_peer/state"); }
    // The logged requests as "METHOD path".
    [[nodiscard]] std::vector<std::string> log() const {
        std::vector<std::string> out;
        const Json s = state();
        for (const auto& e : s["log"]) out.push_back(e[0].get<std::string>() + " " + e[1].get<std::string>());
        return out;
    }
    [[nodiscard]] std::vector<std::string> inserted_job_ids() const {
        std::vector<std::string> out;
        const Json s = state();
        for (const auto& e : s["log"])
            if (!e[2].get<std::string>().empty()) out.push_back(e[2].get<std::string>());
        return out;
    }
    [[nodiscard]] int sql_runs(const std::string& sql) const {
        const Json runs = state()["sql_runs"];
        return runs.contains(sql) ? runs[sql].get<int>() : 0;
    }
};

std::string fresh_dataset() {
    static std::atomic<int> n{0};
    return "ds_" + std::to_string(::getpid()) + "_" + std::to_string(n++);
}

std::string url_of(const std::string& dataset, const std::string& extra = "") {
    return "bigquery://" + live_env("QUARRY_TEST_BQ_PROJECT") + "/" + dataset +
           "?credentials=" + live_env("QUARRY_TEST_BQ_KEY") + extra;
}

class LiveBq : public ::testing::Test {
protected:
    void SetUp() override {
        QUARRY_REQUIRE_LIVE("QUARRY_TEST_BQ_URL");
        peer.reset();
    }

    // A connection on a fresh dataset that exists (location EU).
    BqConn fresh(std::string extra = "&location=EU") {
        BqConn conn = BqConn::parse(url_of(fresh_dataset(), extra), cancel);
        conn.ensure_dataset(cancel);
        return conn;
    }

    Peer peer;
    platform::CancelToken cancel;
};

ScriptErr script_err_of(const JobResult& r) {
    if (const auto* err = std::get_if<ScriptErr>(&r)) return *err;
    ADD_FAILURE() << "no script error";
    return {};
}

TEST_F(LiveBq, OneTokenServesManyCallsUntilItsAgeLimit) {
    std::atomic<int64_t> offset{0};
    ConnHooks hooks{[&] { return Clock::now() + std::chrono::seconds(offset.load()); }};
    const std::string ds = fresh_dataset();
    const BqConn conn = BqConn::parse(url_of(ds, "&location=EU"), cancel, hooks);
    conn.ensure_dataset(cancel);
    const BqConn copy = conn;
    for (int i = 0; i < 10; ++i) (void)copy.table_get("t" + std::to_string(i), cancel);
    EXPECT_EQ(peer.state()["token_requests"], 1);
    offset = 3299;
    (void)conn.table_get("t", cancel);
    EXPECT_EQ(peer.state()["token_requests"], 1);
    offset = 3300;
    (void)copy.table_get("t", cancel);
    (void)conn.table_get("t", cancel);
    EXPECT_EQ(peer.state()["token_requests"], 2);

    // A failed renewal fails that call only; the next one asks again.
    offset = 6700;
    peer.fault({{"oauth_mode", "error400"}});
    const Error e = error_of([&] { (void)conn.table_get("t", cancel); });
    EXPECT_EQ(e.message().find("Bearer"), std::string::npos);
    peer.fault({{"oauth_mode", "ok"}});
    (void)copy.table_get("t", cancel);
    (void)conn.table_get("t", cancel);
    EXPECT_EQ(peer.state()["token_requests"], 4);
}

TEST_F(LiveBq, JobLocationIsLookedUpOnceForAllCopies) {
    const std::string ds = fresh().dataset;
    const BqConn conn = BqConn::parse(url_of(ds), cancel);
    peer.reset();
    // The first lookup fails: nothing is kept, the next call asks again.
    peer.fault({{"faults",
                 {{{"method", "GET"}, {"contains", "/datasets/" + ds}, {"status", 500}, {"body", {{"error", "x"}}}}}}});
    EXPECT_EQ(error_of([&] { (void)conn.job_location(cancel); }).kind(), ErrorKind::Transfer);
    std::vector<std::string> got(10);
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < 10; ++i) threads.emplace_back([&, i, copy = conn] { got[i] = copy.job_location(cancel); });
    }
    for (const auto& g : got) EXPECT_EQ(g, "EU");
    const auto log = peer.log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "GET /bigquery/v2/projects/quarry-test/datasets/" + ds), 2);

    // With a location in the URL nothing is asked.
    const BqConn located = BqConn::parse(url_of(ds, "&location=asia-east1"), cancel);
    peer.reset();
    EXPECT_EQ(located.job_location(cancel), "asia-east1");
    EXPECT_TRUE(peer.log().empty());
}

TEST_F(LiveBq, TablesMissingForbiddenAndDuplicate) {
    const BqConn conn = fresh();
    EXPECT_EQ(conn.table_get("nope", cancel), std::nullopt);
    EXPECT_NO_THROW(conn.table_delete("nope", cancel));

    EXPECT_TRUE(conn.table_create("t", Json::array({{{"name", "a"}, {"type", "INT64"}}}), cancel));
    const auto t = conn.table_get("t", cancel);
    ASSERT_TRUE(t);
    EXPECT_EQ((*t)["numRows"], "0");
    EXPECT_EQ((*t)["schema"]["fields"][0]["name"], "a");
    // BigQuery's 409 says the table exists: told by the status, not by an error.
    EXPECT_FALSE(conn.table_create("t", Json::array(), cancel));
    // Any other answer is the error it is, whatever digits the message holds.
    peer.fault({{"faults",
                 {{{"method", "POST"},
                   {"contains", "/tables"},
                   {"status", 500},
                   {"body", {{"error", {{"code", 500}, {"message", "409 Already Exists"}}}}}}}}});
    const Error failed = error_of([&] { (void)conn.table_create("u", Json::array(), cancel); });
    EXPECT_NE(failed.message().find("bigquery 500 Internal Server Error on "), std::string::npos) << failed.message();
    EXPECT_FALSE(conn.table_get("u", cancel));

    const std::string forbidden = R"({"error": {"code": 403, "message": "Access Denied"}})";
    peer.fault(
        {{"faults", {{{"contains", "/tables/t"}, {"status", 403}, {"body", Json::parse(forbidden)}, {"times", 2}}}}});
    for (const auto& e :
         {error_of([&] { (void)conn.table_get("t", cancel); }), error_of([&] { conn.table_delete("t", cancel); })}) {
        EXPECT_EQ(e.kind(), ErrorKind::Transfer);
        EXPECT_NE(e.message().find("bigquery 403 Forbidden on "), std::string::npos) << e.message();
    }
    EXPECT_TRUE(conn.table_get("t", cancel));  // the refusals removed nothing
    conn.table_delete("t", cancel);
    EXPECT_FALSE(conn.table_get("t", cancel));
}

TEST_F(LiveBq, HostileNamesNeverReachAnotherResource) {
    const BqConn conn = fresh();
    const std::string root = "/bigquery/v2/projects/quarry-test/datasets/" + conn.dataset;
    conn.table_create("victim", Json::array(), cancel);
    peer.reset();
    const std::vector<std::string> names = {"..",       ".",     "../victim", "x/../../victim", "victim?x=1",
                                            "victim#f", "a%2Fb", "sp ace",    "victim/"};
    for (const auto& name : names) {
        EXPECT_FALSE(conn.table_get(name, cancel)) << name;
        conn.table_delete(name, cancel);
    }
    EXPECT_TRUE(conn.table_get("victim", cancel));
    for (const auto& line : peer.log()) {
        EXPECT_TRUE(line.starts_with("GET " + root + "/tables/") || line.starts_with("DELETE " + root + "/tables/"))
            << line;
        const std::string tail = line.substr(line.find("/tables/") + 8);
        EXPECT_EQ(tail.find_first_of("/?#"), std::string::npos) << line;
    }
    // A hostile name is a table of its own, under exactly that name.
    conn.table_create("x/../../victim?y", Json::array(), cancel);
    const auto made = conn.table_get("x/../../victim?y", cancel);
    ASSERT_TRUE(made);
    EXPECT_EQ((*made)["tableReference"]["tableId"], "x/../../victim?y");

    // A location that could bend a query string is refused before any request.
    peer.reset();
    EXPECT_EQ(error_of([&] { (void)BqConn::parse(url_of(conn.dataset, "&location=EU%26x%3D1"), cancel); }).kind(),
              ErrorKind::InvalidInput);
    EXPECT_TRUE(peer.log().empty());
}

TEST_F(LiveBq, StatusAndBodyShapes) {
    const BqConn conn = fresh();
    const std::string url = conn.dataset_url() + "/tables/x";
    peer.fault({{"faults",
                 {{{"contains", "/tables/x"}, {"status", 204}},
                  {{"contains", "/tables/x"}, {"status", 200}, {"body", {{"_raw", " \n "}}}},
                  {{"contains", "/tables/x"}, {"status", 200}, {"body", {{"_raw", "not json"}}}},
                  {{"contains", "/tables/x"}, {"status", 400}, {"body", {{"_raw", " {\"e\": 1}\n"}}}}}}});
    EXPECT_TRUE(conn.api("GET", url, nullptr, cancel).is_null());
    EXPECT_TRUE(conn.api("GET", url, nullptr, cancel).is_null());
    const Error parse = error_of([&] { (void)conn.api("GET", url, nullptr, cancel); });
    EXPECT_TRUE(parse.message().starts_with("bigquery response parse: ")) << parse.message();
    EXPECT_EQ(error_of([&] { (void)conn.api("GET", url, nullptr, cancel); }).message(),
              "bigquery 400 Bad Request on " + url + ": {\"e\": 1}");
    // The token never goes outside the REST base.
    const Error outside = error_of([&] { (void)conn.api("GET", "http://127.0.0.2:1/x", nullptr, cancel); });
    EXPECT_EQ(outside.kind(), ErrorKind::InvalidInput);
}

TEST_F(LiveBq, LostInsertAnswerAdoptsTheJobThatRan) {
    const BqConn conn = fresh();
    (void)conn.query("CREATE TABLE " + conn.fq("t") + " (a INT64)", cancel);
    const std::string sql = "INSERT INTO " + conn.fq("t") + " VALUES (1);";
    // The insert commits, then its answer is lost.
    peer.fault({{"faults", {{{"method", "POST"}, {"contains", "/jobs"}, {"when", "after"}}}}});
    conn.cdc_script(sql, cancel);
    EXPECT_EQ(peer.sql_runs(sql), 1);
    const auto ids = peer.inserted_job_ids();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0], ids[1]);
    EXPECT_EQ(conn.query("SELECT count(*) FROM " + conn.fq("t"), cancel)[0][0], "1");

    // A job id that belongs to other SQL is not adopted.
    const std::string fixed = "fixed_" + conn.dataset;
    EXPECT_TRUE(std::holds_alternative<Json>(conn.run_job("SELECT 1", fixed, cancel)));
    const ScriptErr other = script_err_of(conn.run_job("SELECT 2", fixed, cancel));
    EXPECT_EQ(other.kind, ScriptErr::Kind::Failed);
    EXPECT_EQ(other.message, "bigquery job id " + fixed + " belongs to another query");
    EXPECT_EQ(peer.sql_runs("SELECT 2"), 0);
}

TEST_F(LiveBq, TransientFailuresAreRetriedUnderTheRightIds) {
    const BqConn conn = fresh();
    // Failed at BigQuery: a new id each time.
    peer.fault({{"job_errors",
                 {{{"reason", "rateLimitExceeded"}, {"message", "Exceeded rate limits"}},
                  {{"reason", "backendError"}, {"message", "Backend error"}}}}});
    conn.cdc_script("SELECT 1", cancel);
    auto ids = peer.inserted_job_ids();
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 3u);

    // Six failures in a row: the sixth is the error.
    peer.reset();
    Json errors = Json::array();
    for (int i = 0; i < 6; ++i)
        errors.push_back({{"reason", "rateLimitExceeded"}, {"message", "try " + std::to_string(i)}});
    peer.fault({{"job_errors", errors}});
    const Error last = error_of([&] { conn.cdc_script("SELECT 2", cancel); });
    EXPECT_EQ(last.kind(), ErrorKind::Transfer);
    EXPECT_NE(last.message().find("try 5"), std::string::npos) << last.message();
    EXPECT_EQ(peer.inserted_job_ids().size(), 6u);

    // No answer at all: the same id again.
    peer.reset();
    peer.fault({{"faults", {{{"method", "POST"}, {"contains", "/jobs"}, {"when", "before"}}}}});
    conn.cdc_script("SELECT 3", cancel);
    ids = peer.inserted_job_ids();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0], ids[1]);
    EXPECT_EQ(peer.sql_runs("SELECT 3"), 1);

    // Not transient: given up at once.
    peer.reset();
    const Error bad = error_of([&] { conn.cdc_script("SELEC nonsense", cancel); });
    EXPECT_EQ(bad.kind(), ErrorKind::Transfer);
    EXPECT_EQ(peer.inserted_job_ids().size(), 1u);
}

TEST_F(LiveBq, LeaseLostScriptIsLockedWithoutRetry) {
    const BqConn conn = fresh();
    for (const std::string sql :
         {"SELECT ERROR('quarry-lease-lost: fence claimed')", "SELECT ERROR('rateLimitExceeded quarry-lease-lost')"}) {
        peer.reset();
        const Error e = error_of([&] { conn.cdc_script(sql, cancel); });
        EXPECT_EQ(e.kind(), ErrorKind::Locked);
        EXPECT_EQ(e.message(),
                  ": this drain no longer holds the table — another run collected its claim, so it is not allowed "
                  "to write. Nothing more was written. Re-run; the other run either finished or will be collected "
                  "in turn.");
        EXPECT_EQ(peer.inserted_job_ids().size(), 1u);
    }
}

TEST_F(LiveBq, PollGivesUpAfterNineHundredAnswers) {
    const BqConn conn = fresh();
    peer.fault({{"running_polls", 100000}});
    const std::string job = "slow_" + conn.dataset;
    const Json body = script_body("SELECT 1", conn.project, job, "EU");
    (void)conn.api("POST", conn.project_url() + "/jobs", &body, cancel);
    peer.reset();
    const Error e = error_of([&] { (void)conn.poll_job(job, std::string("EU"), cancel); });
    EXPECT_EQ(e.kind(), ErrorKind::Transfer);
    EXPECT_EQ(e.message(), "bigquery job " + job + " still running after 30 minutes");
    const auto log = peer.log();
    EXPECT_EQ(log.size(), 900u);
    EXPECT_EQ(log.front(), "GET /bigquery/v2/projects/quarry-test/jobs/" + job + "?location=EU");

    // A failing GET ends the wait at once; without a location no query string is sent.
    peer.reset();
    peer.fault({{"faults", {{{"method", "GET"}, {"contains", "/jobs/" + job}, {"status", 503}, {"body", "busy"}}}}});
    const ScriptErr t = script_err_of(conn.poll(job, std::nullopt, cancel));
    EXPECT_EQ(t.kind, ScriptErr::Kind::Transport);
    EXPECT_NE(t.message.find("503 Service Unavailable"), std::string::npos) << t.message;
    EXPECT_EQ(peer.log(), std::vector<std::string>{"GET /bigquery/v2/projects/quarry-test/jobs/" + job});
}

TEST_F(LiveBq, QueriesFollowUpOnceAndReadCells) {
    const BqConn conn = fresh();
    const Rows rows = conn.query("SELECT 'a\\'b' AS s, NULL AS n, CAST(1.50 AS NUMERIC) AS d, TRUE AS b", cancel);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (std::vector<std::optional<std::string>>{"a'b", std::nullopt, "1.5", "true"}));
    EXPECT_TRUE(conn.query("CREATE TABLE " + conn.fq("q") + " (a INT64)", cancel).empty());

    peer.fault({{"running_polls", 1}});
    const Rows seven = conn.query("SELECT 7", cancel);
    ASSERT_EQ(seven.size(), 1u);
    EXPECT_EQ(seven[0][0], "7");
    peer.fault({{"running_polls", 2}});
    EXPECT_EQ(error_of([&] { (void)conn.query("SELECT 8", cancel); }).message(),
              "bigquery query did not complete in time: SELECT 8");
}

// ---- the guard ----

class LiveBqGuard : public LiveBq {};

TEST_F(LiveBqGuard, ListsAcrossPagesAndClassifiesLoaderNumbers) {
    const BqConn conn = fresh();
    BqGuard guard(conn);
    const std::string table = "orders";
    std::vector<std::string> names;
    for (int i = 0; i < 1100; ++i) {
        const std::string tok = naming::base36(static_cast<uint64_t>(i), 16);
        names.push_back(naming::artifact_ident_tok(table, naming::Artifact::Staging, kNameLimit, tok) + "_" +
                        std::to_string(i % 7));
    }
    const std::string lock =
        naming::artifact_ident_tok(table, naming::Artifact::Lock, kNameLimit, std::string(16, 'z'));
    const std::string lettered =
        naming::artifact_ident_tok(table, naming::Artifact::Staging, kNameLimit, std::string(16, 'y')) + "_x";
    names.push_back(lock);
    names.push_back(lettered);
    for (int i = 0; i < 50; ++i) names.push_back("other_" + std::to_string(i));
    (void)peer.call("POST", "/_peer/tables", {{"dataset", conn.dataset}, {"names", names}});

    const auto kinds = guard.scan_kinds();
    peer.reset();
    const auto listed = guard.list(table, kinds, cancel);
    ASSERT_EQ(listed.size(), 1101u);
    std::map<std::string, std::string> by_handle;
    for (const auto& l : listed) by_handle[l.handle] = l.name;
    EXPECT_EQ(by_handle.at(lock), lock);
    EXPECT_EQ(by_handle.count(lettered), 0u);
    EXPECT_EQ(by_handle.at(names[3]), names[3].substr(0, names[3].size() - 2));
    const auto log = peer.log();
    ASSERT_EQ(log.size(), 2u);  // one stem, two pages
    EXPECT_NE(log[1].find("&pageToken="), std::string::npos);

    peer.fault({{"faults", {{{"contains", "pageToken="}, {"status", 500}, {"body", "boom"}}}}});
    const Error e = error_of([&] { (void)guard.list(table, kinds, cancel); });
    EXPECT_NE(e.message().find("500 Internal Server Error"), std::string::npos) << e.message();
}

TEST_F(LiveBqGuard, MarkerCreatesAMissingDataset) {
    const std::string ds = fresh_dataset();
    const BqConn conn = BqConn::parse(url_of(ds, "&location=EU"), cancel);
    BqGuard guard(conn);
    guard.create_marker("t__marker__quarry_lock", cancel);
    guard.create_marker("t__marker__quarry_lock", cancel);
    const auto t = conn.table_get("t__marker__quarry_lock", cancel);
    ASSERT_TRUE(t);
    EXPECT_EQ((*t)["schema"]["fields"], lock_schema_fields());
    guard.drop_object("t__marker__quarry_lock", cancel);
    guard.drop_object("t__marker__quarry_lock", cancel);
    EXPECT_FALSE(conn.table_get("t__marker__quarry_lock", cancel));
}

TEST_F(LiveBqGuard, LeasesAreReadAndClaimedByTheRowsCondition) {
    const BqConn conn = fresh();
    BqGuard guard(conn);
    EXPECT_EQ(guard.lease_get("ds.t", "tok", cancel), std::nullopt);  // no lease table yet
    {
        const BqConn nowhere = BqConn::parse(url_of(fresh_dataset()), cancel);
        EXPECT_EQ(LeaseTable::of(nowhere).read(nowhere, "ds.t", "tok", cancel), std::nullopt);  // no dataset either
    }
    const std::string lease = conn.fq("_quarry_lease");
    (void)conn.query("CREATE TABLE " + lease + " (dest_key STRING, token STRING, expires_at TIMESTAMP, collected BOOL)",
                     cancel);
    const std::string quoted_key = "d.it's \\ key";
    auto add_row = [&](const std::string& key, const std::string& token, int secs) {
        (void)conn.query("INSERT INTO " + lease + " VALUES ('" + sql_str(key) + "', '" + sql_str(token) +
                             "', TIMESTAMP_ADD(CURRENT_TIMESTAMP(), INTERVAL " + std::to_string(secs) +
                             " SECOND), FALSE)",
                         cancel);
    };
    auto add_fence = [&](const std::string& token) {
        (void)conn.query("CREATE TABLE " + fence_fq(conn, token) + " (claimed BOOL, n INT64)", cancel);
        (void)conn.query("INSERT INTO " + fence_fq(conn, token) + " VALUES (FALSE, 0)", cancel);
    };
    add_row(quoted_key, "lapsed", -5);
    add_row("d.it's  key", "lapsed", -5);  // a near-identical key that must stay untouched
    add_fence("lapsed");
    add_row(quoted_key, "renewed", 600);
    add_fence("renewed");

    const auto before = guard.lease_get(quoted_key, "lapsed", cancel);
    ASSERT_TRUE(before);
    EXPECT_LT(before->secs_left, 0);
    EXPECT_FALSE(before->collected);

    peer.reset();
    EXPECT_EQ(guard.lease_claim(quoted_key, "lapsed", cancel), guard::ClaimOutcome::Taken);
    EXPECT_EQ(peer.sql_runs("UPDATE " + fence_fq(conn, "lapsed") + " SET claimed = TRUE WHERE TRUE;"), 1);
    EXPECT_FALSE(conn.table_get("_quarry_fencelapsed", cancel));
    EXPECT_TRUE(guard.lease_get(quoted_key, "lapsed", cancel)->collected);
    EXPECT_FALSE(guard.lease_get("d.it's  key", "lapsed", cancel)->collected);

    EXPECT_EQ(guard.lease_claim(quoted_key, "renewed", cancel), guard::ClaimOutcome::Busy);
    const auto renewed = guard.lease_get(quoted_key, "renewed", cancel);
    EXPECT_GT(renewed->secs_left, 500);
    EXPECT_FALSE(renewed->collected);
    EXPECT_TRUE(conn.table_get("_quarry_fencerenewed", cancel));

    // Collected already and its fence gone: taken again, the missing fence ignored.
    EXPECT_EQ(guard.lease_claim(quoted_key, "lapsed", cancel), guard::ClaimOutcome::Taken);
    EXPECT_EQ(guard.lease_claim(quoted_key, "none", cancel), guard::ClaimOutcome::Absent);

    guard.lease_close(quoted_key, "renewed", cancel);
    EXPECT_EQ(guard.lease_get(quoted_key, "renewed", cancel), std::nullopt);
    EXPECT_TRUE(guard.lease_get("d.it's  key", "lapsed", cancel));
}

TEST_F(LiveBqGuard, SweepDeletesWhatExists) {
    const BqConn conn = fresh();
    BqGuard guard(conn);
    const std::string tok(16, 'q');
    const std::string cdc = naming::artifact_ident_tok("t", naming::Artifact::Cdc, kNameLimit, tok);
    conn.table_create(cdc, Json::array(), cancel);
    guard.sweep_run("t", tok, cancel);
    EXPECT_FALSE(conn.table_get(cdc, cancel));
}

// A run's claims and the unit scripts that write under them.
class LiveBqLease : public LiveBq {
protected:
    // The rows of a query, NULL as "NULL".
    std::vector<std::vector<std::string>> rows(const BqConn& conn, const std::string& sql) {
        std::vector<std::vector<std::string>> out;
        for (const auto& r : conn.query(sql, cancel)) {
            out.emplace_back();
            for (const auto& c : r) out.back().push_back(c.value_or("NULL"));
        }
        return out;
    }
    // A unit's close of `tables`, each with one data statement and its state row.
    void close(const BqConn& conn, const std::string& token, const std::vector<std::string>& keys,
               const std::vector<std::string>& tables, int value) {
        namespace db = logbased::dest_bq;
        db::Groups groups;
        std::vector<std::pair<std::string, std::string>> state;
        for (const auto& t : tables) {
            db::append(groups, db::bare_name(t),
                       {"INSERT INTO " + conn.fq(db::bare_name(t)) + " (v) VALUES (" + std::to_string(value) + ");"});
            state.emplace_back(std::string(db::bare_name(t)),
                               db::state_insert_sql(conn.state_fq(), db::bare_name(t), "src", 100 + value, 1));
        }
        const auto scripts =
            db::pack_whole_groups(db::close_groups(std::move(state), std::move(groups)), db::kScriptLimit);
        db::run_fenced(conn, token, keys, scripts, cancel);
    }
};

TEST_F(LiveBqLease, OpeningCreatesWhatIsMissingAndReplacesItsOwnRows) {
    // No dataset yet: the opening creates it, the lease table and the fence.
    const BqConn conn = BqConn::parse(url_of(fresh_dataset(), "&location=EU"), cancel);
    const std::string tok = "0123456789abcdef";
    const std::vector<std::string> keys = {"d.s.a", "d.s.it's"};
    LeaseTable::of(conn).open(conn, keys, tok, 600, cancel);
    const auto lease = conn.table_get("_quarry_lease", cancel);
    ASSERT_TRUE(lease);
    EXPECT_EQ((*lease)["schema"]["fields"], LeaseTable::fields());
    const std::string fence = fence_fq(conn, tok), lease_fq = conn.fq("_quarry_lease");
    EXPECT_EQ(rows(conn, "SELECT claimed, n FROM " + fence), (std::vector<std::vector<std::string>>{{"false", "0"}}));
    EXPECT_EQ(rows(conn,
                   "SELECT dest_key, collected, TIMESTAMP_DIFF(expires_at, CURRENT_TIMESTAMP(), SECOND) > 500 "
                   "FROM " +
                       lease_fq + " ORDER BY dest_key"),
              (std::vector<std::vector<std::string>>{{"d.s.a", "false", "true"}, {"d.s.it's", "false", "true"}}));

    // A fenced script counts in the fence; a second opening keeps the fence
    // and its count and replaces only this run's rows.
    logbased::dest_bq::run_fenced(conn, tok, keys, std::vector<std::vector<std::string>>{{"SELECT 1;"}}, cancel);
    (void)conn.query("INSERT INTO " + lease_fq + " VALUES ('d.s.a', 'another1234567ab', CURRENT_TIMESTAMP(), FALSE)",
                     cancel);
    LeaseTable::of(conn).open(conn, std::vector<std::string>{"d.s.c"}, tok, 600, cancel);
    EXPECT_EQ(rows(conn, "SELECT claimed, n FROM " + fence), (std::vector<std::vector<std::string>>{{"false", "1"}}));
    EXPECT_EQ(rows(conn, "SELECT dest_key, token FROM " + lease_fq + " ORDER BY token"),
              (std::vector<std::vector<std::string>>{{"d.s.c", tok}, {"d.s.a", "another1234567ab"}}));
    EXPECT_EQ(LeaseTable::of(conn).unclaimed(conn, tok, cancel), std::vector<std::string>{"d.s.c"});
    EXPECT_EQ(LeaseTable::of(conn).renew(conn, tok, 900, cancel), 1u);
    EXPECT_EQ(rows(conn, "SELECT TIMESTAMP_DIFF(expires_at, CURRENT_TIMESTAMP(), SECOND) > 800 FROM " + lease_fq +
                             " WHERE token = '" + tok + "'"),
              (std::vector<std::vector<std::string>>{{"true"}}));

    // A failing opening script takes the fence it may have made with it.
    peer.fault({{"job_errors", {{{"reason", "invalidQuery"}, {"message", "opening refused"}}}}});
    const Error e = error_of([&] { LeaseTable::of(conn).open(conn, keys, tok, 600, cancel); });
    EXPECT_NE(e.message().find("opening refused"), std::string::npos) << e.message();
    EXPECT_FALSE(conn.table_get("_quarry_fence" + tok, cancel));

    LeaseTable::of(conn).open(conn, keys, tok, 600, cancel);
    close_run(conn, tok, cancel);
    EXPECT_FALSE(conn.table_get("_quarry_fence" + tok, cancel));
    close_run(conn, tok, cancel);  // gone already: no error
}

// BigQuery commits each statement of the opening script on its own: one that
// fails leaves those before it. A transient failure re-runs the whole script,
// which must then end with the one fence row and the run's rows; a lasting
// one must leave neither the fence nor a row of the run.
TEST_F(LiveBqLease, AnOpeningThatFailsHalfwayLeavesNothingOrEndsWhole) {
    struct Case {
        const char* what;
        const char* statement;  // the failing statement's text holds this
        const char* reason;
        bool opens;
    };
    const Case cases[] = {
        {"transient, at the lease rows", "(dest_key, token, expires_at, collected)", "backendError", true},
        {"transient, at the deletion of the run's rows", "DELETE FROM", "backendError", true},
        {"lasting, at the lease rows", "(dest_key, token, expires_at, collected)", "invalidQuery", false},
        {"lasting, at the deletion of the run's rows", "DELETE FROM", "invalidQuery", false},
        {"lasting, at the fence row", "(claimed, n)", "invalidQuery", false},
    };
    for (const Case& c : cases) {
        const BqConn conn = fresh();
        const std::string tok = "0a1b2c3d4e5f6a7b";
        const std::vector<std::string> keys = {"d.s.a", "d.s.b"};
        LeaseTable::of(conn).open(conn, std::vector<std::string>{"d.s.warm"}, "ffffffffffffffff", 600, cancel);
        peer.fault({{"statement_errors", {{{"contains", c.statement},
                                           {"reason", c.reason},
                                           {"message", std::string(c.reason) + " fault"}}}}});
        const std::string fence = fence_fq(conn, tok), lease_fq = conn.fq("_quarry_lease");
        const auto run_rows = [&] {
            return rows(conn, "SELECT dest_key, collected FROM " + lease_fq + " WHERE token = '" + tok +
                                  "' ORDER BY dest_key");
        };
        if (c.opens) {
            LeaseTable::of(conn).open(conn, keys, tok, 600, cancel);
            const std::string script = LeaseTable::of(conn).open_script(fence, tok, keys, 600);
            EXPECT_EQ(peer.state()["sql_runs"][script], 2) << c.what;  // the failed run, then the whole again
            EXPECT_EQ(rows(conn, "SELECT claimed, n FROM " + fence),
                      (std::vector<std::vector<std::string>>{{"false", "0"}}))
                << c.what;
            EXPECT_EQ(run_rows(), (std::vector<std::vector<std::string>>{{"d.s.a", "false"}, {"d.s.b", "false"}}))
                << c.what;
        } else {
            const Error e = error_of([&] { LeaseTable::of(conn).open(conn, keys, tok, 600, cancel); });
            EXPECT_NE(e.message().find("invalidQuery fault"), std::string::npos) << c.what << ": " << e.message();
            EXPECT_FALSE(conn.table_get("_quarry_fence" + tok, cancel)) << c.what;
            EXPECT_TRUE(run_rows().empty()) << c.what;
            // Nothing is left that the next opening trips over.
            LeaseTable::of(conn).open(conn, keys, tok, 600, cancel);
            EXPECT_EQ(rows(conn, "SELECT claimed, n FROM " + fence),
                      (std::vector<std::vector<std::string>>{{"false", "0"}}))
                << c.what;
        }
        // Another run's rows are never touched.
        EXPECT_EQ(rows(conn, "SELECT dest_key FROM " + lease_fq + " WHERE token = 'ffffffffffffffff'"),
                  (std::vector<std::vector<std::string>>{{"d.s.warm"}}))
            << c.what;
        peer.reset();
    }
}

TEST_F(LiveBqLease, ClosesCommitTogetherAndStopOnceTheClaimIsCollected) {
    const BqConn conn = fresh();
    const std::string tok = "fedcba9876543210";
    const std::vector<std::string> keys = {"d.s.t1", "d.s.t2"};
    // Expiring at once, so that a peer guard may collect the claims.
    LeaseTable::of(conn).open(conn, keys, tok, 0, cancel);
    (void)conn.table_create("_quarry_state", StateTable::fields(), cancel);
    for (const char* t : {"t1", "t2"}) (void)conn.query("CREATE TABLE " + conn.fq(t) + " (v INT64)", cancel);
    const auto written = [&] {
        return rows(conn, "SELECT dest_table, watermark FROM " + conn.state_fq() + " ORDER BY dest_table, watermark");
    };

    peer.reset();
    close(conn, tok, keys, {"s.t1", "d.s.t2"}, 1);
    EXPECT_EQ(peer.inserted_job_ids().size(), 1u);  // both tables and both state rows in one script
    EXPECT_EQ(written(), (std::vector<std::vector<std::string>>{{"t1", "101"}, {"t2", "101"}}));

    // Claimed but not yet deleted: the fenced script raises the marker.
    (void)conn.query("UPDATE " + fence_fq(conn, tok) + " SET claimed = TRUE WHERE TRUE", cancel);
    Error e = error_of([&] { close(conn, tok, keys, {"t1"}, 2); });
    EXPECT_EQ(e.kind(), ErrorKind::Locked);
    EXPECT_EQ(e.message(), lease::no_longer_holds(keys).message());
    (void)conn.query("UPDATE " + fence_fq(conn, tok) + " SET claimed = FALSE WHERE TRUE", cancel);

    // A peer guard collects one claim and deletes the fence table: the next
    // close is refused the same way and writes nothing.
    BqGuard guard(conn);
    EXPECT_EQ(guard.lease_claim("d.s.t1", tok, cancel), guard::ClaimOutcome::Taken);
    EXPECT_EQ(LeaseTable::of(conn).unclaimed(conn, tok, cancel), std::vector<std::string>{"d.s.t2"});
    e = error_of([&] { close(conn, tok, keys, {"t1", "t2"}, 3); });
    EXPECT_EQ(e.kind(), ErrorKind::Locked);
    EXPECT_EQ(e.message(), lease::no_longer_holds(keys).message());
    EXPECT_EQ(written(), (std::vector<std::vector<std::string>>{{"t1", "101"}, {"t2", "101"}}));
    EXPECT_EQ(rows(conn, "SELECT v FROM " + conn.fq("t1")), (std::vector<std::vector<std::string>>{{"1"}}));
}

// More than one script: the jobs of one session's transaction, so a failure
// in any of them commits none, and no job runs after it.
TEST_F(LiveBqLease, AFailureInAnyScriptOfAUnitCommitsNoneOfThem) {
    const BqConn conn = fresh();
    const std::string tok = "00112233445566ff";
    const std::vector<std::string> keys = {"d.s.t1"};
    LeaseTable::of(conn).open(conn, keys, tok, 600, cancel);
    for (const char* t : {"t1", "t2"}) (void)conn.query("CREATE TABLE " + conn.fq(t) + " (v INT64)", cancel);
    const std::string missing = "INSERT INTO " + conn.fq("missing") + " (v) VALUES (9);";
    struct Case {
        const char* what;
        bool claimed;  // the claim is lost before the close
        std::vector<std::vector<std::string>> scripts;
        ErrorKind kind;
        size_t jobs;  // script jobs inserted, the ending of the session included
    };
    const std::vector<Case> cases = {
        {"the last script fails",
         false,
         {{"INSERT INTO " + conn.fq("t1") + " (v) VALUES (1);"},
          {"INSERT INTO " + conn.fq("t2") + " (v) VALUES (2);"},
          {"INSERT INTO " + conn.fq("t2") + " (v) VALUES (3);", missing}},
         ErrorKind::Transfer,
         4},
        {"the middle script fails: the last never runs",
         false,
         {{"INSERT INTO " + conn.fq("t1") + " (v) VALUES (1);"},
          {missing},
          {"INSERT INTO " + conn.fq("t2") + " (v) VALUES (3);"}},
         ErrorKind::Transfer,
         3},
        {"the claim is lost: the first script refuses",
         true,
         {{"INSERT INTO " + conn.fq("t1") + " (v) VALUES (1);"}, {"INSERT INTO " + conn.fq("t2") + " (v) VALUES (2);"}},
         ErrorKind::Locked,
         1},
    };
    for (const auto& c : cases) {
        (void)conn.query(
            "UPDATE " + fence_fq(conn, tok) + " SET claimed = " + (c.claimed ? "TRUE" : "FALSE") + " WHERE TRUE",
            cancel);
        peer.reset();
        const Error e = error_of([&] { logbased::dest_bq::run_fenced(conn, tok, keys, c.scripts, cancel); });
        EXPECT_EQ(e.kind(), c.kind) << c.what;
        if (c.kind == ErrorKind::Locked) EXPECT_EQ(e.message(), lease::no_longer_holds(keys).message()) << c.what;
        else EXPECT_NE(e.message().find("missing"), std::string::npos) << c.what << ": " << e.message();
        EXPECT_EQ(peer.inserted_job_ids().size(), c.jobs) << c.what;
        EXPECT_TRUE(rows(conn, "SELECT v FROM " + conn.fq("t1")).empty()) << c.what;
        EXPECT_TRUE(rows(conn, "SELECT v FROM " + conn.fq("t2")).empty()) << c.what;
        EXPECT_EQ(rows(conn, "SELECT n FROM " + fence_fq(conn, tok)), (std::vector<std::vector<std::string>>{{"0"}}))
            << c.what;
    }
    (void)conn.query("UPDATE " + fence_fq(conn, tok) + " SET claimed = FALSE WHERE TRUE", cancel);
    peer.reset();
    logbased::dest_bq::run_fenced(
        conn, tok, keys,
        std::vector<std::vector<std::string>>{{"INSERT INTO " + conn.fq("t1") + " (v) VALUES (1);"},
                                              {"INSERT INTO " + conn.fq("t2") + " (v) VALUES (2);"}},
        cancel);
    EXPECT_EQ(peer.inserted_job_ids().size(), 3u);  // two scripts and the session's ending
    EXPECT_EQ(rows(conn, "SELECT v FROM " + conn.fq("t1")), (std::vector<std::vector<std::string>>{{"1"}}));
    EXPECT_EQ(rows(conn, "SELECT v FROM " + conn.fq("t2")), (std::vector<std::vector<std::string>>{{"2"}}));
    EXPECT_EQ(rows(conn, "SELECT n FROM " + fence_fq(conn, tok)), (std::vector<std::vector<std::string>>{{"1"}}));

    // A statement without its ';' stops the close before any job starts.
    peer.reset();
    const Error open = error_of([&] {
        logbased::dest_bq::run_fenced(conn, tok, keys,
                                      std::vector<std::vector<std::string>>{{"SELECT 1;"}, {"SELECT 2"}}, cancel);
    });
    EXPECT_EQ(open.kind(), ErrorKind::Transfer);
    EXPECT_TRUE(peer.inserted_job_ids().empty());
}

TEST_F(LiveBqLease, GuardedDdlRunsOnlyWhileEveryKeyIsHeld) {
    const BqConn conn = fresh();
    const std::string tok = "aabbccddeeff0011";
    const std::vector<std::string> keys = {"d.s.b", "d.s.a", "d.s.b"};
    LeaseTable::of(conn).open(conn, std::vector<std::string>{"d.s.a", "d.s.b"}, tok, 600, cancel);
    const auto ddl = [&](const std::string& table, uint64_t spare) {
        logbased::dest_bq::run_owned(
            conn,
            logbased::dest_bq::guarded_ddl_script(fence_fq(conn, tok), conn.fq("_quarry_lease"), tok, keys, spare,
                                                  "CREATE TABLE " + conn.fq(table) + " (v INT64);"),
            keys, tok, cancel);
    };
    ddl("g1", 300);
    EXPECT_TRUE(conn.table_get("g1", cancel));
    // Too little time left on the claims, or one of them collected: no DDL.
    Error e = error_of([&] { ddl("g2", 700); });
    EXPECT_EQ(e.kind(), ErrorKind::Locked);
    (void)conn.query("UPDATE " + conn.fq("_quarry_lease") + " SET collected = TRUE WHERE dest_key = 'd.s.a'", cancel);
    e = error_of([&] { ddl("g3", 300); });
    EXPECT_EQ(e.message(), lease::no_longer_holds(keys).message());
    EXPECT_FALSE(conn.table_get("g2", cancel));
    EXPECT_FALSE(conn.table_get("g3", cancel));
}

// The change-capture store over the same claims and scripts, through the
// destination interface.
class LiveBqStore : public LiveBqLease {
protected:
    using Store = logbased::dest_bq::BqStore;
    using Unit = logbased::ChangeStore::Unit;
    using Watermark = lease::Watermark;

    std::shared_ptr<Store> store(uint64_t ttl = 600) {
        return Store::connect(url_of(fresh_dataset(), "&location=EU"), ttl, cancel);
    }
    static logbased::dest_bq::BqUnit& bq(Unit& unit) { return logbased::unit_as<logbased::dest_bq::BqUnit>(unit); }
    std::vector<std::vector<std::string>> state(const BqConn& conn) {
        return rows(conn, "SELECT dest_table, source_id, watermark, last_rows FROM " + conn.state_fq() +
                              " ORDER BY dest_table, watermark");
    }
};

TEST_F(LiveBqStore, AUnitCommitsItsTablesWithTheirStateRows) {
    const auto s = store();
    const BqConn& conn = s->conn();
    logbased::ChangeStore& dest = *s;
    const std::string tok = "0a1b2c3d4e5f6a7b";
    EXPECT_EQ(dest.lease_key("shop.public.t1"), conn.dataset + ".t1");
    const std::vector<std::string> keys = {dest.lease_key("shop.public.t1"), dest.lease_key("t2")};
    dest.lease_open(keys, tok, cancel);
    for (const char* t : {"t1", "t2"}) (void)conn.query("CREATE TABLE " + conn.fq(t) + " (v INT64)", cancel);

    // Opening sends nothing; an empty push adds no group; both tables and
    // both state rows commit in one script, the state table made first.
    peer.reset();
    Unit unit = dest.open_unit(keys, tok, cancel);
    EXPECT_TRUE(peer.log().empty());
    bq(unit).push("shop.public.t1", {"INSERT INTO " + conn.fq("t1") + " (v) VALUES (1);"});
    bq(unit).push("t2", {});
    EXPECT_EQ(bq(unit).groups().size(), 1u);
    const Watermark first[] = {Watermark::set("shop.public.t1", "src", 10, 1), Watermark::set("s.t2", "src", 11, 0)};
    dest.close_unit(std::move(unit), first, tok, cancel);
    EXPECT_EQ(peer.inserted_job_ids().size(), 1u);
    EXPECT_EQ(state(conn), (std::vector<std::vector<std::string>>{{"t1", "src", "10", "1"}, {"t2", "src", "11", "0"}}));
    EXPECT_EQ(rows(conn, "SELECT v FROM " + conn.fq("t1")), (std::vector<std::vector<std::string>>{{"1"}}));

    // The state table is made sure of once per store.
    peer.reset();
    const Watermark second[] = {Watermark::set("t1", "src", 12, 2)};
    dest.close_unit(dest.open_unit(keys, tok, cancel), second, tok, cancel);
    for (const auto& line : peer.log()) EXPECT_EQ(line.find("_quarry_state"), std::string::npos) << line;
    EXPECT_EQ(peer.inserted_job_ids().size(), 1u);

    // The clearing form: the state rows go; the pending rows too once that
    // table exists.
    const Watermark clear[] = {Watermark::clear("t1", "src")};
    dest.close_unit(dest.open_unit(keys, tok, cancel), clear, tok, cancel);
    EXPECT_EQ(state(conn), (std::vector<std::vector<std::string>>{{"t2", "src", "11", "0"}}));
    EXPECT_FALSE(s->pending_exists(cancel));
    (void)conn.query("CREATE TABLE " + conn.fq("_quarry_cdc_pending") + " (dest_table STRING, source_id STRING)",
                     cancel);
    (void)conn.query("INSERT INTO " + conn.fq("_quarry_cdc_pending") + " VALUES ('t2', 'src'), ('t2', 'other')",
                     cancel);
    const Watermark clear2[] = {Watermark::clear("x.t2", "src")};
    dest.close_unit(dest.open_unit(keys, tok, cancel), clear2, tok, cancel);
    EXPECT_TRUE(state(conn).empty());
    EXPECT_EQ(rows(conn, "SELECT source_id FROM " + conn.fq("_quarry_cdc_pending")),
              (std::vector<std::vector<std::string>>{{"other"}}));
    peer.reset();
    EXPECT_TRUE(s->pending_exists(cancel));  // found once: asked no more
    EXPECT_TRUE(peer.log().empty());

    // Guarded DDL runs at once while the claims hold.
    Unit u = dest.open_unit(keys, tok, cancel);
    bq(u).ddl("CREATE TABLE " + conn.fq("made") + " (v INT64);", cancel);
    EXPECT_TRUE(conn.table_get("made", cancel));

    // A unit of another store, or none, is refused with nothing written.
    const auto other = store();
    peer.reset();
    EXPECT_EQ(error_of([&] { dest.close_unit(other->open_unit(keys, tok, cancel), second, tok, cancel); }).message(),
              logbased::unit_mismatch().message());
    EXPECT_EQ(error_of([&] { dest.close_unit(nullptr, second, tok, cancel); }).message(),
              logbased::unit_mismatch().message());
    EXPECT_TRUE(peer.log().empty());

    // A finish drops what older runs left for the table.
    const std::string left = logbased::dest_bq::legacy_scratch("t1").front();
    (void)conn.query("CREATE TABLE " + conn.fq(left) + " (v INT64)", cancel);
    dest.bootstrap_finish(*u, "t1", std::vector<std::string>{"v"}, cancel);
    EXPECT_FALSE(conn.table_get(left, cancel));

    // Collected: the guarded DDL and the next close are refused naming the
    // unit's keys, and nothing more is written.
    BqGuard collector(conn);
    (void)conn.query("UPDATE " + conn.fq("_quarry_lease") +
                         " SET expires_at = TIMESTAMP_SUB(CURRENT_TIMESTAMP(), "
                         "INTERVAL 1 HOUR) WHERE TRUE",
                     cancel);
    EXPECT_EQ(collector.lease_claim(keys[0], tok, cancel), guard::ClaimOutcome::Taken);
    Error lost = error_of([&] { bq(u).ddl("CREATE TABLE " + conn.fq("late") + " (v INT64);", cancel); });
    EXPECT_EQ(lost.kind(), ErrorKind::Locked);
    EXPECT_EQ(lost.message(), lease::no_longer_holds(keys).message());
    bq(u).push("t1", {"INSERT INTO " + conn.fq("t1") + " (v) VALUES (2);"});
    lost = error_of([&] { dest.close_unit(std::move(u), second, tok, cancel); });
    EXPECT_EQ(lost.kind(), ErrorKind::Locked);
    EXPECT_EQ(lost.message(), lease::no_longer_holds(keys).message());
    EXPECT_FALSE(conn.table_get("late", cancel));
    EXPECT_EQ(rows(conn, "SELECT v FROM " + conn.fq("t1")), (std::vector<std::vector<std::string>>{{"1"}}));
}

TEST_F(LiveBqStore, TheApplyLineIsWrittenOnlyUnderDebugWhenScriptsRan) {
    const auto s = store();
    const BqConn& conn = s->conn();
    const std::string tok = "77aa88bb99cc00dd";
    const std::vector<std::string> keys = {s->lease_key("t")};
    s->lease_open(keys, tok, cancel);
    (void)conn.query("CREATE TABLE " + conn.fq("t") + " (v INT64)", cancel);
    const auto close = [&](bool write) {
        Unit unit = s->open_unit(keys, tok, cancel);
        if (write) bq(unit).push("t", {"INSERT INTO " + conn.fq("t") + " (v) VALUES (1);"});
        ::testing::internal::CaptureStderr();
        s->close_unit(std::move(unit), {}, tok, cancel);
        return ::testing::internal::GetCapturedStderr();
    };
    {
        quarry::testing::ScopedEnv debug("QUARRY_DEBUG", nullptr);
        EXPECT_EQ(close(true), "");
    }
    quarry::testing::ScopedEnv debug("QUARRY_DEBUG", "1");
    EXPECT_EQ(close(false), "");
    const std::string line = close(true);
    EXPECT_TRUE(line.starts_with("[bq apply] 1 table(s) committed in 1 fenced script job(s), ")) << line;
    EXPECT_TRUE(line.ends_with("s\n")) << line;
}

TEST_F(LiveBqStore, ATenureFromClaimToGiveBack) {
    ::setenv("QUARRY_LEASE_TTL_SECS", "30", 1);
    const auto s = store(30);
    const BqConn& conn = s->conn();
    conn.ensure_dataset(cancel);
    (void)conn.table_create("orders", Json::array({{{"name", "v"}, {"type", "INT64"}}}), cancel);
    const std::string name = "shop.public.orders";
    const std::vector<std::string> tables = {name};
    const naming::RunId run = naming::RunId::mint_token(naming::RunKind::LogBased, "postgres://src/db");
    auto tenure = lease::Tenure::acquire(s, run, tables, cancel);
    EXPECT_TRUE(conn.table_get("_quarry_fence" + run.token, cancel));

    // A second run is refused while this one holds the table.
    const auto other = Store::connect(url_of(conn.dataset, "&location=EU"), 30, cancel);
    const naming::RunId second = naming::RunId::mint_token(naming::RunKind::LogBased, "postgres://src/db");
    const Error refused = error_of([&] { (void)lease::Tenure::acquire(other, second, tables, cancel); });
    EXPECT_EQ(refused.kind(), ErrorKind::Locked) << refused.message();

    {
        auto held = tenure->open_inner(tables, cancel);
        bq(held.unit()).push(name, {"INSERT INTO " + conn.fq("orders") + " (v) VALUES (5);"});
        const Watermark marks[] = {Watermark::set(name, "src", 5, 1)};
        tenure->close(std::move(held), marks, cancel);
    }
    EXPECT_EQ(state(conn), (std::vector<std::vector<std::string>>{{"orders", "src", "5", "1"}}));
    tenure->release(cancel);
    EXPECT_FALSE(conn.table_get("_quarry_fence" + run.token, cancel));
    EXPECT_TRUE(
        rows(conn, "SELECT dest_key FROM " + conn.fq("_quarry_lease") + " WHERE token = '" + run.token + "'").empty());
    for (const auto& t : conn.tables_with_prefix("", cancel)) EXPECT_EQ(t.find(run.token), std::string::npos) << t;
    tenure.reset();
    ::unsetenv("QUARRY_LEASE_TTL_SECS");
}

// ---- multipart NDJSON loads ----

class LiveBqLoad : public LiveBqStore {
protected:
    static Json fields() {
        return Json::array({{{"name", "id"}, {"type", "INT64"}}, {{"name", "v"}, {"type", "STRING"}}});
    }
    // The multipart inserts of the log, as their job ids.
    std::vector<std::string> load_ids() const {
        std::vector<std::string> out;
        const Json s = peer.state();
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
    const std::string tok = "1a2b3c4d5e6f7a8b";
    Unit unit = s->open_unit(std::vector<std::string>{s->lease_key("orders")}, tok, cancel);
    auto& u = bq(unit);
    EXPECT_EQ(u.staging("shop.public.orders"), "orders" + tok + "__quarry_cdc");
    EXPECT_EQ(u.staging_fq("orders"), "`quarry-test." + conn.dataset + ".orders" + tok + "__quarry_cdc`");
    EXPECT_EQ(u.tmp("shop.public.orders"), "orders" + tok + "__quarry_cl");
    const std::string staging = u.staging("orders");

    peer.reset();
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
    EXPECT_EQ(ids[0].size(), 11u + 32u);
    const Json job = conn.api("GET", conn.project_url() + "/jobs/" + ids[0] + "?location=EU", nullptr, cancel);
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
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0], ids[1]);
    const auto log = peer.log();
    EXPECT_NE(
        std::find(log.begin(), log.end(), "GET /bigquery/v2/projects/quarry-test/jobs/" + ids[0] + "?location=EU"),
        log.end());
    EXPECT_EQ(rows(conn, "SELECT id, v FROM " + u.staging_fq("t")),
              (std::vector<std::vector<std::string>>{{"7", "x"}}));

    // A 409 whose job loads another table is refused at once, nothing loaded.
    peer.reset();
    const Json other = {{"jobReference", {{"projectId", conn.project}, {"jobId", "x"}, {"location", "EU"}}},
                        {"configuration",
                         {{"load",
                           {{"destinationTable",
                             {{"projectId", conn.project}, {"datasetId", conn.dataset}, {"tableId", "elsewhere"}}}}}}},
                        {"status", {{"state", "DONE"}}}};
    peer.fault(
        {{"faults",
          {{{"method", "POST"}, {"contains", "uploadType=multipart"}, {"status", 409}, {"body", {{"error", "dup"}}}},
           {{"method", "GET"}, {"contains", "/jobs/quarry_cdc_"}, {"status", 200}, {"body", other}}}}});
    const Error e = error_of([&] { u.load("u", fields(), "{\"id\":\"1\",\"v\":\"y\"}\n", cancel); });
    EXPECT_EQ(e.kind(), ErrorKind::Transfer);
    const auto refused = load_ids();
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(e.message(), "bigquery job id " + refused[0] + " belongs to another job");
    EXPECT_FALSE(conn.table_get(u.staging("u"), cancel));
}

TEST_F(LiveBqLoad, FailuresAreRetriedByTheirKind) {
    const auto s = store();
    const BqConn& conn = s->conn();
    conn.ensure_dataset(cancel);
    const auto backend = [](int i) {
        return Json{{"reason", "backendError"}, {"message", "Backend error " + std::to_string(i)}};
    };
    Json six = Json::array();
    for (int i = 0; i < 6; ++i) six.push_back(backend(i));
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
        std::vector<int64_t> waits;
        std::string message;  // contained in the failure
    };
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
        const std::string table = "s" + std::to_string(n++);
        std::vector<int64_t> waits;
        NdjsonLoad load = logbased::dest_bq::staging_load(table, fields());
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
    s->lease_open(keys, tok, cancel);
    (void)conn.query("CREATE TABLE " + conn.fq("t") + " (id INT64, v STRING, flag BOOL, extra STRING)", cancel);
    (void)conn.query("INSERT INTO " + conn.fq("t") +
                         " VALUES (1, 'a', TRUE, 'x'), (2, 'b', FALSE, 'y'), (3, 'c', TRUE, 'z'), (6, 'f', NULL, 'w')",
                     cancel);
    const std::vector<std::string> cols = {"id", "v", "flag"};
    const std::vector<uint32_t> types = {23, 25, 16};
    const std::vector<std::string> key = {"id"};
    const auto meta = conn.table_get("t", cancel);
    ASSERT_TRUE(meta);
    const db::ApplyPlan plan = db::ApplyPlan::build("t", cols, types, key, db::column_types(*meta));
    namespace pgo = wire::pgoutput;
    const auto v = [](const char* text) -> pgo::Cell { return wire::SharedBytes::adopt(text); };
    const pgo::Cell toast = pgo::UnchangedCell{}, null = pgo::NullCell{};

    const auto apply = [&](const std::string& body, bool truncate, bool masked) {
        Unit unit = s->open_unit(keys, tok, cancel);
        bq(unit).load("t", plan.staging_fields(), body, cancel);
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
    db::push_upsert(body, cols, std::vector<pgo::Cell>{v("6"), toast, v("t")}, "010", std::nullopt);
    db::push_upsert(body, cols, std::vector<pgo::Cell>{v("5"), toast, v("true")}, "010", std::vector<std::string>{"3"});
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
        if (bad.empty())
            db::push_upsert(bad, cols, std::vector<pgo::Cell>{v("9"), toast, v("t")}, "010",
                            std::vector<std::string>{"8"});
        db::push_upsert(bad, cols, std::vector<pgo::Cell>{v("7"), v("g"), v("t")}, std::nullopt, std::nullopt);
        const Error e = error_of([&] { apply(bad, false, true); });
        EXPECT_EQ(e.kind(), ErrorKind::Transfer);
        EXPECT_NE(e.message().find(message), std::string::npos) << e.message();
        EXPECT_EQ(target().size(), 4u);
    }

    // A truncate followed by rows: what no staged row matches goes.
    body.clear();
    db::push_upsert(body, cols, std::vector<pgo::Cell>{v("4"), v("D"), v("1")}, std::nullopt, std::nullopt);
    db::push_upsert(body, cols, std::vector<pgo::Cell>{v("8"), v("h"), v("0")}, std::nullopt, std::nullopt);
    apply(body, true, false);
    EXPECT_EQ(target(),
              (std::vector<std::vector<std::string>>{{"4", "D", "true", "NULL"}, {"8", "h", "false", "NULL"}}));
}

TEST_F(LiveBqStore, StateReadsHonourTheReplaceBarrier) {
    const auto s = store();
    const BqConn& conn = s->conn();
    logbased::ChangeStore& dest = *s;
    conn.ensure_dataset(cancel);
    // No state table: no state, and nothing made.
    EXPECT_EQ(dest.read_state("shop.public.t", "src", cancel), std::nullopt);
    EXPECT_FALSE(conn.table_get("_quarry_state", cancel));

    (void)conn.table_create("_quarry_state", StateTable::fields(), cancel);
    const auto add = [&](const std::string& table, const std::string& source, const std::string& wm,
                         const std::string& at) {
        (void)conn.query("INSERT INTO " + conn.state_fq() +
                             " (dest_table, source_id, cursor_col, watermark, mode, last_rows, synced_at) VALUES ('" +
                             sql_str(table) + "', '" + sql_str(source) + "', '_lsn', '" + wm +
                             "', 'log_based', 1, TIMESTAMP '" + at + "')",
                         cancel);
    };
    add("t", "src", "100", "2024-05-01 12:00:00.25+00");
    add("t", "src", "200", "2024-05-01 12:00:01+00");
    add("t", "other", "900", "2024-05-01 13:00:00+00");
    add("u", "src", "300", "2024-05-01 12:00:00+00");
    add("t", "*", "", "2024-05-01 11:00:00+00");  // older than the rows: hides nothing

    // The newest row of the pair, read under the bare name; its time kept.
    const auto row = dest.read_state("shop.public.t", "src", cancel);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->watermark, std::optional<std::string>("200"));
    EXPECT_EQ(row->cursor_col, "_lsn");
    EXPECT_EQ(row->mode, "log_based");
    EXPECT_EQ(dest.stored_position("t", "src", cancel), std::optional<uint64_t>(200));
    EXPECT_EQ(s->state_time("t", "src"), std::optional<std::string>("2024-05-01 12:00:01.000000+00"));
    EXPECT_EQ(s->state_time("u", "src"), std::nullopt);

    // A replace after the rows: the member reads as having no state; other
    // tables are untouched.
    add("t", "*", "", "2024-05-01 12:30:00+00");
    EXPECT_EQ(dest.read_state("t", "src", cancel), std::nullopt);
    EXPECT_EQ(dest.stored_position("u", "src", cancel), std::optional<uint64_t>(300));
}

TEST_F(LiveBqStore, SwapAndLegacyScratchRunBehindTheClaims) {
    const auto s = store();
    const BqConn& conn = s->conn();
    const std::string tok = "9f8e7d6c5b4a3f2e";
    const std::vector<std::string> keys = {s->lease_key("t")};
    s->lease_open(keys, tok, cancel);
    (void)conn.query("CREATE TABLE " + conn.fq("t") + " (v INT64)", cancel);
    (void)conn.query("INSERT INTO " + conn.fq("t") + " VALUES (1)", cancel);
    Unit unit = s->open_unit(keys, tok, cancel);
    auto& u = bq(unit);

    // No source: the target stays as it was.
    u.swap(u.tmp("t"), "t", cancel);
    EXPECT_EQ(rows(conn, "SELECT v FROM " + conn.fq("t")), (std::vector<std::vector<std::string>>{{"1"}}));
    // A source: it takes the target's place.
    (void)conn.query("CREATE TABLE " + u.fq(u.tmp("t")) + " (v INT64, w STRING)", cancel);
    (void)conn.query("INSERT INTO " + u.fq(u.tmp("t")) + " VALUES (2, 'x')", cancel);
    u.swap(u.tmp("t"), "t", cancel);
    EXPECT_EQ(rows(conn, "SELECT v, w FROM " + conn.fq("t")), (std::vector<std::vector<std::string>>{{"2", "x"}}));
    EXPECT_FALSE(conn.table_get(u.tmp("t"), cancel));

    // BigQuery commits the DROP on its own: a RENAME that fails after it
    // leaves the rows in the source, and the swap run again puts them in place.
    (void)conn.query("CREATE TABLE " + u.fq(u.tmp("t")) + " (v INT64, w STRING)", cancel);
    (void)conn.query("INSERT INTO " + u.fq(u.tmp("t")) + " VALUES (2, 'x')", cancel);
    peer.fault({{"statement_errors",
                 {{{"contains", "RENAME TO"}, {"reason", "invalidQuery"}, {"message", "rename refused"}}}}});
    const Error half = error_of([&] { u.swap(u.tmp("t"), "t", cancel); });
    EXPECT_NE(half.message().find("rename refused"), std::string::npos) << half.message();
    EXPECT_FALSE(conn.table_get("t", cancel));
    u.swap(u.tmp("t"), "t", cancel);
    EXPECT_EQ(rows(conn, "SELECT v, w FROM " + conn.fq("t")), (std::vector<std::vector<std::string>>{{"2", "x"}}));
    EXPECT_FALSE(conn.table_get(u.tmp("t"), cancel));

    // Legacy scratch tables go; this run's own staging stays.
    for (const std::string name : {"t__quarry_cdc", "t__quarry_cl"})
        (void)conn.table_create(name, Json::array({{{"name", "v"}, {"type", "INT64"}}}), cancel);
    (void)conn.table_create(u.staging("t"), Json::array({{{"name", "v"}, {"type", "INT64"}}}), cancel);
    u.drop_legacy_scratch("t", cancel);
    EXPECT_FALSE(conn.table_get("t__quarry_cdc", cancel));
    EXPECT_FALSE(conn.table_get("t__quarry_cl", cancel));
    EXPECT_TRUE(conn.table_get(u.staging("t"), cancel));

    // Claim collected: the swap is refused and changes nothing.
    (void)conn.query("CREATE TABLE " + u.fq(u.tmp("t")) + " (v INT64)", cancel);
    (void)conn.query("UPDATE " + fence_fq(conn, tok) + " SET claimed = TRUE WHERE TRUE", cancel);
    const Error e = error_of([&] { u.swap(u.tmp("t"), "t", cancel); });
    EXPECT_EQ(e.kind(), ErrorKind::Locked);
    EXPECT_EQ(e.message(), lease::no_longer_holds(keys).message());
    EXPECT_EQ(rows(conn, "SELECT v, w FROM " + conn.fq("t")), (std::vector<std::vector<std::string>>{{"2", "x"}}));
    EXPECT_TRUE(conn.table_get(u.tmp("t"), cancel));
}

TEST_F(LiveBqStore, ATargetIsClusteredOnItsFirstFourKeysOnce) {
    const auto s = store();
    const BqConn& conn = s->conn();
    const std::string tok = "c1c2c3c4c5c6c7c8";
    const std::vector<std::string> keys = {s->lease_key("t")};
    s->lease_open(keys, tok, cancel);
    (void)conn.query("CREATE TABLE " + conn.fq("t") + " (a INT64, b INT64, c INT64, d INT64, e INT64, f INT64)",
                     cancel);
    (void)conn.query("INSERT INTO " + conn.fq("t") + " VALUES (1, 2, 3, 4, 5, 6)", cancel);
    Unit unit = s->open_unit(keys, tok, cancel);
    auto& u = bq(unit);
    const auto clustering = [&] { return (*conn.table_get("t", cancel))["clustering"]["fields"]; };
    const std::vector<std::string> six = {"a", "b", "c", "d", "e", "f"};
    u.cluster_target("t", six, cancel);
    EXPECT_EQ(clustering(), Json::array({"a", "b", "c", "d"}));
    EXPECT_EQ(rows(conn, "SELECT a, f FROM " + conn.fq("t")), (std::vector<std::vector<std::string>>{{"1", "6"}}));
    EXPECT_FALSE(conn.table_get(u.tmp("t"), cancel));

    // Clustered so already: nothing runs. In another order: rebuilt.
    peer.reset();
    u.cluster_target("t", six, cancel);
    EXPECT_TRUE(peer.inserted_job_ids().empty());
    u.cluster_target("t", std::vector<std::string>{"b", "a"}, cancel);
    EXPECT_EQ(clustering(), Json::array({"b", "a"}));
    EXPECT_EQ(peer.inserted_job_ids().size(), 2u);  // the rebuild and the swap

    // A key name that cannot be quoted is refused before any job.
    peer.reset();
    EXPECT_EQ(error_of([&] { u.cluster_target("t", std::vector<std::string>{"a`b"}, cancel); }).kind(),
              ErrorKind::InvalidInput);
    EXPECT_TRUE(peer.inserted_job_ids().empty());
}

// The finish of a first load clusters by the loaded row count as it receives
// it, and not at all under QUARRY_BQ_CLUSTER=0 (read when the store connects).
TEST_F(LiveBqStore, AFinishClustersFromAMillionLoadedRows) {
    struct Case {
        const char* setting;
        uint64_t rows;
        bool clustered;
    };
    const Case cases[] = {
        {nullptr, 999999, false}, {nullptr, 1000000, true}, {"0", 1000000, false}, {"1", 2000000, true}};
    for (const Case& c : cases) {
        const quarry::testing::ScopedEnv env("QUARRY_BQ_CLUSTER", c.setting);
        const auto s = store();
        const BqConn& conn = s->conn();
        const std::string tok = "f1f2f3f4f5f6f7f8";
        const std::vector<std::string> keys = {s->lease_key("t")};
        s->lease_open(keys, tok, cancel);
        (void)conn.query("DROP TABLE IF EXISTS " + conn.fq("t"), cancel);
        (void)conn.query("CREATE TABLE " + conn.fq("t") + " (a INT64, b INT64)", cancel);
        Unit unit = s->open_unit(keys, tok, cancel);
        s->bootstrap_finish_loaded(*unit, "t", std::vector<std::string>{"b", "a"}, c.rows, cancel);
        const Json meta = *conn.table_get("t", cancel);
        const bool clustered = meta.contains("clustering");
        EXPECT_EQ(clustered, c.clustered) << c.rows << " " << (c.setting ? c.setting : "unset");
        if (clustered) {
            EXPECT_EQ(meta["clustering"]["fields"], Json::array({"b", "a"}));
        }
        s->close_run(tok, cancel);
    }
}

TEST_F(LiveBqStore, TheKindCheckRefusesATargetOfTheOtherKind) {
    const auto s = store();
    const BqConn& conn = s->conn();
    conn.ensure_dataset(cancel);
    (void)conn.query("CREATE TABLE " + conn.fq("rep") + " (id INT64)", cancel);
    (void)conn.query("CREATE TABLE " + conn.fq("log") + " (id INT64, _quarry_op STRING)", cancel);
    (void)conn.query("CREATE TABLE " + conn.fq("upper") + " (id INT64, _QUARRY_OP STRING)", cancel);
    const std::string changelog_text =
        "log_based: BigQuery target log is a CHANGELOG (it has an _quarry_op column) but this run asked for a "
        "replica — pass changelog=True, or point at a different dest_table";
    const std::string replica_text =
        "log_based: BigQuery target rep is a REPLICA (no _quarry_op column) but this run asked for changelog=True — a "
        "changelog cannot be grafted onto a replica's history. Use a different dest_table, or drop the table and its "
        "_quarry_state row to re-bootstrap as a changelog";
    struct Case {
        std::string table;
        bool changelog;
        std::string refusal;  // empty: passes
    };
    const std::vector<Case> cases = {
        {"missing", false, ""},      {"missing", true, ""}, {"shop.public.rep", false, ""},
        {"rep", true, replica_text}, {"d.log", true, ""},   {"log", false, changelog_text},
        {"upper", false, ""},  // another letter case is another column
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table + (c.changelog ? " changelog" : " replica"));
        if (c.refusal.empty()) {
            EXPECT_NO_THROW(s->precheck_mode(c.table, c.changelog, cancel));
            continue;
        }
        const Error e = error_of([&] { s->precheck_mode(c.table, c.changelog, cancel); });
        EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
        EXPECT_EQ(e.message(), c.refusal);
    }
    EXPECT_EQ(error_of([&] { s->precheck_mode("a`b", false, cancel); }).kind(), ErrorKind::InvalidInput);
}

}  // namespace
}  // namespace quarry::sink::bigquery
