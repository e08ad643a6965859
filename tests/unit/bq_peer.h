#pragma once
// The local BigQuery peer (tests/support/bqpeer.py) as the live C++ tests of
// the BigQuery client, its guard, the claims and the change store reach it:
// its control API, fresh datasets, and the fixtures those suites share.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/coord/lease.h"
#include "core/logbased/change_store.h"
#include "core/logbased/dest_bq/scripts.h"
#include "core/logbased/dest_bq/store.h"
#include "core/net/http.h"
#include "core/sink/bq/conn.h"
#include "live.h"

namespace quarry::sink::bigquery {

// The peer's control API.
struct Peer {
    std::string base = quarry::testing::live_env("QUARRY_TEST_BQ_URL");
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

inline std::string fresh_dataset() {
    static std::atomic<int> n{0};
    return "ds_" + std::to_string(::getpid()) + "_" + std::to_string(n++);
}

inline std::string url_of(const std::string& dataset, const std::string& extra = "") {
    return "bigquery://" + quarry::testing::live_env("QUARRY_TEST_BQ_PROJECT") + "/" + dataset +
           "?credentials=" + quarry::testing::live_env("QUARRY_TEST_BQ_KEY") + extra;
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

}  // namespace quarry::sink::bigquery
