#include "core/plan.h"

namespace quarry {

std::string delivered_debug(const Delivered& d) {
    using Tag = Delivered::Tag;
    switch (d.tag) {
        case Tag::Int:
            return "Int { bytes: " + std::to_string(d.bytes) +
                   ", unsigned: " + (d.is_unsigned ? "true" : "false") + " }";
        case Tag::Float32: return "Float32";
        case Tag::Float64: return "Float64";
        case Tag::Decimal:
            return "Decimal { p: " + std::to_string(d.p) + ", s: " + std::to_string(d.s) + " }";
        case Tag::Bool: return "Bool";
        case Tag::Date: return "Date";
        case Tag::DateTime: return std::string("DateTime { utc: ") + (d.utc ? "true" : "false") + " }";
        case Tag::Uuid: return "Uuid";
        case Tag::Json: return "Json";
        case Tag::Text: return "Text";
        case Tag::Bytes: return "Bytes";
    }
    return "Text";
}

std::string_view dialect_name(LaneDialect d) noexcept {
    switch (d) {
        case LaneDialect::BinaryCopy: return "binary COPY";
        case LaneDialect::RowBinary: return "RowBinary";
        case LaneDialect::PgText: return "PG text";
        case LaneDialect::MySqlText: return "MySQL text";
    }
    return "binary COPY";
}

}  // namespace quarry
