#include "core/sink/iceberg/column_map.h"

#include <algorithm>

#include "core/common/error.h"
#include "core/wire/codec/parquet_mapping.h"

namespace quarry::sink::iceberg {

Type iceberg_type_of(const Delivered& d) {
    using Tag = Delivered::Tag;
    switch (d.tag) {
        case Tag::Int: return Type::of(TypeId::Long);
        case Tag::Float32: return Type::of(TypeId::Float);
        case Tag::Float64: return Type::of(TypeId::Double);
        case Tag::Decimal: {
            const auto [precision, scale] = wire::parquet_decimal(d);
            return Type::decimal(static_cast<uint32_t>(precision), static_cast<uint32_t>(scale));
        }
        case Tag::Bool: return Type::of(TypeId::Boolean);
        case Tag::Date: return Type::of(TypeId::Date);
        case Tag::DateTime: return Type::of(d.utc ? TypeId::Timestamptz : TypeId::Timestamp);
        case Tag::Uuid:
        case Tag::Json:
        case Tag::Text: return Type::of(TypeId::String);
        case Tag::Bytes: return Type::of(TypeId::Binary);
    }
    return Type::of(TypeId::String);
}

Schema build_schema(const std::vector<std::string>& names, const std::vector<Delivered>& types) {
    Schema schema;
    schema.schema_id = 0;
    const size_t n = std::min(names.size(), types.size());
    for (size_t i = 0; i < n; ++i) {
        NestedField f;
        f.id = static_cast<int32_t>(i + 1);
        f.name = names[i];
        // Optional whatever the source says: a later source that does
        // deliver NULLs must still load.
        f.required = false;
        f.type = iceberg_type_of(types[i]);
        schema.fields.push_back(std::move(f));
    }
    try {
        check_schema(schema);
    } catch (const MetaError& e) {
        throw Error::transfer(std::string("iceberg schema: ") + e.what());
    }
    return schema;
}

std::vector<int32_t> conform_ids(const TableMetadata& metadata, const std::vector<std::string>& names,
                                 const std::vector<Delivered>& types) {
    const Schema& schema = metadata.current_schema();
    if (names.size() != schema.fields.size())
        throw Error::invalid_input("iceberg: destination table has " + std::to_string(schema.fields.size()) +
                                   " columns, the source delivers " + std::to_string(names.size()) +
                                   " — run once with mode='replace' after dropping the table, or align the schema");
    std::vector<int32_t> ids;
    const size_t n = std::min(names.size(), types.size());
    ids.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const NestedField* field = schema.field_named(names[i]);
        if (field == nullptr)
            throw Error::invalid_input("iceberg: destination table has no column '" + names[i] +
                                       "' — schema drift; drop the table or align it");
        const Type want = iceberg_type_of(types[i]);
        if (!(field->type == want))
            throw Error::invalid_input("iceberg: column '" + names[i] + "' is " + type_text(field->type) +
                                       " in the destination but the source delivers " + type_text(want) +
                                       " — schema drift; drop the table or align it");
        ids.push_back(field->id);
    }
    return ids;
}

}  // namespace quarry::sink::iceberg
