#pragma once
// Live suites against the local GitHub (tests/support/github.py): its
// control API, reset around every test. Run directly they skip.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/http.h"
#include "live.h"

namespace quarry::testing {

class GithubPeerTest : public ::testing::Test {
protected:
    using Json = nlohmann::json;

    void SetUp() override {
        QUARRY_REQUIRE_LIVE("QUARRY_TEST_GITHUB_API");
        api_ = live_env("QUARRY_TEST_GITHUB_API");
        raw_ = live_env("QUARRY_TEST_GITHUB_RAW");
        control("/_peer/reset", Json::object());
    }
    void TearDown() override {
        // GoogleTest still runs TearDown after a skip in SetUp; the address is then empty and
        // there is no server to reset.
        if (!api_.empty()) control("/_peer/reset", Json::object());
    }

    Json control(const std::string& path, const Json& body, const std::string& method = "POST") {
        http::Request req;
        req.method = method;
        req.url = api_ + path;
        // A GET carries no body, so the null that log() passes is never sent.
        if (method == "POST") {
            req.body = body.dump();
            req.headers.emplace_back("content-type", "application/json");
        }
        const http::Response r = control_client_.send(req);
        // This check is not fatal: parsing still follows, and a reply that is not JSON throws
        // there.
        EXPECT_EQ(r.status, 200) << r.body;
        return Json::parse(r.body);
    }
    void repo(const std::string& name, Json meta = Json::object(), Json items = Json::object()) {
        control("/_peer/repo", {{"owner", "acme"}, {"repo", name}, {"meta", meta}, {"items", items}});
    }
    void fault(Json f) { control("/_peer/fault", f); }
    // [server, method, raw path, authorization, accept] of each request.
    std::vector<Json> log(std::string_view server = "api") {
        std::vector<Json> out;
        for (const Json& e : control("/_peer/log", nullptr, "GET"))
            if (e[0] == server) out.push_back(e);
        return out;
    }

    std::string api_;
    std::string raw_;
    http::Client control_client_ = http::client_idle(5);
};

}  // namespace quarry::testing
