#include "core/common/plan.h"

#include "core/common/error.h"

namespace quarry {

std::optional<std::string> TablePlan::single_int_pk() const {
    const ColumnPlan* found = nullptr;
    for (const ColumnPlan& c : columns) {
        if (!c.pk) continue;
        if (found != nullptr) return std::nullopt;
        found = &c;
    }
    if (found == nullptr) return std::nullopt;
    return found->name;
}

std::optional<__int128> parse_watermark_int(std::string_view text) noexcept {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    using U = unsigned __int128;
    // The magnitude may reach 2^127 only for a negative value.
    const U max_magnitude = (U{1} << 127) - (negative ? 0 : 1);
    U magnitude = 0;
    for (const char ch : text) {
        if (ch < '0' || ch > '9') return std::nullopt;
        const unsigned digit = static_cast<unsigned>(ch - '0');
        if (magnitude > (max_magnitude - digit) / 10) return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    if (!negative) return static_cast<__int128>(magnitude);
    // -(2^127) has no positive counterpart: negate in unsigned arithmetic.
    return static_cast<__int128>(U{0} - magnitude);
}

std::string wm_pick(bool int_cursor, std::string stored, std::string derived) {
    if (int_cursor) {
        const auto s = parse_watermark_int(stored);
        if (!s) return derived;
        const auto d = parse_watermark_int(derived);
        return d && *d > *s ? derived : stored;
    }
    return stored < derived ? derived : stored;
}

std::optional<std::string> wm_max(std::optional<std::string> a, std::optional<std::string> b, bool int_cursor) {
    if (!a) return b;
    if (!b) return a;
    if (int_cursor) {
        const auto x = parse_watermark_int(*a);
        const auto y = parse_watermark_int(*b);
        if (x) return !y || *x >= *y ? a : b;
        if (y) return b;
    }
    return *a >= *b ? a : b;
}

std::optional<std::string> resolve_watermark(std::optional<std::string> stored, std::optional<std::string> derived,
                                             bool other_sources, std::optional<bool> int_cursor, std::string_view dest,
                                             std::string_view source_id) {
    if (!stored) {
        refuse_derived_watermark(other_sources, dest, source_id);
        return derived;
    }
    if (!derived || !int_cursor) return stored;
    return wm_pick(*int_cursor, std::move(*stored), std::move(*derived));
}

void refuse_derived_watermark(bool other_sources, std::string_view dest, std::string_view source_id) {
    if (!other_sources) return;
    std::string msg = "destination ";
    msg.append(dest);
    msg += " has state rows from other sources but none for '";
    msg.append(source_id);
    msg +=
        "' — a data-derived watermark would be wrong here. Run mode='replace' to "
        "rebuild, or seed a state row manually";
    throw Error::invalid_input(std::move(msg));
}

std::string delivered_debug(const Delivered& d) {
    using Tag = Delivered::Tag;
    switch (d.tag) {
        case Tag::Int:
            return "Int { bytes: " + std::to_string(d.bytes) + ", unsigned: " + (d.is_unsigned ? "true" : "false") +
                   " }";
        case Tag::Float32: return "Float32";
        case Tag::Float64: return "Float64";
        case Tag::Decimal: return "Decimal { p: " + std::to_string(d.p) + ", s: " + std::to_string(d.s) + " }";
        case Tag::Bool: return "Bool";
        case Tag::Date: return "Date";
        case Tag::DateTime: return std::string("DateTime { utc: ") + (d.utc ? "true" : "false") + " }";
        case Tag::Uuid: return "Uuid";
        case Tag::Json: return "Json";
        case Tag::Text: return d.time_micros ? "Text { time micros }" : "Text";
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
