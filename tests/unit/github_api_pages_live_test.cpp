// The GitHub API source's page loop against the local GitHub
// (tests/support/github.py), into recording loaders: what each lane form
// hands over, the watermark filter, paging and its ends.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/net/http.h"
#include "core/source/github_api/github_api.h"
#include "error_text.h"
#include "github_peer.h"
#include "live.h"
#include "platform/cancel.h"
#include "recording_loader.h"

namespace quarry::source::github_api {
namespace {

using Json = nlohmann::json;
using testing::live_env;
using testing::transfer_message;

constexpr int64_t kT0 = 1714557600000000;  // 2024-05-01T10:00:00Z

std::string at_micros(int64_t extra_micros) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "2024-05-01T10:00:00.%06lldZ", static_cast<long long>(extra_micros));
    return buf;
}

class LiveGithubApiPages : public testing::GithubPeerTest {
protected:
    void repo(const std::string& name, Json items) { GithubPeerTest::repo(name, Json::object(), std::move(items)); }
    size_t requests() { return log().size(); }

    struct Run {
        uint64_t rows = 0;
        std::shared_ptr<testing::LaneRecord> record;
    };
    // One table through the page loop into a recording loader.
    Run run(const std::string& repo_name, const Json& stmt, LaneDialect dialect, uint64_t chunk = 1 << 20) {
        GithubApiSource src("acme", repo_name, std::nullopt, http::client_idle(90), api_);
        const platform::CancelToken cancel;
        const TablePlan plan = src.probe(stmt["entity"].get<std::string>(), cancel);
        const Lane lane = src.plan_lane(plan, dialect);
        std::vector<std::shared_ptr<testing::LaneRecord>> records;
        Pipes pipes = testing::recording_pipes(1, {}, records);
        Run out;
        out.rows = src.run_workers(plan, lane, {stmt.dump()}, std::move(pipes), chunk, cancel);
        out.record = records[0];
        return out;
    }

    static Json issue(int n, const Json& updated_at, Json extra = Json::object()) {
        Json o = {{"id", 10000 + n},
                  {"number", n},
                  {"title", "issue " + std::to_string(n)},
                  {"state", "open"},
                  {"created_at", "2024-05-01T10:00:00Z"},
                  {"updated_at", updated_at}};
        o.update(extra);
        return o;
    }
};

TEST_F(LiveGithubApiPages, EmptyFirstPagePerLaneForm) {
    repo("empty", Json::object());
    const Json stmt = {{"entity", "issues"}};
    // (The recording loader counts newlines, so only the text lane's count is checked.)
    const Run copy = run("empty", stmt, LaneDialect::BinaryCopy);
    EXPECT_EQ(copy.record->sends, std::vector<size_t>{21});
    EXPECT_EQ(copy.record->data, std::string("PGCOPY\n\xff\r\n\0\0\0\0\0\0\0\0\0\xff\xff", 21));
    for (const LaneDialect d : {LaneDialect::MySqlText, LaneDialect::RowBinary}) {
        const Run r = run("empty", stmt, d);
        EXPECT_EQ(r.rows, 0u);
        EXPECT_TRUE(r.record->sends.empty());
        EXPECT_TRUE(r.record->finished);
    }
    // Each read of issues ends with its read of what changed meanwhile.
    EXPECT_EQ(requests(), 6u);
}

TEST_F(LiveGithubApiPages, PgTextFailsBeforeAnyRequest) {
    repo("pgtext", Json::object());
    EXPECT_EQ(transfer_message([&] {
                  (void)run("pgtext", {{"entity", "issues"}}, LaneDialect::PgText);
              }),
              "github+api never negotiates the PG text dialect");
    EXPECT_EQ(requests(), 0u);
}

TEST_F(LiveGithubApiPages, AFilteredOutPageIsFollowedByTheNext) {
    // 150 objects in two pages of 100: the first page is all pull requests.
    Json items = Json::array();
    for (int n = 1; n <= 150; ++n)
        items.push_back(issue(n, at_micros(n), n <= 100 ? Json{{"pull_request", {{"url", "x"}}}} : Json::object()));
    repo("paged", {{"issues", items}});
    const Run r = run("paged", {{"entity", "issues"}}, LaneDialect::MySqlText);
    EXPECT_EQ(r.rows, 50u);
    EXPECT_EQ(requests(), 3u);  // and what changed meanwhile
}

TEST_F(LiveGithubApiPages, WatermarkEqualityStrictAndNot) {
    const auto commit = [](int n, const Json& date) {
        Json c = {{"sha", std::string(40, static_cast<char>('0' + n))},
                  {"commit", {{"message", "m"}, {"committer", {{"date", date}}}}}};
        if (date.is_string() && date == "absent") c["commit"]["committer"].erase("date");
        return c;
    };
    // The last three carry cursor values the filter cannot read; they pass.
    const Json items = {
        commit(1, at_micros(0)), commit(2, at_micros(1)), commit(3, at_micros(2)), commit(4, nullptr), commit(5, 5),
        commit(6, "absent")};
    repo("wm", {{"commits", items}});
    const Json base = {{"entity", "commits"}, {"cursor", "committed_at"}, {"wm_micros", kT0 + 1}};
    const auto with = [&](Json patch) {
        Json s = base;
        s.update(patch);
        return s;
    };
    struct Case {
        Json stmt;
        uint64_t rows;
    };
    const std::vector<Case> cases = {
        {base, 4},  // strict when absent: 3, 4, 5, 6
        {with({{"strict", true}}), 4},
        {with({{"strict", false}}), 5},          // the equal one too
        {with({{"strict", "no"}}), 4},           // a member of another type counts as absent
        {with({{"wm_micros", 1.5}}), 6},         // no watermark
        {with({{"cursor", "authored_at"}}), 6},  // absent from every object
        {with({{"cursor", "message"}}), 6},      // not a time stamp column: no client filter
        {with({{"cursor", "nope"}}), 6},
        {{{"entity", "commits"}, {"cursor", "committed_at"}}, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stmt.dump());
        EXPECT_EQ(run("wm", c.stmt, LaneDialect::MySqlText).rows, c.rows);
    }
}

TEST_F(LiveGithubApiPages, ACursorThatIsNotATimestampFailsTheLane) {
    repo("badcursor", {{"issues", {issue(1, "yesterday"), issue(2, at_micros(5))}}});
    const Json stmt = {{"entity", "issues"}, {"cursor", "updated_at"}, {"wm_micros", kT0}};
    EXPECT_EQ(transfer_message([&] { (void)run("badcursor", stmt, LaneDialect::BinaryCopy); }),
              "github+api timestamp 'yesterday': invalid characters");
}

TEST_F(LiveGithubApiPages, ChunkZeroHandsEachObjectOverAlone) {
    repo("chunk0", {{"issues", {issue(1, at_micros(1)), issue(2, at_micros(2)), issue(3, at_micros(3))}}});
    const Run copy = run("chunk0", {{"entity", "issues"}}, LaneDialect::BinaryCopy, 0);
    ASSERT_EQ(copy.record->sends.size(), 4u);
    EXPECT_EQ(copy.record->sends[1], copy.record->sends[2]);
    EXPECT_EQ(copy.record->sends[0], 19 + copy.record->sends[1]);
    EXPECT_EQ(copy.record->sends[3], 2u);
    const Run text = run("chunk0", {{"entity", "issues"}}, LaneDialect::MySqlText, 0);
    EXPECT_EQ(text.record->sends.size(), 3u);
    const Run rb = run("chunk0", {{"entity", "issues"}}, LaneDialect::RowBinary, 0);
    // Never an empty hand-over: the header alone and the trailer alone make no rows.
    EXPECT_EQ(rb.record->sends.size(), 3u);
}

TEST_F(LiveGithubApiPages, NextPagesAreFollowedOrFailTheTable) {
    Json items = Json::array();
    for (int n = 1; n <= 150; ++n) items.push_back(issue(n, at_micros(n)));
    repo("links", {{"issues", items}});
    const std::string page2 = api_ + "/repos/acme/links/issues?per_page=100&page=2";
    const std::string not_followed = ", which alone gets the token, so it is not followed and the table cannot be "
                                     "read whole; behind a proxy whose links name another host, set "
                                     "QUARRY_GITHUB_API_URL to the origin those links name, or have the proxy "
                                     "rewrite them to its own";
    struct Case {
        std::string location;
        std::string error;  // empty: both pages are read
    };
    const std::vector<Case> cases = {
        {page2, ""},
        {page2 + "&x=\xc3\xa9", "github+api issues: the next page's Link header holds bytes outside printable "
                                "ASCII, so it is not followed and the table cannot be read whole"},
        // Another origin never gets the token, and is no end of the table either.
        {"http://elsewhere.example/page2",
         "github+api issues: the next page is at http://elsewhere.example/page2, not on the API's origin " + api_ +
             not_followed},
        {"http://u:secret@elsewhere.example/page2",
         "github+api issues: the next page is at http://u:<6 chars, hidden>@elsewhere.example, not on the API's "
         "origin " + api_ + not_followed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        control("/_peer/reset", Json::object());
        control("/_peer/fault", {{"contains", "/issues"}, {"times", 1}, {"mode", "next"}, {"location", c.location}});
        if (c.error.empty()) {
            EXPECT_EQ(run("links", {{"entity", "issues"}}, LaneDialect::MySqlText).rows, 150u);
            EXPECT_EQ(requests(), 3u);
            continue;
        }
        EXPECT_EQ(transfer_message([&] { (void)run("links", {{"entity", "issues"}}, LaneDialect::MySqlText); }),
                  c.error);
        EXPECT_EQ(requests(), 1u);
    }
}

TEST_F(LiveGithubApiPages, APageOfAnotherShapeFailsTheTable) {
    Json items = Json::array();
    for (int n = 1; n <= 150; ++n) items.push_back(issue(n, at_micros(n)));
    repo("shape", {{"issues", items}});
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json{{"message", "odd"}}, "an object"}, {Json("text"), "a string"}, {Json(nullptr), "null"},
        {Json(7), "a number"}, {Json(false), "true or false"},
        {Json::array({Json::object({{"id", 1}}), Json::array()}), "a list holding a list"}};
    for (const auto& [body, shape] : cases) {
        SCOPED_TRACE(body.dump());
        control("/_peer/reset", Json::object());
        control("/_peer/fault", {{"contains", "/issues"}, {"times", 1}, {"status", 200}, {"body", body.dump()}});
        EXPECT_EQ(transfer_message([&] { (void)run("shape", {{"entity", "issues"}}, LaneDialect::BinaryCopy); }),
                  "github+api issues: a page came back as " + shape +
                      " where the API sends a list of objects, so the table cannot be read whole; check that "
                      "QUARRY_GITHUB_API_URL, or a proxy on the way, leads to GitHub's REST API");
        EXPECT_EQ(requests(), 1u);
    }
}

}  // namespace
}  // namespace quarry::source::github_api
