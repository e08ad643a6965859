#include "core/wire/codec/parquet_col_buf.h"

#include <type_traits>

namespace quarry::wire {

ColBuf ColBuf::for_kind(const Delivered& kind, DecimalStore decimals) {
    using Tag = Delivered::Tag;
    switch (kind.tag) {
        case Tag::Int: return {Int{}};
        case Tag::Float32: return {Float32{}};
        case Tag::Float64: return {Float64{}};
        case Tag::Bool: return {Bool{}};
        case Tag::Decimal: {
            const auto [precision, scale] = parquet_decimal(kind);
            const DecimalForm form = decimal_form(precision, decimals);
            switch (form.type) {
                case platform::parquet::PhysicalType::Int32: return {Decimal32{{}, scale}};
                case platform::parquet::PhysicalType::Int64: return {Decimal64{{}, scale}};
                default: return {Decimal{{}, scale, form.length}};
            }
        }
        case Tag::Date: return {Date{}};
        case Tag::DateTime: return {Timestamp{}};
        case Tag::Uuid:
        case Tag::Json:
        case Tag::Text:
        case Tag::Bytes: return {Bytes{}};
    }
    return {Bytes{}};
}

void ColBuf::clear() {
    std::visit(
        [](auto& b) {
            if constexpr (std::is_same_v<std::decay_t<decltype(b)>, Bytes>) {
                b.data.clear();
                b.offsets.resize(1);
            } else {
                b.values.clear();
            }
        },
        buf);
}

}  // namespace quarry::wire
