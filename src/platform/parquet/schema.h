#pragma once
// The schema that the writer writes: a root group of optional primitive
// fields, each with its physical type, logical type and an optional field id.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/parquet/metadata.h"

namespace quarry::platform::parquet {

// One optional primitive (leaf) field of the root group.
struct Field {
    std::string name;
    PhysicalType type = PhysicalType::ByteArray;
    int32_t type_length = 0;  // FIXED_LEN_BYTE_ARRAY only
    LogicalType logical;
    std::optional<int32_t> field_id;

    friend bool operator==(const Field&, const Field&) = default;
};

// The fewest bytes of two's complement that hold every decimal of
// `precision` digits (1..38): 1 for 1 and 2 digits, up to 16 for 37 and 38.
[[nodiscard]] int32_t min_bytes_for_precision(int32_t precision) noexcept;

class Schema {
public:
    // Checks every field (a type length exactly for fixed-length arrays, a
    // logical type that its physical type can carry, a decimal precision and
    // scale that fit) and builds the schema; a refusal is a Transfer error
    // naming the field.
    [[nodiscard]] static Schema make(std::string root_name, std::vector<Field> fields);

    [[nodiscard]] const std::string& root_name() const noexcept { return root_name_; }
    [[nodiscard]] const std::vector<Field>& fields() const noexcept { return fields_; }
    // The flattened schema of the footer: the root, then one element per field
    // with the legacy converted type that matches its logical type.
    [[nodiscard]] std::vector<SchemaElement> elements() const;

private:
    Schema(std::string root_name, std::vector<Field> fields)
        : root_name_(std::move(root_name)), fields_(std::move(fields)) {}

    std::string root_name_;
    std::vector<Field> fields_;
};

}  // namespace quarry::platform::parquet
