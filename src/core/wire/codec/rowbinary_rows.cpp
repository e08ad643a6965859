#include "core/wire/codec/rowbinary_rows.h"

namespace quarry::wire::rowbinary {
namespace {

constexpr size_t kMaxLengthBytes = 10;

}  // namespace

bool skip_value(const unsigned char* p, size_t end, size_t& at, const RowCol& col) noexcept {
    if (col.nullable) {
        if (at >= end) return false;
        if (p[at++] == 1) return true;
    }
    if (col.width != 0) {
        if (end - at < col.width) return false;
        at += col.width;
        return true;
    }
    uint64_t length = 0;
    for (size_t i = 0;; ++i) {
        if (i == kMaxLengthBytes || at >= end) return false;
        const unsigned char b = p[at++];
        if (i < 9) length |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
        else length |= static_cast<uint64_t>(b & 0x01) << 63;
        if ((b & 0x80) == 0) break;
    }
    if (end - at < length) return false;
    at += static_cast<size_t>(length);
    return true;
}

uint8_t row_width(const Delivered& d) noexcept {
    using Tag = Delivered::Tag;
    switch (d.tag) {
        case Tag::Int: return d.bytes;
        case Tag::Float32: return 4;
        case Tag::Float64: return 8;
        case Tag::Decimal:
            if (d.p >= 1 && d.p <= 9) return 4;
            if (d.p == 0 || d.p <= 18) return 8;
            if (d.p <= 38) return 16;
            return 32;
        case Tag::Bool: return 1;
        case Tag::Date: return 4;
        case Tag::DateTime: return 8;
        case Tag::Uuid: return 16;
        case Tag::Json:
        case Tag::Text:
        case Tag::Bytes: return 0;
    }
    return 0;
}

WholeRows count_rows(std::string_view bytes, std::span<const RowCol> layout) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t end = bytes.size();
    WholeRows out;
    size_t at = 0;
    while (at < end) {
        size_t row = at;
        for (const RowCol& col : layout) {
            if (!skip_value(p, end, row, col)) return out;
        }
        at = row;
        out.rows += 1;
        out.bytes = at;
    }
    return out;
}

}  // namespace quarry::wire::rowbinary
