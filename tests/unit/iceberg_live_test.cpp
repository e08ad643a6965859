// The Iceberg catalog client against the local REST catalog peer
// (tests/support/iceberg_catalog.py: pyiceberg's SqlCatalog with its files in
// the S3 peer), with the peer's fault switches for the answers a healthy
// catalog never gives.

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/net/http.h"
#include "core/net/percent.h"
#include "core/sink/iceberg/iceberg_conn.h"
#include "error_text.h"
#include "iceberg_fixtures.h"
#include "live.h"
#include "platform/cancel.h"

namespace quarry::sink::iceberg {
namespace {

using testing::live_env;
using testing::transfer_message;
using Kind = CommitOutcome::Kind;

class LiveIceberg : public ::testing::Test {
protected:
    void SetUp() override {
        QUARRY_REQUIRE_LIVE("QUARRY_TEST_ICEBERG_URL");
        base_ = live_env("QUARRY_TEST_ICEBERG_URL");
        control("POST", "/_peer/reset", "{}");
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        ns_ = std::string("c_") + info->name();
    }
    void TearDown() override {
        if (!base_.empty()) control("POST", "/_peer/reset", "{}");
    }

    // The engine's URL of a namespace: the peer's host and port, the S3 peer's
    // endpoint and keys, then `extra` ("&token=…").
    [[nodiscard]] std::string url(const std::string& ns, const std::string& extra = "") const {
        return "iceberg://" + base_.substr(base_.find("://") + 3) + "/" + net::enc_seg(ns) +
               "?endpoint=" + net::enc_seg(live_env("QUARRY_TEST_S3_ENDPOINT")) +
               "&access_key_id=" + net::enc_seg(live_env("QUARRY_TEST_S3_KEY")) +
               "&secret_access_key=" + net::enc_seg(live_env("QUARRY_TEST_S3_SECRET")) + "&region=us-east-1" + extra;
    }
    [[nodiscard]] IcebergConn connect(const std::string& extra = "") const { return connect_ns(ns_, extra); }
    [[nodiscard]] IcebergConn connect_ns(const std::string& ns, const std::string& extra = "") const {
        return IcebergConn::parse(url(ns, extra), std::nullopt, cancel_);
    }

    Json control(const std::string& method, const std::string& path, const std::string& body) {
        http::Request req;
        req.method = method;
        req.url = base_ + path;
        req.body = body;
        const http::Response r = client_.send(req);
        EXPECT_EQ(r.status, 200) << path << " " << r.body;
        return r.body.empty() ? Json() : Json::parse(r.body);
    }
    void fault(const Json& f) { (void)control("POST", "/_peer/fault", f.dump()); }
    void settings(const Json& s) { (void)control("POST", "/_peer/config", s.dump()); }
    // "METHOD raw-path" of every catalog request since the last reset.
    std::vector<std::string> log() {
        std::vector<std::string> out;
        for (const auto& e : control("GET", "/_peer/log", ""))
            out.push_back(e[0].get<std::string>() + " " + e[1].get<std::string>());
        return out;
    }
    Json raw_log() { return control("GET", "/_peer/log", ""); }
    // Marks the log's end: the entries from log_mark_ on came after.
    void clear_log() { log_mark_ = raw_log().size(); }

    // A table of two columns made through the catalog's create call.
    void create_table(const std::string& ns, const std::string& name) {
        http::Request req;
        req.method = "POST";
        req.url = base_ + "/v1/namespaces";
        req.headers = {{"Content-Type", "application/json"}};
        req.body = Json{{"namespace", {ns}}, {"properties", Json::object()}}.dump();
        const http::Response made = client_.send(req);
        ASSERT_TRUE(made.status == 200 || made.status == 409) << made.body;
        req.url = base_ + "/v1/namespaces/" + net::enc_seg(ns) + "/tables";
        req.body = Json::parse(R"({"name": "", "stage-create": false, "properties": {},
            "schema": {"type": "struct", "schema-id": 0, "fields": [
                {"id": 1, "name": "id", "required": false, "type": "long"},
                {"id": 2, "name": "s", "required": false, "type": "string"}]}})")
                       .dump();
        Json body = Json::parse(req.body);
        body["name"] = name;
        req.body = body.dump();
        const http::Response r = client_.send(req);
        ASSERT_EQ(r.status, 200) << r.body;
    }

    std::string base_;
    std::string ns_;
    size_t log_mark_ = 0;
    http::Client client_ = http::client_idle(90);
    platform::CancelToken cancel_;
};

TEST_F(LiveIceberg, ConfigPrefixWarehouseAndPaths) {
    const IcebergConn plain = connect();
    EXPECT_EQ(plain.prefix(), "");
    plain.ensure_namespace(cancel_);

    settings({{"prefix", "/q/"}});
    const IcebergConn prefixed = connect("&warehouse=my%20wh%2F1");
    EXPECT_EQ(prefixed.prefix(), "q");
    prefixed.ensure_namespace(cancel_);
    EXPECT_EQ(prefixed.catalog_url(prefixed.namespace_path()), base_ + "/v1/q/namespaces/" + ns_);

    const Json entries = raw_log();
    std::vector<std::string> lines = log();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "GET /v1/config");
    EXPECT_EQ(lines[1], "GET /v1/namespaces/" + ns_);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "GET /v1/config?warehouse=my%20wh%2F1"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "GET /v1/q/namespaces/" + ns_), lines.end());
    // No token in the URL: no Authorization header on any request.
    for (const auto& e : entries) EXPECT_EQ(e[2], "") << e.dump();
}

TEST_F(LiveIceberg, ConfigAnswersThatGiveThePrefix) {
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json::parse(R"({"defaults": {"prefix": "p"}, "overrides": {"prefix": "/q/"}})"), "q"},
        {Json::parse(R"({"defaults": {"prefix": "p"}, "overrides": {"prefix": 7}})"), "p"},
        {Json::parse(R"({"defaults": {"prefix": "//p//"}, "overrides": {"prefix": null}})"), "p"},
        {Json::parse(R"({"defaults": {"prefix": "p"}, "overrides": "q"})"), "p"},
        {Json::parse(R"({"defaults": ["p"], "overrides": {}})"), ""},
        {Json::object(), ""},
        {Json::array({1, 2}), ""},
        {Json("prefix"), ""},
    };
    for (const auto& [answer, prefix] : cases) {
        settings({{"answer", answer}});
        EXPECT_EQ(connect().prefix(), prefix) << answer.dump();
    }
}

TEST_F(LiveIceberg, ConfigFailures) {
    settings({{"token", "Right-T0ken"}});
    // The peer's 401 quotes what was presented: the token is never shown.
    const std::string wrong = transfer_message([&] { (void)connect("&token=Wr0ng%2FT0ken"); });
    EXPECT_TRUE(wrong.starts_with("iceberg catalog config: 401 Unauthorized {")) << wrong;
    EXPECT_EQ(wrong.find("Wr0ng"), std::string::npos) << wrong;
    EXPECT_NE(wrong.find("Bearer <hidden>"), std::string::npos) << wrong;
    const std::string none = transfer_message([&] { (void)connect(); });
    EXPECT_TRUE(none.starts_with("iceberg catalog config: 401 Unauthorized ")) << none;

    // With the token every request carries it as a bearer header.
    clear_log();
    const IcebergConn with = connect("&token=Wr0ng&token=Right-T0ken");  // the last one counts
    with.ensure_namespace(cancel_);
    (void)with.load_table("missing", cancel_);
    const Json entries = raw_log();
    ASSERT_GE(entries.size(), log_mark_ + 4);
    for (size_t i = log_mark_; i < entries.size(); ++i) EXPECT_EQ(entries[i][2], "Bearer Right-T0ken") << entries[i];
    settings(Json::object());

    fault({{"contains", "/v1/config"}, {"status", 200}, {"body", "<html>catalog</html>"}});
    EXPECT_TRUE(transfer_message([&] { (void)connect(); }).starts_with("iceberg catalog config: bad JSON: "));
    fault({{"contains", "/v1/config"}, {"mode", "drop"}});
    EXPECT_TRUE(transfer_message([&] { (void)connect(); }).starts_with("iceberg catalog config: GET "));
}

TEST_F(LiveIceberg, Namespace) {
    const IcebergConn conn = connect();
    conn.ensure_namespace(cancel_);  // missing: checked, then created
    conn.ensure_namespace(cancel_);  // exists: checked only
    EXPECT_EQ(log(), (std::vector<std::string>{"GET /v1/config", "GET /v1/namespaces/" + ns_, "POST /v1/namespaces",
                                               "GET /v1/namespaces/" + ns_}));

    const IcebergConn other = connect_ns(ns_ + "_x");
    clear_log();
    // Created meanwhile by another writer: the creation's 409 is success.
    fault({{"method", "POST"}, {"contains", "/namespaces"}, {"status", 409}});
    other.ensure_namespace(cancel_);
    // Any status of the check leads to a creation attempt.
    fault({{"method", "GET"}, {"contains", "/namespaces/"}, {"status", 500}});
    fault({{"method", "POST"}, {"contains", "/namespaces"}, {"status", 403}, {"body", "{\"error\": \"no\"}"}});
    EXPECT_EQ(transfer_message([&] { other.ensure_namespace(cancel_); }),
              "iceberg catalog create namespace: 403 Forbidden {\"error\": \"no\"}");
    // Twice: libcurl sends a request again, once, when a reused connection
    // turns out dead before any answer; a request with a body it does not.
    fault({{"method", "GET"}, {"contains", "/namespaces/"}, {"mode", "drop"}, {"times", 2}});
    EXPECT_TRUE(transfer_message([&] { other.ensure_namespace(cancel_); }).starts_with("iceberg catalog: GET "));
}

TEST_F(LiveIceberg, NamespaceProperties) {
    // Whether the catalog takes them: unless its configuration lists the endpoints it serves without that one.
    const std::string call = "POST /v1/{prefix}/namespaces/{namespace}/properties";
    const std::vector<std::pair<Json, bool>> cases = {
        {Json::object(), true},
        {Json{{"endpoints", {"GET /v1/{prefix}/namespaces/{namespace}", call}}}, true},
        {Json{{"endpoints", {"GET /v1/{prefix}/namespaces/{namespace}", call + " "}}}, false},
        {Json{{"endpoints", Json::array()}}, false},
        {Json{{"endpoints", call}}, true},
    };
    for (const auto& [answer, takes] : cases) {
        settings({{"answer", answer}});
        EXPECT_EQ(connect().keeps_namespace_properties(), takes) << answer.dump();
    }
    settings(Json::object());

    const IcebergConn conn = connect();
    EXPECT_TRUE(conn.namespace_properties(cancel_).empty());  // no namespace yet
    conn.ensure_namespace(cancel_);
    EXPECT_FALSE(conn.set_namespace_properties({{"a", "1"}, {"quarry.destination", "x"}}, cancel_));
    EXPECT_FALSE(conn.set_namespace_properties({{"quarry.destination", "y \"z\""}}, cancel_));
    // Those not named stay.
    const std::map<std::string, std::string> kept = conn.namespace_properties(cancel_);
    EXPECT_EQ(kept.at("a"), "1");
    EXPECT_EQ(kept.at("quarry.destination"), "y \"z\"");

    fault({{"method", "POST"}, {"contains", "/properties"}, {"status", 406}, {"body", "{\"error\": \"no\"}"}});
    const auto refused = conn.set_namespace_properties({{"quarry.destination", "w"}}, cancel_);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 406);
    EXPECT_EQ(refused->failure.message(), "iceberg catalog update namespace properties: 406 Not Acceptable "
                                          "{\"error\": \"no\"}");
    EXPECT_EQ(conn.namespace_properties(cancel_).at("quarry.destination"), "y \"z\"");
}

TEST_F(LiveIceberg, LoadTable) {
    const IcebergConn conn = connect();
    conn.ensure_namespace(cancel_);
    EXPECT_FALSE(conn.load_table("missing", cancel_).has_value());
    create_table(ns_, "t");
    const auto m = conn.load_table("t", cancel_);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->format_version, 2);
    EXPECT_EQ(m->current_schema().fields.size(), 2u);
    EXPECT_FALSE(m->current_snapshot_id.has_value());
    EXPECT_EQ(canonical_uuid(m->table_uuid), m->table_uuid);

    Json inconsistent = Json::parse(fixtures::kV2);
    inconsistent["current-schema-id"] = 7;
    const std::vector<std::pair<Json, std::string>> answers = {
        {{{"status", 200}, {"body", "{\"metadata-location\": \"s3://x\"}"}},
         "iceberg: table metadata didn't parse: table metadata must be an object, not null"},
        {{{"status", 200}, {"body", "[1]"}},
         "iceberg: table metadata didn't parse: table metadata must be an object, not null"},
        {{{"status", 200}, {"body", "{\"metadata\": {\"format-version\": 2}}"}},
         "iceberg: table metadata didn't parse: 'table-uuid' is missing"},
        {{{"status", 200}, {"body", Json{{"metadata", inconsistent}}.dump()}},
         "iceberg: table metadata didn't parse: current-schema-id 7 names no schema"},
        {{{"status", 200}, {"body", ""}}, "iceberg catalog load table: bad JSON: "},
        {{{"status", 200}, {"body", "<html><body>login</body></html>"}}, "iceberg catalog load table: bad JSON: "},
        {{{"status", 500}, {"body", std::string(2000, 'e')}},
         "iceberg catalog load table: 500 Internal Server Error " + std::string(500, 'e')},
        {{{"status", 403}, {"body", "denied"}}, "iceberg catalog load table: 403 Forbidden denied"},
        {{{"mode", "drop"}, {"times", 2}}, "iceberg catalog: GET "},
    };
    for (const auto& [f, message] : answers) {
        Json one = f;
        one["method"] = "GET";
        one["contains"] = "/tables/t";
        fault(one);
        const std::string got = transfer_message([&] { (void)conn.load_table("t", cancel_); });
        EXPECT_TRUE(got.starts_with(message)) << f.dump() << "\n" << got;
        if (!message.ends_with(": ") && !message.ends_with(" ")) {
            EXPECT_EQ(got, message);
        }
    }

    // A version 3 answer reads; its storage is refused.
    fault({{"method", "GET"}, {"contains", "/tables/t"}, {"mode", "v3"}, {"when", "after"}});
    const auto v3 = conn.load_table("t", cancel_);
    ASSERT_TRUE(v3.has_value());
    EXPECT_EQ(v3->format_version, 3);
    EXPECT_EQ(testing::invalid_input_message([&] { (void)storage_for(conn, *v3); }),
              "iceberg: this is a format-version 3 table — quarry writes v2 tables only (v3 row lineage is not "
              "written yet)");
}

TEST_F(LiveIceberg, RedirectIsNotFollowedAndTheTokenStaysHome) {
    const IcebergConn conn = connect("&token=Home-T0ken");
    fault({{"method", "GET"}, {"contains", "/tables/"}, {"mode", "redirect"}});
    const std::string m = transfer_message([&] { (void)conn.load_table("t", cancel_); });
    EXPECT_TRUE(m.starts_with("iceberg catalog load table: 302 Found")) << m;
    fault({{"method", "POST"}, {"contains", "/tables/"}, {"mode", "redirect"}});
    EXPECT_TRUE(transfer_message([&] {
                    (void)conn.commit_table("t", {}, {SetProperties{{{"k", "v"}}}}, cancel_);
                }).starts_with("iceberg catalog commit: 302 Found"));
    EXPECT_TRUE(control("GET", "/_peer/trap", "").empty());
}

TEST_F(LiveIceberg, CommitOutcomes) {
    const IcebergConn conn = connect();
    conn.ensure_namespace(cancel_);
    create_table(ns_, "t");
    const std::string uuid = conn.load_table("t", cancel_)->table_uuid;
    auto commit = [&](const std::string& key) {
        return conn.commit_table("t", {AssertTableUuid{uuid}}, {SetProperties{{{key, "1"}}}}, cancel_);
    };
    auto has = [&](const std::string& key) { return conn.load_table("t", cancel_)->properties.count(key) == 1; };

    EXPECT_EQ(commit("ok").kind, Kind::Committed);
    EXPECT_TRUE(has("ok"));
    // A requirement that does not hold, decided by pyiceberg.
    const CommitOutcome stale = conn.commit_table("t", {AssertTableUuid{"00000000-0000-4000-8000-000000000000"}},
                                                  {SetProperties{{{"stale", "1"}}}}, cancel_);
    EXPECT_EQ(stale.kind, Kind::Conflict);
    EXPECT_FALSE(has("stale"));

    struct Case {
        Json fault;
        Kind kind;            // for outcomes
        const char* failure;  // nullptr: an outcome; else the start of the failure's message
        const char* cause;    // the start of an Ambiguous outcome's error
        bool applied;
    };
    const std::vector<Case> cases = {
        {{{"status", 409}}, Kind::Conflict, nullptr, nullptr, false},
        {{{"status", 412}}, Kind::Conflict, nullptr, nullptr, false},
        {{{"status", 503}}, Kind::Ambiguous, nullptr, "iceberg catalog commit: 503 Service Unavailable {", false},
        {{{"status", 503}, {"when", "after"}}, Kind::Ambiguous, nullptr, "iceberg catalog commit: 503 ", true},
        {{{"status", 408}, {"when", "after"}},
         Kind::Ambiguous,
         nullptr,
         "iceberg catalog commit: 408 Request Timeout",
         true},
        {{{"status", 429}}, Kind::Ambiguous, nullptr, "iceberg catalog commit: 429 Too Many Requests", false},
        {{{"status", 500}, {"body", ""}},
         Kind::Ambiguous,
         nullptr,
         "iceberg catalog commit: 500 Internal Server Error ",
         false},
        {{{"mode", "drop"}, {"when", "after"}}, Kind::Ambiguous, nullptr, "iceberg commit: POST ", true},
        {{{"mode", "drop"}}, Kind::Ambiguous, nullptr, "iceberg commit: POST ", false},
        {{{"status", 400}}, Kind::Committed, "iceberg catalog commit: 400 Bad Request {", nullptr, false},
        {{{"status", 401}}, Kind::Committed, "iceberg catalog commit: 401 Unauthorized {", nullptr, false},
        {{{"status", 403}}, Kind::Committed, "iceberg catalog commit: 403 Forbidden {", nullptr, false},
        {{{"status", 404}}, Kind::Committed, "iceberg catalog commit: 404 Not Found {", nullptr, false},
        // A 2xx that does not carry the new metadata proves nothing either way.
        {{{"status", 204}, {"body", ""}, {"when", "after"}},
         Kind::Ambiguous,
         nullptr,
         "iceberg catalog commit: bad JSON: ",
         true},
        {{{"status", 200}, {"body", "done"}, {"when", "after"}},
         Kind::Ambiguous,
         nullptr,
         "iceberg catalog commit: bad JSON: ",
         true},
        {{{"status", 204}, {"body", ""}}, Kind::Ambiguous, nullptr, "iceberg catalog commit: bad JSON: ", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string key = "k" + std::to_string(n++);
        Json f = c.fault;
        f["method"] = "POST";
        f["contains"] = "/tables/t";
        fault(f);
        clear_log();
        if (c.failure != nullptr) {
            const std::string m = transfer_message([&] { (void)commit(key); });
            EXPECT_TRUE(m.starts_with(c.failure)) << f.dump() << "\n" << m;
        } else {
            const CommitOutcome out = commit(key);
            EXPECT_EQ(out.kind, c.kind) << f.dump();
            EXPECT_EQ(out.cause.has_value(), c.cause != nullptr) << f.dump();
            if (c.cause != nullptr && out.cause) {
                EXPECT_EQ(out.cause->kind(), ErrorKind::Transfer);
                EXPECT_TRUE(out.cause->message().starts_with(c.cause)) << f.dump() << "\n" << out.cause->message();
            }
        }
        // Sent once: a commit is never sent again behind the caller's back,
        // not even on a reused connection that the catalog dropped.
        const Json entries = raw_log();
        EXPECT_EQ(entries.size(), log_mark_ + 1) << f.dump() << entries.dump();
        EXPECT_EQ(has(key), c.applied) << f.dump();
    }
}

TEST_F(LiveIceberg, FirstSnapshotAssertsNoRefAndNamesTravelEncoded) {
    const std::string ns = "my ns";
    const std::string table = "t a/b";
    const IcebergConn conn = connect_ns(ns);
    conn.ensure_namespace(cancel_);
    create_table(ns, table);
    const TableMetadata m = *conn.load_table(table, cancel_);
    ASSERT_EQ(m.current_snapshot(), nullptr);

    Snapshot s;
    s.snapshot_id = 7001;
    s.sequence_number = m.last_sequence_number + 1;
    s.timestamp_ms = 1767225600000;
    s.manifest_list = m.location + "/metadata/snap-7001-0-run.avro";
    s.operation = "append";
    s.summary = {{"added-records", "0"}};
    s.schema_id = m.current_schema_id;
    const std::vector<TableRequirement> reqs = {AssertTableUuid{m.table_uuid},
                                                AssertRefSnapshotId{"main", std::nullopt}};
    const std::vector<TableUpdate> ups = {AddSnapshot{s},
                                          SetSnapshotRef{"main", SnapshotRef{7001, RefType::Branch, {}, {}, {}}}};
    clear_log();
    EXPECT_EQ(conn.commit_table(table, reqs, ups, cancel_).kind, Kind::Committed);
    // The same requirement again: "main" exists now.
    s.snapshot_id = 7002;
    EXPECT_EQ(conn.commit_table(table, reqs, {AddSnapshot{s}}, cancel_).kind, Kind::Conflict);

    const TableMetadata after = *conn.load_table(table, cancel_);
    ASSERT_NE(after.current_snapshot(), nullptr);
    EXPECT_EQ(after.current_snapshot()->snapshot_id, 7001);
    EXPECT_EQ(after.current_snapshot()->manifest_list, s.manifest_list);
    EXPECT_EQ(after.current_snapshot()->sequence_number, m.last_sequence_number + 1);
    EXPECT_EQ(after.last_sequence_number, m.last_sequence_number + 1);

    const Json entries = raw_log();
    const Json& sent = entries[static_cast<size_t>(log_mark_)];
    EXPECT_EQ(sent[0], "POST");
    EXPECT_EQ(sent[1], "/v1/namespaces/my%20ns/tables/t%20a%2Fb");
    const Json body = Json::parse(sent[3].get<std::string>());
    EXPECT_EQ(body["identifier"], Json::parse(R"({"namespace": ["my ns"], "name": "t a/b"})"));
    EXPECT_TRUE(body["requirements"][1].contains("snapshot-id"));
    EXPECT_TRUE(body["requirements"][1]["snapshot-id"].is_null());
    EXPECT_FALSE(body["updates"][0]["snapshot"].contains("parent-snapshot-id"));
    for (const auto& line : log()) {
        if (line.find("/namespaces/") == std::string::npos) continue;
        EXPECT_NE(line.find("/namespaces/my%20ns"), std::string::npos) << line;
        if (line.find("/tables/") != std::string::npos) {
            EXPECT_TRUE(line.ends_with("/tables/t%20a%2Fb")) << line;
        }
    }
}

TEST_F(LiveIceberg, TableStorageReachesTheTablesBucket) {
    const IcebergConn conn = connect();
    conn.ensure_namespace(cancel_);
    create_table(ns_, "t");
    const TableMetadata m = *conn.load_table("t", cancel_);
    const TableStorage s = storage_for(conn, m);
    EXPECT_EQ(s.s3.bucket(), live_env("QUARRY_TEST_S3_BUCKET"));
    EXPECT_TRUE(s.s3.path_style());
    EXPECT_EQ("s3://" + s.s3.bucket() + "/" + s.key_prefix, s.location + "/");
    // The metadata file the catalog wrote is there, and a write under the prefix reads back.
    const std::vector<std::string> keys = s.s3.list(s.key_prefix + "metadata/", cancel_);
    ASSERT_FALSE(keys.empty());
    EXPECT_TRUE(keys.front().ends_with(".metadata.json")) << keys.front();
    s.s3.put_object(s.key_prefix + "data/probe.bin", "probe", cancel_);
    EXPECT_EQ(s.s3.get_object(s.key_prefix + "data/probe.bin", cancel_), "probe");
    s.s3.delete_object(s.key_prefix + "data/probe.bin", cancel_);
}

}  // namespace
}  // namespace quarry::sink::iceberg
