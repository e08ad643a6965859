#include "core/wire/codec/parquet_mapping.h"

#include <algorithm>
#include <array>
#include <string>

#include "core/common/error.h"
#include "platform/parquet/parquet_error.h"

namespace quarry::wire {

namespace pq = platform::parquet;

DecimalForm decimal_form(int32_t precision, DecimalStore store) noexcept {
    if (store == DecimalStore::Fixed16) return {};
    if (precision <= 9) return {pq::PhysicalType::Int32, 0};
    if (precision <= 18) return {pq::PhysicalType::Int64, 0};
    return {pq::PhysicalType::FixedLenByteArray, pq::min_bytes_for_precision(precision)};
}

pq::Field parquet_field(std::string_view name, const Delivered& kind, int32_t id, DecimalStore decimals) {
    using Tag = Delivered::Tag;
    pq::Field f;
    f.name = std::string(name);
    f.field_id = id;
    switch (kind.tag) {
        case Tag::Int: f.type = pq::PhysicalType::Int64; break;
        case Tag::Float32: f.type = pq::PhysicalType::Float; break;
        case Tag::Float64: f.type = pq::PhysicalType::Double; break;
        case Tag::Decimal: {
            const auto [precision, scale] = parquet_decimal(kind);
            const DecimalForm form = decimal_form(precision, decimals);
            f.type = form.type;
            f.type_length = form.type == pq::PhysicalType::FixedLenByteArray ? form.length : 0;
            f.logical = pq::LogicalType::decimal(precision, scale);
            break;
        }
        case Tag::Bool: f.type = pq::PhysicalType::Boolean; break;
        case Tag::Date:
            f.type = pq::PhysicalType::Int32;
            f.logical = pq::LogicalType::of(pq::LogicalType::Kind::Date);
            break;
        case Tag::DateTime:
            f.type = pq::PhysicalType::Int64;
            f.logical = pq::LogicalType::timestamp(kind.utc, pq::TimeUnit::Micros);
            break;
        case Tag::Uuid:
        case Tag::Json:
        case Tag::Text:
            f.type = pq::PhysicalType::ByteArray;
            f.logical = pq::LogicalType::of(pq::LogicalType::Kind::String);
            break;
        case Tag::Bytes: f.type = pq::PhysicalType::ByteArray; break;
    }
    try {
        // The builder's checks, applied to the one field.
        (void)pq::Schema::make("schema", {f});
    } catch (const pq::ParquetError& e) {
        throw Error::transfer("parquet schema: " + e.message());
    }
    return f;
}

std::pair<int32_t, int32_t> parquet_decimal(const Delivered& kind) noexcept {
    const int32_t p = kind.p >= 1 && kind.p <= 38 ? kind.p : 38;
    const int32_t s = std::min<int32_t>(kind.s, 38);
    // A scale above the precision (numeric(3,5) holds 0.00123) keeps every
    // digit by widening the precision to the scale, rather than cutting the
    // scale down to the precision and truncating the values.
    return {std::max(p, s), s};
}

bool parquet_col_ok(std::string_view type_name, std::optional<uint32_t> precision, BinaryCols binary) noexcept {
    // The bytes go into a BYTE_ARRAY column without a logical type, as they are.
    static constexpr std::array<std::string_view, 7> kBinary = {"bytea",    "blob",   "tinyblob", "mediumblob",
                                                                "longblob", "binary", "varbinary"};
    static constexpr std::array<std::string_view, 32> kAlways = {
        "int",      "set",      "int2",     "int4",     "int8",      "bool",      "date",       "uuid",
        "json",     "text",     "name",     "char",     "enum",      "year",      "time",       "jsonb",
        "float",    "float4",   "float8",   "bpchar",   "bigint",    "double",    "varchar",    "tinyint",
        "smallint", "datetime", "tinytext", "longtext", "timestamp", "mediumint", "mediumtext", "timestamptz"};
    if (type_name == "numeric" || type_name == "decimal") {
        return precision && *precision >= 1 && *precision <= 38;
    }
    if (binary == BinaryCols::Carried && std::find(kBinary.begin(), kBinary.end(), type_name) != kBinary.end())
        return true;
    return std::find(kAlways.begin(), kAlways.end(), type_name) != kAlways.end();
}

}  // namespace quarry::wire
