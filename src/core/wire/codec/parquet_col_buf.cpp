#include "core/wire/codec/parquet_col_buf.h"

#include <type_traits>

#include "core/wire/codec/parquet_mapping.h"

namespace quarry::wire {

ColBuf ColBuf::for_kind(const Delivered& kind) {
    using Tag = Delivered::Tag;
    switch (kind.tag) {
        case Tag::Int: return {Int{}};
        case Tag::Float32: return {Float32{}};
        case Tag::Float64: return {Float64{}};
        case Tag::Bool: return {Bool{}};
        case Tag::Decimal: return {Decimal{{}, parquet_decimal(kind).second}};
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
