// The Iceberg destination against the local REST catalog peer (pyiceberg's
// SqlCatalog) and the S3 peer (moto with signature checking), the table's
// files written through the S3 fault proxy: preparation, the run guard, the
// lanes' loaders, and the clean-up of a run that commits nothing. The
// uploaded files themselves are read back by pyarrow in
// tests/integration/test_iceberg_files.py.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "copy_stream.h"
#include "core/common/error.h"
#include "core/net/http.h"
#include "core/net/percent.h"
#include "core/sink/iceberg/iceberg.h"
#include "error_text.h"
#include "live.h"
#include "platform/cancel.h"
#include "platform/parquet/metadata.h"

namespace quarry::sink::iceberg {
namespace {

using testing::Cell;
using testing::error_message;
using testing::invalid_input_message;
using testing::live_env;
using testing::transfer_message;
using Tag = Delivered::Tag;

struct Col {
    std::string name;
    std::string udt;
    Delivered delivered;
    std::optional<int32_t> p = std::nullopt;
};

const std::vector<Col> kIdName = {{"id", "int8", Delivered::integer(8)}, {"name", "text", Delivered::of(Tag::Text)}};

TablePlan plan_of(const std::vector<Col>& cols, std::vector<std::string> key = {"id"}) {
    TablePlan plan;
    for (const Col& c : cols) {
        ColumnPlan cp;
        cp.name = c.name;
        cp.udt = c.udt;
        cp.p = c.p;
        plan.columns.push_back(std::move(cp));
    }
    plan.key = std::move(key);
    plan.source = "postgres";
    plan.types = TypeDialect::Postgres;
    return plan;
}

Lane lane_of(const std::vector<Col>& cols) {
    Lane lane;
    for (const Col& c : cols) lane.cols.push_back({"\"" + c.name + "\"", c.delivered});
    return lane;
}

// A lane's binary COPY stream of (id, name) rows: ids from `first`, names
// "name-{id}" padded to `width` bytes; a NULL id where `null_id` says.
std::string id_name_stream(int64_t first, size_t rows, size_t width = 0, std::optional<size_t> null_id = {}) {
    std::string out;
    wire::pgcopy::header(out);
    for (size_t i = 0; i < rows; ++i) {
        const int64_t id = first + static_cast<int64_t>(i);
        std::string name = "name-" + std::to_string(id);
        if (name.size() < width) name.append(width - name.size(), 'x');
        testing::append_tuple({null_id && *null_id == i ? Cell() : Cell(testing::be64(id)), Cell(name)}, out);
    }
    wire::pgcopy::trailer(out);
    return out;
}

naming::RunId replace_run() { return naming::RunId::mint_token(naming::RunKind::Replace, "postgres://h/db"); }

class LiveIcebergSink : public ::testing::Test {
protected:
    void SetUp() override {
        QUARRY_REQUIRE_LIVE("QUARRY_TEST_ICEBERG_URL");
        QUARRY_REQUIRE_LIVE("QUARRY_TEST_S3_PROXY");
        catalog_ = live_env("QUARRY_TEST_ICEBERG_URL");
        proxy_ = live_env("QUARRY_TEST_S3_PROXY");
        control(catalog_ + "/_peer/reset", "{}");
        control(proxy_ + "/_proxy/reset", "");
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        ns_ = std::string("s_") + info->name();
    }
    void TearDown() override {
        if (catalog_.empty()) return;
        control(catalog_ + "/_peer/reset", "{}");
        control(proxy_ + "/_proxy/reset", "");
    }

    [[nodiscard]] IcebergConn conn() const {
        const std::string url =
            "iceberg://" + catalog_.substr(catalog_.find("://") + 3) + "/" + ns_ + "?endpoint=" + net::enc_seg(proxy_) +
            "&access_key_id=" + net::enc_seg(live_env("QUARRY_TEST_S3_KEY")) +
            "&secret_access_key=" + net::enc_seg(live_env("QUARRY_TEST_S3_SECRET")) + "&region=us-east-1";
        return IcebergConn::parse(url, std::nullopt, cancel_);
    }
    [[nodiscard]] std::unique_ptr<IcebergSink> sink(const std::string& table) const {
        return IcebergSink::bind(conn(), table, RowGroupSize::Mib8, replace_run());
    }
    // The bucket straight at moto, for what the checks read.
    [[nodiscard]] s3::S3Conn moto() const {
        aws::AwsCreds creds;
        creds.access_key_id = live_env("QUARRY_TEST_S3_KEY");
        creds.secret_access_key = live_env("QUARRY_TEST_S3_SECRET");
        const std::string endpoint = live_env("QUARRY_TEST_S3_ENDPOINT");
        return s3::S3Conn::for_bucket(creds, live_env("QUARRY_TEST_S3_BUCKET"), "us-east-1",
                                      std::string_view(endpoint));
    }
    [[nodiscard]] std::vector<std::string> keys(const std::string& prefix) const {
        return moto().list(prefix, cancel_);
    }
    [[nodiscard]] size_t open_uploads(const std::string& prefix) const {
        return moto().list_multipart_uploads(prefix, cancel_).size();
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
    Json catalog_log() { return Json::parse(control(catalog_ + "/_peer/log", "")); }
    // "METHOD raw-path" of every request the S3 proxy saw since SetUp.
    std::vector<std::string> s3_log() {
        std::vector<std::string> out;
        for (const auto& e : Json::parse(control(proxy_ + "/_proxy/log", "")))
            out.push_back(e[0].get<std::string>() + " " + e[1].get<std::string>());
        return out;
    }

    // Creates a table through the catalog as another writer would.
    void create_table(const std::string& name, const Json& schema, const Json& spec = nullptr) {
        (void)conn().ensure_namespace(cancel_);
        Json body = {{"name", name}, {"schema", schema}, {"stage-create", false}, {"properties", Json::object()}};
        if (!spec.is_null()) body["partition-spec"] = spec;
        http::Request req;
        req.method = "POST";
        req.url = catalog_ + "/v1/namespaces/" + ns_ + "/tables";
        req.headers = {{"Content-Type", "application/json"}};
        req.body = body.dump();
        const http::Response r = client_.send(req);
        ASSERT_EQ(r.status, 200) << r.body;
    }

    // One lane: the stream sent in pieces of `piece` bytes, then finished.
    uint64_t run_lane(IcebergSink& s, const std::string& stream, size_t piece = 1 << 20) {
        std::unique_ptr<Loader> l = s.loader(cancel_);
        for (size_t at = 0; at < stream.size(); at += piece) l->send(stream.substr(at, piece), cancel_);
        return l->finish(cancel_);
    }

    std::string catalog_;
    std::string proxy_;
    std::string ns_;
    http::Client client_ = http::client_idle(90);
    platform::CancelToken cancel_;
};

TEST_F(LiveIcebergSink, CreatesTheTableAndClaimsIt) {
    const std::vector<Col> cols = {{"id", "int8", Delivered::integer(8)},
                                   {"name", "text", Delivered::of(Tag::Text)},
                                   {"amount", "numeric", Delivered::decimal(10, 12), 10},
                                   {"at", "timestamptz", Delivered::datetime(true)}};
    auto s = sink("db.t");
    s->prepare(plan_of(cols), lane_of(cols), Mode::Replace, false, cancel_);

    // The create request as the catalog received it: no location, spec or
    // sort order, ids 1..n, every field optional (the key column too), and
    // the decimal the data files hold.
    const Json log = catalog_log();
    const auto create = std::find_if(log.begin(), log.end(), [&](const Json& e) {
        return e[0] == "POST" && e[1] == "/v1/namespaces/" + ns_ + "/tables";
    });
    ASSERT_NE(create, log.end()) << log.dump();
    EXPECT_EQ(Json::parse((*create)[3].get<std::string>()), Json::parse(R"J({
        "name": "t",
        "properties": {"created-by": "quarry", "format-version": "2", "write.parquet.compression-codec": "zstd"},
        "schema": {"type": "struct", "schema-id": 0, "fields": [
            {"id": 1, "name": "id", "required": false, "type": "long"},
            {"id": 2, "name": "name", "required": false, "type": "string"},
            {"id": 3, "name": "amount", "required": false, "type": "decimal(12, 12)"},
            {"id": 4, "name": "at", "required": false, "type": "timestamptz"}]},
        "stage-create": false})J"));
    EXPECT_EQ(s->field_ids(), (std::vector<int32_t>{1, 2, 3, 4}));
    EXPECT_EQ(s->location(), "s3://quarry-bkt/iceberg-wh/" + ns_ + "/t");
    EXPECT_EQ(s->key_prefix(), "iceberg-wh/" + ns_ + "/t/");
    EXPECT_FALSE(s->merge_key().has_value());

    // One marker in the table's metadata folder, of the staging kind.
    const std::string markers = s->key_prefix() + "metadata/quarry-runs/";
    const std::vector<std::string> found = keys(markers);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(found[0].ends_with("__quarry_staging")) << found[0];
    EXPECT_EQ(moto().get_object(found[0], cancel_),
              "quarry run claim for " + ns_ + ".t — safe to delete once no run is loading this table\n");

    // A second run is refused while the marker stands, naming its key; its
    // own marker goes again with its release.
    auto second = sink("t");
    const std::string refusal = error_message(
        ErrorKind::Locked, [&] { second->prepare(plan_of(cols), lane_of(cols), Mode::Replace, false, cancel_); });
    EXPECT_NE(refusal.find(found[0]), std::string::npos) << refusal;
    second->release_lock(cancel_);
    EXPECT_EQ(keys(markers), found);

    // The driver's discard then release_lock: one delete of the marker.
    control(proxy_ + "/_proxy/reset", "");
    s->discard(cancel_);
    s->release_lock(cancel_);
    EXPECT_TRUE(keys(markers).empty());
    const std::vector<std::string> requests = s3_log();
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [](const std::string& r) {
                                return r.starts_with("DELETE ") && r.find("quarry-runs") != std::string::npos;
                            }),
              1)
        << ::testing::PrintToString(requests);
    // The table it created, to which nothing was committed, goes with it.
    EXPECT_EQ(catalog_log().back()[0], "DELETE");
    EXPECT_FALSE(conn().load_table("t", cancel_).has_value());

    // The next run takes an existing table as it is, columns reordered; a
    // timestamp cursor is tracked as text, one the lane lacks not at all.
    // Its discard leaves the table, which it did not create.
    create_table("t", Json::parse((*create)[3].get<std::string>())["schema"]);
    const std::vector<Col> reordered = {cols[3], cols[0], cols[2], cols[1]};
    for (const auto& [cursor, kind] : std::vector<std::pair<std::string, int>>{{"at", 0}, {"id", 1}, {"gone", 2}}) {
        auto third = sink("t");
        TablePlan plan = plan_of(reordered);
        plan.cursor = cursor;
        third->prepare(plan, lane_of(reordered), Mode::Replace, false, cancel_);
        EXPECT_EQ(third->field_ids(), (std::vector<int32_t>{4, 1, 3, 2}));
        EXPECT_EQ(third->cursor_kind(), kind) << cursor;
        third->discard(cancel_);
        EXPECT_TRUE(conn().load_table("t", cancel_).has_value());
    }
}

TEST_F(LiveIcebergSink, CreateRace) {
    // 409 after the catalog created the table: the run goes on with it.
    catalog_fault({{"method", "POST"}, {"contains", "/tables"}, {"status", 409}, {"when", "after"}});
    auto s = sink("t");
    s->prepare(plan_of(kIdName), lane_of(kIdName), Mode::Replace, false, cancel_);
    EXPECT_EQ(s->field_ids(), (std::vector<int32_t>{1, 2}));
    s->discard(cancel_);

    // 409 while the table is missing again.
    catalog_fault({{"method", "POST"}, {"contains", "/tables"}, {"status", 409}});
    auto gone = sink("u");
    EXPECT_EQ(
        transfer_message([&] { gone->prepare(plan_of(kIdName), lane_of(kIdName), Mode::Replace, false, cancel_); }),
        "iceberg: create raced but table then vanished");
    EXPECT_FALSE(gone->holds_claim());
}

TEST_F(LiveIcebergSink, RefusalsBeforeAnythingIsWritten) {
    create_table("parted", Json::parse(R"J({"type": "struct", "schema-id": 0, "fields": [
        {"id": 1, "name": "id", "required": false, "type": "long"},
        {"id": 2, "name": "name", "required": false, "type": "string"}]})J"),
                 Json::parse(R"J({"spec-id": 0, "fields": [
        {"source-id": 1, "field-id": 1000, "transform": "bucket[4]", "name": "id_b"}]})J"));
    create_table("wide", Json::parse(R"J({"type": "struct", "schema-id": 0, "fields": [
        {"id": 1, "name": "id", "required": false, "type": "long"},
        {"id": 2, "name": "name", "required": false, "type": "string"},
        {"id": 3, "name": "extra", "required": false, "type": "string"}]})J"));

    struct Case {
        const char* table;
        std::vector<Col> cols;
        std::vector<std::string> key;
        Mode mode;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"a",
         {{"id", "int8", Delivered::integer(8)}, {"doc", "tsvector", Delivered::of(Tag::Text)}},
         {"id"},
         Mode::Replace,
         "column doc has type tsvector — the parquet lane can't encode it; cast it in a source view (e.g. "
         "doc::text)"},
        {"a",
         {{"id", "numeric", Delivered::decimal(0, 0)}},
         {"id"},
         Mode::Replace,
         "column id has type numeric — the parquet lane can't encode it; cast it in a source view (e.g. id::text)"},
        {"a",
         {{"big", "bigint", Delivered::integer(8, true)}},
         {"big"},
         Mode::Replace,
         "column big is an unsigned 64-bit integer — iceberg's long cannot hold values above 2^63−1; cast it in a "
         "source view (e.g. to numeric(20,0))"},
        {"parted",
         kIdName,
         {"id"},
         Mode::Replace,
         "iceberg: table 'parted' is partitioned — bulk loads write unpartitioned tables only; use an unpartitioned "
         "table"},
        {"wide",
         kIdName,
         {"id"},
         Mode::Append,
         "iceberg: destination table has 3 columns, the source delivers 2 — run once with mode='replace' after "
         "dropping the table, or align the schema"},
        {"m", kIdName, {}, Mode::Merge, "iceberg merge needs a primary key"},
        {"m", kIdName, {"code"}, Mode::Merge, "iceberg merge: key column 'code' not delivered"},
    };
    for (const Case& c : cases) {
        auto s = sink(c.table);
        EXPECT_EQ(
            invalid_input_message([&] { s->prepare(plan_of(c.cols, c.key), lane_of(c.cols), c.mode, false, cancel_); }),
            c.refusal)
            << c.table;
        EXPECT_FALSE(s->holds_claim());
        s->release_lock(cancel_);
    }
    // No marker and no data anywhere in the namespace's tables.
    EXPECT_TRUE(keys("iceberg-wh/" + ns_ + "/").size() > 0) << "the tables' own metadata";
    for (const std::string& key : keys("iceberg-wh/" + ns_ + "/")) {
        EXPECT_EQ(key.find("/data/"), std::string::npos) << key;
        EXPECT_EQ(key.find("/quarry-runs/"), std::string::npos) << key;
    }
}

TEST_F(LiveIcebergSink, LanesNumberTheirFilesAndEmptyLanesLeaveNothing) {
    auto s = sink("t");
    TablePlan plan = plan_of(kIdName);
    plan.cursor = "id";
    s->prepare(plan, lane_of(kIdName), Mode::Replace, false, cancel_);
    EXPECT_EQ(s->cursor_kind(), 1);
    const std::string data = s->key_prefix() + "data/" + s->run() + "-";

    for (int lane = 0; lane < 4; ++lane)
        EXPECT_EQ(run_lane(*s, id_name_stream(lane * 100, 10 + lane)), static_cast<uint64_t>(10 + lane));
    std::vector<std::string> found = keys(data);
    std::sort(found.begin(), found.end());
    std::vector<std::string> want;
    for (const char* n : {"00000", "00001", "00002", "00003"}) want.push_back(data + n + ".parquet");
    EXPECT_EQ(found, want);

    // An empty lane: no object, no open upload, no record.
    EXPECT_EQ(run_lane(*s, id_name_stream(0, 0)), 0u);
    EXPECT_EQ(keys(data).size(), 4u);
    EXPECT_EQ(open_uploads(data), 0u);

    std::vector<FileDone> done = s->take_done();
    ASSERT_EQ(done.size(), 4u);
    for (size_t i = 0; i < done.size(); ++i) {
        EXPECT_EQ(done[i].key, want[i]);
        EXPECT_EQ(done[i].path, s->location() + "/data/" + s->run() + "-0000" + std::to_string(i) + ".parquet");
        EXPECT_EQ(done[i].rows, 10 + i);
        EXPECT_GT(done[i].bytes, 0u);
        EXPECT_FALSE(done[i].deletes.has_value());
        EXPECT_EQ(done[i].cursor_max, std::to_string(i * 100 + 9 + i));
    }
    EXPECT_TRUE(s->take_done().empty());
    sweep(moto(), done, cancel_);
    EXPECT_TRUE(keys(data).empty());
    s->discard(cancel_);
}

TEST_F(LiveIcebergSink, AbortAndDiscardLeaveNoUploadOpen) {
    auto s = sink("t");
    s->prepare(plan_of(kIdName), lane_of(kIdName), Mode::Merge, false, cancel_);
    ASSERT_TRUE(s->merge_key().has_value());
    EXPECT_EQ(*s->merge_key(), (std::pair<size_t, int32_t>{0, 1}));
    const std::string data = s->key_prefix() + "data/" + s->run() + "-";

    // Aborted mid-lane: both uploads go, the given error comes back.
    {
        std::unique_ptr<Loader> l = s->loader(cancel_);
        l->send(id_name_stream(0, 50), cancel_);
        EXPECT_EQ(open_uploads(data), 2u);
        const Error back = l->abort(Error::transfer("lane failed"));
        EXPECT_EQ(back.message(), "lane failed");
        EXPECT_EQ(open_uploads(data), 0u);
    }
    // A lane left open, one finished: discard aborts the first and removes
    // the second's files.
    EXPECT_EQ(run_lane(*s, id_name_stream(0, 20)), 20u);
    std::unique_ptr<Loader> open = s->loader(cancel_);
    open->send(id_name_stream(100, 5), cancel_);
    EXPECT_EQ(keys(data).size(), 2u);
    EXPECT_EQ(open_uploads(data), 2u);
    s->discard(cancel_);
    EXPECT_TRUE(keys(data).empty());
    EXPECT_EQ(open_uploads(data), 0u);
    EXPECT_TRUE(keys(s->key_prefix() + "metadata/quarry-runs/").empty());
}

TEST_F(LiveIcebergSink, MergeLanes) {
    auto s = sink("t");
    s->prepare(plan_of(kIdName), lane_of(kIdName), Mode::Merge, false, cancel_);
    const std::string data = s->key_prefix() + "data/" + s->run() + "-";

    EXPECT_EQ(run_lane(*s, id_name_stream(0, 1000), 777), 1000u);
    std::vector<FileDone> done = s->take_done();
    ASSERT_EQ(done.size(), 1u);
    ASSERT_TRUE(done[0].deletes.has_value());
    EXPECT_EQ(done[0].rows, 1000u);
    EXPECT_EQ(done[0].deletes->rows, 1000u);
    EXPECT_EQ(done[0].deletes->key, data + "00000-deletes.parquet");
    EXPECT_EQ(done[0].deletes->path, s->location() + "/data/" + s->run() + "-00000-deletes.parquet");
    EXPECT_GT(done[0].deletes->bytes, 0u);
    sweep(moto(), done, cancel_);

    // A NULL key ends the lane; nothing stays once the run is discarded.
    {
        std::unique_ptr<Loader> l = s->loader(cancel_);
        const std::string m = transfer_message([&] { l->send(id_name_stream(0, 10, 0, 3), cancel_); });
        EXPECT_NE(m.find("merge key column contains NULL — a merge key must identify its row"), std::string::npos) << m;
        (void)l->abort(Error::transfer(m));
    }
    // The data file's completion fails after the delete file was stored:
    // the delete file goes first.
    s3_fault({{"mode", "status"}, {"status", 400}, {"method", "POST"}, {"contains", "-00002.parquet?uploadId"}});
    {
        std::unique_ptr<Loader> l = s->loader(cancel_);
        l->send(id_name_stream(0, 10), cancel_);
        EXPECT_TRUE(transfer_message([&] { (void)l->finish(cancel_); }).starts_with("s3 complete multipart: 400 "));
    }
    EXPECT_TRUE(keys(data).empty()) << ::testing::PrintToString(keys(data));
    const std::vector<std::string> requests = s3_log();
    EXPECT_NE(std::find_if(requests.begin(), requests.end(),
                           [](const std::string& r) {
                               return r.starts_with("DELETE ") &&
                                      r.find("-00002-deletes.parquet") != std::string::npos &&
                                      r.find("uploadId") == std::string::npos;
                           }),
              requests.end());
    s->discard(cancel_);
    EXPECT_TRUE(keys(data).empty());
    EXPECT_EQ(open_uploads(data), 0u);
}

TEST_F(LiveIcebergSink, MergeKeyOfAnotherTypeIsRefusedBeforeAnyUpload) {
    const std::vector<Col> cols = {{"price", "float8", Delivered::of(Tag::Float64)},
                                   {"name", "text", Delivered::of(Tag::Text)}};
    auto s = sink("t");
    s->prepare(plan_of(cols, {"price"}), lane_of(cols), Mode::Merge, false, cancel_);
    EXPECT_EQ(invalid_input_message([&] { (void)s->loader(cancel_); }),
              "merge key column has type Float64 — supported merge key types on this destination: integer, text, "
              "uuid");
    EXPECT_EQ(open_uploads(s->key_prefix()), 0u);
    s->discard(cancel_);
}

TEST_F(LiveIcebergSink, MarkerThatCannotBeDroppedIsNamed) {
    auto s = sink("t");
    s->prepare(plan_of(kIdName), lane_of(kIdName), Mode::Replace, false, cancel_);
    const std::string markers = s->key_prefix() + "metadata/quarry-runs/";
    ASSERT_EQ(keys(markers).size(), 1u);
    const std::string marker = keys(markers)[0];
    s3_fault({{"mode", "status"}, {"status", 403}, {"method", "DELETE"}, {"contains", "quarry-runs"}});
    ::testing::internal::CaptureStderr();
    s->discard(cancel_);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("quarry: " + ns_ + ".t: could not drop "), std::string::npos) << err;
    EXPECT_NE(err.find(" — the next run will name it"), std::string::npos) << err;
    EXPECT_EQ(keys(markers), std::vector<std::string>{marker});

    // The dead run's marker blocks the next run, which names it.
    auto next = sink("t");
    EXPECT_NE(error_message(ErrorKind::Locked,
                            [&] { next->prepare(plan_of(kIdName), lane_of(kIdName), Mode::Replace, false, cancel_); })
                  .find(marker),
              std::string::npos);
    next->release_lock(cancel_);
    moto().delete_object(marker, cancel_);
}

// ---- the bootstrap watermark from a data file's footer ----

namespace pq = platform::parquet;

// A leaf of a footer under test, with one chunk statistic per row group.
struct Leaf {
    std::string name;
    pq::PhysicalType type;
    pq::LogicalType logical = pq::LogicalType::none();
    std::optional<int32_t> converted = std::nullopt;
};
struct Stat {
    std::optional<std::string> max;
    std::optional<bool> exact = true;
    int64_t values = 1;
    int64_t nulls = 0;
};

std::string le(int64_t v, size_t width) {
    std::string out;
    for (size_t i = 0; i < width; ++i) out.push_back(static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xff));
    return out;
}

// A Parquet file of one leaf whose footer says what the test needs: no data
// page is read by the bootstrap, so the body is padding.
// Another column comes first unless `alone`.
std::string footer_file(const Leaf& leaf, const std::vector<Stat>& groups, size_t pad = 16, size_t metadata_bytes = 0,
                        bool alone = false) {
    pq::FileMetadata m;
    pq::SchemaElement root;
    root.name = "schema";
    root.num_children = alone ? 1 : 2;
    m.schema.push_back(root);
    pq::SchemaElement other;
    other.name = "other";
    other.type = pq::PhysicalType::Int64;
    other.repetition = pq::Repetition::Optional;
    if (!alone) m.schema.push_back(other);
    pq::SchemaElement e;
    e.name = leaf.name;
    e.type = leaf.type;
    e.repetition = pq::Repetition::Optional;
    e.logical = leaf.logical;
    e.converted_type = leaf.converted;
    m.schema.push_back(e);
    for (const Stat& st : groups) {
        pq::RowGroupMeta g;
        g.num_rows = st.values;
        pq::ColumnChunkMeta first;
        first.type = pq::PhysicalType::Int64;
        first.path = {"other"};
        if (!alone) g.columns.push_back(first);
        pq::ColumnChunkMeta c;
        c.type = leaf.type;
        c.path = {leaf.name};
        c.num_values = st.values;
        pq::Statistics stats;
        stats.max_value = st.max;
        stats.is_max_value_exact = st.max ? st.exact : std::nullopt;
        stats.null_count = st.nulls;
        c.statistics = stats;
        g.columns.push_back(c);
        m.row_groups.push_back(g);
    }
    if (metadata_bytes > 0) m.key_value_metadata.push_back({"filler", std::string(metadata_bytes, 'f')});
    std::vector<uint8_t> footer;
    pq::encode_file_metadata(m, footer);
    std::string out = "PAR1" + std::string(pad, '\0');
    out.append(footer.begin(), footer.end());
    out += le(static_cast<int64_t>(footer.size()), 4) + "PAR1";
    return out;
}

TEST_F(LiveIcebergSink, FooterMaxima) {
    using PT = pq::PhysicalType;
    using LT = pq::LogicalType;
    const int64_t at = 1714521600000005;  // 2024-05-01 00:00:00.000005 UTC
    const std::string underivable =
        "iceberg: can't derive a bootstrap watermark for 'c' from {} (missing/inexact column statistics) — run once "
        "with mode='replace', or use an integer/timestamp cursor";
    struct Case {
        const char* what;
        Leaf leaf;
        std::vector<Stat> groups;
        std::optional<std::string> value;  // expected, when accepted
        bool is_int = false;
        std::string refusal = {};  // else the message ("{}": the file's URI)
        ErrorKind kind = ErrorKind::InvalidInput;
    };
    const std::vector<Case> cases = {
        {"integer maxima compare as numbers", {"c", PT::Int64}, {{le(99, 8)}, {le(100, 8)}, {le(-5, 8)}}, "100", true},
        {"int32 with the integer type", {"c", PT::Int32, LT::of(LT::Kind::Integer)}, {{le(-7, 4)}}, "-7", true},
        {"unsigned 64-bit",
         {"c", PT::Int64,
          [] {
              LT t = LT::of(LT::Kind::Integer);
              t.is_signed = false;
              t.bit_width = 64;
              return t;
          }()},
         {{le(-1, 8)}},
         "18446744073709551615",
         true},
        {"date", {"c", PT::Int32, LT::of(LT::Kind::Date)}, {{le(19844, 4)}}, "2024-05-01"},
        {"date by its converted type", {"c", PT::Int32, LT::none(), 6}, {{le(0, 4)}}, "1970-01-01"},
        {"timestamp in UTC",
         {"c", PT::Int64, LT::timestamp(true, pq::TimeUnit::Micros)},
         {{le(at, 8)}, {le(at - 9, 8)}},
         "2024-05-01 00:00:00.000005+00"},
        {"local timestamp",
         {"c", PT::Int64, LT::timestamp(false, pq::TimeUnit::Micros)},
         {{le(at - 5, 8)}},
         "2024-05-01 00:00:00"},
        {"TIMESTAMP_MICROS alone", {"c", PT::Int64, LT::none(), 10}, {{le(at, 8)}}, "2024-05-01 00:00:00.000005+00"},
        {"exact text", {"c", PT::ByteArray, LT::of(LT::Kind::String)}, {{"bee"}, {"ant"}, {"beetle"}}, "beetle"},
        {"every value NULL", {"c", PT::Int64}, {{std::nullopt, std::nullopt, 3, 3}}, std::nullopt, true},
        {"milliseconds",
         {"c", PT::Int64, LT::timestamp(true, pq::TimeUnit::Millis)},
         {{le(1, 8)}},
         {},
         false,
         "iceberg bootstrap: 'c' uses a non-microsecond timestamp unit — not supported"},
        {"TIMESTAMP_MILLIS alone",
         {"c", PT::Int64, LT::none(), 9},
         {{le(1, 8)}},
         {},
         false,
         "iceberg bootstrap: 'c' uses a non-microsecond timestamp unit — not supported"},
        {"inexact text",
         {"c", PT::ByteArray, LT::of(LT::Kind::String)},
         {{"ant"}, {"bee", false}},
         {},
         false,
         underivable},
        {"text not UTF-8", {"c", PT::ByteArray}, {{std::string("\xff", 1)}}, {}, false, underivable},
        {"no maximum", {"c", PT::Int64}, {{le(1, 8)}, {std::nullopt, std::nullopt, 3, 1}}, {}, false, underivable},
        {"a double", {"c", PT::Double}, {{le(0, 8)}}, {}, false, underivable},
        {"a decimal", {"c", PT::Int64, LT::decimal(10, 2)}, {{le(1, 8)}}, {}, false, underivable},
        {"no row group", {"c", PT::Int64}, {}, {}, false, underivable},
        {"no such column",
         {"d", PT::Int64},
         {{le(1, 8)}},
         {},
         false,
         "iceberg bootstrap: data file {} has no column 'c'",
         ErrorKind::Transfer},
    };
    const s3::S3Conn store = moto();
    auto s = sink("t");
    s->prepare(plan_of(kIdName), lane_of(kIdName), Mode::Replace, false, cancel_);
    const s3::S3Conn& storage = *s->storage();
    int n = 0;
    for (const Case& c : cases) {
        const std::string key = s->key_prefix() + "data/footer-" + std::to_string(n++) + ".parquet";
        const std::string uri = "s3://" + storage.bucket() + "/" + key;
        const std::string body = footer_file(c.leaf, c.groups);
        store.put_object(key, body, cancel_);
        if (c.refusal.empty()) {
            const FooterMax got = footer_cursor_max(storage, uri, body.size(), "c", cancel_);
            EXPECT_EQ(got.value, c.value) << c.what;
            EXPECT_EQ(got.is_int, c.is_int) << c.what;
        } else {
            std::string want = c.refusal;
            if (const size_t at_brace = want.find("{}"); at_brace != std::string::npos) want.replace(at_brace, 2, uri);
            EXPECT_EQ(error_message(c.kind, [&] { (void)footer_cursor_max(storage, uri, body.size(), "c", cancel_); }),
                      want)
                << c.what;
        }
        store.delete_object(key, cancel_);
    }
    s->discard(cancel_);
}

TEST_F(LiveIcebergSink, FooterReads) {
    const s3::S3Conn store = moto();
    auto s = sink("t");
    s->prepare(plan_of(kIdName), lane_of(kIdName), Mode::Replace, false, cancel_);
    const s3::S3Conn& storage = *s->storage();
    const std::string base = s->key_prefix() + "data/";
    const std::string uri = "s3://" + storage.bucket() + "/" + base;
    const auto gets = [&] {
        const std::vector<std::string> log = s3_log();
        return std::count_if(log.begin(), log.end(), [](const std::string& r) { return r.starts_with("GET "); });
    };
    const Leaf leaf{"c", pq::PhysicalType::Int64};

    // A small file: one ranged read of all of it.
    std::string small = footer_file(leaf, {{le(42, 8)}}, 0, 0, true);
    ASSERT_LE(small.size(), 100u);
    small.insert(4, 100 - small.size(), '\0');
    store.put_object(base + "small.parquet", small, cancel_);
    control(proxy_ + "/_proxy/reset", "");
    EXPECT_EQ(footer_cursor_max(storage, uri + "small.parquet", 100, "c", cancel_).value, "42");
    EXPECT_EQ(gets(), 1);

    // A footer longer than the first read: a second read of the footer alone.
    const std::string large = footer_file(leaf, {{le(43, 8)}}, 1 << 20, 140000);
    store.put_object(base + "large.parquet", large, cancel_);
    control(proxy_ + "/_proxy/reset", "");
    EXPECT_EQ(footer_cursor_max(storage, uri + "large.parquet", large.size(), "c", cancel_).value, "43");
    EXPECT_EQ(gets(), 2);

    // Refusals: not Parquet, a short read, another bucket.
    store.put_object(base + "text.parquet", "hello, not parquet", cancel_);
    EXPECT_EQ(error_message(ErrorKind::Transfer,
                            [&] { (void)footer_cursor_max(storage, uri + "text.parquet", 18, "c", cancel_); }),
              "iceberg: " + uri + "text.parquet isn't parquet");
    // The manifest's size is larger than the object: the store sends less.
    EXPECT_EQ(error_message(ErrorKind::Transfer,
                            [&] { (void)footer_cursor_max(storage, uri + "small.parquet", 120, "c", cancel_); }),
              "iceberg: " + uri + "small.parquet footer: short read");
    EXPECT_EQ(invalid_input_message([&] {
                  (void)footer_cursor_max(storage, "s3://elsewhere/" + base + "small.parquet", 100, "c", cancel_);
              }),
              "iceberg: s3://elsewhere/" + base + "small.parquet lies outside the table's bucket '" + storage.bucket() +
                  "' — files in other buckets are not read");
    for (const char* k : {"small.parquet", "large.parquet", "text.parquet"}) store.delete_object(base + k, cancel_);
    s->discard(cancel_);
}

// A load nested in a change-capture bootstrap that moved no row still
// commits: an empty replace, so the replica reads as empty as its source.
TEST_F(LiveIcebergSink, EmptyNestedLoadCommitsAnEmptyReplace) {
    {
        auto first = sink("t");
        first->prepare(plan_of(kIdName), lane_of(kIdName), Mode::Replace, false, cancel_);
        EXPECT_EQ(run_lane(*first, id_name_stream(1, 5)), 5u);
        first->finalize(5, Mode::Replace, cancel_);
    }
    naming::RunId nested = replace_run();
    nested.parent = naming::RunId::mint_token(naming::RunKind::LogBased, "postgres://h/db").token;
    auto s = IcebergSink::bind(conn(), "t", RowGroupSize::Mib8, nested);
    s->prepare(plan_of(kIdName), lane_of(kIdName), Mode::Replace, false, cancel_);
    s->finalize(0, Mode::Replace, cancel_);
    const std::optional<TableMetadata> m = conn().load_table("t", cancel_);
    ASSERT_TRUE(m && m->current_snapshot());
    EXPECT_EQ(m->current_snapshot()->operation, "overwrite");
    EXPECT_EQ(m->current_snapshot()->summary.at("added-records"), "0");
    EXPECT_EQ(m->snapshots.size(), 2u);
    EXPECT_TRUE(keys(s->key_prefix() + "metadata/quarry-runs/").empty());

    // Not nested: nothing is committed.
    auto plain = sink("t");
    plain->prepare(plan_of(kIdName), lane_of(kIdName), Mode::Replace, false, cancel_);
    plain->finalize(0, Mode::Replace, cancel_);
    EXPECT_EQ(conn().load_table("t", cancel_)->snapshots.size(), 2u);
}

TEST(IcebergCommitFiles, DeleteFileRecords) {
    FileDone a;
    a.path = "s3://b/t/data/r-00000.parquet";
    a.rows = 3;
    FileDone b = a;
    b.path = "s3://b/t/data/r-00001.parquet";
    b.deletes = FileDone::Deletes{"s3://b/t/data/r-00001-deletes.parquet", "k", 3, 10};
    FileDone c = b;
    c.deletes->rows = 2;
    const auto refusal = [](const std::vector<FileDone>& files, Mode mode, std::optional<int32_t> id) {
        return error_message(ErrorKind::Transfer, [&] { (void)delete_data_files(files, mode, id); });
    };
    EXPECT_EQ(refusal({a, b}, Mode::Append, 1), "iceberg: Append run has delete files — refusing to commit");
    EXPECT_EQ(refusal({b}, Mode::Replace, 1), "iceberg: Replace run has delete files — refusing to commit");
    EXPECT_EQ(refusal({b, a}, Mode::Merge, 1),
              "iceberg merge: data file s3://b/t/data/r-00000.parquet has no delete file — refusing to commit");
    EXPECT_EQ(refusal({c}, Mode::Merge, 1),
              "iceberg merge: delete file for s3://b/t/data/r-00001.parquet has 2 keys for 3 rows");
    EXPECT_EQ(refusal({b}, Mode::Merge, std::nullopt), "iceberg merge: no merge-key field id resolved in prepare");
    EXPECT_TRUE(delete_data_files({a}, Mode::Append, std::nullopt).empty());
    const std::vector<DataFile> got = delete_data_files({b}, Mode::Merge, 7);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].content, FileContent::EqualityDeletes);
    EXPECT_EQ(got[0].file_path, "s3://b/t/data/r-00001-deletes.parquet");
    EXPECT_EQ(got[0].record_count, 3);
    EXPECT_EQ(got[0].file_size_in_bytes, 10);
    EXPECT_EQ(got[0].equality_ids, std::vector<int32_t>{7});
}

TEST(IcebergCommitFiles, FreshSnapshotIdsAreUnusedAndPositive) {
    TableMetadata m;
    for (int i = 0; i < 1000; ++i) {
        const int64_t id = fresh_snapshot_id(m);
        ASSERT_GT(id, 0);
        ASSERT_EQ(m.snapshot(id), nullptr);
        Snapshot s;
        s.snapshot_id = id;
        m.snapshots.push_back(s);
    }
}

// The files pyarrow reads back (tests/integration/test_iceberg_files.py sets
// QUARRY_TEST_ICEBERG_FILES_OUT): a lane of every mapped type with a row of
// NULLs, a merge lane with its delete file, and a 20 MiB lane. With the
// variable set the files stay for the reader and their description goes to
// that path; without it the run is discarded.
class LiveIcebergFiles : public LiveIcebergSink {};

TEST_F(LiveIcebergFiles, Written) {
    const std::vector<Col> types = {
        {"i2", "int2", Delivered::integer(2)},           {"i4", "int4", Delivered::integer(4)},
        {"i8", "int8", Delivered::integer(8)},           {"f4", "float4", Delivered::of(Tag::Float32)},
        {"f8", "float8", Delivered::of(Tag::Float64)},   {"d", "numeric", Delivered::decimal(12, 2), 12},
        {"b", "bool", Delivered::of(Tag::Bool)},         {"dt", "date", Delivered::of(Tag::Date)},
        {"ts", "timestamp", Delivered::datetime(false)}, {"tstz", "timestamptz", Delivered::datetime(true)},
        {"u", "uuid", Delivered::of(Tag::Uuid)},         {"j", "jsonb", Delivered::of(Tag::Json)},
        {"t", "text", Delivered::of(Tag::Text)},
    };
    // 2024-02-29 and 2024-02-29 12:34:56.789012 since 2000-01-01.
    const int32_t day = 8825;
    const int64_t micros = int64_t{day} * 86400000000 + ((12 * 60 + 34) * 60 + 56) * int64_t{1000000} + 789012;
    const std::vector<Cell> values = {
        testing::be16(-7),
        testing::be32(123456),
        testing::be64(9007199254740993),
        testing::f4(1.5f),
        testing::f8(-2.25),
        testing::numeric("12345.67"),
        std::string("\x01", 1),
        testing::be32(day),
        testing::be64(micros),
        testing::be64(micros),
        std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16),
        std::string("\x01{\"k\": [1, 2]}"),
        std::string("h\xc3\xa9llo")};
    std::string stream;
    wire::pgcopy::header(stream);
    testing::append_tuple(values, stream);
    testing::append_tuple(std::vector<Cell>(types.size()), stream);
    wire::pgcopy::trailer(stream);

    auto typed = sink("typed");
    typed->prepare(plan_of(types, {"i8"}), lane_of(types), Mode::Replace, false, cancel_);
    ASSERT_EQ(run_lane(*typed, stream), 2u);

    auto merged = sink("merged");
    merged->prepare(plan_of(kIdName), lane_of(kIdName), Mode::Merge, false, cancel_);
    ASSERT_EQ(run_lane(*merged, id_name_stream(0, 1000)), 1000u);

    // Random printable text, which zstd shrinks little.
    const std::vector<Col> blob = {{"id", "int8", Delivered::integer(8)}, {"blob", "text", Delivered::of(Tag::Text)}};
    std::string big;
    wire::pgcopy::header(big);
    std::mt19937_64 rng(72);
    const size_t rows = 21000;
    std::string bytes(1000, '\0');
    for (size_t i = 0; i < rows; ++i) {
        for (char& c : bytes) c = static_cast<char>(33 + rng() % 94);
        testing::append_tuple({testing::be64(static_cast<int64_t>(i)), bytes}, big);
    }
    wire::pgcopy::trailer(big);
    auto large = sink("large");
    large->prepare(plan_of(blob), lane_of(blob), Mode::Replace, false, cancel_);
    ASSERT_EQ(run_lane(*large, big), rows);

    const std::string out = live_env("QUARRY_TEST_ICEBERG_FILES_OUT");
    if (out.empty()) {
        for (IcebergSink* s : {typed.get(), merged.get(), large.get()}) s->discard(cancel_);
        return;
    }
    auto describe = [](IcebergSink& s) {
        std::vector<FileDone> done = s.take_done();
        EXPECT_EQ(done.size(), 1u);
        Json d = {{"table", s.table()},
                  {"key", done.at(0).key},
                  {"rows", done.at(0).rows},
                  {"bytes", done.at(0).bytes},
                  {"field_ids", s.field_ids()}};
        if (done.at(0).deletes) d["deletes_key"] = done.at(0).deletes->key;
        // The files stay for the reader; the claim does not.
        s.release_lock(platform::CancelToken());
        return d;
    };
    const Json report = {{"namespace", ns_},
                         {"bucket", live_env("QUARRY_TEST_S3_BUCKET")},
                         {"typed", describe(*typed)},
                         {"merged", describe(*merged)},
                         {"large", describe(*large)}};
    std::ofstream(out) << report.dump();
}

}  // namespace
}  // namespace quarry::sink::iceberg
