#include "core/logbased/dest_bq/apply.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <variant>

#include "core/common/debug.h"
#include "core/common/error.h"
#include "core/common/stderr.h"
#include "core/logbased/dest_bq/staging.h"
#include "core/logbased/dest_bq/store.h"
#include "core/sink/bq/conn.h"

namespace quarry::logbased::dest_bq {
namespace {

std::string backquoted(std::string_view name) { return "`" + std::string(name) + "`"; }

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += sep;
        out += parts[i];
    }
    return out;
}

}  // namespace

void check_reserved_columns(std::span<const std::string> columns) {
    for (const auto& c : columns) {
        if (c == kOpField || c == kMaskField || std::string_view(c).starts_with(kFromField))
            throw Error::invalid_input("log_based: source column '" + c +
                                       "' collides with a reserved BigQuery CDC staging column — rename it at the "
                                       "source or alias it in a view");
    }
}

ApplyPlan ApplyPlan::build(std::string_view table, std::span<const std::string> columns,
                           std::span<const uint32_t> type_ids, std::span<const std::string> key_names,
                           const std::map<std::string, std::string>& target) {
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
        const uint32_t type_id = i < type_ids.size() ? type_ids[i] : 0;
        plan.cast_plain.push_back(cast_expr_of(backquoted(columns[i]), columns[i], type_id, found->second));
        plan.cast_s.push_back(cast_expr_of("S." + backquoted(columns[i]), columns[i], type_id, found->second));
        plan.col_types.emplace_back(type_id, found->second);
    }
    for (size_t m = 0; m < key_names.size(); ++m) {
        const auto at = std::find(columns.begin(), columns.end(), key_names[m]);
        if (at == columns.end())
            throw Error::transfer("log_based: " + std::string(table) + ": key column '" + key_names[m] +
                                  "' is not among the window's columns");
        const auto pos = static_cast<size_t>(at - columns.begin());
        const std::string from = "S." + backquoted(std::string(kFromField) + std::to_string(m));
        plan.key_join.push_back(
            "F." + backquoted(key_names[m]) + " = " +
            cast_expr_of(from, key_names[m], plan.col_types[pos].first, plan.col_types[pos].second));
        plan.key_pos.push_back(pos);
    }
    return plan;
}

std::string ApplyPlan::merge_sql(std::string_view target_fq, std::string_view staging_fq, bool delete_unmatched,
                                 bool masked) const {
    const std::string op(kOpField), mask(kMaskField);
    std::string body;
    if (masked && !keys.empty()) {
        const std::string found = "F." + backquoted(keys[0]) + " IS NOT NULL";
        std::vector<std::string> lines;
        for (size_t i = 0; i < cols.size(); ++i)
            lines.push_back("    IF(" + found + " AND SUBSTR(S." + mask + ", " + std::to_string(i + 1) +
                            ", 1) = '1', F." + backquoted(cols[i]) + ",\n       " + cast_s[i] + ") AS " +
                            backquoted(cols[i]));
        body = "  SELECT S." + op + ",\n    IF(" + found + ", NULL, S." + mask + ") AS " + mask + ",\n" +
               joined(lines, ",\n") + "\n  FROM " + std::string(staging_fq) + " S\n  LEFT JOIN " +
               std::string(target_fq) + " F\n    ON " + joined(key_join, " AND ") + "\n";
    } else {
        std::vector<std::string> lines;
        for (size_t i = 0; i < cols.size(); ++i) lines.push_back("    " + cast_plain[i] + " AS " + backquoted(cols[i]));
        body = "  SELECT " + op + ", " + mask + ",\n" + joined(lines, ",\n") + "\n  FROM " + std::string(staging_fq) +
               "\n";
    }
    std::vector<std::string> match, update, insert_cols, insert_vals;
    for (const auto& k : keys) match.push_back("T." + backquoted(k) + " = S." + backquoted(k));
    for (size_t i = 0; i < cols.size(); ++i) {
        const std::string c = backquoted(cols[i]);
        insert_cols.push_back(c);
        insert_vals.push_back("S." + c);
        if (std::find(keys.begin(), keys.end(), cols[i]) != keys.end()) continue;
        update.push_back("    " + c + " = IF(S." + mask + " IS NULL OR SUBSTR(S." + mask + ", " +
                         std::to_string(i + 1) + ", 1) = '0', S." + c + ", T." + c + ")");
    }
    std::string sql =
        "MERGE " + std::string(target_fq) + " T\nUSING (\n" + body + ") S\nON " + joined(match, " AND ") + "\n";
    sql += "WHEN MATCHED AND S." + op + " = 'D' THEN\n  DELETE\n";
    if (!update.empty()) sql += "WHEN MATCHED THEN\n  UPDATE SET\n" + joined(update, ",\n") + "\n";
    sql += "WHEN NOT MATCHED BY TARGET AND S." + op + " = 'U' AND S." + mask + " IS NULL THEN\n  INSERT (" +
           joined(insert_cols, ", ") + ") VALUES (" + joined(insert_vals, ", ") + ")\n";
    sql += "WHEN NOT MATCHED BY TARGET AND S." + op + " = 'U' THEN\n  INSERT (" +
           (cols.empty() ? "" : backquoted(cols[0])) +
           ") VALUES (ERROR('log_based: masked update for a row missing at the BigQuery target — window replay out of "
           "order?'))\n";
    if (delete_unmatched) sql += "WHEN NOT MATCHED BY SOURCE THEN\n  DELETE\n";
    return sql;
}

namespace {

namespace pgo = wire::pgoutput;

// The final operation of one key in a window.
struct Final {
    enum class Kind : uint8_t { Delete, Whole, Masked };
    Kind kind = Kind::Delete;
    Cells cells;  // one per column; Masked: unchanged cells still to take from the target
    Key origin;   // Masked: the key the target row is found under
};

bool unchanged(const pgo::Cell& c) noexcept { return std::holds_alternative<pgo::UnchangedCell>(c); }

// `base` with every cell `over` carries (every one not unchanged).
void overlay(Cells& base, const Cells& over) {
    if (base.size() < over.size()) base.resize(over.size(), pgo::UnchangedCell{});
    for (size_t i = 0; i < over.size(); ++i)
        if (!unchanged(over[i])) base[i] = over[i];
}

Key key_of(std::string_view table, const Cells& cells, const Layout& layout) {
    Key key;
    key.reserve(layout.key_idx.size());
    for (size_t j = 0; j < layout.key_idx.size(); ++j) {
        const size_t at = layout.key_idx[j];
        const auto* value = at < cells.size() ? std::get_if<wire::SharedBytes>(&cells[at]) : nullptr;
        if (value == nullptr)
            throw Error::transfer("log_based: " + std::string(table) + ": key column '" + layout.key_columns[j] +
                                  "' has no value in a change");
        key.emplace_back(value->text());
    }
    return key;
}

class Folder {
public:
    Folder(std::string_view table, const Layout& layout, bool truncated)
        : table_(table), layout_(layout), truncated_(truncated) {}

    void erase(const Key& key) { finals_[key] = Final{Final::Kind::Delete, {}, {}}; }
    void whole(Cells cells) {
        Key key = key_of(table_, cells, layout_);
        finals_[std::move(key)] = Final{Final::Kind::Whole, std::move(cells), {}};
    }
    void patch(const Key& key, const Cells& cells) {
        Final next = taken(key);
        overlay(next.cells, cells);
        settle(next);
        finals_[key] = std::move(next);
    }
    void rekey(const Key& old_key, const Key& new_key, const Cells& cells) {
        Final next = taken(old_key);
        overlay(next.cells, cells);
        settle(next);
        finals_[old_key] = Final{Final::Kind::Delete, {}, {}};
        finals_[new_key] = std::move(next);
    }

    [[nodiscard]] Staged staged() const {
        Staged out;
        const size_t width = layout_.columns.size();
        for (const auto& [key, f] : finals_) {
            ++out.rows;
            if (f.kind == Final::Kind::Delete) {
                push_delete(out.body, layout_.key_columns, key);
                continue;
            }
            Cells cells = f.cells;
            cells.resize(width, pgo::NullCell{});
            // The key cells are the map's own: a patch may carry them unchanged.
            for (size_t j = 0; j < layout_.key_idx.size() && j < key.size(); ++j)
                cells[layout_.key_idx[j]] = wire::SharedBytes::adopt(key[j]);
            if (f.kind == Final::Kind::Whole) {
                push_upsert(out.body, layout_.columns, cells, std::nullopt, std::nullopt);
                continue;
            }
            std::string mask(width, '0');
            for (size_t i = 0; i < width; ++i)
                if (unchanged(cells[i])) mask[i] = '1';
            std::optional<std::vector<std::string>> from;
            if (f.origin != key) {
                from = f.origin;
                out.masked = true;
            }
            push_upsert(out.body, layout_.columns, cells, mask, from);
        }
        return out;
    }

private:
    // The key's state so far: what the window wrote, else the target's row
    // with no cell known yet.
    Final taken(const Key& key) const {
        const auto it = finals_.find(key);
        if (it == finals_.end()) {
            if (truncated_)
                throw Error::transfer("log_based: " + std::string(table_) +
                                      ": an update of a row the window truncated and never wrote — window replay "
                                      "out of order?");
            return Final{Final::Kind::Masked, Cells(layout_.columns.size(), pgo::UnchangedCell{}), key};
        }
        if (it->second.kind == Final::Kind::Delete)
            throw Error::transfer("log_based: " + std::string(table_) +
                                  ": an update of a row the window deleted — window replay out of order?");
        return it->second;
    }
    static void settle(Final& f) {
        if (f.kind == Final::Kind::Masked && std::none_of(f.cells.begin(), f.cells.end(), unchanged))
            f.kind = Final::Kind::Whole;
    }

    std::string_view table_;
    const Layout& layout_;
    bool truncated_;
    std::map<Key, Final> finals_;
};

}  // namespace

Staged stage_window(std::string_view table, const Collapsed& body, const Layout& layout) {
    Folder folder(table, layout, body.truncate);
    for (const Key& k : body.deletes) folder.erase(k);
    for (const auto& row : body.rows) folder.whole(row.to_cells());
    for (const ResidueOp& op : body.residue) {
        std::visit(
            [&](const auto& o) {
                using T = std::decay_t<decltype(o)>;
                if constexpr (std::is_same_v<T, Patch>) {
                    folder.patch(o.key, o.cells);
                } else if constexpr (std::is_same_v<T, Upsert>) {
                    folder.whole(o.cells);
                } else if constexpr (std::is_same_v<T, DeleteOp>) {
                    folder.erase(o.key);
                } else {
                    folder.rekey(o.old_key, o.new_key, o.cells);
                }
            },
            op);
    }
    Staged out = folder.staged();
    out.truncate = body.truncate;
    return out;
}

std::vector<std::string> stage_member(const BqUnit& unit, std::string_view table, const TableWindow<Collapsed>& part,
                                      const std::map<std::string, std::string>& target,
                                      const platform::CancelToken& cancel) {
    const Layout& layout = *part.layout;
    check_reserved_columns(layout.columns);
    const std::string bare(bare_name(table));
    const ApplyPlan plan = ApplyPlan::build(bare, layout.columns, layout.type_ids, layout.key_columns, target);
    const Staged staged = stage_window(table, part.body, layout);
    const std::string target_fq = unit.fq(bare);
    if (staged.rows == 0) {
        if (staged.truncate) return {"DELETE FROM " + target_fq + " WHERE TRUE;"};
        return {};
    }
    const auto started = std::chrono::steady_clock::now();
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
