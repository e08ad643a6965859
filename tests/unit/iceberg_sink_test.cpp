// The Iceberg destination's pure parts: binding, the type mapping, the
// schema of a new table, the field ids of an existing one, the create-table
// body and the multipart completion document.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "core/common/naming.h"
#include "core/sink/iceberg/column_map.h"
#include "core/sink/iceberg/iceberg.h"
#include "core/sink/s3/multipart.h"
#include "error_text.h"
#include "iceberg_fixtures.h"

namespace quarry::sink::iceberg {
namespace {

using testing::invalid_input_message;
using testing::transfer_message;
using Tag = Delivered::Tag;

IcebergConn offline_conn() {
    return IcebergConn::from_url("iceberg://127.0.0.1:1/ns?access_key_id=AK&secret_access_key=SK", std::nullopt);
}

naming::RunId run_id() { return naming::RunId::mint_token(naming::RunKind::Replace, "postgres://h/db"); }

TEST(IcebergSinkBind, TableNameAndRunId) {
    EXPECT_EQ(IcebergSink::bind(offline_conn(), "db.sales", RowGroupSize::Mib8, run_id())->table(), "sales");
    EXPECT_EQ(IcebergSink::bind(offline_conn(), "a.b.c", RowGroupSize::Mib8, run_id())->table(), "c");
    EXPECT_EQ(IcebergSink::bind(offline_conn(), "plain", RowGroupSize::Mib8, run_id())->table(), "plain");

    std::set<std::string> runs;
    for (int i = 0; i < 8; ++i) {
        const std::string run = IcebergSink::bind(offline_conn(), "t", RowGroupSize::Mib8, run_id())->run();
        ASSERT_EQ(run.size(), 32u);
        EXPECT_EQ(run.find_first_not_of("0123456789abcdef"), std::string::npos) << run;
        EXPECT_EQ(run[12], '4') << run;
        EXPECT_NE(std::string("89ab").find(run[16]), std::string::npos) << run;
        runs.insert(run);
    }
    EXPECT_EQ(runs.size(), 8u);

    const auto sink = IcebergSink::bind(offline_conn(), "t", RowGroupSize::Mib8, run_id());
    EXPECT_EQ(sink->accepts(), std::vector{LaneDialect::BinaryCopy});
    EXPECT_EQ(sink->cursor_kind(), 2);
    EXPECT_FALSE(sink->storage().has_value());
    EXPECT_EQ(sink->rows_staged(0, platform::CancelToken()), 0u);
    EXPECT_EQ(sink->rows_staged(17, platform::CancelToken()), 17u);

    for (const char* own : {"_quarry_state", "db._quarry_lease", "t__quarry_staging"})
        EXPECT_NE(invalid_input_message([&] {
                      (void)IcebergSink::bind(offline_conn(), own, RowGroupSize::Mib8, run_id());
                  }).find("names one of quarry's own tables"),
                  std::string::npos)
            << own;
}

TEST(IcebergColumnMap, EveryDeliveredType) {
    struct Case {
        Delivered delivered;
        const char* iceberg;
    };
    const std::vector<Case> cases = {
        {Delivered::integer(1), "long"},
        {Delivered::integer(2, true), "long"},
        {Delivered::integer(4), "long"},
        {Delivered::integer(8), "long"},
        {Delivered::of(Tag::Float32), "float"},
        {Delivered::of(Tag::Float64), "double"},
        {Delivered::decimal(12, 2), "decimal(12, 2)"},
        {Delivered::decimal(38, 9), "decimal(38, 9)"},
        // The writer's decimal: no precision is 38, a precision above 38 is
        // 38, and a scale above the precision widens the precision.
        {Delivered::decimal(0, 6), "decimal(38, 6)"},
        {Delivered::decimal(40, 2), "decimal(38, 2)"},
        {Delivered::decimal(10, 12), "decimal(12, 12)"},
        {Delivered::decimal(5, 60), "decimal(38, 38)"},
        {Delivered::of(Tag::Bool), "boolean"},
        {Delivered::of(Tag::Date), "date"},
        {Delivered::datetime(true), "timestamptz"},
        {Delivered::datetime(false), "timestamp"},
        {Delivered::of(Tag::Uuid), "string"},
        {Delivered::of(Tag::Json), "string"},
        {Delivered::of(Tag::Text), "string"},
        {Delivered::of(Tag::Bytes), "binary"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(type_text(iceberg_type_of(c.delivered)), c.iceberg) << delivered_debug(c.delivered);
}

TEST(IcebergColumnMap, BuildSchema) {
    const Schema s = build_schema({"id", "name", "amount"},
                                  {Delivered::integer(8), Delivered::of(Tag::Text), Delivered::decimal(10, 12)});
    ASSERT_EQ(s.fields.size(), 3u);
    EXPECT_EQ(s.schema_id, 0);
    EXPECT_TRUE(s.identifier_field_ids.empty());
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(s.fields[i].id, static_cast<int32_t>(i + 1));
        EXPECT_FALSE(s.fields[i].required);
    }
    EXPECT_EQ(s.fields[1].name, "name");
    EXPECT_EQ(type_text(s.fields[2].type), "decimal(12, 12)");
    EXPECT_TRUE(transfer_message([] {
                    (void)build_schema({"a", "a"}, {Delivered::integer(4), Delivered::integer(4)});
                }).starts_with("iceberg schema: "));
}

TEST(IcebergColumnMap, ConformIds) {
    // A table of (id long, name string, amount decimal(38, 9)) at ids 1, 2, 3
    // and a decimal(38, 9) for the columns the cases deliver.
    Json doc = Json::parse(fixtures::kV2);
    doc["schemas"][0]["fields"] = Json::parse(R"J([
        {"id": 1, "name": "id", "type": "long", "required": true},
        {"id": 2, "name": "name", "type": "string", "required": false},
        {"id": 3, "name": "amount", "type": "decimal(38, 9)", "required": false}])J");
    doc["schemas"][0]["identifier-field-ids"] = Json::array();
    doc["last-column-id"] = 3;
    const TableMetadata m = parse_table_metadata(doc);

    const Delivered id = Delivered::integer(4), text = Delivered::of(Tag::Text), dec = Delivered::decimal(38, 9);
    struct Case {
        const char* what;
        std::vector<std::string> names;
        std::vector<Delivered> types;
        std::vector<int32_t> ids;  // expected, when accepted
        const char* refusal;       // else the InvalidInput message
    };
    const std::vector<Case> cases = {
        {"same order", {"id", "name", "amount"}, {id, text, dec}, {1, 2, 3}, nullptr},
        // Matched by name, the ids in the source's order; required is not compared.
        {"reordered", {"amount", "id", "name"}, {dec, id, text}, {3, 1, 2}, nullptr},
        {"one extra column",
         {"id", "name", "amount", "extra"},
         {id, text, dec, text},
         {},
         "iceberg: destination table has 3 columns, the source delivers 4 — run once with mode='replace' after "
         "dropping the table, or align the schema"},
        {"one column fewer",
         {"id", "name"},
         {id, text},
         {},
         "iceberg: destination table has 3 columns, the source delivers 2 — run once with mode='replace' after "
         "dropping the table, or align the schema"},
        {"renamed",
         {"id", "title", "amount"},
         {id, text, dec},
         {},
         "iceberg: destination table has no column 'title' — schema drift; drop the table or align it"},
        {"letter case differs",
         {"ID", "name", "amount"},
         {id, text, dec},
         {},
         "iceberg: destination table has no column 'ID' — schema drift; drop the table or align it"},
        {"decimal scale differs",
         {"id", "name", "amount"},
         {id, text, Delivered::decimal(38, 10)},
         {},
         "iceberg: column 'amount' is decimal(38, 9) in the destination but the source delivers decimal(38, 10) — "
         "schema drift; drop the table or align it"},
        {"primitive differs",
         {"id", "name", "amount"},
         {Delivered::of(Tag::Float64), text, dec},
         {},
         "iceberg: column 'id' is long in the destination but the source delivers double — schema drift; drop the "
         "table or align it"},
    };
    for (const Case& c : cases) {
        if (c.refusal == nullptr) {
            EXPECT_EQ(conform_ids(m, c.names, c.types), c.ids) << c.what;
        } else {
            EXPECT_EQ(invalid_input_message([&] { (void)conform_ids(m, c.names, c.types); }), c.refusal) << c.what;
        }
    }

    // A nested column never matches a primitive.
    const TableMetadata nested = parse_table_metadata(Json::parse(fixtures::kV2));
    EXPECT_EQ(invalid_input_message([&] {
                  (void)conform_ids(
                      nested, {"id", "name", "amount", "at", "tags", "attrs", "point", "raw"},
                      {id, text, dec, Delivered::datetime(true), text, text, text, Delivered::of(Tag::Bytes)});
              }),
              "iceberg: column 'tags' is list<string> in the destination but the source delivers string — schema "
              "drift; drop the table or align it");
}

TEST(IcebergSinkCreate, BodyMembers) {
    const Schema s = build_schema({"id", "name"}, {Delivered::integer(8), Delivered::of(Tag::Text)});
    const Json body = Json::parse(IcebergConn::create_body("t", s));
    EXPECT_EQ(body, Json::parse(R"J({
        "name": "t",
        "properties": {"created-by": "quarry", "format-version": "2", "write.parquet.compression-codec": "zstd"},
        "schema": {"type": "struct", "schema-id": 0, "fields": [
            {"id": 1, "name": "id", "required": false, "type": "long"},
            {"id": 2, "name": "name", "required": false, "type": "string"}]},
        "stage-create": false})J"));
}

TEST(S3Multipart, CompletionBody) {
    EXPECT_EQ(s3::Multipart::completion_body({{1, "\"a1\"", 9}, {2, "\"b&2\"", 3}}),
              "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>&quot;a1&quot;</ETag></Part>"
              "<Part><PartNumber>2</PartNumber><ETag>&quot;b&amp;2&quot;</ETag></Part></CompleteMultipartUpload>");
}

}  // namespace
}  // namespace quarry::sink::iceberg
