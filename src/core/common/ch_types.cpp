#include "core/common/ch_types.h"

#include "platform/utf8.h"

namespace quarry {
namespace {

using Tag = Delivered::Tag;

// `type` trimmed and without its Nullable and LowCardinality wrappers, in any nesting.
std::string_view unwrapped(std::string_view type) {
    type = platform::trim_unicode(type);
    for (bool changed = true; changed;) {
        changed = false;
        for (const std::string_view wrapper : {std::string_view("Nullable("), std::string_view("LowCardinality(")}) {
            if (type.size() > wrapper.size() && type.starts_with(wrapper) && type.ends_with(')')) {
                type = type.substr(wrapper.size(), type.size() - wrapper.size() - 1);
                changed = true;
            }
        }
    }
    return type;
}

}  // namespace

std::string ch_type_of(const Delivered& d) {
    switch (d.tag) {
        case Tag::Int: {
            std::string_view bits = "64";
            if (d.bytes == 1) bits = "8";
            else if (d.bytes == 2) bits = "16";
            else if (d.bytes == 4) bits = "32";
            return std::string(d.is_unsigned ? "UInt" : "Int") + std::string(bits);
        }
        case Tag::Float32: return "Float32";
        case Tag::Float64: return "Float64";
        case Tag::Decimal:
            // A numeric without a declared precision holds any scale; ClickHouse
            // has no such decimal.
            if (d.p == 0) return "Float64";
            return "Decimal(" + std::to_string(d.p) + ", " + std::to_string(d.s) + ")";
        case Tag::Bool: return "UInt8";
        case Tag::Date: return "Date32";
        case Tag::DateTime: return d.utc ? "DateTime64(6, 'UTC')" : "DateTime64(6)";
        case Tag::Uuid: return "UUID";
        case Tag::Json:
        case Tag::Text:
        case Tag::Bytes: return "String";
    }
    return "String";
}

std::string ch_base_type(std::string_view type) {
    type = unwrapped(type);
    constexpr std::string_view kDt64 = "DateTime64(";
    if (type.starts_with(kDt64) && type.ends_with(')')) {
        std::string_view args = type.substr(kDt64.size(), type.size() - kDt64.size() - 1);
        args = platform::trim_unicode(args.substr(0, args.find(',')));
        return "DateTime64(" + std::string(args) + ")";
    }
    if (type.starts_with("DateTime") && !type.starts_with("DateTime64")) return "DateTime";
    if (type == "Bool") return "UInt8";
    return std::string(type);
}

std::optional<std::string> ch_explicit_tz(std::string_view type) {
    type = unwrapped(type);
    std::string_view args;
    if (type.starts_with("DateTime64(")) args = type.substr(11);
    else if (type.starts_with("DateTime(")) args = type.substr(9);
    else return std::nullopt;
    if (!args.ends_with(')')) return std::nullopt;
    args.remove_suffix(1);
    for (;;) {
        const size_t comma = args.find(',');
        const std::string_view piece = platform::trim_unicode(args.substr(0, comma));
        if (piece.size() >= 2 && piece.front() == '\'' && piece.back() == '\'')
            return std::string(piece.substr(1, piece.size() - 2));
        if (comma == std::string_view::npos) return std::nullopt;
        args.remove_prefix(comma + 1);
    }
}

}  // namespace quarry
