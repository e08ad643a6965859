// The Iceberg table-metadata model: pyiceberg's documents of format
// versions 1 to 3 read into one model, the consistency checks, the type
// texts, and the JSON forms of schemas, specs, requirements and updates.

#include "core/sink/iceberg/iceberg_meta.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "iceberg_fixtures.h"

namespace quarry::sink::iceberg {
namespace {

// The message of the MetaError that reading `doc` throws, or "" when it reads.
std::string refusal(const Json& doc) {
    // Only MetaError is caught. An exception of the JSON library that got out of the parser would
    // therefore fail the test instead of counting as a refusal.
    try {
        (void)parse_table_metadata(doc);
    } catch (const MetaError& e) {
        return e.what();
    }
    return "";
}

TEST(IcebergMeta, ReadsPyicebergVersionTwo) {
    const TableMetadata m = parse_table_metadata(Json::parse(fixtures::kV2));
    EXPECT_EQ(m.format_version, 2);
    EXPECT_EQ(m.table_uuid, "130fe85e-9958-42b2-a5d0-94b8c4e34970");
    EXPECT_EQ(m.location, "s3://quarry-bkt/wh/fx/v2");
    EXPECT_EQ(m.last_sequence_number, 2);
    EXPECT_EQ(m.last_column_id, 13);
    EXPECT_EQ(m.properties.at("quarry.watermark.default"), "41");
    EXPECT_EQ(m.properties.at("owner"), "fixtures");

    // The size is asserted first because the checks below index the fields directly, up to the
    // eighth.
    const Schema& s = m.current_schema();
    ASSERT_EQ(s.fields.size(), 8u);
    EXPECT_EQ(s.identifier_field_ids, std::vector<int32_t>{1});
    EXPECT_TRUE(s.fields[0].required);
    EXPECT_EQ(s.fields[1].doc, "display name");
    // Listed in the order of the schema's fields. The texts are the normalised form, with a space
    // after the comma in decimal(38, 9) and nested types written out in angle brackets.
    const std::vector<std::string> texts = {"long",
                                            "string",
                                            "decimal(38, 9)",
                                            "timestamptz",
                                            "list<string>",
                                            "map<string, long>",
                                            "struct<x: double, y: double>",
                                            "fixed[16]"};
    for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(type_text(s.fields[i].type), texts[i]) << i;
    EXPECT_EQ(s.field_named("amount")->type, Type::decimal(38, 9));
    EXPECT_EQ(s.field_named("Amount"), nullptr);  // names match exactly
    // A map keeps its key in fields[0] and its value in fields[1], each with a field id of its
    // own, here 10 and 11. A list keeps its element in fields[0] in the same way, so nested ids
    // are reached through one member.
    const Type& map = s.fields[5].type;
    EXPECT_EQ(map.fields[0].id, 10);
    EXPECT_EQ(map.fields[1].id, 11);
    EXPECT_TRUE(map.fields[1].required);
    EXPECT_FALSE(s.fields[4].type.fields[0].required);

    EXPECT_TRUE(m.default_spec().fields.empty());
    ASSERT_EQ(m.snapshots.size(), 2u);
    const Snapshot* cur = m.current_snapshot();
    // current_snapshot() returns a null pointer when the table has no current snapshot, so this
    // must be asserted before the pointer is used.
    ASSERT_NE(cur, nullptr);
    EXPECT_EQ(cur->snapshot_id, 4016847459765076473);
    EXPECT_EQ(cur->parent_snapshot_id, 4725365126160625250);
    EXPECT_EQ(cur->sequence_number, 2);
    EXPECT_EQ(cur->operation, "append");
    EXPECT_EQ(cur->summary.at("total-records"), "4");
    // The operation is taken out of the summary map into its own member. Code that walks the
    // summary does not meet it, and writing a snapshot has to put it back.
    EXPECT_EQ(cur->summary.count("operation"), 0u);
    EXPECT_TRUE(cur->manifest_list.starts_with("s3://quarry-bkt/wh/fx/v2/metadata/snap-4016847459765076473-"));
    EXPECT_EQ(m.refs.at("main").snapshot_id, cur->snapshot_id);
    EXPECT_EQ(m.snapshot_log.size(), 2u);
    EXPECT_EQ(m.metadata_log.size(), 3u);
    EXPECT_FALSE(m.next_row_id.has_value());
}

TEST(IcebergMeta, ReadsVersionOneInBothForms) {
    const TableMetadata m = parse_table_metadata(Json::parse(fixtures::kV1));
    EXPECT_EQ(m.format_version, 1);
    // Version 1 has no sequence numbers, so the table and its snapshot read as 0 and callers need
    // no special case for the old format.
    EXPECT_EQ(m.last_sequence_number, 0);
    ASSERT_EQ(m.default_spec().fields.size(), 1u);
    EXPECT_EQ(m.default_spec().fields[0].transform, "identity");
    // The model holds a vector of source columns, so a field with one source column becomes a
    // vector with one element.
    EXPECT_EQ(m.default_spec().fields[0].source_ids, std::vector<int32_t>{2});
    EXPECT_EQ(m.current_snapshot()->sequence_number, 0);

    // An old writer's document: one "schema", a "partition-spec" of fields
    // without ids, no UUID, no sort orders, -1 for no snapshot.
    Json legacy = Json::parse(fixtures::kV1Legacy);
    // Removes the only explicit id and adds a second field without one. Fields without ids are
    // numbered from 1000 in their order, so the two become 1000 and 1001, and the last partition
    // id is then 1001.
    legacy["partition-spec"][0].erase("field-id");
    legacy["partition-spec"].push_back({{"source-id", 1}, {"name", "id_b"}, {"transform", "bucket[4]"}});
    const TableMetadata old = parse_table_metadata(legacy);
    EXPECT_TRUE(old.table_uuid.empty());
    EXPECT_EQ(old.current_schema().fields.size(), 2u);
    EXPECT_EQ(old.default_spec_id, 0);
    ASSERT_EQ(old.default_spec().fields.size(), 2u);
    EXPECT_EQ(old.default_spec().fields[0].field_id, 1000);
    EXPECT_EQ(old.default_spec().fields[1].field_id, 1001);
    EXPECT_EQ(old.last_partition_id, 1001);
    EXPECT_EQ(old.default_sort_order_id, 0);
    // The -1 in the document becomes an empty optional and not a snapshot id. current_snapshot()
    // is then null, and no "main" ref is made up for the table.
    EXPECT_FALSE(old.current_snapshot_id.has_value());
    EXPECT_EQ(old.current_snapshot(), nullptr);
    EXPECT_TRUE(old.refs.empty());
}

TEST(IcebergMeta, ReadsVersionThree) {
    const TableMetadata m = parse_table_metadata(Json::parse(fixtures::kV3));
    EXPECT_EQ(m.format_version, 3);
    // The numbers fit together: the current snapshot starts at row id 2 and adds 2 rows, so the
    // next free id is 4.
    EXPECT_EQ(m.next_row_id, 4);
    EXPECT_EQ(m.current_snapshot()->first_row_id, 2);
    EXPECT_EQ(m.current_snapshot()->added_rows, 2);
    const NestedField* seen = m.current_schema().field_named("seen");
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(type_text(seen->type), "timestamptz_ns");
    // The default goes back out as it came.
    const Json back = schema_json(m.current_schema());
    // The text ends in a single nanosecond. A default that went through microseconds on the way
    // would lose that last digit, so equality shows that it was kept exactly.
    EXPECT_EQ(back["fields"][8]["initial-default"], "2026-01-01T00:00:00.000000001+00:00");
}

TEST(IcebergMeta, SchemasAndSpecsWriteBackWhatWasRead) {
    const Json doc = Json::parse(fixtures::kV2);
    const Json& schema = doc["schemas"][0];
    // The comparison is between JSON values, so the order of keys does not matter, but a key that
    // was dropped or added on the way fails the test.
    EXPECT_EQ(schema_json(parse_schema(schema)), schema);
    const Json v1 = Json::parse(fixtures::kV1);
    EXPECT_EQ(partition_spec_json(parse_partition_spec(v1["partition-specs"][0])), v1["partition-specs"][0]);
    // Compared as text to make sure that a spec without fields gives an empty array and not null.
    EXPECT_EQ(partition_fields_json(PartitionSpec{}).dump(), "[]");
    // The snapshots of a table read and written again.
    for (const Json& s : doc["snapshots"]) {
        const TableMetadata m = parse_table_metadata(doc);
        // Looks each snapshot up by id and writes it again. This also covers the summary, where
        // the operation has to return to its place among the other keys.
        EXPECT_EQ(snapshot_json(*m.snapshot(s["snapshot-id"].get<int64_t>())), s);
    }
}

TEST(IcebergMeta, TypeTexts) {
    struct Case {
        const char* written;
        const char* text;  // nullptr: refused
    };
    // Spaces inside decimal are ignored on reading and normalised on writing. The precision ends
    // at 38, so 39 is refused, and both numbers are required. Type names match by exact case,
    // which is why "Long" is refused while "long" is a type.
    const std::vector<Case> cases = {
        {"decimal(38,9)", "decimal(38, 9)"},
        {"decimal( 10 , 0 )", "decimal(10, 0)"},
        {"decimal(39, 0)", nullptr},
        {"decimal(10)", nullptr},
        {"decimal(-1, 0)", nullptr},
        {"fixed[1]", "fixed[1]"},
        {"fixed[]", nullptr},
        {"fixed[x]", nullptr},
        {"timestamp_ns", "timestamp_ns"},
        {"unknown", "unknown"},
        {"variant", "variant"},
        {"geometry", "geometry"},
        {"geometry(srid:4326)", "geometry(srid:4326)"},
        {"geography(srid:4269, karney)", "geography(srid:4269, karney)"},
        {"Long", nullptr},
        {"varchar", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        if (c.text == nullptr) {
            EXPECT_THROW((void)parse_type(Json(c.written)), MetaError) << c.written;
            continue;
        }
        const Type t = parse_type(Json(c.written));
        EXPECT_EQ(type_text(t), c.text) << c.written;
        // Writes the parsed type and reads it again. The result must equal the first one, so the
        // JSON form loses nothing that the type holds.
        EXPECT_EQ(parse_type(type_json(t)), t) << c.written;
    }
    // A type has to be a string or an object of a known kind. A number fails the first condition,
    // and the object with type "tuple" fails the second.
    EXPECT_THROW((void)parse_type(Json(7)), MetaError);
    EXPECT_THROW((void)parse_type(Json{{"type", "tuple"}}), MetaError);
}

TEST(IcebergMeta, SchemaRules) {
    // Builds a field from id and name, with long as the type unless a case needs another. Required
    // is left at its default because the rules checked here do not depend on it.
    auto field = [](int32_t id, const char* name, Type t = Type::of(TypeId::Long)) {
        NestedField f;
        f.id = id;
        f.name = name;
        f.type = std::move(t);
        return f;
    };
    Schema ok;
    ok.fields = {field(1, "a"), field(2, "A")};  // names differ in letter case: two names
    EXPECT_NO_THROW(check_schema(ok));

    // Each entry breaks the valid schema in one way. Field ids must be unique across all levels,
    // so the struct case is refused because its inner field reuses id 1 of the top-level "a",
    // although the names differ.
    const std::vector<std::pair<std::function<void(Schema&)>, std::string>> broken = {
        {[&](Schema& s) { s.fields.push_back(field(3, "a")); }, "two fields are named 'a'"},
        {[&](Schema& s) { s.fields.push_back(field(2, "b")); }, "field id 2 is used twice"},
        {[&](Schema& s) { s.fields.push_back(field(3, "")); }, "field 3 has an empty name"},
        {[&](Schema& s) {
             Type st = Type::of(TypeId::Struct);
             st.fields = {field(1, "inner")};
             s.fields.push_back(field(3, "st", st));
         },
         "field id 1 is used twice"},
        {[&](Schema& s) { s.identifier_field_ids = {9}; }, "identifier field id 9 names no field"},
    };
    for (const auto& [breaker, message] : broken) {
        // Works on a fresh copy, so the damage of one case does not reach the next.
        Schema s = ok;
        breaker(s);
        try {
            check_schema(s);
            // Reached only if check_schema accepted the broken schema; without it such a case
            // would pass silently.
            ADD_FAILURE() << "accepted: " << message;
        } catch (const MetaError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

TEST(IcebergMeta, InconsistentDocumentsAreRefused) {
    const Json v2 = Json::parse(fixtures::kV2);
    // Read from the fixture, so the messages built below follow the document's own snapshot id.
    const int64_t cur = v2["current-snapshot-id"].get<int64_t>();
    struct Case {
        std::function<void(Json&)> edit;
        std::string message;
    };
    // Some edits break more than one rule, and then the message fixes which check speaks first.
    // Setting current-snapshot-id to 5 also puts "main" out of step with it, but the unknown
    // snapshot is what gets reported. The value 4294967296 is 2^32, one more than 32 bits can
    // hold, and must be refused and not cut down to 0.
    const std::vector<Case> cases = {
        {[](Json& d) { d["current-schema-id"] = 7; }, "current-schema-id 7 names no schema"},
        {[](Json& d) { d["default-spec-id"] = 3; }, "default-spec-id 3 names no partition spec"},
        {[](Json& d) { d["default-sort-order-id"] = 2; }, "default-sort-order-id 2 names no sort order"},
        {[](Json& d) { d["current-snapshot-id"] = 5; }, "current-snapshot-id 5 names no snapshot"},
        {[](Json& d) {
             // Adds a second ref and leaves "main" correct, so only the lookup of snapshot 6 can
             // fail.
             d["refs"]["audit"] = {{"snapshot-id", 6}, {"type", "tag"}};
         },
         "ref 'audit' names snapshot 6, which is not among the snapshots"},
        {[](Json& d) { d["refs"]["main"]["snapshot-id"] = d["snapshots"][0]["snapshot-id"]; },
         "the branch 'main' is at snapshot 4725365126160625250 but current-snapshot-id is " + std::to_string(cur)},
        {[](Json& d) { d["current-snapshot-id"] = -1; },
         "the branch 'main' is at snapshot " + std::to_string(cur) + " but current-snapshot-id is not set"},
        {[](Json& d) { d["last-sequence-number"] = 1; },
         "snapshot " + std::to_string(cur) + " has sequence number 2, past last-sequence-number 1"},
        {[](Json& d) { d["schemas"].push_back(d["schemas"][0]); }, "schema 0 is listed twice"},
        {[](Json& d) { d["snapshots"].push_back(d["snapshots"][0]); }, "snapshot 4725365126160625250 is listed twice"},
        {[](Json& d) { d["schemas"][0]["fields"][1]["id"] = 1; }, "schema 0: field id 1 is used twice"},
        {[](Json& d) { d["schemas"][0]["fields"][1]["name"] = "id"; }, "schema 0: two fields are named 'id'"},
        {[](Json& d) { d["schemas"][0]["fields"][2]["type"] = "decimal(40, 2)"; },
         "schema 0: field 3: type 'decimal(40, 2)': precision and scale are at most 38"},
        {[](Json& d) { d.erase("table-uuid"); }, "'table-uuid' is missing"},
        {[](Json& d) { d["table-uuid"] = "130fe85e99584 2b2a5d094b8c4e34970"; },
         "'table-uuid' '130fe85e99584 2b2a5d094b8c4e34970' is not a UUID"},
        {[](Json& d) { d.erase("last-sequence-number"); }, "'last-sequence-number' is missing"},
        {[](Json& d) { d.erase("schemas"); }, "'schemas' is missing"},
        {[](Json& d) { d["format-version"] = 4; }, "format-version 4 is not supported (1 to 3 are read)"},
        {[](Json& d) { d["format-version"] = 0; }, "format-version 0 is not supported (1 to 3 are read)"},
        {[](Json& d) { d["format-version"] = "2"; }, "'format-version' must be an integer, not a string"},
        {[](Json& d) { d["last-column-id"] = 2.5; }, "'last-column-id' must be an integer, not a fractional number"},
        {[](Json& d) { d["last-column-id"] = 4294967296LL; }, "'last-column-id' 4294967296 is out of range"},
        {[](Json& d) { d["properties"]["n"] = 5; }, "'properties.n' must be a string, not an integer"},
        {[](Json& d) { d["snapshots"][1].erase("manifest-list"); },
         "snapshot " + std::to_string(cur) + ": 'manifest-list' is missing"},
        {[](Json& d) { d["snapshots"][1]["summary"].erase("operation"); },
         "snapshot " + std::to_string(cur) + ": the summary has no 'operation'"},
        {[](Json& d) { d["snapshots"][1].erase("sequence-number"); },
         "snapshot " + std::to_string(cur) + ": 'sequence-number' is missing"},
        {[](Json& d) { d["refs"]["main"]["type"] = "twig"; }, "ref 'main': unknown ref type 'twig'"},
        {[](Json& d) { d = nullptr; }, "table metadata must be an object, not null"},
        {[](Json& d) { d = Json::array(); }, "table metadata must be an object, not an array"},
    };
    for (const auto& c : cases) {
        // The copy is needed because the edits change their argument, and the last two even
        // replace the whole document with null or an array.
        Json doc = v2;
        c.edit(doc);
        EXPECT_EQ(refusal(doc), c.message);
    }
    // Version 3 requires next-row-id; version 1 needs none of what version 2 added.
    Json v3 = Json::parse(fixtures::kV3);
    // Takes out a single key, so the refusal can only be about the row id.
    v3.erase("next-row-id");
    EXPECT_EQ(refusal(v3), "'next-row-id' is missing");
    Json v1 = Json::parse(fixtures::kV1);
    v1.erase("table-uuid");
    v1["snapshots"][0].erase("summary");
    // An empty result means that the document was read: neither the UUID nor a snapshot summary is
    // required in version 1.
    EXPECT_EQ(refusal(v1), "");
}

TEST(IcebergMeta, UuidsAreReadInTheirCanonicalForm) {
    // Capital letters are accepted and turned to lower case, so two spellings of one UUID compare
    // equal as strings.
    EXPECT_EQ(canonical_uuid("6F1E0B6C-7A4D-4E0F-9B1A-2C3D4E5F6A7B"), "6f1e0b6c-7a4d-4e0f-9b1a-2c3d4e5f6a7b");
    // The last three of these have the full 36 characters, so a check of the length alone would
    // let them through. They fail on the braces, on the letter g, which is no hex digit, and on a
    // plus sign where a hyphen belongs.
    for (const char* bad : {"", "6f1e0b6c7a4d4e0f9b1a2c3d4e5f6a7b", "6f1e0b6c-7a4d-4e0f-9b1a-2c3d4e5f6a7",
                            "{6f1e0b6c-7a4d-4e0f-9b1a-2c3d4e5f6a}", "6f1e0b6c-7a4d-4e0f-9b1a-2c3d4e5f6a7g",
                            "6f1e0b6c-7a4d-4e0f-9b1a+2c3d4e5f6a7b"})
        EXPECT_FALSE(canonical_uuid(bad).has_value()) << bad;
}

TEST(IcebergMeta, RequirementsAndUpdatesInTheCatalogsForm) {
    EXPECT_EQ(requirement_json(AssertTableUuid{"u-1"}), Json::parse(R"({"type":"assert-table-uuid","uuid":"u-1"})"));
    // An absent snapshot id is written as an explicit null. In the catalog protocol this says that
    // the ref must not exist yet, which differs from leaving the key out.
    EXPECT_EQ(requirement_json(AssertRefSnapshotId{"main", std::nullopt}),
              Json::parse(R"({"type":"assert-ref-snapshot-id","ref":"main","snapshot-id":null})"));
    // This is 2^53 + 1, the first whole number that a double cannot hold. Passing through floating
    // point would turn it into 9007199254740992 and make the requirement name another snapshot.
    EXPECT_EQ(requirement_json(AssertRefSnapshotId{"main", 9007199254740993}),
              Json::parse(R"({"type":"assert-ref-snapshot-id","ref":"main","snapshot-id":9007199254740993})"));

    Snapshot s;
    s.snapshot_id = 12;
    s.sequence_number = 3;
    s.timestamp_ms = 1700000000000;
    s.manifest_list = "s3://b/t/metadata/snap-12.avro";
    s.operation = "append";
    s.summary = {{"added-records", "5"}};
    s.schema_id = 0;
    // No parent is set, so the key is left out here and not written as null. The schema id 0 is
    // written, since a set zero is not the same as an unset value, and the operation goes back
    // into the summary.
    EXPECT_EQ(update_json(AddSnapshot{s}), Json::parse(R"({"action":"add-snapshot","snapshot":{
        "snapshot-id":12,"sequence-number":3,"timestamp-ms":1700000000000,
        "manifest-list":"s3://b/t/metadata/snap-12.avro",
        "summary":{"operation":"append","added-records":"5"},"schema-id":0}})"));
    // Once a parent is set, the key appears in the output.
    s.parent_snapshot_id = 11;
    EXPECT_EQ(update_json(AddSnapshot{s})["snapshot"]["parent-snapshot-id"], 11);

    // The three empty members of the ref leave no keys behind, so the update holds just the name,
    // the snapshot and the type.
    EXPECT_EQ(update_json(SetSnapshotRef{"main", SnapshotRef{12, RefType::Branch, {}, {}, {}}}),
              Json::parse(R"({"action":"set-snapshot-ref","ref-name":"main","snapshot-id":12,"type":"branch"})"));
    EXPECT_EQ(update_json(SetProperties{{{"quarry.watermark.a", "7"}, {"quarry.watermark-cursor.a", "id"}}}),
              Json::parse(R"({"action":"set-properties",
                  "updates":{"quarry.watermark.a":"7","quarry.watermark-cursor.a":"id"}})"));
    // The names to remove come out in the order given, "b" before "a". JSON arrays compare by
    // position, so sorting them would fail here.
    EXPECT_EQ(update_json(RemoveProperties{{"b", "a"}}),
              Json::parse(R"({"action":"remove-properties","removals":["b","a"]})"));
}

}  // namespace
}  // namespace quarry::sink::iceberg
