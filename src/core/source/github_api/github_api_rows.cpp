// API objects into lane rows: binary COPY tuples (also the input of the
// RowBinary transcoder) and MySQL text lines, column by column from the
// table's description.

#include <charconv>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "core/common/civil_date.h"
#include "core/common/civil_text.h"
#include "core/common/error.h"
#include "core/source/github_api/github_api.h"
#include "core/wire/codec/byte_order.h"
#include "core/wire/codec/mytsv.h"
#include "core/wire/codec/pg_datetime.h"
#include "core/wire/codec/pgcopy.h"

namespace quarry::source::github_api {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kNulEscape = "\\u0000";

// The value at a column's path; null for a missing member, a member holding
// null, and a path through a non-object.
const Json* value_at(const Json& obj, const JsonPath& path) {
    static const Json null_value;
    const Json* v = &obj;
    for (const std::string_view name : path.view()) {
        if (!v->is_object()) return &null_value;
        const auto it = v->find(name);
        if (it == v->end()) return &null_value;
        v = &*it;
    }
    return v;
}

// A JSON integer that fits a signed 64-bit value; 3.0, 1e3 and 2^64-1 do not.
std::optional<int64_t> int_of(const Json& v) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    return std::nullopt;
}

// The signed decimal after the last "/" of a URL string.
std::optional<int64_t> issue_number_of(const Json& v) {
    if (!v.is_string()) return std::nullopt;
    const auto& s = v.get_ref<const std::string&>();
    const size_t slash = s.rfind('/');
    std::string_view part = slash == std::string::npos ? std::string_view(s) : std::string_view(s).substr(slash + 1);
    // One optional sign, then digits only; from_chars reads a "-" itself.
    size_t first_digit = 0;
    if (part.starts_with('+')) part.remove_prefix(1);
    else if (part.starts_with('-')) first_digit = 1;
    if (part.size() <= first_digit || part[first_digit] < '0' || part[first_digit] > '9') return std::nullopt;
    int64_t n = 0;
    const char* end = part.data() + part.size();
    const auto [ptr, ec] = std::from_chars(part.data(), end, n);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return n;
}

// A JSON string's micros; the refusal is ts_micros's.
std::optional<int64_t> ts_of(const Json& v) {
    if (!v.is_string()) return std::nullopt;
    return ts_micros(v.get_ref<const std::string&>());
}

std::string json_text(const Json& v) { return strip_json_nul(v.dump(-1, ' ', false, Json::error_handler_t::strict)); }

void null_field(std::string& out) { out.append("\xff\xff\xff\xff", 4); }

void int8_field(int64_t v, std::string& out) {
    wire::append_be32(out, 8);
    const uint64_t be = __builtin_bswap64(static_cast<uint64_t>(v));
    out.append(reinterpret_cast<const char*>(&be), 8);
}

void copy_field(const GhApiColumn& col, const Json& obj, std::string& out) {
    const Json& v = col.kind == GhValueKind::Raw ? obj : *value_at(obj, col.json_path);
    switch (col.kind) {
        case GhValueKind::IntField:
            if (const auto n = int_of(v)) return int8_field(*n, out);
            break;
        case GhValueKind::IssueNumber:
            if (const auto n = issue_number_of(v)) return int8_field(*n, out);
            break;
        case GhValueKind::TextField:
            if (v.is_string()) {
                const auto& s = v.get_ref<const std::string&>();
                if (s.find('\0') == std::string::npos) return wire::pgcopy::field(s, out);
                std::string clean;
                clean.reserve(s.size());
                for (const char c : s)
                    if (c != '\0') clean += c;
                return wire::pgcopy::field(clean, out);
            }
            break;
        case GhValueKind::TsField:
            if (const auto us = ts_of(v)) return int8_field(*us - wire::kPgEpochMicros, out);
            break;
        case GhValueKind::BoolField:
            if (v.is_boolean())
                return wire::pgcopy::field(v.get<bool>() ? std::string_view("\1", 1) : std::string_view("\0", 1), out);
            break;
        case GhValueKind::JsonField:
        case GhValueKind::Raw:
            if (!v.is_null() || col.kind == GhValueKind::Raw) {
                const std::string text = json_text(v);
                wire::append_be32(out, static_cast<uint32_t>(text.size() + 1));
                out += '\1';
                out += text;
                return;
            }
            break;
    }
    null_field(out);
}

// "YYYY-MM-DD HH:MM:SS.ffffff" of an instant, in UTC.
void mysql_datetime(int64_t micros, std::string& out) {
    const int64_t days = floor_days(micros);
    const int64_t in_day = micros - days * kMicrosPerDay;
    const CivilDate date = civil_from_days(days);
    char buf[kMaxYearText + kMaxClockText];
    char* p = buf;
    p = put_year(p, static_cast<uint64_t>(date.year));
    p = put_month_day(p, date.month, date.day);
    *p++ = ' ';
    p = put_clock(p, in_day / 1000000);
    p = put_fraction(p, static_cast<uint32_t>(in_day % 1000000), false);
    out.append(buf, static_cast<size_t>(p - buf));
}

bool key_present(const GhApiColumn& col, const Json& v) {
    switch (col.kind) {
        case GhValueKind::IntField: return int_of(v).has_value();
        case GhValueKind::TextField:
        case GhValueKind::TsField: return v.is_string();
        case GhValueKind::BoolField: return v.is_boolean();
        case GhValueKind::JsonField: return !v.is_null();
        case GhValueKind::IssueNumber: return issue_number_of(v).has_value();
        case GhValueKind::Raw: return true;
    }
    return false;
}

void tsv_field(const GhApiColumn& col, const Json& obj, std::string& out) {
    const Json& v = col.kind == GhValueKind::Raw ? obj : *value_at(obj, col.json_path);
    char buf[24];
    switch (col.kind) {
        case GhValueKind::IntField:
        case GhValueKind::IssueNumber: {
            const auto n = col.kind == GhValueKind::IntField ? int_of(v) : issue_number_of(v);
            if (!n) break;
            const auto r = std::to_chars(buf, buf + sizeof buf, *n);
            out.append(buf, static_cast<size_t>(r.ptr - buf));
            return;
        }
        case GhValueKind::TextField:
            if (v.is_string()) return wire::mytsv::tsv_escape(v.get_ref<const std::string&>(), out);
            break;
        case GhValueKind::TsField:
            if (const auto us = ts_of(v)) return mysql_datetime(*us, out);
            break;
        case GhValueKind::BoolField:
            if (v.is_boolean()) {
                out += v.get<bool>() ? '1' : '0';
                return;
            }
            break;
        case GhValueKind::JsonField:
        case GhValueKind::Raw:
            if (!v.is_null() || col.kind == GhValueKind::Raw) return wire::mytsv::tsv_escape(json_text(v), out);
            break;
    }
    out += "\\N";
}

}  // namespace

std::string strip_json_nul(std::string text) {
    if (text.find(kNulEscape) == std::string::npos) return text;
    // Escape-aware: in `"\\u0000"` the backslash before "u" is itself
    // escaped, so that is a literal backslash and the text u0000, and must stay.
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        if (text[i] != '\\') {
            out += text[i++];
            continue;
        }
        if (text.compare(i, kNulEscape.size(), kNulEscape) == 0) {
            i += kNulEscape.size();
            continue;
        }
        // Any other escape is kept whole, so its second character is never
        // taken as the start of another one.
        out += text[i++];
        if (i < text.size()) out += text[i++];
    }
    return out;
}

void encode_row(const GhApiEntity& e, const nlohmann::json& obj, std::string& out) {
    wire::pgcopy::tuple_start(static_cast<int16_t>(e.cols.size()), out);
    for (const GhApiColumn& col : e.cols) copy_field(col, obj, out);
}

std::optional<std::string> key_of(const GhApiEntity& e, const nlohmann::json& obj) {
    for (const GhApiColumn& col : e.cols) {
        if (!col.is_key) continue;
        const Json& v = *value_at(obj, col.json_path);
        if (col.kind == GhValueKind::IntField) {
            if (const auto n = int_of(v)) return "i" + std::to_string(*n);
        } else if (col.kind == GhValueKind::TextField && v.is_string()) {
            return "t" + v.get<std::string>();
        }
        return std::nullopt;
    }
    return std::nullopt;
}

void encode_row_tsv(const GhApiEntity& e, const nlohmann::json& obj, std::string& out) {
    bool first = true;
    for (const GhApiColumn& col : e.cols) {
        if (!first) out += '\t';
        first = false;
        if (col.is_key && !key_present(col, col.kind == GhValueKind::Raw ? obj : *value_at(obj, col.json_path)))
            throw Error::transfer("github+api " + std::string(e.name) + ": object missing its key field '" +
                                  std::string(col.name) + "' — refusing to load a coerced key");
        tsv_field(col, obj, out);
    }
    out += '\n';
}

std::vector<wire::rowbinary::RbColumn> rowbinary_columns(const TablePlan& plan) {
    std::vector<wire::rowbinary::RbColumn> out;
    out.reserve(plan.columns.size());
    for (const ColumnPlan& c : plan.columns) {
        const auto kind = wire::rowbinary::rb_type(c.udt, std::nullopt, std::nullopt);
        if (!kind) throw Error::transfer("github+api: no RowBinary type for " + c.udt);
        out.push_back({*kind, c.nullable});
    }
    return out;
}

}  // namespace quarry::source::github_api
