// The GitHub API source's requests against the local GitHub
// (tests/support/github.py): retries, rate-limit waits, refusals, paging
// and the repository object, with the waits counted instead of slept.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/common/error.h"
#include "core/net/http.h"
#include "core/source/github_api/github_api.h"
#include "error_text.h"
#include "github_peer.h"
#include "live.h"
#include "platform/cancel.h"

namespace quarry::source::github_api {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::invalid_input_message;
using testing::live_env;
using testing::transfer_message;

constexpr int64_t kNow = 1700000000;

class LiveGithubApi : public testing::GithubPeerTest {
protected:
    [[nodiscard]] std::unique_ptr<GithubApiSource> source(const std::string& repo,
                                                          std::optional<std::string> token = std::nullopt) {
        GithubApiHooks hooks;
        hooks.wait = [this](std::chrono::milliseconds w, const platform::CancelToken&) { waits_.push_back(w); };
        hooks.now_secs = [] { return kNow; };
        return std::make_unique<GithubApiSource>("acme", repo, std::move(token), http::client_idle(90), api_,
                                                 std::move(hooks));
    }
    std::string url(const std::string& repo) const { return api_ + "/repos/acme/" + repo; }

    std::vector<std::chrono::milliseconds> waits_;
    platform::CancelToken cancel_;
};

using Waits = std::vector<std::chrono::milliseconds>;

TEST_F(LiveGithubApi, FiveHundredsAreTriedThreeTimes) {
    repo("r502");
    fault({{"contains", "/r502"}, {"status", 502}, {"times", 3}, {"body", std::string(400, 'x') + "\n"}});
    auto s = source("r502");
    EXPECT_EQ(transfer_message([&] { (void)s->send(url("r502"), "repo lookup", {}, cancel_); }),
              "github+api repo lookup (502 Bad Gateway): " + std::string(300, 'x'));
    EXPECT_EQ(waits_, (Waits{500ms, 1000ms}));
    EXPECT_EQ(log().size(), 3u);
}

TEST_F(LiveGithubApi, TransportFailureThenAnswer) {
    repo("drop", {{"stargazers_count", 3}});
    fault({{"contains", "/drop"}, {"mode", "drop"}});
    auto s = source("drop");
    const http::Response r = s->send(url("drop"), "repo lookup", {}, cancel_);
    EXPECT_EQ(Json::parse(r.body)["stargazers_count"], 3);
    EXPECT_EQ(waits_, Waits{500ms});
}

TEST_F(LiveGithubApi, TransportFailuresEndTheRequest) {
    repo("gone");
    fault({{"contains", "/gone"}, {"mode", "drop"}, {"times", 3}});
    auto s = source("gone");
    EXPECT_TRUE(
        transfer_message([&] { (void)s->send(url("gone"), "tags", {}, cancel_); }).starts_with("github+api tags: "));
    EXPECT_EQ(waits_, (Waits{500ms, 1000ms}));
}

TEST_F(LiveGithubApi, RateLimitWaits) {
    struct Case {
        std::string name;
        Json headers;
        Waits waits;
    };
    const Case cases[] = {
        {"zero", {{"retry-after", "0"}}, {1000ms}},
        {"seconds", {{"retry-after", "+7"}, {"x-ratelimit-reset", std::to_string(kNow + 90)}}, {7000ms}},
        {"date",
         {{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}, {"x-ratelimit-reset", std::to_string(kNow + 30)}},
         {30000ms}},
        {"past", {{"x-ratelimit-reset", std::to_string(kNow - 30)}}, {1000ms}},
        {"edge", {{"x-ratelimit-reset", std::to_string(kNow + 120)}}, {120000ms}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        waits_.clear();
        repo("rl-" + c.name);
        fault({{"contains", "/rl-" + c.name}, {"status", 429}, {"headers", c.headers}});
        auto s = source("rl-" + c.name);
        EXPECT_EQ(s->send(url("rl-" + c.name), "repo lookup", {}, cancel_).status, 200);
        EXPECT_EQ(waits_, c.waits);
    }
}

TEST_F(LiveGithubApi, RateLimitRefusals) {
    struct Case {
        std::string name;
        uint16_t status;
        Json headers;
        std::optional<std::string> token;
        std::string hint;
    };
    const Case cases[] = {
        // Over the longest wait: final, whatever the reset would give.
        {"long",
         403,
         {{"retry-after", "121"}, {"x-ratelimit-reset", std::to_string(kNow + 5)}},
         std::nullopt,
         " (rate limited? set GITHUB_TOKEN to lift 60/h → 5,000/h)"},
        {"long-token", 403, {{"retry-after", "121"}}, "tok-1", " (rate limited — authenticated limits reset hourly)"},
        {"none", 403, Json::object(), std::nullopt, " (rate limited? set GITHUB_TOKEN to lift 60/h → 5,000/h)"},
        {"reset-far",
         429,
         {{"x-ratelimit-reset", std::to_string(kNow + 121)}},
         "tok-1",
         " (rate limited — authenticated limits reset hourly)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        waits_.clear();
        repo("rr-" + c.name);
        fault({{"contains", "/rr-" + c.name}, {"status", c.status}, {"headers", c.headers}, {"body", "slow down"}});
        auto s = source("rr-" + c.name, c.token);
        const std::string line = c.status == 403 ? "403 Forbidden" : "429 Too Many Requests";
        EXPECT_EQ(transfer_message([&] { (void)s->send(url("rr-" + c.name), "issues", {}, cancel_); }),
                  "github+api issues (" + line + ")" + c.hint + ": slow down");
        EXPECT_TRUE(waits_.empty());
    }
}

TEST_F(LiveGithubApi, AttemptsAreSharedByEveryKindOfFailure) {
    repo("mixed");
    fault({{"contains", "/mixed"}, {"mode", "drop"}});
    fault({{"contains", "/mixed"}, {"status", 502}});
    fault({{"contains", "/mixed"}, {"status", 429}, {"headers", {{"retry-after", "1"}}}, {"body", "third"}});
    auto s = source("mixed");
    EXPECT_EQ(transfer_message([&] { (void)s->send(url("mixed"), "commits", {}, cancel_); }),
              "github+api commits (429 Too Many Requests) (rate limited? set GITHUB_TOKEN to lift 60/h → 5,000/h): "
              "third");
    EXPECT_EQ(waits_, (Waits{500ms, 1000ms}));
}

TEST_F(LiveGithubApi, RedirectIsNotFollowed) {
    repo("moved");
    control("/_peer/auth", {{"tokens", {"tok-secret-1"}}});
    fault({{"contains", "/moved"}, {"mode", "redirect"}, {"location", raw_ + "/acme/moved/main/x"}});
    auto s = source("moved", "tok-secret-1");
    const std::string msg = transfer_message([&] { (void)s->send(url("moved"), "repo lookup", {}, cancel_); });
    EXPECT_TRUE(msg.starts_with("github+api repo lookup (302 Found): ")) << msg;
    EXPECT_EQ(msg.find("tok-secret-1"), std::string::npos);
    EXPECT_TRUE(log("raw").empty());
}

TEST_F(LiveGithubApi, HeadersAndTokenRefusals) {
    repo("priv", {{"private", true}});
    control("/_peer/auth", {{"tokens", {"tok-good"}}});
    auto anon = source("priv");
    EXPECT_EQ(transfer_message([&] { (void)anon->catalog(TableSelection::of_schema(std::nullopt), cancel_); }),
              R"(github+api repo lookup (404 Not Found) (a private repo needs GITHUB_TOKEN): {"message": "Not Found", )"
              R"("documentation_url": "https://docs.github.com/rest", "status": "404"})");
    auto wrong = source("priv", "tok-wrong-value");
    const std::string msg = transfer_message([&] { (void)wrong->send(url("priv"), "repo lookup", {}, cancel_); });
    EXPECT_TRUE(msg.starts_with("github+api repo lookup (401 Unauthorized): {\"message\": \"Bad credentials\"")) << msg;
    EXPECT_EQ(msg.find("tok-wrong"), std::string::npos);
    auto good = source("priv", "tok-good");
    EXPECT_EQ(good->send(url("priv") + "/stargazers", "stargazers", entity("stargazers").accept, cancel_).status, 200);
    const auto entries = log();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0][3], "");
    EXPECT_EQ(entries[0][4], "application/vnd.github+json");
    EXPECT_EQ(entries[2][3], "Bearer tok-good");
    EXPECT_EQ(entries[2][4], "application/vnd.github.star+json");
}

TEST_F(LiveGithubApi, PagesThroughLinksOnTheOwnOrigin) {
    Json labels = Json::array();
    for (int n = 0; n < 250; ++n)
        labels.push_back({{"id", 60000 + n},
                          {"name", "l" + std::to_string(n)},
                          {"color", "fff"},
                          {"description", nullptr},
                          {"default", false}});
    repo("paged", Json::object(), {{"labels", labels}});
    auto s = source("paged");
    std::optional<std::string> next = s->first_page_url(entity("labels"), std::nullopt);
    std::vector<int64_t> ids;
    int pages = 0;
    while (next) {
        const http::Response r = s->send(*next, "labels", entity("labels").accept, cancel_);
        for (const Json& o : Json::parse(r.body)) ids.push_back(o["id"].get<int64_t>());
        ++pages;
        next.reset();
        if (const auto link = r.header("link")) next = link_next(*link, s->api_base()).url;
    }
    EXPECT_EQ(pages, 3);
    ASSERT_EQ(ids.size(), 250u);
    for (int n = 0; n < 250; ++n) EXPECT_EQ(ids[n], 60000 + n);
    const auto entries = log();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_TRUE(entries[1][2].get<std::string>().starts_with("/repositories/"));
}

TEST_F(LiveGithubApi, NextLinkToAnotherPortIsNotFollowed) {
    repo("hop", Json::object(), {{"tags", Json::array({{{"name", "v1"}, {"commit", {{"sha", "1"}}}}})}});
    control("/_peer/auth", {{"tokens", {"tok-hop"}}});
    fault({{"contains", "/hop/tags"}, {"mode", "next"}, {"location", raw_ + "/acme/hop/tags?page=2"}});
    auto s = source("hop", "tok-hop");
    const http::Response r = s->send(s->first_page_url(entity("tags"), std::nullopt), "tags", {}, cancel_);
    const auto link = r.header("link");
    ASSERT_TRUE(link);
    const NextLink next = link_next(*link, s->api_base());
    EXPECT_FALSE(next.url);
    EXPECT_EQ(next.refused, raw_ + "/acme/hop/tags?page=2");
    EXPECT_TRUE(log("raw").empty());
}

TEST_F(LiveGithubApi, MetaIsFetchedOnceForConcurrentCallers) {
    repo("once", {{"open_issues_count", 7}, {"stargazers_count", 42}});
    fault({{"contains", "/once"}, {"mode", "delay"}, {"seconds", 0.3}});
    auto s = source("once");
    std::vector<const Json*> seen(10);
    {
        std::vector<std::jthread> callers;
        for (size_t i = 0; i < seen.size(); ++i) callers.emplace_back([&, i] { seen[i] = &s->meta(cancel_); });
    }
    for (const Json* j : seen) EXPECT_EQ(j, seen[0]);
    EXPECT_EQ((*seen[0])["open_issues_count"], 7);
    EXPECT_EQ(log().size(), 1u);

    const auto all = s->catalog(TableSelection::of_schema(std::string("ignored")), cancel_);
    ASSERT_EQ(all.size(), 10u);
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].table, kEntities[i].name);
        EXPECT_EQ(all[i].estimate, all[i].table == "issues" ? 7 : all[i].table == "stargazers" ? 42 : -1);
    }
    const auto some = s->catalog(TableSelection::of_tables({"labels", "issues", "labels"}), cancel_);
    ASSERT_EQ(some.size(), 3u);
    EXPECT_EQ(some[0].table, "labels");
    EXPECT_EQ(some[0].estimate, -1);
    EXPECT_EQ(some[1].estimate, 7);
    EXPECT_TRUE(s->catalog(TableSelection::of_tables({}), cancel_).empty());
    EXPECT_EQ(invalid_input_message([&] {
                  (void)s->catalog(TableSelection::of_tables({"stargazers", "nope"}), cancel_);
              }),
              "unknown github+api table 'nope' (tables: issues, pull_requests, commits, stargazers, releases, "
              "issue_comments, workflow_runs, branches, tags, labels)");
    EXPECT_EQ(log().size(), 1u);
}

TEST_F(LiveGithubApi, EstimatesOnlyFromSignedIntegers) {
    repo("odd", {{"open_issues_count", nullptr}, {"stargazers_count", 42.0}});
    auto s = source("odd");
    for (const auto& e : s->catalog(TableSelection::of_schema(std::nullopt), cancel_)) EXPECT_EQ(e.estimate, -1);
    // A failed fetch leaves the cell empty: the next call asks again.
    repo("flaky", {{"stargazers_count", 5}});
    fault({{"contains", "/flaky"}, {"status", 404}, {"body", "{}"}});
    auto f = source("flaky");
    EXPECT_EQ(transfer_message([&] { (void)f->meta(cancel_); }),
              "github+api repo lookup (404 Not Found) (a private repo needs GITHUB_TOKEN): {}");
    EXPECT_EQ(f->catalog(TableSelection::of_tables({"stargazers"}), cancel_)[0].estimate, 5);
    fault({{"contains", "/acme/notjson"}, {"status", 200}, {"body", "<html>"}});
    auto n = source("notjson");
    EXPECT_TRUE(transfer_message([&] { (void)n->meta(cancel_); }).starts_with("github+api repo response: "));
}

}  // namespace
}  // namespace quarry::source::github_api
