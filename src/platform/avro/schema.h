#pragma once
// An Avro schema, parsed from its JSON form into a table of nodes. Named
// types (records, enums, fixed) are defined once and referenced by index, so
// a recursive schema is a cycle in the table, not an endless tree.
//
// Besides the Avro attributes the nodes keep the attributes by which Iceberg
// names its columns ("field-id" on record fields, "element-id" on arrays,
// "key-id" and "value-id" on maps) and "logicalType", so that a reader can
// resolve fields by id rather than by position.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarry::platform::avro {

enum class Type : uint8_t {
    Null,
    Boolean,
    Int,
    Long,
    Float,
    Double,
    Bytes,
    String,
    Record,
    Enum,
    Array,
    Map,
    Union,
    Fixed,
};

// The type's name in a schema ("null", "record", ...).
[[nodiscard]] std::string_view type_name(Type type) noexcept;

using NodeId = uint32_t;

struct Field {
    std::string name;
    NodeId type = 0;
    std::optional<int32_t> field_id;
};

struct Node {
    Type type = Type::Null;
    std::string name;                   // full name of a record, enum or fixed
    std::string logical_type;           // "logicalType", empty when absent
    std::vector<Field> fields;          // record
    std::vector<std::string> symbols;   // enum
    std::vector<NodeId> branches;       // union
    NodeId items = 0;                   // array items, map values
    size_t fixed_size = 0;              // fixed
    std::optional<int32_t> element_id;  // array
    std::optional<int32_t> key_id;      // map
    std::optional<int32_t> value_id;    // map
    // The fewest bytes any value of this node encodes to: a count read from a
    // file is checked against the bytes left with it before anything is
    // reserved.
    size_t min_bytes = 0;
};

class Schema {
public:
    // Parses the JSON form; a malformed or unsupported schema is an AvroError.
    [[nodiscard]] static Schema parse(std::string_view json);

    [[nodiscard]] NodeId root() const noexcept { return 0; }
    [[nodiscard]] const Node& node(NodeId id) const noexcept { return nodes_[id]; }
    [[nodiscard]] size_t size() const noexcept { return nodes_.size(); }
    // The text the schema was parsed from, as a file header carries it.
    [[nodiscard]] const std::string& json() const noexcept { return json_; }

private:
    friend class SchemaParser;
    std::vector<Node> nodes_;
    std::string json_;
};

}  // namespace quarry::platform::avro
