#pragma once
// Iceberg schemas, types, partition specs and sort orders, as the table
// format writes them in table metadata and in manifest headers.
//
// The model is plain values: a table's metadata is read into it once
// (iceberg_meta.h) and the destination reads it, builds new schemas in it
// and writes parts of it back as JSON (the create-table request, the
// manifest headers). Format versions 1 to 3 are read; what version 3 adds
// to types (nanosecond timestamps, unknown, variant, geometry, geography,
// default values) is kept so that it reads back as it came.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quarry::sink::iceberg {

using Json = nlohmann::json;

// A value of the model that breaks the table format's rules: a member
// missing or of the wrong JSON type, an id that names nothing, a duplicate.
// Its message names the member; callers put it behind their own prefix.
class MetaError final : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class TypeId : uint8_t {
    Boolean,
    Int,
    Long,
    Float,
    Double,
    Decimal,
    Date,
    Time,
    Timestamp,
    Timestamptz,
    TimestampNs,
    TimestamptzNs,
    String,
    Uuid,
    Fixed,
    Binary,
    Unknown,
    Variant,
    Geometry,
    Geography,
    Struct,
    List,
    Map,
};

struct NestedField;

// A primitive type, or a struct, list or map of nested fields.
struct Type {
    TypeId id = TypeId::Unknown;
    uint32_t precision = 0;  // decimal
    uint32_t scale = 0;      // decimal
    uint64_t length = 0;     // fixed
    // geometry and geography: the parameters between the parentheses as
    // written, empty for the defaults.
    std::string params;
    // struct: its fields; list: the element; map: the key, then the value.
    // The element, key and value carry the ids and required flags the table
    // format gives them ("element-id", "element-required" and so on); their
    // names are "element", "key" and "value".
    std::vector<NestedField> fields;

    [[nodiscard]] static Type of(TypeId id);
    [[nodiscard]] static Type decimal(uint32_t precision, uint32_t scale);
    [[nodiscard]] bool is_primitive() const noexcept;
    bool operator==(const Type& other) const;
};

struct NestedField {
    int32_t id = 0;
    std::string name;
    bool required = false;
    Type type;
    std::optional<std::string> doc;
    // Version 3 default values, kept as their JSON text.
    std::optional<std::string> initial_default;
    std::optional<std::string> write_default;

    bool operator==(const NestedField& other) const = default;
};

struct Schema {
    int32_t schema_id = 0;
    std::vector<NestedField> fields;
    std::vector<int32_t> identifier_field_ids;

    // The first top-level field of exactly that name, letter case included.
    [[nodiscard]] const NestedField* field_named(std::string_view name) const noexcept;
    bool operator==(const Schema& other) const = default;
};

struct PartitionField {
    // One source column, or several for a version 3 multi-argument transform.
    std::vector<int32_t> source_ids;
    int32_t field_id = 0;
    std::string name;
    std::string transform;

    bool operator==(const PartitionField& other) const = default;
};

struct PartitionSpec {
    int32_t spec_id = 0;
    std::vector<PartitionField> fields;

    bool operator==(const PartitionSpec& other) const = default;
};

struct SortField {
    std::vector<int32_t> source_ids;
    std::string transform;
    std::string direction;   // "asc" or "desc"
    std::string null_order;  // "nulls-first" or "nulls-last"

    bool operator==(const SortField& other) const = default;
};

struct SortOrder {
    int32_t order_id = 0;
    std::vector<SortField> fields;

    bool operator==(const SortOrder& other) const = default;
};

// The type as the table format writes it in text: "long", "decimal(38, 9)",
// "fixed[16]"; nested types as "struct<…>", "list<…>", "map<…, …>".
[[nodiscard]] std::string type_text(const Type& type);

// Reading; each throws MetaError.
[[nodiscard]] Type parse_type(const Json& json);
// Also checks the schema (check_schema).
[[nodiscard]] Schema parse_schema(const Json& json);
[[nodiscard]] PartitionSpec parse_partition_spec(const Json& json);
// The fields of a spec. Version 1 specs may leave out the field ids: such a
// field gets 1000 plus its position, as the table format assigns them.
[[nodiscard]] std::vector<PartitionField> parse_partition_fields(const Json& array);
[[nodiscard]] SortOrder parse_sort_order(const Json& json);

// The table format's rules for one schema: field ids unique over the whole
// schema, names unique within each struct, names not empty, identifier
// field ids naming fields of the schema. Throws MetaError.
void check_schema(const Schema& schema);

// Writing, in the forms the reading takes back.
[[nodiscard]] Json type_json(const Type& type);
// {"type": "struct", "schema-id": …, "fields": […]}, "identifier-field-ids"
// only when there are some.
[[nodiscard]] Json schema_json(const Schema& schema);
// The array of the partition fields ("[]" for an unpartitioned table), as a
// manifest's "partition-spec" header holds it.
[[nodiscard]] Json partition_fields_json(const PartitionSpec& spec);
// {"spec-id": …, "fields": […]}
[[nodiscard]] Json partition_spec_json(const PartitionSpec& spec);

}  // namespace quarry::sink::iceberg
