#include "platform/parquet/schema.h"

#include "platform/parquet/parquet_error.h"

namespace quarry::platform::parquet {

namespace {

using K = LogicalType::Kind;

// The largest decimal precision that n bytes of two's complement hold.
int32_t max_precision_for_bytes(int32_t n) {
    // floor(log10(2^(8n-1) - 1)) for n = 1..16.
    static constexpr int32_t table[] = {0, 2, 4, 6, 9, 11, 14, 16, 18, 21, 23, 26, 28, 31, 33, 35, 38};
    return n >= 1 && n <= 16 ? table[n] : (n > 16 ? 38 + (n - 16) * 2 : 0);
}

}  // namespace

int32_t min_bytes_for_precision(int32_t precision) noexcept {
    int32_t n = 1;
    while (n < 16 && max_precision_for_bytes(n) < precision) ++n;
    return n;
}

namespace {

const char* type_name(PhysicalType t) {
    switch (t) {
        case PhysicalType::Boolean: return "BOOLEAN";
        case PhysicalType::Int32: return "INT32";
        case PhysicalType::Int64: return "INT64";
        case PhysicalType::Int96: return "INT96";
        case PhysicalType::Float: return "FLOAT";
        case PhysicalType::Double: return "DOUBLE";
        case PhysicalType::ByteArray: return "BYTE_ARRAY";
        case PhysicalType::FixedLenByteArray: return "FIXED_LEN_BYTE_ARRAY";
    }
    return "?";
}

[[noreturn]] void refuse(const Field& f, const std::string& why) {
    throw ParquetError("field '" + f.name + "': " + why);
}

void check(const Field& f) {
    const bool fixed = f.type == PhysicalType::FixedLenByteArray;
    if (fixed && f.type_length <= 0) refuse(f, "FIXED_LEN_BYTE_ARRAY needs a positive length");
    if (!fixed && f.type_length != 0) refuse(f, std::string(type_name(f.type)) + " takes no length");
    if (f.type == PhysicalType::Int96) refuse(f, "INT96 is not written");
    const auto& t = f.logical;
    auto needs = [&](bool ok) {
        if (!ok) refuse(f, std::string("logical type does not fit ") + type_name(f.type));
    };
    switch (t.kind) {
        case K::None: return;
        case K::String: needs(f.type == PhysicalType::ByteArray); return;
        case K::Date: needs(f.type == PhysicalType::Int32); return;
        case K::Timestamp: needs(f.type == PhysicalType::Int64); return;
        case K::Decimal: {
            int32_t max = 0;
            switch (f.type) {
                case PhysicalType::Int32: max = 9; break;
                case PhysicalType::Int64: max = 18; break;
                case PhysicalType::FixedLenByteArray: max = max_precision_for_bytes(f.type_length); break;
                case PhysicalType::ByteArray: max = INT32_MAX; break;
                default: needs(false);
            }
            if (t.precision < 1 || t.precision > max) {
                refuse(f, "decimal precision " + std::to_string(t.precision) + " does not fit " + type_name(f.type));
            }
            if (t.scale < 0 || t.scale > t.precision) {
                refuse(f, "decimal scale " + std::to_string(t.scale) + " outside 0.." + std::to_string(t.precision));
            }
            return;
        }
        default: refuse(f, "unsupported logical type");
    }
}

std::optional<int32_t> converted_of(const LogicalType& t) {
    auto c = [](ConvertedType v) { return std::optional<int32_t>(static_cast<int32_t>(v)); };
    switch (t.kind) {
        case K::String: return c(ConvertedType::Utf8);
        case K::Decimal: return c(ConvertedType::Decimal);
        case K::Date: return c(ConvertedType::Date);
        // The legacy timestamp annotations mean instants in UTC; a local
        // (wall-clock) timestamp keeps only its logical type, so that older
        // readers do not take it for an instant.
        case K::Timestamp:
            if (!t.adjusted_to_utc || t.unit == TimeUnit::Nanos) return std::nullopt;
            return c(t.unit == TimeUnit::Millis ? ConvertedType::TimestampMillis : ConvertedType::TimestampMicros);
        default: return std::nullopt;
    }
}

}  // namespace

Schema Schema::make(std::string root_name, std::vector<Field> fields) {
    for (const auto& f : fields) check(f);
    return Schema(std::move(root_name), std::move(fields));
}

std::vector<SchemaElement> Schema::elements() const {
    std::vector<SchemaElement> out;
    out.reserve(fields_.size() + 1);
    SchemaElement root;
    root.name = root_name_;
    root.num_children = static_cast<int32_t>(fields_.size());
    out.push_back(std::move(root));
    for (const auto& f : fields_) {
        SchemaElement e;
        e.name = f.name;
        e.type = f.type;
        if (f.type == PhysicalType::FixedLenByteArray) e.type_length = f.type_length;
        e.repetition = Repetition::Optional;
        e.converted_type = converted_of(f.logical);
        if (f.logical.kind == K::Decimal) {
            e.scale = f.logical.scale;
            e.precision = f.logical.precision;
        }
        e.field_id = f.field_id;
        e.logical = f.logical;
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace quarry::platform::parquet
