// The BigQuery client against the local BigQuery peer
// (tests/support/bqpeer.py), which keeps real state and logs every request:
// its token, job location, tables, answers, job retries and polls, queries.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "bq_peer.h"
#include "core/sink/bq/conn.h"
#include "error_text.h"

namespace quarry::sink::bigquery {
namespace {

using quarry::testing::error_of;

// A result without an error is recorded as a test failure, but the test goes on with an empty
// ScriptErr. The fatal gtest assertions return without a value, so they cannot be used in a
// function that returns one.
ScriptErr script_err_of(const JobResult& r) {
    if (const auto* err = std::get_if<ScriptErr>(&r)) return *err;
    ADD_FAILURE() << "no script error";
    return {};
}

TEST_F(LiveBq, OneTokenServesManyCallsUntilItsAgeLimit) {
    // The hook holds a reference to this counter, so it must outlive the connection and its
    // copies; declaring it first ensures that.
    std::atomic<int64_t> offset{0};
    // The hook adds the offset to the real clock, so a token can age by an hour without waiting.
    // Real time still counts on top.
    ConnHooks hooks{[&] { return Clock::now() + std::chrono::seconds(offset.load()); }};
    const std::string ds = fresh_dataset();
    // Giving the location in the URL avoids a dataset lookup to find it.
    const BqConn conn = BqConn::parse(url_of(ds, "&location=EU"), cancel, hooks);
    conn.ensure_dataset(cancel);
    // The copy shares the token with its original, so calls through either one count against the
    // same request total.
    const BqConn copy = conn;
    for (int i = 0; i < 10; ++i) (void)copy.table_get("t" + std::to_string(i), cancel);
    EXPECT_EQ(peer.state()["token_requests"], 1);
    // At 3299 seconds the token is still used; at 3300 it is renewed. The check leaves a margin of
    // one second for the real time spent since the token was fetched.
    offset = 3299;
    (void)conn.table_get("t", cancel);
    EXPECT_EQ(peer.state()["token_requests"], 1);
    offset = 3300;
    (void)copy.table_get("t", cancel);
    (void)conn.table_get("t", cancel);
    EXPECT_EQ(peer.state()["token_requests"], 2);

    // A failed renewal fails that call only; the next one asks again.
    offset = 6700;
    // The second token dates from offset 3300, so at 6700 it is 3400 seconds old and must be
    // renewed. The count goes from 2 to 4: one request that fails and one that succeeds, with the
    // last call reusing the new token.
    peer.fault({{"oauth_mode", "error400"}});
    const Error e = error_of([&] { (void)conn.table_get("t", cancel); });
    // The error text must not carry the authorization header along.
    EXPECT_EQ(e.message().find("Bearer"), std::string::npos);
    peer.fault({{"oauth_mode", "ok"}});
    (void)copy.table_get("t", cancel);
    (void)conn.table_get("t", cancel);
    EXPECT_EQ(peer.state()["token_requests"], 4);
}

TEST_F(LiveBq, JobLocationIsLookedUpOnceForAllCopies) {
    // Only the dataset's name is kept from this connection. The one parsed next has no location in
    // its URL and has not looked one up.
    const std::string ds = fresh().dataset;
    const BqConn conn = BqConn::parse(url_of(ds), cancel);
    peer.reset();
    // The first lookup fails: nothing is kept, the next call asks again.
    peer.fault({{"faults",
                 {{{"method", "GET"}, {"contains", "/datasets/" + ds}, {"status", 500}, {"body", {{"error", "x"}}}}}}});
    EXPECT_EQ(error_of([&] { (void)conn.job_location(cancel); }).kind(), ErrorKind::Transfer);
    std::vector<std::string> got(10);
    {
        // Each thread holds its own copy and writes only its own element, so the vector needs no
        // lock. The block's end joins the threads, which makes the results complete before they
        // are read.
        std::vector<std::jthread> threads;
        for (int i = 0; i < 10; ++i) threads.emplace_back([&, i, copy = conn] { got[i] = copy.job_location(cancel); });
    }
    for (const auto& g : got) EXPECT_EQ(g, "EU");
    const auto log = peer.log();
    // Two requests in total: the failed one and a single one that serves all ten threads, even
    // though they start together.
    EXPECT_EQ(std::count(log.begin(), log.end(), "GET /bigquery/v2/projects/quarry-test/datasets/" + ds), 2);

    // With a location in the URL nothing is asked.
    const BqConn located = BqConn::parse(url_of(ds, "&location=asia-east1"), cancel);
    peer.reset();
    EXPECT_EQ(located.job_location(cancel), "asia-east1");
    EXPECT_TRUE(peer.log().empty());
}

TEST_F(LiveBq, TablesMissingForbiddenAndDuplicate) {
    const BqConn conn = fresh();
    // A missing table is an ordinary answer: an empty optional on get, and nothing to do on
    // delete. Repeating a delete is therefore harmless.
    EXPECT_EQ(conn.table_get("nope", cancel), std::nullopt);
    EXPECT_NO_THROW(conn.table_delete("nope", cancel));

    EXPECT_TRUE(conn.table_create("t", Json::array({{{"name", "a"}, {"type", "INT64"}}}), cancel));
    const auto t = conn.table_get("t", cancel);
    ASSERT_TRUE(t);
    // BigQuery sends row counts as JSON strings, so this compares with text and not with a number.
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
    // The body says 409, but the status is 500, so the call has to throw. Reading the digits out
    // of the message would report an existing table that was never made.
    const Error failed = error_of([&] { (void)conn.table_create("u", Json::array(), cancel); });
    EXPECT_NE(failed.message().find("bigquery 500 Internal Server Error on "), std::string::npos) << failed.message();
    EXPECT_FALSE(conn.table_get("u", cancel));

    const std::string forbidden = R"({"error": {"code": 403, "message": "Access Denied"}})";
    // The fault is served twice, once for the get and once for the delete. Both calls run while
    // the loop's list is built, before its first pass.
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
    // These names hold path steps, query and fragment marks, a ready-made percent escape and a
    // blank. Put into a URL unescaped, several of them would lead to victim or to the table list.
    const std::vector<std::string> names = {"..",       ".",     "../victim", "x/../../victim", "victim?x=1",
                                            "victim#f", "a%2Fb", "sp ace",    "victim/"};
    for (const auto& name : names) {
        EXPECT_FALSE(conn.table_get(name, cancel)) << name;
        conn.table_delete(name, cancel);
    }
    // The deletes above named victim in several disguises, and it has to be there still.
    EXPECT_TRUE(conn.table_get("victim", cancel));
    // The create came before the reset, so the log holds only gets and deletes. Each must stay
    // under this dataset's tables.
    for (const auto& line : peer.log()) {
        EXPECT_TRUE(line.starts_with("GET " + root + "/tables/") || line.starts_with("DELETE " + root + "/tables/"))
            << line;
        // The 8 is the length of "/tables/". What remains is the escaped name, which must be one
        // path segment.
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
    // The escapes decode to EU&x=1, which would add a parameter of its own to a later query
    // string.
    EXPECT_EQ(error_of([&] { (void)BqConn::parse(url_of(conn.dataset, "&location=EU%26x%3D1"), cancel); }).kind(),
              ErrorKind::InvalidInput);
    EXPECT_TRUE(peer.log().empty());
}

TEST_F(LiveBq, StatusAndBodyShapes) {
    const BqConn conn = fresh();
    const std::string url = conn.dataset_url() + "/tables/x";
    // The faults are used up in order, one for each of the four calls below, so neither list can
    // be reordered alone.
    peer.fault({{"faults",
                 {{{"contains", "/tables/x"}, {"status", 204}},
                  {{"contains", "/tables/x"}, {"status", 200}, {"body", {{"_raw", " \n "}}}},
                  {{"contains", "/tables/x"}, {"status", 200}, {"body", {{"_raw", "not json"}}}},
                  {{"contains", "/tables/x"}, {"status", 400}, {"body", {{"_raw", " {\"e\": 1}\n"}}}}}}});
    // A 204 and a 200 with only white space both give a null value, while text that is not JSON is
    // an error. For a failing status the body goes into the message with its outer blanks trimmed.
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
    // The count must be one: the insert went through before its answer was lost, so running it
    // again would add a second row.
    EXPECT_EQ(peer.sql_runs(sql), 1);
    const auto ids = peer.inserted_job_ids();
    ASSERT_EQ(ids.size(), 2u);
    // Sending the same id again is what makes the retry harmless, since BigQuery does not run a
    // second job under an id already taken.
    EXPECT_EQ(ids[0], ids[1]);
    EXPECT_EQ(conn.query("SELECT count(*) FROM " + conn.fq("t"), cancel)[0][0], "1");

    // A job id that belongs to other SQL is not adopted.
    const std::string fixed = "fixed_" + conn.dataset;
    // The id includes the dataset's name, which keeps it apart from jobs that the peer holds from
    // other tests.
    EXPECT_TRUE(std::holds_alternative<Json>(conn.run_job("SELECT 1", fixed, cancel)));
    // A taken id is adopted only if its job ran the same SQL. Otherwise the caller would receive
    // the result of SELECT 1 for SELECT 2.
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
    // Two failures and one success make three inserts. A job that ran and failed keeps its id, so
    // each further try needs a new one.
    conn.cdc_script("SELECT 1", cancel);
    auto ids = peer.inserted_job_ids();
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 3u);

    // Six failures in a row: the sixth is the error.
    peer.reset();
    Json errors = Json::array();
    // Numbering the messages shows which failure is reported: "try 5" belongs to the sixth and
    // last attempt, not to the first.
    for (int i = 0; i < 6; ++i)
        errors.push_back({{"reason", "rateLimitExceeded"}, {"message", "try " + std::to_string(i)}});
    peer.fault({{"job_errors", errors}});
    const Error last = error_of([&] { conn.cdc_script("SELECT 2", cancel); });
    EXPECT_EQ(last.kind(), ErrorKind::Transfer);
    EXPECT_NE(last.message().find("try 5"), std::string::npos) << last.message();
    EXPECT_EQ(peer.inserted_job_ids().size(), 6u);

    // No answer at all: the same id again.
    peer.reset();
    // Here the request is lost before the job exists, whereas the insert test loses the answer
    // afterwards. The client cannot tell the two apart, so it repeats the id in both cases.
    peer.fault({{"faults", {{{"method", "POST"}, {"contains", "/jobs"}, {"when", "before"}}}}});
    conn.cdc_script("SELECT 3", cancel);
    ids = peer.inserted_job_ids();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0], ids[1]);
    EXPECT_EQ(peer.sql_runs("SELECT 3"), 1);

    // Not transient: given up at once.
    peer.reset();
    // A syntax error would fail the same way every time, so one insert is all that may be seen.
    const Error bad = error_of([&] { conn.cdc_script("SELEC nonsense", cancel); });
    EXPECT_EQ(bad.kind(), ErrorKind::Transfer);
    EXPECT_EQ(peer.inserted_job_ids().size(), 1u);
}

TEST_F(LiveBq, LeaseLostScriptIsLockedWithoutRetry) {
    const BqConn conn = fresh();
    // The second script's message also holds a reason that is normally retried. The lost lease has
    // to win, because trying again would let a run that has lost its claim go on writing.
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
    // This is far more than the 900 polls allowed, so the job cannot finish within the test.
    peer.fault({{"running_polls", 100000}});
    const std::string job = "slow_" + conn.dataset;
    const Json body = script_body("SELECT 1", conn.project, job, "EU");
    (void)conn.api("POST", conn.project_url() + "/jobs", &body, cancel);
    // Clearing the log keeps the setup request out of the count below, while the job goes on
    // reporting that it is running.
    peer.reset();
    // poll_job throws when it gives up. The poll call further down returns its failure as a value
    // instead, which is why that one is unpacked with script_err_of.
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
    // The whole log is compared, so this proves both that there was no second request and that the
    // URL ends at the job id.
    EXPECT_EQ(peer.log(), std::vector<std::string>{"GET /bigquery/v2/projects/quarry-test/jobs/" + job});
}

TEST_F(LiveBq, QueriesFollowUpOnceAndReadCells) {
    const BqConn conn = fresh();
    const Rows rows = conn.query("SELECT 'a\\'b' AS s, NULL AS n, CAST(1.50 AS NUMERIC) AS d, TRUE AS b", cancel);
    ASSERT_EQ(rows.size(), 1u);
    // Cells arrive as text: the NUMERIC 1.50 loses its trailing zero, the boolean is spelled out
    // and NULL is an empty optional.
    EXPECT_EQ(rows[0], (std::vector<std::optional<std::string>>{"a'b", std::nullopt, "1.5", "true"}));
    EXPECT_TRUE(conn.query("CREATE TABLE " + conn.fq("q") + " (a INT64)", cancel).empty());

    // One unfinished answer is allowed, and the follow-up then brings the rows. With two, the
    // query gives up and names its SQL, so query suits short statements and not long jobs.
    peer.fault({{"running_polls", 1}});
    const Rows seven = conn.query("SELECT 7", cancel);
    ASSERT_EQ(seven.size(), 1u);
    EXPECT_EQ(seven[0][0], "7");
    peer.fault({{"running_polls", 2}});
    EXPECT_EQ(error_of([&] { (void)conn.query("SELECT 8", cancel); }).message(),
              "bigquery query did not complete in time: SELECT 8");
}

}  // namespace
}  // namespace quarry::sink::bigquery
