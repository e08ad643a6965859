#pragma once
// The local ClickHouse peer (tests/support/clickhouse.py) as the live C++
// tests reach it: its control API over the engine's own HTTP client, fresh
// databases, and connections whose retry waits are recorded, not slept.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/common/dialect.h"
#include "core/net/clickhouse.h"
#include "core/net/http.h"
#include "live.h"

namespace quarry::testing {

// The waits a connection asked for, in milliseconds.
struct RecordedWaits {
    std::shared_ptr<std::vector<int64_t>> ms = std::make_shared<std::vector<int64_t>>();

    [[nodiscard]] clickhouse::ConnConfig config() const {
        clickhouse::ConnConfig c;
        c.wait = [ms = ms](std::chrono::milliseconds d, const platform::CancelToken&) { ms->push_back(d.count()); };
        return c;
    }
};

class ChPeerControl {
public:
    std::string base = live_env("QUARRY_TEST_CH_HTTP");

    std::string call(const std::string& method, const std::string& path, const std::string& body = "") const {
        http::Request req;
        req.method = method;
        req.url = base + path;
        req.body = body;
        const http::Response r = client_.send(req);
        if (!r.ok()) ADD_FAILURE() << path << ": " << r.status_line() << " " << r.body;
        return r.body;
    }
    // Runs SQL on the peer's engine directly: no login, no log, no fault.
    std::string sql(const std::string& text, const std::string& database = "default") const {
        return call("POST", "/_shim/sql?" + http::form_encode({{"database", database}}), text);
    }
    void reset() const { (void)call("POST", "/_shim/reset"); }
    // The next `count` requests (of kind `only`, "insert" or "statement", when given) get fault `mode`.
    void fault(const std::string& mode, int count, std::vector<http::Header> args = {},
               const std::string& only = "") const {
        args.emplace_back("mode", mode);
        args.emplace_back("count", std::to_string(count));
        if (!only.empty()) args.emplace_back("only", only);
        (void)call("POST", "/_shim/fault?" + http::form_encode(args));
    }
    // A new port whose every request gets fault `mode`.
    [[nodiscard]] int fault_port(const std::string& mode, std::vector<http::Header> args = {}) const {
        args.emplace_back("mode", mode);
        return nlohmann::json::parse(call("POST", "/_shim/port?" + http::form_encode(args)))["port"].get<int>();
    }
    [[nodiscard]] nlohmann::json log() const { return nlohmann::json::parse(call("GET", "/_shim/log")); }
    // The logged requests whose SQL is `sql`.
    [[nodiscard]] std::vector<nlohmann::json> requests(const std::string& sql) const {
        std::vector<nlohmann::json> out;
        for (const auto& e : log())
            if (e["sql"].is_string() && e["sql"].get<std::string>() == sql) out.push_back(e);
        return out;
    }
    // A fresh Atomic database.
    [[nodiscard]] std::string fresh_database(const std::string& prefix) const {
        static std::atomic<int> n{0};
        const std::string name = prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(n++);
        (void)sql("CREATE DATABASE " + dialect::clickhouse::ch_ident(name) + " ENGINE = Atomic");
        return name;
    }

private:
    http::Client client_ = http::client_idle(5);
};

// The peer's URL with another database, port or password.
inline std::string ch_url_with(const std::string& url, const std::string& database) {
    return url.substr(0, url.rfind('/') + 1) + database;
}

}  // namespace quarry::testing
