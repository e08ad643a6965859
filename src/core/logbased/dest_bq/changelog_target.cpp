/*
 * Turns a loaded BigQuery table into a changelog table and keeps a current-state view over it. The
 * bootstrap reads the target's metadata first, and what it finds decides the path: a missing table
 * is healed from a scratch table, a finished changelog is left alone, a partial one is refused,
 * and a plain one is rebuilt. The rebuild writes a scratch table, swaps it into the target's
 * place, reads the target again to confirm the swap, and creates the view last. The text builders
 * touch nothing remote; the DDL, swaps and metadata reads go through the unit.
 */
#include "core/logbased/dest_bq/changelog_target.h"

#include <vector>

#include "core/common/error.h"
#include "core/logbased/dest_bq/changelog.h"
#include "core/logbased/dest_bq/staging.h"
#include "core/logbased/dest_bq/store.h"
#include "core/sink/bq/conn.h"

namespace quarry::logbased::dest_bq {

namespace bq = sink::bigquery;

namespace {

std::string backticked(std::string_view name) { return bq::bq_quoted("column", name); }

// Strips spaces, tabs and line breaks at both ends. The result is a view into the argument, so it
// must not outlive that text.
std::string_view trim_spaces(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// The reserved columns in their order, with the types the rebuild gives them.
constexpr std::pair<std::string_view, std::string_view> kReservedTypes[] = {
    {kOpField, "STRING"}, {kLsnField, "INT64"}, {kSeqField, "INT64"}, {kAtField, "TIMESTAMP"}};

// The cluster list used when no order_by is given. Keys past kClusterColumns are left out without
// an error, whereas bq_cluster_list refuses a longer list, because there the caller chose the
// columns. No keys give an empty text, which the rebuild turns into no CLUSTER BY at all.
std::string key_list(std::span<const std::string> keys) {
    std::string out;
    for (size_t i = 0; i < keys.size() && i < kClusterColumns; ++i) {
        if (i > 0) out += ", ";
        out += backticked(keys[i]);
    }
    return out;
}

// Puts an existing scratch table (this run's, then an older run's) in the
// place of the missing target and makes its view.
void heal(const BqUnit& unit, std::string_view bare, std::span<const std::string> keys,
          const platform::CancelToken& cancel) {
    // This run's scratch table comes first, so it wins over any older one that also exists.
    std::vector<std::string> candidates = {unit.tmp(bare)};
    // Of the older scratch names only those with this suffix are candidates; the others are
    // ignored here.
    for (auto& name : legacy_scratch(bare))
        if (name.ends_with("__quarry_cl")) candidates.push_back(std::move(name));
    bool present = false;
    for (const auto& name : candidates) {
        // The first candidate that exists is swapped in and the search ends, so at most one swap
        // is made.
        if (!unit.table_get(name, cancel)) continue;
        unit.swap(name, bare, cancel);
        // Presence is read from the target itself after the swap, so a swap that left no table
        // still ends in the error below.
        present = unit.table_get(bare, cancel).has_value();
        break;
    }
    if (!present)
        throw Error::transfer("log_based changelog: BigQuery target " + std::string(bare) +
                              " does not exist — the bootstrap must run first");
    ensure_current_view(unit, bare, keys, cancel);
}

}  // namespace

// Splits the clause at commas and checks each piece against the target's columns by exact,
// case-sensitive name. For example, "id, `day`," gives the pieces id, day and an empty one; the
// empty one is skipped and two columns remain. A column named twice counts twice towards the
// limit.
std::string bq_cluster_list(std::string_view order_by, const std::map<std::string, std::string>& columns) {
    std::vector<std::string> names;
    size_t from = 0;
    // The comparison includes the end so that an empty text or a trailing comma still yields one
    // last, empty piece; from then moves past the end and the loop stops.
    while (from <= order_by.size()) {
        size_t comma = order_by.find(',', from);
        if (comma == std::string_view::npos) comma = order_by.size();
        std::string_view piece = trim_spaces(order_by.substr(from, comma - from));
        while (!piece.empty() && piece.front() == '`') piece.remove_prefix(1);
        while (!piece.empty() && piece.back() == '`') piece.remove_suffix(1);
        // Trimmed a second time because spaces may have stood inside the backquotes.
        piece = trim_spaces(piece);
        from = comma + 1;
        if (piece.empty()) continue;
        if (!columns.contains(std::string(piece)))
            throw Error::invalid_input("log_based changelog: order_by='" + std::string(order_by) +
                                       "' — BigQuery clusters on COLUMN NAMES, and '" + std::string(piece) +
                                       "' is not a column of the target. Give up to four of its own columns, "
                                       "comma-separated (expressions are ClickHouse-only)");
        names.push_back(backticked(piece));
    }
    if (names.empty())
        throw Error::invalid_input("log_based changelog: order_by='" + std::string(order_by) + "' names no columns");
    if (names.size() > kClusterColumns)
        throw Error::invalid_input("log_based changelog: order_by names " + std::to_string(names.size()) +
                                   " columns — BigQuery clusters on at most 4");
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) out += (i > 0 ? ", " : "") + names[i];
    return out;
}

// Each accepted type needs its own truncation function, since BigQuery's functions are specific to
// the type. The type texts are compared exactly as the column map holds them.
std::string bq_partition_expr(std::string_view column, const std::map<std::string, std::string>& columns) {
    const auto it = columns.find(std::string(column));
    const std::string at(kAtField);
    if (it == columns.end())
        throw Error::invalid_input("log_based changelog: partition_by='" + std::string(column) +
                                   "' is not a column of the BigQuery target — partition on one of its own columns, "
                                   "or leave it unset for monthly on " +
                                   at);
    if (it->second == "TIMESTAMP") return "TIMESTAMP_TRUNC(" + backticked(column) + ", MONTH)";
    if (it->second == "DATETIME") return "DATETIME_TRUNC(" + backticked(column) + ", MONTH)";
    if (it->second == "DATE") return "DATE_TRUNC(" + backticked(column) + ", MONTH)";
    throw Error::invalid_input(
        "log_based changelog: BigQuery cannot partition on column '" + std::string(column) + "' of type " + it->second +
        " — partitioning must be by time (DATE/TIMESTAMP/DATETIME). Put '" + std::string(column) +
        "' in order_by instead (it becomes the cluster key, which prunes just as well), or "
        "leave partition_by unset for monthly on " +
        at);
}

// Expects at least one key, since the PARTITION BY list is built from them and may not be empty in
// SQL.
std::string current_view_sql(std::string_view view_fq, std::string_view table_fq, std::span<const std::string> keys) {
    std::string parts;
    for (size_t i = 0; i < keys.size(); ++i) parts += (i > 0 ? ", " : "") + ("_quarry_s." + backticked(keys[i]));
    const std::string t(table_fq), lsn(kLsnField), seq(kSeqField), op(kOpField);
    // The joined subquery finds the last truncate: the highest stamp among 'T' rows, then the
    // highest seq at that stamp. Its aggregates yield one row even without a truncate, so the join
    // never empties the view. With a truncate at (50, 3), row (50, 2) is hidden while (50, 4) and
    // (51, 0) stay. At an equal stamp and seq a change ranks before a 'B' row. Deletes are
    // filtered outside, after the ranking; filtering them earlier would bring back the row they
    // deleted.
    return "CREATE OR REPLACE VIEW " + std::string(view_fq) +
           " AS SELECT * EXCEPT(_quarry_tr_l, _quarry_tr_s) FROM ( SELECT _quarry_s.*, _quarry_tr.l AS _quarry_tr_l, "
           "_quarry_tr.s AS _quarry_tr_s FROM " +
           t + " _quarry_s CROSS JOIN ( SELECT IFNULL(MAX(" + lsn + "), 0) AS l, IFNULL(MAX(" + seq +
           "), 0) AS s FROM " + t + " WHERE " + op + " = 'T' AND " + lsn + " = (SELECT MAX(" + lsn + ") FROM " + t +
           " WHERE " + op + " = 'T') ) _quarry_tr WHERE _quarry_s." + lsn + " > _quarry_tr.l OR (_quarry_s." + lsn +
           " = _quarry_tr.l AND _quarry_s." + seq + " > _quarry_tr.s) QUALIFY ROW_NUMBER() OVER ( PARTITION BY " +
           parts + " ORDER BY _quarry_s." + lsn + " DESC, _quarry_s." + seq + " DESC, _quarry_s." + op +
           " = 'B' ASC) = 1 ) WHERE " + op + " != 'D';";
}

std::string changelog_rebuild_sql(std::string_view scratch_fq, std::string_view target_fq, std::string_view select_list,
                                  std::string_view partition, std::string_view cluster, uint64_t position) {
    const std::string part =
        partition.empty() ? "TIMESTAMP_TRUNC(" + std::string(kAtField) + ", MONTH)" : std::string(partition);
    const std::string clause = trim_spaces(cluster).empty() ? "" : "CLUSTER BY " + std::string(cluster) + " ";
    // CREATE OR REPLACE lets a repeated attempt overwrite a leftover scratch table. Every copied
    // row gets the same stamp, `position`, and seq 0, so a later change of the same key with a
    // higher stamp or seq outranks it in the view.
    return "CREATE OR REPLACE TABLE " + std::string(scratch_fq) + " PARTITION BY " + part + " " + clause +
           "AS SELECT " + std::string(select_list) + ", '" + bq::sql_str("B") + "' AS " + std::string(kOpField) +
           ", CAST(" + std::to_string(position) + " AS INT64) AS " + std::string(kLsnField) + ", CAST(0 AS INT64) AS " +
           std::string(kSeqField) + ", CURRENT_TIMESTAMP() AS " + std::string(kAtField) + " FROM " +
           std::string(target_fq) + ";";
}

// Works on its own copy, so the caller's map stays without the reserved columns. A reserved name
// already present takes the type listed above.
std::map<std::string, std::string> with_reserved(std::map<std::string, std::string> columns) {
    for (const auto& [name, type] : kReservedTypes) columns.insert_or_assign(std::string(name), std::string(type));
    return columns;
}

// The view's text reads the target, so the target must already be in place. Replacing the view
// makes repeated calls harmless to its definition.
void ensure_current_view(const BqUnit& unit, std::string_view bare, std::span<const std::string> keys,
                         const platform::CancelToken& cancel) {
    const std::string view = std::string(bare) + "__current";
    unit.ddl(current_view_sql(unit.fq(view), unit.fq(bare), keys), cancel);
}

void changelog_bootstrap_unit(const BqUnit& unit, std::string_view bare, std::span<const std::string> keys,
                              uint64_t position, const std::optional<std::string>& partition_by,
                              const std::optional<std::string>& order_by, const platform::CancelToken& cancel) {
    // The result is unused; the call is made for its check of the name, before anything is read or
    // changed.
    for (const auto& k : keys) bq::bq_ident("primary key column", k);
    const std::optional<bq::Json> meta = unit.table_get(bare, cancel);
    if (!meta) {
        heal(unit, bare, keys, cancel);
        return;
    }
    // Older scratch tables are dropped only once the target is known to exist, because heal may
    // need one of them to restore it.
    unit.drop_legacy_scratch(bare, cancel);
    const std::map<std::string, std::string> columns = column_types(*meta);
    size_t reserved = 0;
    for (const auto& [name, type] : kReservedTypes) reserved += columns.contains(std::string(name)) ? 1 : 0;
    // All four columns mean the table is already a changelog. The partition and order clauses are
    // then not looked at, and the view is not made again.
    if (reserved == 4) return;
    if (reserved > 0)
        throw Error::invalid_input("log_based changelog: BigQuery target " + std::string(bare) + " already has " +
                                   std::to_string(reserved) + " of the four reserved changelog columns (" +
                                   std::string(kOpField) + ", " + std::string(kLsnField) + ", " +
                                   std::string(kSeqField) + ", " + std::string(kAtField) +
                                   ") — a source column is colliding with them. Rename it at the source or alias it "
                                   "in a view");
    const std::string select = changelog_select_list(*meta);
    // Both clauses are resolved before the rebuild, so a refused one leaves the target as it was.
    // partition_by may name a reserved column such as `_quarry_at`, which the rebuild adds;
    // order_by is checked against the loaded columns only.
    const std::string partition = partition_by ? bq_partition_expr(*partition_by, with_reserved(columns)) : "";
    const std::string cluster = order_by ? bq_cluster_list(*order_by, columns) : key_list(keys);
    const std::string scratch = unit.tmp(bare);
    unit.ddl(changelog_rebuild_sql(unit.fq(scratch), unit.fq(bare), select, partition, cluster, position), cancel);
    unit.swap(scratch, bare, cancel);
    // The loaded table had no reserved column, so finding the stamp column now shows that the
    // rebuilt table took its place. The view is made only after this check.
    const std::optional<bq::Json> after = unit.table_get(bare, cancel);
    if (!after || !column_types(*after).contains(std::string(kLsnField)))
        throw Error::transfer("log_based changelog: rebuilding BigQuery target " + std::string(bare) +
                              " did not take — " + scratch + " was not swapped in. Re-run to retry the bootstrap");
    ensure_current_view(unit, bare, keys, cancel);
}

}  // namespace quarry::logbased::dest_bq
