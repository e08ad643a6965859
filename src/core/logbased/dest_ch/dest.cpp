#include "core/logbased/dest_ch/dest.h"

#include "core/common/dialect.h"
#include "core/common/error.h"
#include "core/common/progress.h"
#include "core/common/run_context.h"
#include "core/common/sql_clause.h"
#include "platform/utf8.h"

namespace quarry::logbased::dest_ch {

namespace {

using dialect::clickhouse::ch_ident;
using dialect::clickhouse::ch_str;

std::string op(std::string_view value) { return "'" + ch_str(value) + "'"; }

}  // namespace

std::string insert_only_columns_ddl(std::string_view table) {
    return "ALTER TABLE " + ch_ident(table) +
           " ADD COLUMN IF NOT EXISTS _quarry_ver UInt64 DEFAULT 0, ADD COLUMN IF NOT EXISTS _quarry_deleted UInt8 "
           "DEFAULT 0";
}

std::vector<std::string> insert_only_cols(std::span<const std::string> columns) {
    std::vector<std::string> out(columns.begin(), columns.end());
    out.emplace_back("_quarry_ver");
    out.emplace_back("_quarry_deleted");
    return out;
}

void insert_only_suffix(std::string& line, uint64_t version, uint8_t deleted) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    line += '\t' + std::to_string(version) + '\t' + std::to_string(deleted) + '\n';
}

std::string current_view_sql(std::string_view table, std::span<const std::string> key_columns) {
    std::string keys;
    for (size_t i = 0; i < key_columns.size(); ++i) keys += (i ? ", " : "") + ch_ident(key_columns[i]);
    const std::string log = ch_ident(table);
    return "CREATE OR REPLACE VIEW " + ch_ident(std::string(table) + "__current") + " AS SELECT * FROM ( SELECT * FROM " +
           log + " WHERE (_quarry_lsn, _quarry_seq) > ( SELECT ifNull(max((_quarry_lsn, _quarry_seq)), "
           "(toUInt64(0), toUInt32(0))) FROM " + log + " WHERE _quarry_op = " + op("T") +
           " ) ORDER BY _quarry_lsn DESC, _quarry_seq DESC, _quarry_op = " + op("B") + " ASC LIMIT 1 BY " + keys +
           " ) WHERE _quarry_op != " + op("D");
}

std::string before_window(uint64_t lsn, uint32_t seq) {
    const std::string l = std::to_string(lsn);
    return "(_quarry_lsn < " + l + " OR (_quarry_lsn = " + l + " AND (_quarry_seq < " + std::to_string(seq) +
           " OR _quarry_op = " + op("B") + ")))";
}

std::string ch_partition_expr(std::optional<std::string_view> expr) {
    const std::string_view trimmed = expr ? platform::trim_unicode(*expr) : std::string_view();
    if (trimmed.empty()) return "toYYYYMM(_quarry_at)";
    std::string_view name = trimmed;
    while (!name.empty() && name.front() == '`') name.remove_prefix(1);
    while (!name.empty() && name.back() == '`') name.remove_suffix(1);
    bool plain = !name.empty() && !(name.front() >= '0' && name.front() <= '9');
    for (const char c : name) {
        plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
    }
    if (plain) return "toYYYYMM(" + ch_ident(name) + ")";
    check_changelog_clause("partition_by", trimmed);
    return std::string(trimmed);
}

void check_changelog_clause(std::string_view option, std::string_view clause) {
    if (const auto what = sql_clause::hazard(clause, sql_clause::Dialect::ClickHouse)) {
        throw Error::invalid_input("log_based: " + std::string(option) + " '" + platform::utf8_lossy(clause) +
                                   "' is refused — it holds " + std::string(*what) +
                                   "; pass one ClickHouse expression, as it stands in the table's DDL");
    }
}

std::optional<std::string> cl_nullable(std::string_view type) {
    constexpr std::string_view kLow = "LowCardinality(";
    type = platform::trim_unicode(type);
    size_t wrappers = 0;
    while (type.size() > kLow.size() && type.starts_with(kLow) && type.ends_with(')')) {
        type = platform::trim_unicode(type.substr(kLow.size(), type.size() - kLow.size() - 1));
        ++wrappers;
    }
    for (const std::string_view keeps : {"Nullable(", "Array(", "Map(", "Tuple(", "Nested(", "AggregateFunction(",
                                         "SimpleAggregateFunction("}) {
        if (type.starts_with(keeps)) return std::nullopt;
    }
    std::string out = "Nullable(" + std::string(type) + ")";
    for (size_t i = 0; i < wrappers; ++i) out = "LowCardinality(" + out + ")";
    return out;
}

void ch_engine_ok(std::string_view table, std::string_view engine) {
    if (engine.size() < 10 || !engine.starts_with("Replicated")) return;
    const std::string t(table), e(engine);
    if (run_context::setting("QUARRY_CH_CDC_ALLOW_REPLICATED") == std::optional<std::string>("1")) {
        progress::warn_or_note(t + " is " + e +
                                   "; QUARRY_CH_CDC_ALLOW_REPLICATED=1 — quarry's own CDC objects stay node-local, "
                                   "so every run must reach the SAME node or the watermark it reads will not be "
                                   "the one it wrote",
                               false);
        return;
    }
    throw Error::invalid_input(
        "log_based: ClickHouse destination " + t + " is " + e +
        " — a replicated (cluster) table. The bootstrap's bulk load can ride on_cluster, but the CDC apply cannot "
        "yet: the objects it creates for itself (the _quarry_state watermark, the per-window __quarry_cdc_del key "
        "table, the changelog rebuild and its __current view) are node-local, so on a cluster they would exist "
        "only on the node the balancer routed — a later drain lands where they are missing, or reads a stale "
        "watermark and silently skips a window. Point log_based at a non-replicated destination table (bulk modes "
        "keep full on_cluster support). If your URL names ONE node rather than a balancer, quarry's node-local "
        "objects are consistent there and you can set QUARRY_CH_CDC_ALLOW_REPLICATED=1");
}

}  // namespace quarry::logbased::dest_ch
