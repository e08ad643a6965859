/*
 * Turns one table's collapsed window into staging rows and one MERGE or DELETE for BigQuery.
 * stage_member drives the path: reserved names are refused, ApplyPlan::build pairs source columns
 * with target types, stage_window encodes the rows, the unit loads them, and merge_sql writes the
 * text, which is returned and not run here. The plan's vectors and the mask string share one
 * index, the column's position in the layout, so names, casts and mask characters must stay
 * aligned. Whether the MERGE first joins staging with the target depends on the masked flag that
 * staging sets.
 */
#include "core/logbased/dest_bq/apply.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <set>
#include <variant>

#include "core/common/debug.h"
#include "core/common/error.h"
#include "core/common/stderr.h"
#include "core/logbased/dest_bq/staging.h"
#include "core/logbased/dest_bq/store.h"
#include "core/logbased/resolve.h"
#include "core/sink/bq/conn.h"
#include "platform/joined.h"

namespace quarry::logbased::dest_bq {
namespace {

std::string backquoted(std::string_view name) { return sink::bigquery::bq_quoted("column", name); }

}  // namespace

void check_reserved_columns(std::span<const std::string> columns) {
    for (const auto& c : columns) {
        // The old-key fields are numbered (kFromField, then 0, 1 and so on), so their whole prefix
        // is refused, while the other two names must match exactly.
        if (c == kOpField || c == kMaskField || std::string_view(c).starts_with(kFromField))
            throw Error::invalid_input("log_based: source column '" + c +
                                       "' collides with a reserved BigQuery CDC staging column — rename it at the "
                                       "source or alias it in a view");
    }
}

ApplyPlan ApplyPlan::build(std::string_view table, std::span<const std::string> columns,
                           std::span<const uint32_t> type_ids, std::span<const std::string> key_names,
                           const std::map<std::string, std::string>& target) {
    // The results are dropped: the calls only put each name through bq_ident before SQL text is
    // built from it.
    sink::bigquery::bq_ident("table", table);
    for (const auto& c : columns) sink::bigquery::bq_ident("column", c);
    for (const auto& k : key_names) sink::bigquery::bq_ident("column", k);

    ApplyPlan plan;
    plan.cols.assign(columns.begin(), columns.end());
    plan.keys.assign(key_names.begin(), key_names.end());
    for (size_t i = 0; i < columns.size(); ++i) {
        const auto found = target.find(columns[i]);
        if (found == target.end())
            throw Error::invalid_input("log_based: column '" + columns[i] +
                                       "' is in the WAL but not in the BigQuery target " + std::string(table) +
                                       " — run once with mode='replace' to realign the schema");
        // A column past the end of type_ids gets type id 0 instead of an out-of-range read.
        const uint32_t type_id = i < type_ids.size() ? type_ids[i] : 0;
        // The same cast is kept over the bare name, for the SELECT that reads staging alone, and
        // over S., for the one that joins the target, where a bare name would be ambiguous.
        plan.cast_plain.push_back(cast_expr_of(backquoted(columns[i]), columns[i], type_id, found->second, table));
        plan.cast_s.push_back(cast_expr_of("S." + backquoted(columns[i]), columns[i], type_id, found->second, table));
        plan.col_types.emplace_back(type_id, found->second);
    }
    // The field number is the key's place in the key list, not its column position. With columns
    // a, b, c and keys b, a, key b joins through field 0 and has key_pos 1.
    for (size_t m = 0; m < key_names.size(); ++m) {
        const auto at = std::find(columns.begin(), columns.end(), key_names[m]);
        if (at == columns.end())
            throw Error::transfer("log_based: " + std::string(table) + ": key column '" + key_names[m] +
                                  "' is not among the window's columns");
        const auto pos = static_cast<size_t>(at - columns.begin());
        const std::string from = "S." + backquoted(std::string(kFromField) + std::to_string(m));
        // The old key gets the cast of its own key column, so the join compares values of the
        // target's type.
        plan.key_join.push_back(
            "F." + backquoted(key_names[m]) + " = " +
            cast_expr_of(from, key_names[m], plan.col_types[pos].first, plan.col_types[pos].second, table));
        plan.key_pos.push_back(pos);
    }
    return plan;
}

std::string ApplyPlan::merge_sql(std::string_view target_fq, std::string_view staging_fq, bool delete_unmatched,
                                 bool masked) const {
    const std::string op(kOpField), mask(kMaskField);
    std::string body;
    // Some row names an old key. The left join keeps each staging row: where the old row F exists,
    // cells marked '1' come from it and the mask becomes NULL, which marks the row as whole for
    // the clauses below. Rows with NULL old-key fields match no F, since equality with NULL is not
    // true, and pass with their mask as staged.
    if (masked && !keys.empty()) {
        const std::string found = "F." + backquoted(keys[0]) + " IS NOT NULL";
        std::vector<std::string> lines;
        // SUBSTR counts from 1, so column i reads character i + 1. Mask '010' over three columns
        // takes only the second from F.
        for (size_t i = 0; i < cols.size(); ++i)
            lines.push_back("    IF(" + found + " AND SUBSTR(S." + mask + ", " + std::to_string(i + 1) +
                            ", 1) = '1', F." + backquoted(cols[i]) + ",\n       " + cast_s[i] + ") AS " +
                            backquoted(cols[i]));
        body = "  SELECT S." + op + ",\n    IF(" + found + ", NULL, S." + mask + ") AS " + mask + ",\n" +
               platform::joined(lines, ",\n") + "\n  FROM " + std::string(staging_fq) + " S\n  LEFT JOIN " +
               std::string(target_fq) + " F\n    ON " + platform::joined(key_join, " AND ") + "\n";
    } else {
        std::vector<std::string> lines;
        for (size_t i = 0; i < cols.size(); ++i) lines.push_back("    " + cast_plain[i] + " AS " + backquoted(cols[i]));
        body = "  SELECT " + op + ", " + mask + ",\n" + platform::joined(lines, ",\n") + "\n  FROM " +
               std::string(staging_fq) + "\n";
    }
    std::vector<std::string> match, update, insert_cols, insert_vals;
    for (const auto& k : keys) match.push_back("T." + backquoted(k) + " = S." + backquoted(k));
    for (size_t i = 0; i < cols.size(); ++i) {
        const std::string c = backquoted(cols[i]);
        insert_cols.push_back(c);
        insert_vals.push_back("S." + c);
        // ON already makes the key columns equal, so they need no assignment.
        if (std::find(keys.begin(), keys.end(), cols[i]) != keys.end()) continue;
        // A NULL mask means a whole row and '0' a staged value; only '1' keeps what T holds. With
        // mask '001', the third column reads SUBSTR(mask, 3, 1) = '1' and stays as it is.
        update.push_back("    " + c + " = IF(S." + mask + " IS NULL OR SUBSTR(S." + mask + ", " +
                         std::to_string(i + 1) + ", 1) = '0', S." + c + ", T." + c + ")");
    }
    std::string sql = "MERGE " + std::string(target_fq) + " T\nUSING (\n" + body + ") S\nON " +
                      platform::joined(match, " AND ") + "\n";
    // BigQuery runs the first WHEN clause that fits a row, so the delete has to stand before the
    // update, which does not test the operation.
    sql += "WHEN MATCHED AND S." + op + " = 'D' THEN\n  DELETE\n";
    // A table made of key columns only has nothing to assign, and an empty SET list would not
    // parse.
    if (!update.empty()) sql += "WHEN MATCHED THEN\n  UPDATE SET\n" + platform::joined(update, ",\n") + "\n";
    // Only whole rows may be inserted. A delete whose key is absent from the target fits none of
    // the clauses and does nothing, so it can be applied again.
    sql += "WHEN NOT MATCHED BY TARGET AND S." + op + " = 'U' AND S." + mask + " IS NULL THEN\n  INSERT (" +
           platform::joined(insert_cols, ", ") + ") VALUES (" + platform::joined(insert_vals, ", ") + ")\n";
    // Catches the masked rows that the clause above let through: there is no target row to supply
    // their cells, so ERROR() fails the statement instead of inserting a row with gaps. One column
    // is enough, as no value is ever produced.
    sql += "WHEN NOT MATCHED BY TARGET AND S." + op + " = 'U' THEN\n  INSERT (" +
           (cols.empty() ? "" : backquoted(cols[0])) +
           ") VALUES (ERROR('log_based: masked update for a row missing at the BigQuery target — window replay out of "
           "order?'))\n";
    // Carries out the window's truncate within the same statement: target rows that were not
    // staged again go.
    if (delete_unmatched) sql += "WHEN NOT MATCHED BY SOURCE THEN\n  DELETE\n";
    return sql;
}

namespace {

namespace pgo = wire::pgoutput;

bool unchanged(const pgo::Cell& c) noexcept { return std::holds_alternative<pgo::UnchangedCell>(c); }

Error out_of_order(std::string_view table, std::string_view what) {
    return Error::transfer("log_based: " + std::string(table) + ": " + std::string(what) +
                           " — window replay out of order?");
}

}  // namespace

Staged stage_window(std::string_view table, const Collapsed& body, const Layout& layout) {
    const resolve::Resolved resolved = resolve::resolve_window(body, layout);
    Staged out;
    out.truncate = body.truncate;
    // Staged in key order; a bare delete has no state.
    std::vector<std::pair<const Key*, const resolve::Fin*>> lines;
    // The pairs hold pointers into resolved.finals, not copies, so resolved must stay unchanged
    // until the last row is encoded.
    lines.reserve(resolved.finals.size() + resolved.bare_deletes.size());
    for (const auto& [key, fin] : resolved.finals) lines.emplace_back(&key, &fin);
    for (const Key* key : resolved.bare_deletes) lines.emplace_back(key, nullptr);
    std::sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
    // Built at the first partial row that needs it, because it copies the keys of the window's
    // deletes.
    std::optional<std::set<Key>> deleted;
    const size_t width = layout.columns.size();
    RowEncoder encoder(layout.columns, layout.key_columns.size(), layout.key_columns, layout.type_ids);
    // Room for the whole body at once: the key cells (or an old key beside
    // them), the image's values and a mask per row at most.
    size_t value_bytes = 0;
    // A key of 8 bytes in a row of 5 columns with 20 bytes of values counts 16 + 5 + 20 = 41; a
    // delete of that key counts 16.
    for (const auto& [key, fin] : lines) {
        for (const std::string& k : *key) value_bytes += 2 * k.size();
        const Cells* image = fin != nullptr ? resolve::image_of(*fin) : nullptr;
        if (image == nullptr) continue;
        value_bytes += width;
        for (const pgo::Cell& c : *image)
            if (const auto* b = std::get_if<wire::SharedBytes>(&c)) value_bytes += b->size();
    }
    encoder.reserve(out.body, lines.size(), value_bytes);
    for (const auto& [key, fin] : lines) {
        ++out.rows;
        const Cells* image = fin != nullptr ? resolve::image_of(*fin) : nullptr;
        // Covers both a bare delete and a final state for which image_of gives no row.
        if (image == nullptr) {
            encoder.remove(out.body, *key);
            continue;
        }
        // The key cells are the entry's own; cells past the image are NULL.
        const Cells& cells = *image;
        const auto* partial = std::get_if<resolve::Partial>(fin);
        // A row that is not partial goes without mask and old key; the MERGE takes a NULL mask as
        // a whole row.
        if (partial == nullptr) {
            encoder.upsert(out.body, cells, nullptr, {}, *key);
            continue;
        }
        // The missing cells are taken from the target's row under the key the
        // row had before the window: there must be one.
        if (body.truncate) throw out_of_order(table, "an update of a row the window truncated and never wrote");
        const Key& from = partial->origin ? *partial->origin : *key;
        // The test is made on the key the row started from, not the one it ends with, since that
        // is the target row the cells would come from.
        if (!deleted) deleted.emplace(body.deletes.begin(), body.deletes.end());
        if (deleted->contains(from)) throw out_of_order(table, "an update of a row the window deleted");
        // Positions past the end of the image keep '0', so the staged value is written there and
        // the target's is not kept.
        std::string mask(width, '0');
        for (size_t i = 0; i < width && i < cells.size(); ++i)
            if (unchanged(cells[i])) mask[i] = '1';
        // Key values come from the entry itself, so their marks are cleared even if the image has
        // them as unchanged. With four columns, the first being the key, and the first and third
        // unchanged, the mask goes from 1010 to 0010.
        for (size_t j = 0; j < layout.key_idx.size() && j < key->size(); ++j) mask[layout.key_idx[j]] = '0';
        std::span<const std::string> old_key;
        // Without a key change the MERGE finds the cells in the matched row T, and no old key is
        // needed. One changed key is enough to switch the whole statement to the joined form.
        if (from != *key) {
            old_key = from;
            out.masked = true;
        }
        const std::string_view mask_text = mask;
        encoder.upsert(out.body, cells, &mask_text, old_key, *key);
    }
    return out;
}

std::string with_part(std::string_view body, uint32_t part_no) {
    const std::string tail = ",\"" + std::string(kPartField) + "\":\"" + std::to_string(part_no) + "\"}";
    std::string out;
    // Allows for a row per 16 bytes of body; shorter rows only make the string grow.
    out.reserve(body.size() + (body.size() / 16 + 1) * tail.size());
    for (size_t at = 0; at < body.size();) {
        // The last row may lack its newline: it then runs to the end of the body and ends the
        // loop. Each row written out gets one.
        const size_t nl = body.find('\n', at);
        std::string_view line = body.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
        at = nl == std::string_view::npos ? body.size() : nl + 1;
        if (line.empty()) continue;
        if (line.back() != '}') throw Error::transfer("log_based: internal: a staged row is not a JSON object");
        // The closing brace is cut off because the tail brings its own: for part 3, an object
        // {"a":"1"} keeps its field and gains the part field with the value "3".
        line.remove_suffix(1);
        out += line;
        // An object with no field before it takes no comma.
        out += line.back() == '{' ? tail.substr(1) : tail;
        out.push_back('\n');
    }
    return out;
}

std::vector<std::string> stage_member(const BqUnit& unit, std::string_view table, const TableWindow<Collapsed>& part,
                                      const std::map<std::string, std::string>& target,
                                      const platform::CancelToken& cancel, uint32_t part_no, bool* loaded) {
    const Layout& layout = *part.layout;
    check_reserved_columns(layout.columns);
    const std::string bare(bare_name(table));
    const ApplyPlan plan = ApplyPlan::build(bare, layout.columns, layout.type_ids, layout.key_columns, target);
    const Staged staged = stage_window(table, part.body, layout);
    const std::string target_fq = unit.fq(bare);
    // Without rows there is nothing to load or merge. A truncate still needs its DELETE, and
    // BigQuery accepts no DELETE without a WHERE.
    if (staged.rows == 0) {
        if (staged.truncate) return {"DELETE FROM " + target_fq + " WHERE TRUE;"};
        return {};
    }
    const auto started = std::chrono::steady_clock::now();
    // Set before the load, so the caller sees it even when the load throws.
    if (loaded != nullptr) *loaded = true;
    if (part_no > 0) {
        unit.load_part(table, plan.staging_fields_parts(), with_part(staged.body, part_no), part_no == 1, cancel);
        // merge_sql only puts this text after FROM, so a bracketed SELECT can stand in for the
        // table name. The filter keeps out the rows of other parts in the same table; the number
        // is quoted because with_part writes it as a string.
        const std::string rows = "(SELECT * FROM " + unit.staging_fq(table) + " WHERE `" + std::string(kPartField) +
                                 "` = '" + std::to_string(part_no) + "')";
        if (progress::debug_enabled()) {
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
            char line[200];
            std::snprintf(line, sizeof line, "[bq stage] %s part=%u rows=%llu load=%.1fs\n", bare.c_str(), part_no,
                          static_cast<unsigned long long>(staged.rows), took.count());
            progress::write_stderr(line);
        }
        return {plan.merge_sql(target_fq, rows, staged.truncate, staged.masked) + ";"};
    }
    unit.load(table, plan.staging_fields(), staged.body, cancel);
    if (progress::debug_enabled()) {
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        char line[200];
        std::snprintf(line, sizeof line, "[bq stage] %s rows=%llu size=%.2fMiB load=%.1fs\n", bare.c_str(),
                      static_cast<unsigned long long>(staged.rows),
                      static_cast<double>(staged.body.size()) / (1024.0 * 1024.0), took.count());
        progress::write_stderr(line);
    }
    return {plan.merge_sql(target_fq, unit.staging_fq(table), staged.truncate, staged.masked) + ";"};
}

}  // namespace quarry::logbased::dest_bq
