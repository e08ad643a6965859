#include "core/logbased/dest_ch/rows.h"

#include <algorithm>

#include "core/common/decimal.h"
#include "core/common/dialect.h"
#include "core/common/error.h"
#include "core/logbased/rowtext.h"
#include "core/logbased/rowtext_ch.h"
#include "core/wire/codec/pgbindec.h"
#include "platform/byte_text.h"
#include "platform/utf8.h"

namespace quarry::logbased::dest_ch {

namespace {

using wire::pgoutput::Cell;
using wire::pgoutput::CellKind;
using wire::pgoutput::NullCell;
using wire::pgoutput::UnchangedCell;
using wire::rowbinary::RbKind;
using Tag = RbKind::Tag;

std::optional<uint32_t> u32_of(std::string_view s) {
    const auto v = parse_u64(platform::trim_unicode(s));
    if (!v || *v > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(*v);
}

// The precision and scale of a "Decimal(P, S)" type (without Nullable).
std::optional<std::pair<uint32_t, uint32_t>> decimal_of(std::string_view type) {
    constexpr std::string_view kDec = "Decimal(";
    if (!type.starts_with(kDec) || !type.ends_with(')')) return std::nullopt;
    const std::string_view args = type.substr(kDec.size(), type.size() - kDec.size() - 1);
    const size_t comma = args.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    const auto p = u32_of(args.substr(0, comma));
    const auto s = u32_of(args.substr(comma + 1));
    if (!p || !s || *p > 38 || *s > *p) return std::nullopt;
    return std::pair{*p, *s};
}

std::string_view without_nullable(std::string_view type) {
    if (type.starts_with("Nullable(") && type.ends_with(')')) return type.substr(9, type.size() - 10);
    return type;
}

// The decimal places of a numeric's text that are not trailing zeros.
size_t kept_places(std::string_view text) {
    const size_t point = text.find('.');
    if (point == std::string_view::npos) return 0;
    std::string_view frac = text.substr(point + 1);
    while (!frac.empty() && frac.back() == '0') frac.remove_suffix(1);
    return frac.size();
}

// The kind of a ClickHouse type (without Nullable) fed by `oid`; none when
// the pair does not carry the same values.
std::optional<RbKind> kind_of(std::string_view type, uint32_t oid) {
    switch (oid) {
        case 21:
            if (type == "Int16") return RbKind::fixed(2);
            break;
        case 23:
            if (type == "Int32") return RbKind::fixed(4);
            break;
        case 20:
            if (type == "Int64") return RbKind::fixed(8);
            break;
        case 700:
            if (type == "Float32") return RbKind::fixed(4);
            break;
        case 701:
            if (type == "Float64") return RbKind::fixed(8);
            break;
        case 16:
            if (type == "Bool" || type == "Int8" || type == "UInt8") return RbKind::of(Tag::Bool);
            break;
        case 1082:
            if (type == "Date32") return RbKind::of(Tag::Date);
            break;
        case 1114:
        case 1184:
            if (type.starts_with("DateTime64(6")) return RbKind::of(Tag::Timestamp);
            break;
        case 19:
        case 25:
        case 114:
        case 1042:
        case 1043:
            if (type == "String") return RbKind::of(Tag::String);
            break;
        case 3802:
            if (type == "String") return RbKind::of(Tag::Jsonb);
            break;
        case 2950:
            if (type == "UUID") return RbKind::of(Tag::Uuid);
            break;
        case 1700: {
            const auto ps = decimal_of(type);
            if (!ps) break;
            const auto [p, s] = *ps;
            return RbKind::decimal(p < 10 ? 4 : p < 19 ? 8 : 16, static_cast<int32_t>(s));
        }
        default: break;
    }
    return std::nullopt;
}

}  // namespace

std::shared_ptr<const Layout> ch_layout(std::shared_ptr<const Layout> layout) {
    constexpr uint32_t kBytea = 17;
    if (!layout->mysql_source ||
        std::find(layout->type_ids.begin(), layout->type_ids.end(), kBytea) == layout->type_ids.end())
        return layout;
    auto own = std::make_shared<Layout>(*layout);
    std::replace(own->type_ids.begin(), own->type_ids.end(), kBytea, kMyBytesType);
    return own;
}

std::optional<std::vector<wire::rowbinary::RbColumn>> rb_types_for(std::span<const std::string> columns,
                                                                   const std::map<std::string, std::string>& types,
                                                                   std::span<const uint32_t> type_ids) {
    std::vector<wire::rowbinary::RbColumn> out;
    out.reserve(columns.size());
    for (size_t i = 0; i < columns.size(); ++i) {
        const auto it = types.find(columns[i]);
        if (it == types.end() || i >= type_ids.size()) return std::nullopt;
        std::string_view type = it->second;
        bool nullable = false;
        if (type.starts_with("Nullable(") && type.ends_with(')')) {
            type = type.substr(9, type.size() - 10);
            nullable = true;
        }
        const auto kind = kind_of(type, type_ids[i]);
        if (!kind) return std::nullopt;
        out.push_back({*kind, nullable, columns[i]});
    }
    return out;
}

std::string key_pred(std::span<const std::string> key_columns, std::span<const std::string> key,
                     std::span<const uint32_t> type_ids, bool binary) {
    const size_t n = std::min({key_columns.size(), key.size(), type_ids.size()});
    std::string out, text;
    for (size_t i = 0; i < n; ++i) {
        std::string_view value = key[i];
        if (binary) {
            text.clear();
            wire::pgbindec::render(type_ids[i], value, text);
            value = text;
        }
        out += (i ? " AND " : "") + dialect::clickhouse::ch_ident(key_columns[i]) + " = " +
               ch_key_literal(value, type_ids[i]);
    }
    return out;
}

void render_residue_row(std::span<const Cell> cells, std::span<const uint32_t> type_ids,
                        std::span<const size_t> read_back, bool binary, std::string& out) {
    std::string text;
    for (size_t j = 0; j < cells.size(); ++j) {
        if (j > 0) out.push_back('\t');
        const Cell& c = cells[j];
        if (std::holds_alternative<NullCell>(c)) {
            out.append("\\N");
            continue;
        }
        if (std::holds_alternative<UnchangedCell>(c)) {
            throw Error::transfer("log_based: unchanged-TOAST cell survived the readback — bug");
        }
        const std::string_view value = platform::text_of(std::get<wire::SharedBytes>(c).span());
        if (std::find(read_back.begin(), read_back.end(), j) != read_back.end()) {
            copy_escape(value, out);
        } else if (binary) {
            text.clear();
            wire::pgbindec::render(type_ids[j], value, text);
            render_ch_value(text, type_ids[j], out);
        } else {
            render_ch_value(value, type_ids[j], out);
        }
    }
    out.push_back('\n');
}

void render_ch_row_trim(const wire::pgoutput::Tuple& row, std::span<const uint32_t> type_ids, size_t n,
                        std::string& out) {
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) out.push_back('\t');
        if (i < row.size()) {
            const auto cell = row.cell(i);
            if (cell.kind == CellKind::Value) {
                render_ch_value(platform::text_of(cell.bytes), type_ids[i], out);
                continue;
            }
        }
        out.append("\\N");
    }
}

std::vector<std::optional<uint32_t>> decimal_scales(std::span<const std::string> columns,
                                                    const std::map<std::string, std::string>& types,
                                                    std::span<const uint32_t> type_ids) {
    std::vector<std::optional<uint32_t>> out(columns.size());
    for (size_t i = 0; i < columns.size() && i < type_ids.size(); ++i) {
        if (type_ids[i] != 1700) continue;
        const auto it = types.find(columns[i]);
        if (it == types.end()) continue;
        if (const auto ps = decimal_of(without_nullable(it->second))) out[i] = ps->second;
    }
    return out;
}

namespace {

// The refusal of a value with more decimal places than its column keeps.
void refuse_cut(std::string_view table, std::string_view column, std::optional<uint32_t> scale, std::string_view value,
                uint32_t type_id, bool binary) {
    if (!scale) return;
    // A binary numeric's display scale bounds the places its text shows:
    // within the column's scale nothing needs rendering.
    if (binary && type_id == 1700 && value.size() >= 8) {
        const auto dscale =
            static_cast<uint32_t>((static_cast<uint8_t>(value[6]) << 8) | static_cast<uint8_t>(value[7]));
        if ((dscale & 0x3FFF) <= *scale) return;
    }
    std::string text;
    if (binary) {
        wire::pgbindec::render(type_id, value, text);
        value = text;
    }
    if (kept_places(value) <= *scale) return;
    throw Error::transfer("log_based: " + std::string(table) + "." + std::string(column) + ": the value " +
                          platform::utf8_lossy(value) + " has more decimal places than the destination column's " +
                          std::to_string(*scale) +
                          ", and ClickHouse would cut them off — widen the column's scale (ALTER TABLE ... "
                          "MODIFY COLUMN) or round the value in a source view, then re-run");
}

}  // namespace

void refuse_cut_decimals(std::string_view table, std::span<const std::string> columns,
                         std::span<const std::optional<uint32_t>> scales, const wire::pgoutput::Tuple& row,
                         std::span<const uint32_t> type_ids, bool binary) {
    const size_t n = std::min({columns.size(), scales.size(), row.size(), type_ids.size()});
    for (size_t i = 0; i < n; ++i) {
        const auto cell = row.cell(i);
        if (cell.kind == CellKind::Value)
            refuse_cut(table, columns[i], scales[i], platform::text_of(cell.bytes), type_ids[i], binary);
    }
}

void refuse_cut_decimals(std::string_view table, std::span<const std::string> columns,
                         std::span<const std::optional<uint32_t>> scales, std::span<const Cell> cells,
                         std::span<const uint32_t> type_ids, bool binary) {
    const size_t n = std::min({columns.size(), scales.size(), cells.size(), type_ids.size()});
    for (size_t i = 0; i < n; ++i) {
        if (const auto* bytes = std::get_if<wire::SharedBytes>(&cells[i]))
            refuse_cut(table, columns[i], scales[i], bytes->text(), type_ids[i], binary);
    }
}

}  // namespace quarry::logbased::dest_ch
