// The Iceberg change-capture store against the local REST catalog peer
// (pyiceberg's SqlCatalog) and the S3 peer (moto behind the fault proxy):
// window commits, watermark-only commits, the unit's close, the state read,
// and the claims and guard of a run. Windows are built here by hand; the
// tables that a series of windows leaves are read back by pyiceberg and
// pyarrow in tests/integration/test_iceberg_window.py.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "copy_stream.h"
#include "core/common/error.h"
#include "core/coord/tenure.h"
#include "core/logbased/dest_iceberg/store.h"
#include "core/net/http.h"
#include "core/net/percent.h"
#include "core/sink/iceberg/column_map.h"
#include "core/sink/iceberg/iceberg.h"
#include "core/sink/iceberg/iceberg_window.h"
#include "core/sink/iceberg/manifest_list.h"
#include "core/wire/codec/bqparquet.h"
#include "error_text.h"
#include "live.h"
#include "platform/cancel.h"

namespace quarry::logbased::dest_iceberg {
namespace {

using Json = nlohmann::json;
using ice::CdcBound;
using ice::CdcWindow;
using lease::Watermark;
using quarry::testing::Cell;
using quarry::testing::error_message;
using quarry::testing::invalid_input_message;
using quarry::testing::live_env;
using quarry::testing::transfer_message;
using Tag = Delivered::Tag;

struct Row {
    int64_t id;
    std::string name;
};

// A window's Parquet data file of (id, name) rows, field ids 1 and 2, as
// the lanes' encoder writes it.
std::string data_file(const std::vector<Row>& rows) {
    wire::ParquetEncoder enc =
        wire::ParquetEncoder::new_ext({"id", "name"}, {Delivered::integer(8), Delivered::of(Tag::Text)}, std::nullopt,
                                      std::vector<int32_t>{1, 2}, std::nullopt, RowGroupSize::Mib8,
                                      sink::iceberg::kParquetTarget);
    std::string copy;
    wire::pgcopy::header(copy);
    for (const Row& r : rows) quarry::testing::append_tuple({Cell(quarry::testing::be64(r.id)), Cell(r.name)}, copy);
    wire::pgcopy::trailer(copy);
    (void)enc.push({reinterpret_cast<const uint8_t*>(copy.data()), copy.size()});
    (void)enc.finish_file();
    const std::vector<uint8_t> bytes = enc.out().take_all();
    return {bytes.begin(), bytes.end()};
}

CdcWindow window(const std::vector<Row>& rows, std::vector<int64_t> keys, uint64_t lsn, bool truncate = false) {
    CdcWindow w;
    if (!rows.empty()) {
        w.data = data_file(rows);
        w.rows = rows.size();
    }
    w.int_keys = std::move(keys);
    w.lsn = lsn;
    w.truncate = truncate;
    return w;
}

const Json kSchema = Json::parse(R"J({"type": "struct", "schema-id": 0, "fields": [
    {"id": 1, "name": "id", "required": false, "type": "long"},
    {"id": 2, "name": "name", "required": false, "type": "string"}]})J");

// A unit of some other destination.
class OtherUnit final : public ChangeUnit {};

class LiveIcebergWindow : public ::testing::Test {
protected:
    void SetUp() override {
        QUARRY_REQUIRE_LIVE("QUARRY_TEST_ICEBERG_URL");
        QUARRY_REQUIRE_LIVE("QUARRY_TEST_S3_PROXY");
        catalog_ = live_env("QUARRY_TEST_ICEBERG_URL");
        proxy_ = live_env("QUARRY_TEST_S3_PROXY");
        reset();
        // The catalog keeps its tables for the session, and the suite may
        // run more than once in it: a namespace of this run's own.
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::random_device rd;
        ns_ = std::string("w_") + info->name() + "_" + std::to_string(rd() % 1000000);
        store_ = std::make_shared<IceStore>(conn());
    }
    void TearDown() override {
        if (!catalog_.empty()) reset();
    }
    void reset() {
        control(catalog_ + "/_peer/reset", "{}");
        control(proxy_ + "/_proxy/reset", "");
    }

    [[nodiscard]] std::string url() const {
        return "iceberg://" + catalog_.substr(catalog_.find("://") + 3) + "/" + ns_ +
               "?endpoint=" + net::enc_seg(proxy_) + "&access_key_id=" + net::enc_seg(live_env("QUARRY_TEST_S3_KEY")) +
               "&secret_access_key=" + net::enc_seg(live_env("QUARRY_TEST_S3_SECRET")) + "&region=us-east-1";
    }
    [[nodiscard]] ice::IcebergConn conn() const { return ice::IcebergConn::parse(url(), std::nullopt, cancel_); }
    [[nodiscard]] sink::s3::S3Conn moto() const {
        aws::AwsCreds creds;
        creds.access_key_id = live_env("QUARRY_TEST_S3_KEY");
        creds.secret_access_key = live_env("QUARRY_TEST_S3_SECRET");
        const std::string endpoint = live_env("QUARRY_TEST_S3_ENDPOINT");
        return sink::s3::S3Conn::for_bucket(creds, live_env("QUARRY_TEST_S3_BUCKET"), "us-east-1",
                                            std::string_view(endpoint));
    }
    // The object names under the table's folder `sub` ("data/", "metadata/").
    [[nodiscard]] std::vector<std::string> names(const std::string& table, const std::string& sub) const {
        const std::string prefix = "iceberg-wh/" + ns_ + "/" + table + "/" + sub;
        std::vector<std::string> out;
        for (const auto& k : moto().list(prefix, cancel_)) out.push_back(k.substr(prefix.size()));
        std::sort(out.begin(), out.end());
        return out;
    }

    std::string control(const std::string& url, const std::string& body) {
        http::Request req;
        req.method = url.ends_with("/log") ? "GET" : "POST";
        req.url = url;
        req.body = body;
        const http::Response r = client_.send(req);
        EXPECT_EQ(r.status, 200) << url << " " << r.body;
        return r.body;
    }
    void catalog_fault(const Json& f) { (void)control(catalog_ + "/_peer/fault", f.dump()); }
    void s3_fault(const Json& f) { (void)control(proxy_ + "/_proxy/fault", f.dump()); }
    // The catalog's commits since the last reset: the bodies of its POSTs
    // to a table.
    std::vector<Json> commits() {
        std::vector<Json> out;
        for (const auto& e : Json::parse(control(catalog_ + "/_peer/log", "")))
            if (e[0] == "POST" && e[1].get<std::string>().find("/tables/") != std::string::npos)
                out.push_back(Json::parse(e[3].get<std::string>()));
        return out;
    }
    std::vector<std::string> s3_log() {
        std::vector<std::string> out;
        for (const auto& e : Json::parse(control(proxy_ + "/_proxy/log", "")))
            out.push_back(e[0].get<std::string>() + " " + e[1].get<std::string>());
        return out;
    }

    void create_table(const std::string& name) {
        store_->conn().ensure_namespace(cancel_);
        const Json body = {
            {"name", name}, {"schema", kSchema}, {"stage-create", false}, {"properties", Json::object()}};
        http::Request req;
        req.method = "POST";
        req.url = catalog_ + "/v1/namespaces/" + ns_ + "/tables";
        req.headers = {{"Content-Type", "application/json"}};
        req.body = body.dump();
        const http::Response r = client_.send(req);
        ASSERT_EQ(r.status, 200) << r.body;
    }
    [[nodiscard]] ice::TableMetadata load(const std::string& table) const {
        auto m = store_->conn().load_table(table, cancel_);
        if (!m) throw Error::transfer("no table " + table);
        return *m;
    }
    // The commit context of `table` as the apply binds it; key column 0.
    [[nodiscard]] CdcBound bound(const std::string& table) const {
        const ice::TableMetadata m = load(table);
        ice::TableStorage st = ice::storage_for(store_->conn(), m);
        return CdcBound{m,
                        store_->conn(),
                        table,
                        std::move(st.s3),
                        std::move(st.location),
                        std::move(st.key_prefix),
                        {"id", "name"},
                        {Delivered::integer(8), Delivered::of(Tag::Text)},
                        {1, 2}};
    }
    // The manifest paths of the table's current snapshot.
    [[nodiscard]] std::vector<std::string> manifests(const std::string& table) const {
        const ice::TableMetadata m = load(table);
        const ice::Snapshot* s = m.current_snapshot();
        if (s == nullptr) return {};
        const sink::s3::S3Conn bucket = moto();
        const std::string list = bucket.get_object(ice::object_key(bucket, s->manifest_list), cancel_);
        std::vector<std::string> out;
        for (const auto& f :
             ice::read_manifest_list({reinterpret_cast<const uint8_t*>(list.data()), list.size()}, m.format_version))
            out.push_back(f.manifest_path.substr(f.manifest_path.rfind('/') + 1));
        return out;
    }
    [[nodiscard]] std::map<std::string, std::string> props(const std::string& table) const {
        return load(table).properties;
    }
    void commit(const std::string& table, const CdcWindow& w, const std::string& src = "src") {
        bound(table).cdc_commit(w, Watermark::set(table, src, w.lsn, w.rows), 0, cancel_);
    }

    std::string catalog_;
    std::string proxy_;
    std::string ns_;
    std::shared_ptr<IceStore> store_;
    http::Client client_ = http::client_idle(90);
    platform::CancelToken cancel_;
};

TEST_F(LiveIcebergWindow, WindowObjectsAndSnapshots) {
    create_table("t");
    struct Case {
        std::string stem;
        CdcWindow w;
        std::vector<std::string> data;       // new objects under data/
        std::vector<std::string> manifests;  // the snapshot's manifest list
        std::map<std::string, std::string> summary;
    };
    const CdcWindow rows_and_keys = window({{1, "a"}, {2, "b"}, {3, "c"}}, {2, 9}, 123456789);
    const std::string size = std::to_string(rows_and_keys.data->size());
    std::vector<Case> cases = {
        // Rows and keys: both files, both manifests.
        {"w1",
         rows_and_keys,
         {"w1-cdc.parquet", "w1-deletes.parquet"},
         {"w1-a0-m0.avro", "w1-a0-m1.avro"},
         {{"added-data-files", "1"},
          {"added-records", "3"},
          {"added-files-size", size},
          {"added-delete-files", "1"},
          {"added-equality-deletes", "2"}}},
        // Keys only: no data file and no m0; the manifests before are carried.
        {"w2",
         window({}, {1}, 123456790),
         {"w2-deletes.parquet"},
         {"w1-a0-m0.avro", "w1-a0-m1.avro", "w2-a0-m1.avro"},
         {{"added-data-files", "0"},
          {"added-records", "0"},
          {"added-files-size", "0"},
          {"added-delete-files", "1"},
          {"added-equality-deletes", "1"}}},
        // Truncate only: an empty manifest list.
        {"w3",
         window({}, {}, 123456791, true),
         {},
         {},
         {{"added-data-files", "0"}, {"added-records", "0"}, {"added-files-size", "0"}}},
    };
    std::vector<std::string> data_before;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stem);
        std::vector<std::string> stored;
        bound("t").cdc_commit_inner({}, c.w, c.w.lsn, "src", c.stem, stored, 0, cancel_);

        std::vector<std::string> data = names("t", "data/");
        std::vector<std::string> added;
        std::set_difference(data.begin(), data.end(), data_before.begin(), data_before.end(),
                            std::back_inserter(added));
        EXPECT_EQ(added, c.data);
        EXPECT_EQ(stored.size(), c.data.size());
        data_before = data;
        EXPECT_EQ(manifests("t"), c.manifests);

        const ice::TableMetadata m = load("t");
        const ice::Snapshot* s = m.current_snapshot();
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->operation, "overwrite");
        std::map<std::string, std::string> summary;
        for (const auto& [k, v] : s->summary)
            if (k.starts_with("added-")) summary[k] = v;
        EXPECT_EQ(summary, c.summary);
        // The watermark is the LSN in decimal, with the cursor "_lsn".
        EXPECT_EQ(m.properties.at("quarry.watermark.src"), std::to_string(c.w.lsn));
        EXPECT_EQ(m.properties.at("quarry.watermark-cursor.src"), "_lsn");
    }
    // The window commit's request: the two requirements, and the snapshot,
    // the ref and the properties.
    const std::vector<Json> sent = commits();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0]["requirements"][0]["type"], "assert-table-uuid");
    EXPECT_EQ(sent[0]["requirements"][1]["type"], "assert-ref-snapshot-id");
    EXPECT_EQ(sent[0]["requirements"][1]["snapshot-id"], nullptr);
    ASSERT_EQ(sent[0]["updates"].size(), 3u);
    EXPECT_EQ(sent[0]["updates"][2], Json::parse(R"J({"action": "set-properties",
                               "updates": {"quarry.watermark-cursor.src": "_lsn",
                                           "quarry.watermark.src": "123456789"}})J"));
}

TEST_F(LiveIcebergWindow, FailedCommitsRemoveTheWindowsFilesAndUndecidedOnesKeepThem) {
    create_table("t");
    const CdcWindow w = window({{1, "a"}}, {1}, 7);

    // A refused commit: both files are deleted, even when the first
    // deletion fails.
    catalog_fault({{"method", "POST"}, {"contains", "/tables/t"}, {"status", 400}});
    s3_fault({{"mode", "status"}, {"status", 403}, {"method", "DELETE"}, {"contains", "-cdc.parquet"}});
    const std::string refused = transfer_message([&] { commit("t", w); });
    EXPECT_NE(refused.find("400"), std::string::npos) << refused;
    const std::vector<std::string> requests = s3_log();
    EXPECT_EQ(
        std::count_if(requests.begin(), requests.end(), [](const std::string& r) { return r.starts_with("DELETE "); }),
        2)
        << ::testing::PrintToString(requests);
    const std::vector<std::string> left = names("t", "data/");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].ends_with("-cdc.parquet")) << left[0];
    moto().delete_object("iceberg-wh/" + ns_ + "/t/data/" + left[0], cancel_);

    // An uncertain answer whose reload fails: the snapshot may be in the
    // table, so its files stay.
    reset();
    const CdcBound before = bound("t");
    catalog_fault({{"method", "POST"}, {"contains", "/tables/t"}, {"status", 503}});
    catalog_fault({{"method", "GET"}, {"contains", "/tables/t"}, {"status", 500}});
    const std::string undecided =
        transfer_message([&] { before.cdc_commit(w, Watermark::set("t", "src", 7, 1), 0, cancel_); });
    EXPECT_NE(undecided.find("the window's files were kept"), std::string::npos) << undecided;
    EXPECT_EQ(names("t", "data/").size(), 2u);
    for (const auto& r : s3_log()) EXPECT_FALSE(r.starts_with("DELETE ")) << r;

    // A key column of another type: refused, and the data file stored
    // before is deleted again.
    reset();
    for (const auto& n : names("t", "data/")) moto().delete_object("iceberg-wh/" + ns_ + "/t/data/" + n, cancel_);
    CdcBound b = bound("t");
    b.types[0] = Delivered::of(Tag::Float64);
    EXPECT_EQ(invalid_input_message([&] { b.cdc_commit(w, Watermark::set("t", "src", 7, 1), 0, cancel_); }),
              "merge key column has type Float64 — supported merge key types on this destination: integer, text, "
              "uuid");
    EXPECT_TRUE(names("t", "data/").empty());
    EXPECT_TRUE(commits().empty());
}

TEST_F(LiveIcebergWindow, LateCommitsCountAndTablesCreatedAgainAreRefused) {
    create_table("t");
    const CdcWindow w = window({{1, "a"}}, {1}, 7);

    // Applied only after the reload that looked for it: the retry conflicts
    // with the first attempt, which is the commit.
    catalog_fault({{"method", "POST"}, {"contains", "/tables/t"}, {"mode", "late"}});
    commit("t", w);
    const std::vector<Json> sent = commits();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(load("t").current_snapshot_id, sent[0]["updates"][0]["snapshot"]["snapshot-id"].get<int64_t>());
    EXPECT_EQ(props("t").at("quarry.watermark.src"), "7");
    for (const auto& r : s3_log()) EXPECT_FALSE(r.starts_with("DELETE ")) << r;

    // Dropped and created again under the window: the commit's conflict
    // shows another table, which gets nothing; the window's files go.
    reset();
    const CdcBound before = bound("t");
    store_->conn().drop_table("t", cancel_);
    create_table("t");
    const std::string again =
        transfer_message([&] { before.cdc_commit(w, Watermark::set("t", "src", 8, 1), 0, cancel_); });
    EXPECT_NE(again.find("iceberg: table '" + ns_ + ".t' was dropped and created again during this run (its uuid " +
                         before.metadata.table_uuid + " is now " + load("t").table_uuid + ")"),
              std::string::npos)
        << again;
    EXPECT_EQ(commits().size(), 1u);
    EXPECT_FALSE(load("t").current_snapshot_id.has_value());
    const std::vector<std::string> requests = s3_log();
    EXPECT_EQ(
        std::count_if(requests.begin(), requests.end(), [](const std::string& r) { return r.starts_with("DELETE "); }),
        2)
        << ::testing::PrintToString(requests);

    // A watermark-only commit knows the table the run first wrote to.
    ice::cdc_set_watermark(store_->conn(), "t", "src", 9, store_->uuids(), cancel_);
    const std::string first = load("t").table_uuid;
    store_->conn().drop_table("t", cancel_);
    create_table("t");
    EXPECT_EQ(transfer_message(
                  [&] { ice::cdc_set_watermark(store_->conn(), "t", "src", 10, store_->uuids(), cancel_); }),
              "log_based: iceberg table 't' was dropped and created again during this run (its uuid " + first +
                  " is now " + load("t").table_uuid +
                  ") — the new table holds neither the rows nor the watermark this run keeps, so nothing more is "
                  "written to it; the next run loads it afresh");
    EXPECT_FALSE(props("t").contains("quarry.watermark.src"));
}

TEST_F(LiveIcebergWindow, PartsOfOneTransactionLandInOneCommit) {
    create_table("t");
    commit("t", window({{1, "a"}, {2, "b"}}, {}, 5));
    const ice::TableMetadata before = load("t");
    reset();

    // Each part's files are stored once the next part comes; the table
    // names none of them until the close.
    ChangeStore::Unit unit = store_->open_unit(std::vector<std::string>{"t"}, "tok", cancel_);
    IceUnit& own = unit_as<IceUnit>(unit);
    own.stage("t", bound("t"), 0, window({{3, "c"}}, {1, 3}, 10), cancel_);
    EXPECT_EQ(names("t", "data/").size(), 1u);
    own.stage("t", bound("t"), 0, window({{3, "c2"}, {4, "d"}}, {3, 4}, 10), cancel_);
    own.stage("t", bound("t"), 0, window({}, {2}, 10), cancel_);
    EXPECT_EQ(names("t", "data/").size(), 1u + 4u);
    EXPECT_EQ(own.staged()->earlier.size(), 2u);
    EXPECT_TRUE(commits().empty());
    EXPECT_EQ(load("t").current_snapshot_id, before.current_snapshot_id);

    store_->close_unit(std::move(unit), std::vector<Watermark>{Watermark::set("t", "src", 10, 5)}, "tok", cancel_);
    const std::vector<Json> sent = commits();
    ASSERT_EQ(sent.size(), 1u);
    const Json& updates = sent[0]["updates"];
    ASSERT_EQ(updates.size(), 5u);
    std::optional<int64_t> parent = before.current_snapshot_id;
    for (int i = 0; i < 3; ++i) {
        const Json& snap = updates[i]["snapshot"];
        EXPECT_EQ(updates[i]["action"], "add-snapshot");
        EXPECT_EQ(snap["parent-snapshot-id"].get<int64_t>(), *parent);
        EXPECT_EQ(snap["sequence-number"].get<int64_t>(), before.last_sequence_number + i + 1);
        parent = snap["snapshot-id"].get<int64_t>();
    }
    EXPECT_EQ(updates[3], Json({{"action", "set-snapshot-ref"}, {"ref-name", "main"}, {"snapshot-id", *parent},
                                {"type", "branch"}}));
    EXPECT_EQ(updates[4]["action"], "set-properties");
    EXPECT_EQ(sent[0]["requirements"][1]["snapshot-id"].get<int64_t>(), *before.current_snapshot_id);

    // The last snapshot holds every part's manifests, each with the sequence
    // number of the part that added it: a part's deletes reach the rows of
    // the parts before it, never its own.
    const ice::TableMetadata after = load("t");
    EXPECT_EQ(after.current_snapshot_id, parent);
    EXPECT_EQ(props("t").at("quarry.watermark.src"), "10");
    const sink::s3::S3Conn bucket = moto();
    const std::string list = bucket.get_object(ice::object_key(bucket, after.current_snapshot()->manifest_list), cancel_);
    std::vector<std::pair<int, int64_t>> got;
    for (const auto& f :
         ice::read_manifest_list({reinterpret_cast<const uint8_t*>(list.data()), list.size()}, after.format_version))
        got.emplace_back(static_cast<int>(f.content), *f.sequence_number);
    const int64_t s0 = before.last_sequence_number;
    EXPECT_EQ(got, (std::vector<std::pair<int, int64_t>>{
                       {0, s0}, {0, s0 + 1}, {1, s0 + 1}, {0, s0 + 2}, {1, s0 + 2}, {1, s0 + 3}}));
    EXPECT_EQ(names("t", "data/").size(), 1u + 5u);
}

// The tables that test_iceberg_window.py reads back: each a series of
// windows and the rows it must leave.
TEST_F(LiveIcebergWindow, SeriesOfWindows) {
    struct Series {
        std::string table;
        std::vector<std::pair<CdcWindow, size_t>> windows;  // window, key index
        std::vector<Row> expected;
    };
    CdcWindow by_name;
    by_name.text_keys = {"b"};
    by_name.lsn = 40;
    const std::vector<Series> all = {
        // insert, update, delete, truncate, re-insert
        {"series",
         {{window({{1, "a"}, {2, "b"}, {3, "c"}}, {1, 2, 3}, 10), 0},
          {window({{2, "B"}}, {2}, 20), 0},
          {window({}, {3}, 30), 0},
          {window({}, {}, 40, true), 0},
          {window({{1, "a2"}, {4, "d"}}, {1, 4}, 50), 0}},
         {{1, "a2"}, {4, "d"}}},
        // the same before the truncation
        {"before_truncate",
         {{window({{1, "a"}, {2, "b"}, {3, "c"}}, {1, 2, 3}, 10), 0},
          {window({{2, "B"}}, {2}, 20), 0},
          {window({}, {3}, 30), 0}},
         {{1, "a"}, {2, "B"}}},
        // deletes by a text key
        {"text_key", {{window({{1, "a"}, {2, "b"}}, {}, 10), 0}, {by_name, 1}}, {{1, "a"}}},
    };
    Json report = {{"namespace", ns_}, {"tables", Json::object()}};
    for (const Series& s : all) {
        SCOPED_TRACE(s.table);
        create_table(s.table);
        for (const auto& [w, key] : s.windows)
            bound(s.table).cdc_commit(w, Watermark::set(s.table, "src", w.lsn, w.rows), key, cancel_);
        const ice::TableMetadata m = load(s.table);
        EXPECT_EQ(m.snapshots.size(), s.windows.size());
        EXPECT_EQ(m.properties.at("quarry.watermark.src"), std::to_string(s.windows.back().first.lsn));
        Json rows = Json::array();
        for (const Row& r : s.expected) rows.push_back({r.id, r.name});
        report["tables"][s.table] = rows;
    }
    if (const std::string out = live_env("QUARRY_TEST_ICEBERG_WINDOW_OUT"); !out.empty()) {
        std::ofstream(out) << report.dump();
    }
}

TEST_F(LiveIcebergWindow, WatermarkOnlyCommits) {
    create_table("t");
    // Set: one property commit under the table-UUID requirement alone.
    ice::cdc_set_watermark(store_->conn(), "t", "src", 42, store_->uuids(), cancel_);
    std::vector<Json> sent = commits();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["requirements"].size(), 1u);
    EXPECT_EQ(sent[0]["requirements"][0]["type"], "assert-table-uuid");
    EXPECT_EQ(props("t").at("quarry.watermark.src"), "42");
    EXPECT_EQ(props("t").at("quarry.watermark-cursor.src"), "_lsn");

    // A missing table, and a conflict.
    EXPECT_EQ(transfer_message(
                  [&] { ice::cdc_set_watermark(store_->conn(), "gone", "src", 1, store_->uuids(), cancel_); }),
              "log_based: iceberg table 'gone' is GONE — dropped mid-run? The next run re-bootstraps with a full load");
    catalog_fault({{"method", "POST"}, {"contains", "/tables/t"}, {"status", 409}});
    EXPECT_EQ(transfer_message(
                  [&] { ice::cdc_set_watermark(store_->conn(), "t", "src", 43, store_->uuids(), cancel_); }),
              "log_based: iceberg watermark commit for 't' conflicted — was the table replaced by another writer?");
    EXPECT_EQ(props("t").at("quarry.watermark.src"), "42");

    // Clear: a missing table and a table without the properties send
    // nothing.
    reset();
    ice::cdc_clear_watermark(store_->conn(), "gone", "src", cancel_);
    ice::cdc_clear_watermark(store_->conn(), "t", "other", cancel_);
    EXPECT_TRUE(commits().empty());

    // A clear answered 409 without applying it: the properties survive and
    // the clear fails.
    catalog_fault({{"method", "POST"}, {"contains", "/tables/t"}, {"status", 409}});
    const std::string survived =
        transfer_message([&] { ice::cdc_clear_watermark(store_->conn(), "t", "src", cancel_); });
    EXPECT_TRUE(survived.starts_with("log_based: could not clear the watermark of 't' — ")) << survived;
    EXPECT_TRUE(props("t").contains("quarry.watermark.src"));
    // Answered 409 or 503 after the catalog applied it: verified gone.
    for (const int status : {409, 503}) {
        ice::cdc_set_watermark(store_->conn(), "t", "src", 44, store_->uuids(), cancel_);
        catalog_fault({{"method", "POST"}, {"contains", "/tables/t"}, {"status", status}, {"when", "after"}});
        ice::cdc_clear_watermark(store_->conn(), "t", "src", cancel_);
        EXPECT_FALSE(props("t").contains("quarry.watermark.src")) << status;
        EXPECT_FALSE(props("t").contains("quarry.watermark-cursor.src")) << status;
    }
}

TEST_F(LiveIcebergWindow, CloseUnit) {
    for (const char* t : {"orders", "other", "third"}) create_table(t);
    ice::cdc_set_watermark(store_->conn(), "third", "src", 5, store_->uuids(), cancel_);
    reset();

    // The staged window of public.orders rides on the mark of "orders";
    // the other Set mark is a property commit, the Clear a removal.
    ChangeStore::Unit unit = store_->open_unit(std::vector<std::string>{"public.orders"}, "tok", cancel_);
    unit_as<IceUnit>(unit).stage("public.orders", bound("orders"), 0, window({{1, "a"}}, {1}, 10), cancel_);
    const std::vector<Watermark> marks = {Watermark::clear("s.third", "src"), Watermark::set("orders", "src", 10, 1),
                                          Watermark::set("other", "src", 11, 0)};
    store_->close_unit(std::move(unit), marks, "tok", cancel_);
    const std::vector<Json> sent = commits();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0]["updates"][0]["action"], "remove-properties");
    EXPECT_EQ(sent[1]["updates"][0]["action"], "add-snapshot");
    EXPECT_EQ(sent[2]["updates"].size(), 1u);
    EXPECT_EQ(load("orders").snapshots.size(), 1u);
    EXPECT_EQ(props("orders").at("quarry.watermark.src"), "10");
    EXPECT_TRUE(load("other").snapshots.empty());
    EXPECT_EQ(props("other").at("quarry.watermark.src"), "11");
    EXPECT_FALSE(props("third").contains("quarry.watermark.src"));

    // The first failure ends the close: earlier commits stay, later marks
    // are not processed.
    const std::vector<Watermark> failing = {Watermark::set("other", "src", 20, 0), Watermark::set("gone", "src", 21, 0),
                                            Watermark::set("orders", "src", 22, 0)};
    const std::string gone = transfer_message([&] {
        store_->close_unit(store_->open_unit(std::vector<std::string>{}, "tok", cancel_), failing, "tok", cancel_);
    });
    EXPECT_NE(gone.find("'gone' is GONE"), std::string::npos) << gone;
    EXPECT_EQ(props("other").at("quarry.watermark.src"), "20");
    EXPECT_EQ(props("orders").at("quarry.watermark.src"), "10");
}

TEST_F(LiveIcebergWindow, UnitRefusals) {
    create_table("orders");
    reset();
    ChangeStore::Unit unit = store_->open_unit(std::vector<std::string>{"orders"}, "tok", cancel_);
    IceUnit& own = unit_as<IceUnit>(unit);
    own.stage("public.orders", bound("orders"), 0, window({{1, "a"}}, {}, 10), cancel_);
    EXPECT_EQ(transfer_message([&] { own.stage("other", bound("orders"), 0, window({}, {2}, 11), cancel_); }),
              "internal: other: a second window staged in one unit (it holds public.orders)");
    EXPECT_EQ(own.staged()->window.lsn, 10u);
    // A part of the same transaction written against other columns.
    CdcBound moved = bound("orders");
    moved.field_ids = {2, 1};
    EXPECT_EQ(invalid_input_message([&] { own.stage("public.orders", moved, 0, window({}, {2}, 11), cancel_); }),
              "log_based: iceberg table 'orders' changed its schema while a transaction too big to hold in memory "
              "was applied in parts — nothing of it was committed; re-run to take it again");
    EXPECT_TRUE(own.staged()->earlier.empty());
    EXPECT_TRUE(names("orders", "data/").empty());

    // Closed without its mark: nothing is committed.
    const std::vector<Watermark> marks = {Watermark::clear("orders", "src"), Watermark::set("other", "src", 1, 0)};
    EXPECT_EQ(transfer_message([&] { store_->close_unit(std::move(unit), marks, "tok", cancel_); }),
              "internal: public.orders: a staged window closed without its watermark");
    EXPECT_TRUE(commits().empty());

    // A unit of another kind, at the close and at the bootstrap's end.
    EXPECT_EQ(transfer_message([&] { store_->close_unit(std::make_unique<OtherUnit>(), {}, "tok", cancel_); }),
              "internal: unit/dest mismatch");
    OtherUnit other;
    EXPECT_EQ(
        transfer_message([&] { store_->bootstrap_finish(other, "orders", std::vector<std::string>{"id"}, cancel_); }),
        "internal: unit/dest mismatch");

    // Only a single-column key is followed.
    ChangeStore::Unit fresh = store_->open_unit(std::vector<std::string>{"orders"}, "tok", cancel_);
    store_->bootstrap_finish(*fresh, "orders", std::vector<std::string>{"id"}, cancel_);
    EXPECT_EQ(invalid_input_message([&] {
                  store_->bootstrap_finish(*fresh, "orders", std::vector<std::string>{"id", "name"}, cancel_);
              }),
              "iceberg log_based needs a single-column primary key — the source PK is (id, name)");

    // A window without a part for the member stages nothing and gives the
    // bare mark; the scheme builds this store.
    DrainOutcome quiet;
    quiet.end = 42;
    const Applied bare = store_->apply(*fresh, "orders", "public.orders", "src", quiet, cancel_);
    EXPECT_EQ(bare.events, 0u);
    EXPECT_EQ(bare.watermark.position, 42u);
    EXPECT_EQ(bare.watermark.dest_table, "orders");
    EXPECT_FALSE(unit_as<IceUnit>(*fresh).staged().has_value());
    EXPECT_NE(std::dynamic_pointer_cast<IceStore>(ChangeStore::connect(url(), cancel_)), nullptr);

    // An update that left a TOASTed value unchanged needs the source to read
    // it back from: without one the window is refused, the unit left empty.
    auto layout = std::make_shared<Layout>();
    layout->columns = {"id", "name"};
    layout->type_ids = {20, 25};
    layout->key_columns = {"id"};
    layout->key_idx = {0};
    DrainOutcome masked;
    masked.end = 43;
    ReplicaTables tables;
    Collapsed body;
    body.residue.emplace_back(Patch{{"1"}, {wire::SharedBytes::adopt("1"), wire::pgoutput::UnchangedCell{}}});
    body.events = 1;
    tables.tables.emplace("public.orders", TableWindow<Collapsed>{std::move(body), layout});
    masked.tables = std::move(tables);
    EXPECT_EQ(
        invalid_input_message([&] { (void)store_->apply(*fresh, "orders", "public.orders", "src", masked, cancel_); }),
        "log_based: iceberg needs a Postgres source in this release");
    EXPECT_FALSE(unit_as<IceUnit>(*fresh).staged().has_value());
    EXPECT_TRUE(commits().empty());

    // The source keys it can follow by, checked before any load.
    const std::vector<std::string> id = {"id"};
    for (const uint32_t type : {20u, 21u, 23u, 25u, 1043u, 2950u})
        EXPECT_NO_THROW(store_->check_source_key(id, std::vector<uint32_t>{type})) << type;
    EXPECT_EQ(invalid_input_message([&] { store_->check_source_key(id, std::vector<uint32_t>{1700}); }),
              "log_based: primary key 'id' has type oid 1700 — iceberg equality deletes support integer, text/varchar "
              "and uuid keys");
    EXPECT_EQ(invalid_input_message([&] {
                  store_->check_source_key(std::vector<std::string>{"id", "name"}, std::vector<uint32_t>{20, 25});
              }),
              "iceberg log_based needs a single-column primary key — the source PK is (id, name)");
}

TEST_F(LiveIcebergWindow, ReadState) {
    create_table("t");
    // No table, no properties for the source: no state.
    EXPECT_EQ(store_->stored_position("public.gone", "src", cancel_), std::nullopt);
    EXPECT_EQ(store_->stored_position("public.t", "src", cancel_), std::nullopt);
    // A watermark of the log_based mode: its LSN, by the bare name.
    ice::cdc_set_watermark(store_->conn(), "t", "src", 123456789, store_->uuids(), cancel_);
    EXPECT_EQ(store_->stored_position("public.t", "src", cancel_), 123456789u);

    const auto set_props = [&](std::map<std::string, std::string> values, std::vector<std::string> removed) {
        std::vector<ice::TableUpdate> updates;
        updates.emplace_back(ice::SetProperties{std::move(values)});
        if (!removed.empty()) updates.emplace_back(ice::RemoveProperties{std::move(removed)});
        (void)store_->conn().commit_table("t", {}, updates, cancel_);
    };
    // A row of a cursor mode is refused.
    set_props({{"quarry.watermark-cursor.src", "updated_at"}, {"quarry.watermark.src", "2024-01-01"}}, {});
    const std::string cursor = invalid_input_message([&] { (void)store_->stored_position("t", "src", cancel_); });
    EXPECT_NE(cursor.find("is managed by mode='append/merge'"), std::string::npos) << cursor;
    // "_lsn" without a watermark.
    set_props({{"quarry.watermark-cursor.src", "_lsn"}}, {"quarry.watermark.src"});
    EXPECT_EQ(transfer_message([&] { (void)store_->stored_position("t", "src", cancel_); }),
              "log_based: t: state row has NULL watermark");
}

TEST_F(LiveIcebergWindow, ClaimsAndTenureTouchNothing) {
    // The claims live in the store: the last list of a token counts, and a
    // closed run has none.
    store_->lease_open(std::vector<std::string>{"a", "b"}, "tok", cancel_);
    store_->lease_open(std::vector<std::string>{"c"}, "tok", cancel_);
    EXPECT_EQ(store_->lease_unclaimed("tok", cancel_), std::vector<std::string>{"c"});
    EXPECT_TRUE(store_->lease_unclaimed("never", cancel_).empty());
    store_->close_run("tok", cancel_);
    EXPECT_TRUE(store_->lease_unclaimed("tok", cancel_).empty());
    EXPECT_EQ(store_->lease_key("public.orders"), "public.orders");

    // The keeper's rounds never find a claim gone.
    const std::vector<std::string> keys = {"public.orders", "other"};
    store_->lease_open(keys, "kept", cancel_);
    std::atomic<bool> lost{false};
    for (int i = 0; i < 3; ++i) lease::keeper_tick(*store_, keys, "kept", lost, false, cancel_);
    EXPECT_FALSE(lost.load());
    store_->close_run("kept", cancel_);

    // A whole tenure, acquire to release, with a unit opened and closed
    // without marks: no object is written and no catalog request is made.
    reset();
    const std::shared_ptr<ChangeStore> dest = store_;
    auto tenure =
        lease::Tenure::acquire(dest, naming::RunId::mint_token(naming::RunKind::LogBased, "postgres://src/db"),
                               {"public.orders", "other"}, cancel_);
    auto held = tenure->open_inner(std::vector<std::string>{"public.orders"}, cancel_);
    tenure->close(std::move(held), {}, cancel_);
    EXPECT_FALSE(tenure->lost());
    tenure->release(cancel_);
    EXPECT_TRUE(s3_log().empty()) << ::testing::PrintToString(s3_log());
    EXPECT_TRUE(Json::parse(control(catalog_ + "/_peer/log", "")).empty());
    // The guard store sees nothing.
    lease::TableGuard g = store_->guard("public.orders");
    EXPECT_EQ(g.table, "public.orders");
    EXPECT_TRUE(g.store->list(g.table, g.store->scan_kinds(), cancel_).empty());
    EXPECT_EQ(g.store->limit(), 1024u);
}

}  // namespace

TEST(IcebergCarrier, MatchesBareNamesAndSkipsClears) {
    const std::vector<Watermark> marks = {Watermark::clear("orders", "s"), Watermark::set("x.other", "s", 1, 0),
                                          Watermark::set("orders", "s", 2, 0),
                                          Watermark::set("sales.orders", "s", 3, 0)};
    EXPECT_EQ(carrier("public.orders", marks), 2u);
    EXPECT_EQ(carrier("orders", marks), 2u);
    EXPECT_EQ(carrier("other", marks), 1u);
    EXPECT_EQ(carrier("third", marks), std::nullopt);
    EXPECT_EQ(carrier("orders", std::span(marks).first(1)), std::nullopt);
}

}  // namespace quarry::logbased::dest_iceberg

namespace quarry::sink::iceberg {

TEST(IcebergDeleteFile, RefusesKeyTypesItCannotMatch) {
    using Tag = Delivered::Tag;
    EXPECT_EQ(
        testing::invalid_input_message([] { (void)write_delete_parquet("k", Delivered::of(Tag::Date), 1, {}, {}); }),
        "merge key column has type Date — supported merge key types on this destination: integer, text, uuid");
    // Keys of the other kind than the column's would be counted but never
    // written.
    EXPECT_EQ(testing::transfer_message([] { (void)write_delete_parquet("k", Delivered::integer(4), 1, {}, {"a"}); }),
              "internal: k: text keys for a key column of type Int { bytes: 4, unsigned: false }");
    EXPECT_EQ(testing::transfer_message([] { (void)write_delete_parquet("k", Delivered::of(Tag::Uuid), 1, {1}, {}); }),
              "internal: k: integer keys for a key column of type Uuid");
    for (const Delivered& t : {Delivered::integer(2), Delivered::of(Tag::Text), Delivered::of(Tag::Uuid)}) {
        const bool ints = t.tag == Tag::Int;
        const std::string bytes =
            write_delete_parquet("k", t, 3, ints ? std::vector<int64_t>{1, -2} : std::vector<int64_t>{},
                                 ints ? std::vector<std::string>{} : std::vector<std::string>{"a"});
        EXPECT_TRUE(bytes.starts_with("PAR1") && bytes.ends_with("PAR1")) << delivered_debug(t);
    }
}

}  // namespace quarry::sink::iceberg
