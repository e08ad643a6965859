#pragma once
// The residue of a window or of a staged part cut into chunks of distinct
// keys, each op a step with its key conditions.

#include <algorithm>
#include <deque>
#include <functional>
#include <unordered_set>

#include "core/logbased/dest_ch/apply_internal.h"

namespace quarry::logbased::dest_ch::detail {

// What the residue of a window and the residue of a staged part share:
// each op as a step with its key conditions, cut into chunks of distinct
// keys.
class ResidueChunks {
protected:
    ResidueChunks(ChUnit& unit, const Layout& layout, const std::map<std::string, std::string>& types, bool binary,
                  bool insert_only, const platform::CancelToken& cancel)
        : unit_(unit),
          layout_(layout),
          types_(types),
          binary_(binary),
          insert_only_(insert_only),
          cancel_(cancel),
          key_oids_(layout.key_oids()),
          render_image_(binary ? &render_ch_row_cells_binary : &render_ch_row_cells),
          render_key_(binary ? &render_ch_key_binary : static_cast<KeyRenderer>(&render_ch_key)) {}

    // The fields of each line of a TabSeparated answer, in order.
    static void for_each_line(std::string_view answer,
                              const std::function<void(std::vector<std::string_view>&)>& take) {
        std::vector<std::string_view> fields;
        for (std::string_view rest(answer); !rest.empty();) {
            const size_t nl = rest.find('\n');
            std::string_view line = rest.substr(0, nl);
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
            if (line.ends_with('\r')) line.remove_suffix(1);
            fields.clear();
            for (size_t at = 0;;) {
                const size_t tab = line.find('\t', at);
                fields.push_back(line.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at));
                if (tab == std::string_view::npos) break;
                at = tab + 1;
            }
            take(fields);
        }
    }

    // The fields of each tagged row of a read-back answer; `extra` trailing
    // fields are the caller's (the kind of a staged change, a tombstone flag).
    static void parse_tagged(std::string_view answer, size_t fields_per_row, size_t tags,
                             const std::function<void(size_t, std::vector<std::string_view>&)>& take) {
        for_each_line(answer, [&](std::vector<std::string_view>& fields) {
            const auto tag = parse_u64(fields.front());
            if (!tag || *tag >= tags || fields.size() != 1 + fields_per_row)
                throw Error::transfer("log_based: masked-update readback column count mismatch");
            fields.erase(fields.begin());
            take(static_cast<size_t>(*tag), fields);
        });
    }

    // The rows of the keys `conds` that the working table `left` kept and
    // that are still valid for a replay from `start`, tagged; the answer
    // stays in `answers`. None for a table dropped meanwhile.
    const std::string* read_left_copies(const std::string& left, std::span<const std::string> names,
                                        std::span<const std::string_view> conds, uint64_t start,
                                        std::deque<std::string>& answers) const {
        try {
            answers.push_back(
                unit_.read(left_copies_sql(left, names, conds, layout_.key_columns, start), cancel_));
        } catch (const Error& e) {
            if (!not_a_working_table(e)) throw;
            return nullptr;
        }
        return &answers.back();
    }

    // The TabSeparated lines that mark `keys` in other runs' working tables
    // as read back by a window ending at `end`.
    std::string read_mark_lines(const std::vector<const Key*>& keys, uint64_t end) const {
        std::string lines;
        for (const Key* key : keys) {
            render_key_(*key, key_oids_, lines);
            staged_suffix(lines, end, kRead);
        }
        return lines;
    }

    // Copies into the working table `into`, as kept rows, the rows of the
    // member table `member` that meet `conds` (an insert-only replica's
    // newest version, unless it is a tombstone), numbered `from`: where a
    // replay must start at least for them to serve it.
    void keep_rows(std::string_view into, std::string_view member, std::span<const std::string_view> conds,
                   uint64_t from) {
        if (conds.empty()) return;
        const std::string where = any_of(conds);
        const std::string cols = column_list(layout_.columns);
        const std::string rows =
            insert_only_ ? "(SELECT " + cols + ", _quarry_deleted FROM " + ch_ident(member) + " WHERE " + where +
                               " ORDER BY _quarry_ver DESC LIMIT 1 BY " + column_list(layout_.key_columns) +
                               ") WHERE _quarry_deleted = 0"
                         : ch_ident(member) + " WHERE (" + where + ")";
        copy_kept(into, "toUInt64(" + std::to_string(from) + ")", rows);
    }

    // Copies into the working table `into` the rows of the keys `conds` that
    // the working table `left` kept to serve a replay from `start`, each
    // with its number.
    void keep_left_rows(std::string_view into, std::string_view left, std::span<const std::string_view> conds,
                        uint64_t start) {
        if (conds.empty()) return;
        copy_kept(into, std::string(kStagedSeq),
                  ch_ident(left) + " WHERE " + std::string(kStagedOp) + " = " + std::to_string(kWas) + " AND " +
                      std::string(kStagedSeq) + " <= " + std::to_string(start) + " AND (" + any_of(conds) + ")");
    }

    // One op of a chunk: its key conditions, its cells and the positions of
    // its unchanged cells (read back).
    struct Step {
        std::vector<std::string> keys;  // packed, for the repeat check
        std::string cond;               // the key (the old key of a key change)
        std::string new_cond;           // a key change's new key
        Key key;                        // the key (a key change's old key)
        bool rekey = false;
        bool upsert = false;  // a whole row
        bool writes = true;   // false: a delete
        std::vector<Cell> cells;
        std::vector<size_t> positions;
    };

    // The ops of `chunk` that read values back, and the column positions
    // they read, each once, in table order.
    static void read_backs(const std::vector<Step>& chunk, std::vector<size_t>& asking,
                           std::vector<size_t>& read_cols) {
        for (size_t i = 0; i < chunk.size(); ++i) {
            if (chunk[i].positions.empty()) continue;
            asking.push_back(i);
            for (const size_t p : chunk[i].positions) read_cols.push_back(p);
        }
        std::sort(read_cols.begin(), read_cols.end());
        read_cols.erase(std::unique(read_cols.begin(), read_cols.end()), read_cols.end());
    }

    // Hands the ops to `apply` in chunks of distinct keys: within a chunk no
    // two ops meet the same row, so their order does not matter; a key met
    // again starts the next chunk.
    template <class F>
    void chunks(std::span<const ResidueOp> ops, F&& apply) const {
        const bool batch = batchable();
        size_t at = 0;
        while (at < ops.size()) {
            std::unordered_set<std::string> seen;
            std::vector<Step> chunk;
            size_t text = 0;
            for (; at < ops.size(); ++at) {
                Step step = step_of(ops[at]);
                const bool repeated = std::any_of(step.keys.begin(), step.keys.end(),
                                                  [&](const std::string& k) { return seen.contains(k); });
                if (!chunk.empty() && (!batch || repeated || chunk.size() >= kResidueBatch ||
                                       text + step.cond.size() + step.new_cond.size() > kResidueText))
                    break;
                for (std::string& k : step.keys) seen.insert(std::move(k));
                text += step.cond.size() + step.new_cond.size();
                chunk.push_back(std::move(step));
            }
            apply(chunk);
        }
    }

    [[nodiscard]] Step step_of(const ResidueOp& op) const {
        Step s;
        const auto masked_of = [&](std::span<const Cell> image) {
            s.cells.assign(image.begin(), image.end());
            for (size_t i = 0; i < s.cells.size() && i < layout_.columns.size(); ++i)
                if (std::holds_alternative<UnchangedCell>(s.cells[i])) s.positions.push_back(i);
        };
        if (const auto* patch = std::get_if<Patch>(&op)) {
            s.keys.push_back(packed(patch->key));
            s.key = patch->key;
            masked_of(patch->cells);
        } else if (const auto* rekey = std::get_if<Rekey>(&op)) {
            s.keys.push_back(packed(rekey->old_key));
            s.keys.push_back(packed(rekey->new_key));
            s.key = rekey->old_key;
            s.new_cond = condition(rekey->new_key);
            s.rekey = true;
            masked_of(rekey->cells);
        } else if (const auto* upsert = std::get_if<Upsert>(&op)) {
            s.key = key_of_cells(upsert->cells, layout_.key_idx);
            s.keys.push_back(packed(s.key));
            s.upsert = true;
            s.cells.assign(upsert->cells.begin(), upsert->cells.end());
        } else {
            s.key = std::get<DeleteOp>(op).key;
            s.keys.push_back(packed(s.key));
            s.writes = false;
        }
        s.cond = condition(s.key);
        return s;
    }

    // Whether distinct key texts are distinct keys at the destination, so a
    // chunk may hold several ops: integer, text and uuid keys in integer,
    // String and UUID columns. Other keys (a numeric's 1.0 and 1.00, a
    // float's 0 and -0) go one op at a time.
    [[nodiscard]] bool batchable() const {
        for (size_t i = 0; i < layout_.key_columns.size(); ++i) {
            const uint32_t oid = i < key_oids_.size() ? key_oids_[i] : 0;
            if (oid != 20 && oid != 21 && oid != 23 && oid != 19 && oid != 25 && oid != 1042 && oid != 1043 &&
                oid != 2950)
                return false;
            const auto it = types_.find(layout_.key_columns[i]);
            if (it == types_.end()) return false;
            std::string_view type = it->second;
            if (type.starts_with("Nullable(") && type.ends_with(')')) type = type.substr(9, type.size() - 10);
            const bool ok = type == "String" || type == "UUID" || type == "Int16" || type == "Int32" ||
                            type == "Int64" || type == "UInt16" || type == "UInt32" || type == "UInt64";
            if (!ok) return false;
        }
        return true;
    }

    // The line of a step's row: its whole image, or a patch with the values
    // read back in place.
    void render_step(const Step& s, std::string& out) const {
        if (s.upsert) {
            render_image_(s.cells, layout_.type_ids, out);
        } else {
            render_residue_row(s.cells, layout_.type_ids, s.positions, binary_, out);
        }
    }

    [[nodiscard]] std::string condition(const Key& key) const {
        return key_pred(layout_.key_columns, key, key_oids_, binary_);
    }

    static std::string any_of(std::span<const std::string_view> conds) {
        std::string where;
        for (size_t i = 0; i < conds.size(); ++i) where += (i ? " OR (" : "(") + std::string(conds[i]) + ")";
        return where;
    }

    // One INSERT of kept rows into `into`: the columns of `rows` (a table
    // and its condition), numbered by `number`.
    void copy_kept(std::string_view into, const std::string& number, const std::string& rows) {
        const std::string cols = column_list(layout_.columns);
        unit_.keep(false, cancel_);
        (void)unit_.exec_owned("INSERT INTO " + ch_ident(into) + " (" + cols + ", " + std::string(kStagedSeq) + ", " +
                                   std::string(kStagedOp) + ") SELECT " + cols + ", " + number + ", toUInt8(" +
                                   std::to_string(kWas) + ") FROM " + rows + " AND " + unit_.pred(),
                               cancel_);
    }

    ChUnit& unit_;
    const Layout& layout_;
    const std::map<std::string, std::string>& types_;
    bool binary_;
    bool insert_only_;
    const platform::CancelToken& cancel_;
    std::vector<uint32_t> key_oids_;
    // A whole image's line and a key's line in the window's cell form,
    // chosen once.
    using ImageRenderer = void (*)(std::span<const Cell>, std::span<const uint32_t>, std::string&);
    using KeyRenderer = void (*)(std::span<const std::string>, std::span<const uint32_t>, std::string&);
    ImageRenderer render_image_;
    KeyRenderer render_key_;
};

}  // namespace quarry::logbased::dest_ch::detail
