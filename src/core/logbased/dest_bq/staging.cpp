#include "core/logbased/dest_bq/staging.h"

#include <algorithm>
#include <charconv>

#include "core/common/error.h"
#include "core/common/progress_counters.h"
#include "core/logbased/dest_bq/scripts.h"
#include "platform/join_set.h"
#include "platform/utf8.h"

namespace quarry::logbased::dest_bq {
namespace {

namespace pgo = wire::pgoutput;
using sink::bigquery::Json;

using Field = std::pair<std::string_view, std::string_view>;

constexpr uint32_t kBoolType = 16;

std::string_view text_of(std::span<const uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string_view checked_value(std::string_view value, std::string_view column) {
    if (!platform::is_valid_utf8(value))
        throw Error::transfer("log_based: column '" + std::string(column) +
                              "' is not valid UTF-8 — a SQL_ASCII source can't land in BigQuery (which is UTF-8 "
                              "only)");
    return value;
}

std::string_view checked_key(std::string_view value) {
    if (!platform::is_valid_utf8(value)) throw Error::transfer("log_based: non-UTF8 key value");
    return value;
}

// A JSON string of valid UTF-8 text.
void put_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xf]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

// The fields as one object on one line, keys in ascending byte order.
void put_row(std::string& out, std::vector<Field>& fields) {
    std::sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) { return a.first < b.first; });
    out.push_back('{');
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) out.push_back(',');
        put_string(out, fields[i].first);
        out.push_back(':');
        put_string(out, fields[i].second);
    }
    out += "}\n";
}

Json field(std::string_view name, std::string_view mode) {
    return {{"name", std::string(name)}, {"type", "STRING"}, {"mode", std::string(mode)}};
}

// `tpl` with every "{0}" replaced by `expr` and every "{1}" by `column`.
std::string fill_template(std::string_view tpl, std::string_view expr, std::string_view column) {
    std::string out;
    for (size_t i = 0; i < tpl.size(); ++i) {
        if (tpl[i] == '{' && i + 2 < tpl.size() && tpl[i + 2] == '}' && (tpl[i + 1] == '0' || tpl[i + 1] == '1')) {
            out += tpl[i + 1] == '0' ? expr : column;
            i += 2;
            continue;
        }
        out.push_back(tpl[i]);
    }
    return out;
}

constexpr std::string_view kBoolToBool =
    "CASE WHEN {0} IS NULL THEN NULL WHEN {0} IN ('t','true','TRUE','1') THEN TRUE WHEN {0} IN "
    "('f','false','FALSE','0') THEN FALSE ELSE ERROR(FORMAT('log_based: bad bool text %s for column {1}', {0})) END";
constexpr std::string_view kBoolToNumber =
    "CASE WHEN {0} IS NULL THEN NULL WHEN {0} IN ('t','true','TRUE','1') THEN 1 WHEN {0} IN "
    "('f','false','FALSE','0') THEN 0 ELSE ERROR(FORMAT('log_based: bad bool text %s for column {1}', {0})) END";

// A decimal text as NUMERIC or BIGNUMERIC. The cast alone would round a
// fraction past the type's scale half away from zero, and fail on NaN, an
// infinity or a value out of range with a text that names no column: each
// is refused here, naming the table and column, the window left unapplied.
std::string decimal_cast(std::string_view expr, std::string_view column, std::string_view bq_type,
                         std::string_view table) {
    const bool big = bq_type == "BIGNUMERIC";
    const std::string scale = big ? "38" : "9";
    const std::string type(bq_type);
    const std::string where =
        "log_based: table " + sink::bigquery::sql_str(table) + " column " + sink::bigquery::sql_str(column) + " holds ";
    const std::string fix = " — declare the column numeric(p,s) with a scale of at most " + scale +
                            " at the source, or cast it to text in a source view";
    const std::string e(expr);
    return "CASE WHEN " + e + " IS NULL THEN NULL WHEN REGEXP_CONTAINS(" + e + ", r'\\.[0-9]{" + scale +
           "}[0-9]*[1-9]') THEN ERROR('" + where + "a value with more than " + scale +
           " digits after the point, which BigQuery\\'s " + type + " cannot hold exactly" + fix + "') WHEN SAFE_CAST(" +
           e + " AS " + type + ") IS NULL THEN ERROR('" + where +
           "NaN, an infinity or a value beyond the range of BigQuery\\'s " + type + fix + "') ELSE CAST(" + e + " AS " +
           type + ") END";
}

}  // namespace

void push_upsert(std::string& out, std::span<const std::string> names, std::span<const pgo::Cell> cells,
                 const std::optional<std::string>& mask, const std::optional<std::vector<std::string>>& old_key) {
    std::vector<Field> fields;
    fields.reserve(cells.size() + 2 + (old_key ? old_key->size() : 0));
    fields.emplace_back(kOpField, "U");
    if (mask) fields.emplace_back(kMaskField, *mask);
    std::vector<std::string> from_names;
    if (old_key) {
        from_names.reserve(old_key->size());
        for (size_t i = 0; i < old_key->size(); ++i) {
            from_names.push_back(std::string(kFromField) + std::to_string(i));
            fields.emplace_back(from_names.back(), checked_key((*old_key)[i]));
        }
    }
    const size_t n = std::min(cells.size(), names.size());
    for (size_t i = 0; i < n; ++i) {
        const auto* value = std::get_if<wire::SharedBytes>(&cells[i]);
        if (value == nullptr) continue;
        fields.emplace_back(names[i], checked_value(value->text(), names[i]));
    }
    put_row(out, fields);
}

void push_delete(std::string& out, std::span<const std::string> key_names, std::span<const std::string> key_values) {
    std::vector<Field> fields;
    fields.reserve(key_names.size() + 1);
    fields.emplace_back(kOpField, "D");
    const size_t n = std::min(key_names.size(), key_values.size());
    for (size_t i = 0; i < n; ++i) fields.emplace_back(key_names[i], checked_key(key_values[i]));
    put_row(out, fields);
}

void push_change(std::string& out, std::span<const std::string> names, const pgo::Tuple* row, std::string_view op,
                 uint32_t seq) {
    char digits[16];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, seq);
    (void)ec;
    std::vector<Field> fields;
    fields.reserve(names.size() + 2);
    fields.emplace_back(kOpField, op);
    fields.emplace_back(kSeqField, std::string_view(digits, static_cast<size_t>(end - digits)));
    if (row != nullptr) {
        const size_t n = std::min(row->size(), names.size());
        for (size_t i = 0; i < n; ++i) {
            const pgo::CellView cell = row->cell(i);
            if (cell.kind != pgo::CellKind::Value) continue;
            fields.emplace_back(names[i], checked_value(text_of(cell.bytes), names[i]));
        }
    }
    put_row(out, fields);
}

Json ApplyPlan::staging_fields() const {
    Json out = Json::array({field(kOpField, "REQUIRED"), field(kMaskField, "NULLABLE")});
    for (const auto& c : cols) out.push_back(field(c, "NULLABLE"));
    for (size_t i = 0; i < keys.size(); ++i)
        out.push_back(field(std::string(kFromField) + std::to_string(i), "NULLABLE"));
    return out;
}

Json ApplyPlan::staging_fields_parts() const {
    Json out = staging_fields();
    out.push_back(field(kPartField, "NULLABLE"));
    return out;
}

Json ApplyPlan::staging_fields_changelog() const {
    Json out = Json::array({field(kOpField, "REQUIRED"), field(kSeqField, "REQUIRED")});
    for (const auto& c : cols) out.push_back(field(c, "NULLABLE"));
    return out;
}

std::map<std::string, std::string> column_types(const Json& table) {
    const Json* fields = table.is_object() ? sink::bigquery::json_at(table, {"schema", "fields"}) : nullptr;
    const Json* schema = table.is_object() ? sink::bigquery::json_at(table, {"schema"}) : nullptr;
    if (schema == nullptr || !schema->is_object() || fields == nullptr || !fields->is_array())
        throw Error::transfer("log_based: BigQuery table has no schema");
    std::map<std::string, std::string> out;
    for (const Json& f : *fields) {
        if (!f.is_object()) continue;
        const auto name = f.find("name");
        const auto type = f.find("type");
        if (name == f.end() || type == f.end() || !name->is_string() || !type->is_string()) continue;
        std::string t = type->get<std::string>();
        if (t == "FLOAT") t = "FLOAT64";
        else if (t == "INTEGER") t = "INT64";
        else if (t == "BOOLEAN") t = "BOOL";
        out[name->get<std::string>()] = std::move(t);
    }
    return out;
}

std::string cast_expr_of(std::string_view expr, std::string_view column, uint32_t type_id, std::string_view bq_type,
                         std::string_view table) {
    const std::string col = sink::bigquery::sql_str(column);
    const auto is = [&](std::initializer_list<std::string_view> names) {
        return std::find(names.begin(), names.end(), bq_type) != names.end();
    };
    if (type_id == kBoolType) {
        if (is({"BOOL", "BOOLEAN"})) return fill_template(kBoolToBool, expr, col);
        if (is({"INT64", "NUMERIC", "FLOAT64", "BIGNUMERIC"})) return fill_template(kBoolToNumber, expr, col);
        if (bq_type == "STRING") return std::string(expr);
        throw Error::invalid_input("log_based: boolean column '" + std::string(column) + "' maps to BigQuery type " +
                                   std::string(bq_type) +
                                   ", which the CDC path can't fill — run mode='replace' once so quarry owns the DDL");
    }
    if (bq_type == "STRING") return std::string(expr);
    if (is({"BOOL", "BOOLEAN"})) return fill_template(kBoolToBool, expr, col);
    if (is({"NUMERIC", "BIGNUMERIC"})) return decimal_cast(expr, column, bq_type, table);
    if (is({"INT64", "FLOAT64", "DATE", "TIMESTAMP"}))
        return "CAST(" + std::string(expr) + " AS " + std::string(bq_type) + ")";
    if (is({"TIME", "DATETIME"}))
        return "CAST(REGEXP_REPLACE(" + std::string(expr) + ", r'\\+00(:00)?$', '') AS " + std::string(bq_type) + ")";
    if (bq_type == "BYTES") return fill_template("IF({0} IS NULL, NULL, FROM_HEX(SUBSTR({0}, 3)))", expr, col);
    throw Error::invalid_input("log_based: BigQuery column '" + std::string(column) + "' has type " +
                               std::string(bq_type) +
                               ", which the CDC apply path can't cast into from WAL text — run mode='replace' once so "
                               "quarry owns the DDL, or drop the column from replication");
}

std::vector<std::pair<uint64_t, lease::Watermark>> into_groups(Groups& groups, std::span<const Member> members,
                                                               std::span<const uint64_t> positions,
                                                               std::vector<TableResult> results) {
    std::stable_sort(results.begin(), results.end(),
                     [](const TableResult& a, const TableResult& b) { return a.member < b.member; });
    std::vector<uint64_t> rows(members.size(), 0);
    for (auto& r : results) {
        if (r.member >= members.size()) throw Error::transfer("log_based: internal: a result of no member");
        rows[r.member] = r.rows;
        if (!r.statements.empty()) append(groups, bare_name(members[r.member].dest_table), std::move(r.statements));
    }
    std::vector<std::pair<uint64_t, lease::Watermark>> out;
    const size_t n = std::min(members.size(), positions.size());
    out.reserve(n);
    for (size_t i = 0; i < n; ++i)
        out.emplace_back(rows[i],
                         lease::Watermark::set(members[i].dest_table, members[i].source_id, positions[i], rows[i]));
    return out;
}

std::vector<TableResult> stage_members(size_t count, size_t lanes, std::string_view what,
                                       const std::function<TableResult(size_t, const platform::CancelToken&)>& stage,
                                       const platform::CancelToken& cancel) {
    std::vector<TableResult> results;
    results.reserve(count);
    if (lanes <= 1 || count <= 1) {
        for (size_t i = 0; i < count; ++i) results.push_back(stage(i, cancel));
        return results;
    }
    progress::Counters* counters = progress::current();
    // Dropped on the first failure: the stages still running are cancelled
    // and joined, the ones not started never start.
    platform::JoinSet<TableResult> set(cancel);
    size_t next = 0;
    const auto start_next = [&] {
        const size_t i = next++;
        set.spawn([&stage, i, counters](const platform::CancelToken& lane) {
            progress::Adopt adopt(counters);
            return stage(i, lane);
        });
    };
    while (next < count && set.size() < lanes) start_next();
    while (auto r = set.join_next()) {
        if (!r->ok()) {
            const platform::JoinError& e = r->error();
            if (e.payload) std::rethrow_exception(e.payload);
            throw Error::cancelled("log_based: " + std::string(what) + ": " + e.reason);
        }
        results.push_back(std::move(r->value()));
        if (next < count) start_next();
    }
    std::sort(results.begin(), results.end(),
              [](const TableResult& a, const TableResult& b) { return a.member < b.member; });
    return results;
}

}  // namespace quarry::logbased::dest_bq
