#include "core/logbased/dest_ch/apply.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/common/decimal.h"
#include "core/common/dialect.h"
#include "core/common/error.h"
#include "core/common/run_context.h"
#include "core/logbased/dest_ch/dest.h"
#include "core/logbased/dest_ch/rows.h"
#include "core/logbased/rowtext.h"
#include "core/logbased/rowtext_ch.h"
#include "platform/task.h"
#include "platform/utf8.h"
#include "core/wire/codec/mytsv.h"
#include "core/wire/codec/pgbindec.h"
#include "core/wire/codec/rowbinary.h"

namespace quarry::logbased::dest_ch {
namespace {

using dialect::clickhouse::ch_ident;
using dialect::clickhouse::ch_str;
using std::chrono::steady_clock;
using wire::pgoutput::Cell;
using wire::pgoutput::NullCell;
using wire::pgoutput::UnchangedCell;
using wire::rowbinary::RbColumn;
namespace pgo = wire::pgoutput;

constexpr size_t kKeyBuf = 1048576;
constexpr size_t kRowBuf = 4194304;
// The bounds of one chunk of the residue: its ops, and the text of their key
// conditions (each goes into the read-back and the DELETE).
constexpr size_t kResidueBatch = 100;
constexpr size_t kResidueText = 65536;

constexpr std::string_view kStagedSeq = "_quarry_op_seq";
constexpr std::string_view kStagedOp = "_quarry_op";
constexpr uint8_t kImage = 0;
constexpr uint8_t kDelete = 1;
constexpr uint8_t kTruncate = 2;
// The row that tells where the transaction begins: its number is the
// position of the last commit before it.
constexpr uint8_t kBegins = 3;
// A member-table row as the transaction's first read-back found it: what a
// later run takes it from should the commit delete it and fail.
constexpr uint8_t kWas = 4;

std::string column_list(std::span<const std::string> columns) {
    std::string out;
    for (size_t i = 0; i < columns.size(); ++i) out += (i ? ", " : "") + ch_ident(columns[i]);
    return out;
}

// The rows of the keys `conds` that a working table `left` kept as its
// transaction's first read-back found them, each tagged with the index of
// the first condition it meets.
std::string left_copies_sql(std::string_view left, std::span<const std::string> names,
                            std::span<const std::string_view> conds) {
    std::string tag = "multiIf(", where;
    for (size_t r = 0; r < conds.size(); ++r) {
        const std::string cond = "(" + std::string(conds[r]) + ")";
        tag += cond + ", " + std::to_string(r) + ", ";
        where += (r ? " OR " : "") + cond;
    }
    tag += std::to_string(conds.size()) + ")";
    return "SELECT " + tag + " AS _quarry_tag, " + column_list(names) + " FROM " + ch_ident(left) + " WHERE " +
           std::string(kStagedOp) + " = " + std::to_string(kWas) + " AND (" + where +
           ") LIMIT 1 BY _quarry_tag FORMAT TabSeparated";
}

std::vector<std::pair<std::string, std::optional<uint64_t>>> left_staging(const ChUnit& unit,
                                                                          std::string_view dest_table,
                                                                          const platform::CancelToken& cancel);

void put_u64_le(uint64_t v, std::string& out) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A key as one text, its parts length-prefixed so that part boundaries count.
std::string packed(std::span<const std::string_view> key) {
    std::string out;
    for (const std::string_view part : key) {
        out += std::to_string(part.size());
        out.push_back(':');
        out += part;
    }
    return out;
}
std::string packed(std::span<const std::string> key) {
    std::vector<std::string_view> views(key.begin(), key.end());
    return packed(views);
}

double ms(steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The key of a residue row: its cells at the key positions; a null or
// unchanged cell gives an empty part.
Key key_of_cells(std::span<const Cell> cells, std::span<const size_t> key_idx) {
    Key key;
    key.reserve(key_idx.size());
    for (const size_t at : key_idx) {
        const auto* bytes = at < cells.size() ? std::get_if<wire::SharedBytes>(&cells[at]) : nullptr;
        key.emplace_back(bytes ? std::string(bytes->text()) : std::string());
    }
    return key;
}

// The refusal of a value ClickHouse cannot hold, naming the table and the
// column: the first value cell of `cells` that cannot be held, else none.
std::optional<Error> unholdable(std::string_view table, const Layout& layout, std::span<const Cell> cells,
                                bool binary) {
    std::string text;
    for (size_t i = 0; i < cells.size() && i < layout.columns.size() && i < layout.type_ids.size(); ++i) {
        const auto* bytes = std::get_if<wire::SharedBytes>(&cells[i]);
        if (bytes == nullptr) continue;
        std::string_view value = bytes->text();
        if (binary) {
            text.clear();
            wire::pgbindec::render(layout.type_ids[i], value, text);
            value = text;
        }
        if (const auto kind = ch_unholdable(value, layout.type_ids[i])) {
            return Error::transfer("log_based: " + std::string(table) + "." + layout.columns[i] + ": the value '" +
                                   platform::utf8_lossy(value) + "' is " + std::string(*kind) +
                                   ", which ClickHouse cannot store as it is — change it at the source, or leave "
                                   "the row out through a source view, then re-run");
        }
    }
    return std::nullopt;
}

// Renders through `render`; a refusal is told again naming the table and the
// column of the value where one can be found.
template <class F>
void named(std::string_view table, const Layout& layout, std::span<const Cell> cells, bool binary, F&& render) {
    try {
        render();
    } catch (const Error& e) {
        if (e.kind() != ErrorKind::Transfer) throw;
        if (auto told = unholdable(table, layout, cells, binary)) throw *told;
        throw;
    }
}

// The window's residue, one change at a time in arrival order.
// Refuses the first image of `w` holding a decimal the destination's
// column would cut, before anything of the window is written.
void refuse_cut_window(std::string_view dest_table, const Layout& layout,
                       const std::map<std::string, std::string>& types, const Collapsed& w, bool binary) {
    const std::vector<std::optional<uint32_t>> scales = decimal_scales(layout.columns, types, layout.type_ids);
    if (std::any_of(scales.begin(), scales.end(), [](const auto& s) { return s.has_value(); })) {
        for (const pgo::Tuple& row : w.rows)
            refuse_cut_decimals(dest_table, layout.columns, scales, row, layout.type_ids, binary);
        for (const ResidueOp& op : w.residue) {
            std::span<const Cell> cells;
            if (const auto* p = std::get_if<Patch>(&op)) cells = p->cells;
            if (const auto* u = std::get_if<Upsert>(&op)) cells = u->cells;
            if (const auto* r = std::get_if<Rekey>(&op)) cells = r->cells;
            refuse_cut_decimals(dest_table, layout.columns, scales, cells, layout.type_ids, binary);
        }
    }
}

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
          key_oids_(layout.key_oids()) {}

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

    // The rows of the keys `conds` that the working table `left` kept as
    // they were, tagged; the answer stays in `answers`. None for a table of
    // another shape, or one dropped meanwhile.
    const std::string* read_left_copies(const std::string& left, std::span<const std::string> names,
                                        std::span<const std::string_view> conds,
                                        std::deque<std::string>& answers) const {
        try {
            answers.push_back(unit_.read(left_copies_sql(left, names, conds), cancel_));
        } catch (const Error& e) {
            if (e.kind() != ErrorKind::Transfer) throw;
            return nullptr;
        }
        return &answers.back();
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

    [[nodiscard]] std::string condition(const Key& key) const {
        return key_pred(layout_.key_columns, key, key_oids_, binary_);
    }

    ChUnit& unit_;
    const Layout& layout_;
    const std::map<std::string, std::string>& types_;
    bool binary_;
    bool insert_only_;
    const platform::CancelToken& cancel_;
    std::vector<uint32_t> key_oids_;
};

class Residue : ResidueChunks {
public:
    // `span`: where the window starts and its last commit ends; the working
    // tables other runs left of a transaction that began in between hold
    // rows their failed commit deleted.
    Residue(ChUnit& unit, std::string_view table, const Layout& layout, const std::map<std::string, std::string>& types,
            bool binary, bool insert_only, uint64_t version, WindowSpan span, const platform::CancelToken& cancel)
        : ResidueChunks(unit, layout, types, binary, insert_only, cancel),
          table_(table),
          version_(version),
          span_(span),
          row_columns_(insert_only ? insert_only_cols(layout.columns) : layout.columns) {}

    // Renders every key condition and every value the residue carries, the
    // values it reads back left out: a refusal comes before the window's
    // first write.
    void check(std::span<const ResidueOp> ops) const {
        std::string scratch;
        const auto values = [&](std::span<const Cell> image) {
            std::vector<Cell> cells(image.begin(), image.end());
            for (Cell& c : cells)
                if (std::holds_alternative<UnchangedCell>(c)) c = NullCell{};
            scratch.clear();
            named(table_, layout_, cells, binary_, [&] {
                if (binary_) {
                    render_ch_row_cells_binary(cells, layout_.type_ids, scratch);
                } else {
                    render_ch_row_cells(cells, layout_.type_ids, scratch);
                }
            });
        };
        for (const ResidueOp& op : ops) {
            if (const auto* patch = std::get_if<Patch>(&op)) {
                (void)condition(patch->key);
                values(patch->cells);
            } else if (const auto* rekey = std::get_if<Rekey>(&op)) {
                (void)condition(rekey->old_key);
                (void)condition(rekey->new_key);
                values(rekey->cells);
            } else if (const auto* upsert = std::get_if<Upsert>(&op)) {
                (void)condition(key_of_cells(upsert->cells, layout_.key_idx));
                values(upsert->cells);
            } else {
                (void)condition(std::get<DeleteOp>(op).key);
            }
        }
    }

    // Applies the ops in chunks of distinct keys: per chunk one read-back of
    // every masked op, one DELETE of every key the chunk touches, one INSERT
    // of every row it writes.
    void run(std::span<const ResidueOp> ops) {
        chunks(ops, [&](std::vector<Step>& chunk) { apply_chunk(chunk); });
    }

private:
    void apply_chunk(std::vector<Step>& chunk) {
        // One read-back for every op with unchanged cells: each row tagged
        // with the first op whose key condition it meets.
        std::vector<size_t> asking;
        std::vector<size_t> read_cols;  // column positions read, in table order
        for (size_t i = 0; i < chunk.size(); ++i) {
            if (chunk[i].positions.empty()) continue;
            asking.push_back(i);
            for (const size_t p : chunk[i].positions) read_cols.push_back(p);
        }
        std::sort(read_cols.begin(), read_cols.end());
        read_cols.erase(std::unique(read_cols.begin(), read_cols.end()), read_cols.end());
        std::vector<std::optional<std::vector<std::string_view>>> found(asking.size());
        std::string answer;
        if (!asking.empty()) {
            std::vector<std::string> names;
            for (const size_t p : read_cols) names.push_back(layout_.columns[p]);
            std::vector<std::string_view> conds;
            for (const size_t i : asking) conds.push_back(chunk[i].cond);
            answer = unit_.read(readback_sql(table_, names, conds, insert_only_), cancel_);
            for_each_line(answer, [&](std::vector<std::string_view>& fields) {
                const auto tag = parse_u64(fields.front());
                const bool rekey = tag && *tag < asking.size() ? chunk[asking[*tag]].rekey : chunk[asking[0]].rekey;
                if (!tag || *tag >= asking.size() || fields.size() != 1 + read_cols.size() + (insert_only_ ? 1 : 0))
                    throw count_mismatch(rekey);
                if (found[*tag]) return;
                fields.erase(fields.begin());
                // The newest version of an insert-only replica ends with its
                // tombstone flag: a deleted newest version is no row.
                if (insert_only_) {
                    const bool deleted = fields.back() == "1";
                    fields.pop_back();
                    if (deleted) return;
                }
                found[*tag] = std::move(fields);
            });
            take_left_copies(chunk, asking, read_cols, found);
        }

        std::string target, rows;
        for (size_t i = 0, asked = 0; i < chunk.size(); ++i) {
            Step& s = chunk[i];
            if (!s.positions.empty()) {
                const auto& fields = found[asked++];
                if (!fields) {
                    // A key change whose old row is gone was applied before.
                    if (s.rekey) continue;
                    throw Error::transfer(
                        "log_based: masked update for a row missing at the destination — window replay out of "
                        "order?");
                }
                for (const size_t p : s.positions) {
                    const size_t j = static_cast<size_t>(std::lower_bound(read_cols.begin(), read_cols.end(), p) -
                                                         read_cols.begin());
                    auto value = wire::mytsv::tsv_unescape((*fields)[j]);
                    s.cells[p] = value ? Cell(wire::SharedBytes::adopt(std::move(*value))) : Cell(NullCell{});
                }
            }
            // A key change also clears its new key: a row there is one an
            // earlier attempt at this window already moved.
            target += (target.empty() ? "(" : " OR (") + s.cond + ")";
            if (s.rekey) target += " OR (" + s.new_cond + ")";
            if (!s.writes) continue;
            if (!s.upsert) {
                render_residue_row(s.cells, layout_.type_ids, s.positions, binary_, rows);
            } else if (binary_) {
                render_ch_row_cells_binary(s.cells, layout_.type_ids, rows);
            } else {
                render_ch_row_cells(s.cells, layout_.type_ids, rows);
            }
            if (insert_only_) insert_only_suffix(rows, version_, 0);
        }
        if (!target.empty()) unit_.delete_owned(table_, target, cancel_);
        if (!rows.empty()) unit_.insert_owned(table_, row_columns_, std::move(rows), cancel_);
    }

    // A row the member table lacks may be one that an earlier run, taking
    // this window's transaction in parts, deleted in its commit before it
    // failed: that run's working table kept the row as it was.
    void take_left_copies(const std::vector<Step>& chunk, std::span<const size_t> asking,
                          std::span<const size_t> read_cols,
                          std::vector<std::optional<std::vector<std::string_view>>>& found) {
        if (insert_only_ || span_.last_commit == 0) return;
        const auto missing = [&] {
            std::vector<size_t> out;
            for (size_t j = 0; j < asking.size(); ++j)
                if (!found[j]) out.push_back(j);
            return out;
        };
        if (missing().empty()) return;
        if (!left_) {
            left_.emplace();
            for (auto& [name, begins] : left_staging(unit_, table_, cancel_))
                if (begins && *begins >= span_.start && *begins < span_.last_commit) left_->push_back(std::move(name));
        }
        std::vector<std::string> names;
        for (const size_t p : read_cols) names.push_back(layout_.columns[p]);
        for (const std::string& left : *left_) {
            const std::vector<size_t> still = missing();
            if (still.empty()) break;
            std::vector<std::string_view> conds;
            for (const size_t j : still) conds.push_back(chunk[asking[j]].cond);
            const std::string* answer = read_left_copies(left, names, conds, left_answers_);
            if (answer == nullptr) continue;
            parse_tagged(*answer, read_cols.size(), still.size(), [&](size_t r, std::vector<std::string_view>& fields) {
                if (!found[still[r]]) found[still[r]] = std::move(fields);
            });
        }
    }

    static Error count_mismatch(bool rekey) {
        return Error::transfer(rekey ? "log_based: re-key readback column count mismatch"
                                     : "log_based: masked-update readback column count mismatch");
    }

    std::string_view table_;
    uint64_t version_;
    WindowSpan span_;
    std::vector<std::string> row_columns_;
    // The working tables of `span_`, read at the first row the member lacks,
    // and the answers the values found there point into.
    std::optional<std::vector<std::string>> left_;
    std::deque<std::string> left_answers_;
};

}  // namespace

std::string readback_sql(std::string_view table, std::span<const std::string> columns,
                         std::span<const std::string_view> key_conditions, bool insert_only) {
    std::string tag = "multiIf(", where;
    for (size_t i = 0; i < key_conditions.size(); ++i) {
        const std::string cond = "(" + std::string(key_conditions[i]) + ")";
        tag += cond + ", " + std::to_string(i) + ", ";
        where += (i ? " OR " : "") + cond;
    }
    tag += std::to_string(key_conditions.size()) + ")";
    std::string sql = "SELECT " + tag + " AS _quarry_tag, " + column_list(columns);
    if (insert_only) sql += ", _quarry_deleted";
    sql += " FROM " + ch_ident(table) + " WHERE " + where;
    if (insert_only) sql += " ORDER BY _quarry_ver DESC";
    return sql + " LIMIT 1 BY _quarry_tag FORMAT TabSeparated";
}

Applied apply_unit(ChUnit& unit, std::string_view dest_table, std::string_view source_id,
                   const TableWindow<Collapsed>* part, uint64_t position, bool binary,
                   const platform::CancelToken& cancel, WindowSpan span) {
    const bool debug = run_context::debug();
    const steady_clock::time_point start = steady_clock::now();
    ChStore& store = unit.store();
    store.refuse_clustered(dest_table, cancel);
    if (part == nullptr)
        return {0, lease::Watermark::set(std::string(dest_table), std::string(source_id), position, 0)};

    const Collapsed& w = part->body;
    const std::shared_ptr<const Layout> shape = ch_layout(part->layout);
    const Layout& layout = *shape;
    const std::vector<uint32_t> key_oids = layout.key_oids();
    std::optional<std::vector<RbColumn>> row_rb, key_rb;
    const std::map<std::string, std::string> types = unit.column_types(dest_table, cancel);
    if (binary) {
        row_rb = rb_types_for(layout.columns, types, layout.type_ids);
        key_rb = rb_types_for(layout.key_columns, types, key_oids);
    }
    // Every image is checked before the first write: a value the destination
    // would cut leaves the table as it was.
    refuse_cut_window(dest_table, layout, types, w, binary);

    const bool insert_only = store.detect_insert_only(dest_table, cancel);
    const auto render_key = [&](std::span<const std::string> key, std::string& out) {
        if (binary) {
            render_ch_key_binary(key, key_oids, out);
        } else {
            render_ch_key(key, key_oids, out);
        }
    };

    // Everything the window sends in bulk is rendered before its first write:
    // a value the renderers refuse leaves the table as it was.
    const bool keyed_delete = !insert_only && (!w.deletes.empty() || !w.rows.empty());
    // Binary keys whose columns all map go into the key table as RowBinary.
    const auto key_rb_row = [&](const auto& key, std::string& out) {
        for (size_t j = 0; j < key.size() && j < key_rb->size(); ++j) {
            if ((*key_rb)[j].nullable) out.push_back('\0');
            wire::rowbinary::transcode_field((*key_rb)[j], key[j], out);
        }
    };
    std::string key_lines;
    if (keyed_delete) {
        key_lines.reserve(kKeyBuf);
        for (const Key& key : w.deletes) {
            if (key_rb) {
                key_rb_row(key, key_lines);
            } else {
                render_key(key, key_lines);
            }
        }
        std::vector<std::string> key(layout.key_idx.size());
        for (const pgo::Tuple& row : w.rows) {
            const std::vector<std::string_view> refs = row_key_refs(row, layout.key_idx);
            if (key_rb) {
                key_rb_row(refs, key_lines);
            } else if (binary) {
                key.assign(refs.begin(), refs.end());
                render_ch_key_binary(key, key_oids, key_lines);
            } else {
                render_ch_key(refs, key_oids, key_lines);
            }
        }
    }
    // The keys go into the run's key table (a working table of the run, not
    // the destination) on a thread of their own while the rows are rendered;
    // the destination's first write waits for both, and no other call is
    // made on the unit meanwhile.
    std::optional<platform::Task<KeyTable>> keys_in;
    if (keyed_delete) {
        keys_in.emplace(platform::Task<KeyTable>::spawn(
            cancel, [&unit, &layout, dest_table, body = std::move(key_lines), rb = key_rb.has_value(),
                     rows = w.deletes.size() + w.rows.size()](const platform::CancelToken& c) mutable {
                return unit.insert_keys(dest_table, layout.key_columns, std::move(body), rb, rows, c);
            }));
    }
    std::string images;
    if (!w.rows.empty() && row_rb) {
        images.reserve(kRowBuf);
        // An insert-only replica's rows end with the window's version and
        // the not-deleted flag.
        std::string suffix;
        if (insert_only) {
            put_u64_le(position, suffix);
            suffix.push_back('\0');
        }
        try {
            render_ch_rows_rb(w.rows, *row_rb, suffix, images);
        } catch (const Error& e) {
            if (e.kind() != ErrorKind::Transfer) throw;
            for (const pgo::Tuple& row : w.rows)
                if (auto told = unholdable(dest_table, layout, row.to_cells(), binary)) throw *told;
            throw;
        }
    } else if (!w.rows.empty()) {
        images.reserve(kRowBuf);
        for (const pgo::Tuple& row : w.rows) {
            const auto text = [&] {
                if (binary) {
                    render_ch_row_binary_as_text(row, layout.type_ids, images);
                } else {
                    render_ch_row(row, layout.type_ids, images);
                }
            };
            try {
                text();
            } catch (const Error& e) {
                if (e.kind() != ErrorKind::Transfer) throw;
                if (auto told = unholdable(dest_table, layout, row.to_cells(), binary)) throw *told;
                throw;
            }
            if (insert_only) insert_only_suffix(images, position, 0);
        }
    }
    std::string tombstones;
    if (insert_only && !w.deletes.empty()) {
        // A deleted key that the window wrote again keeps its new version
        // (a tombstone of the same version would hide it); the residue
        // deletes its keys itself.
        std::unordered_set<std::string> written;
        for (const pgo::Tuple& row : w.rows) written.insert(packed(row_key_refs(row, layout.key_idx)));
        for (const ResidueOp& op : w.residue) {
            if (const auto* p = std::get_if<Patch>(&op)) written.insert(packed(p->key));
            if (const auto* r = std::get_if<Rekey>(&op)) {
                written.insert(packed(r->old_key));
                written.insert(packed(r->new_key));
            }
            if (const auto* u = std::get_if<Upsert>(&op))
                written.insert(packed(key_of_cells(u->cells, layout.key_idx)));
            if (const auto* d = std::get_if<DeleteOp>(&op)) written.insert(packed(d->key));
        }
        for (const Key& key : w.deletes) {
            if (written.contains(packed(key))) continue;
            if (tombstones.empty()) tombstones.reserve(kKeyBuf);
            if (key_rb) {
                key_rb_row(key, tombstones);
                put_u64_le(position, tombstones);
                tombstones.push_back('\1');
                continue;
            }
            render_key(key, tombstones);
            insert_only_suffix(tombstones, position, 1);
        }
    }

    std::optional<Residue> residue;
    if (!w.residue.empty()) {
        residue.emplace(unit, dest_table, layout, types, binary, insert_only, position, span, cancel);
        residue->check(w.residue);
    }

    std::optional<KeyTable> kt;
    if (keys_in) {
        platform::TaskResult<KeyTable> in = keys_in->join(cancel);
        keys_in.reset();
        if (!in.ok()) {
            if (in.error().payload) std::rethrow_exception(in.error().payload);
            throw Error::cancelled("log_based: the key table's insert: " + in.error().reason);
        }
        kt = std::move(in.value());
    }

    // A date the server holds no value for fails the window before its first write to the table.
    if (!w.rows.empty())
        unit.check_dates(dest_table, insert_only ? insert_only_cols(layout.columns) : layout.columns, images,
                         row_rb.has_value(), cancel);

    if (w.truncate) unit.clear_owned(dest_table, cancel);
    const steady_clock::time_point cleared = steady_clock::now();

    if (kt) {
        const std::string keys = column_list(layout.key_columns);
        const std::string lhs = layout.key_columns.size() == 1 ? keys : "(" + keys + ")";
        unit.delete_owned(dest_table, lhs + " IN (" + kt->select(layout.key_columns) + ")", cancel);
    }
    const steady_clock::time_point deleted = steady_clock::now();

    if (!w.rows.empty()) {
        const std::vector<std::string> columns = insert_only ? insert_only_cols(layout.columns) : layout.columns;
        if (row_rb) {
            unit.insert_owned_rb(dest_table, columns, std::move(images), cancel);
        } else {
            unit.insert_owned(dest_table, columns, std::move(images), cancel);
        }
    }
    if (!tombstones.empty()) {
        const std::vector<std::string> columns = insert_only_cols(layout.key_columns);
        if (key_rb) {
            unit.insert_owned_rb(dest_table, columns, std::move(tombstones), cancel);
        } else {
            unit.insert_owned(dest_table, columns, std::move(tombstones), cancel);
        }
    }
    const steady_clock::time_point inserted = steady_clock::now();

    if (residue) residue->run(w.residue);

    if (debug) {
        const steady_clock::time_point end = steady_clock::now();
        std::fprintf(stderr,
                     "[apply] %s up=%zu del=%zu res=%zu trunc=%.1fms clear=%.1fms ins=%.1fms residue=%.1fms "
                     "total=%.1fms\n",
                     std::string(dest_table).c_str(), w.rows.size(), w.deletes.size(), w.residue.size(),
                     ms(cleared - start), ms(deleted - cleared), ms(inserted - deleted), ms(end - inserted),
                     ms(end - start));
    }
    return {w.events, lease::Watermark::set(std::string(dest_table), std::string(source_id), position, w.events)};
}

// ---- a transaction in parts ----

namespace {

std::vector<std::string> staged_cols(std::span<const std::string> columns) {
    std::vector<std::string> out(columns.begin(), columns.end());
    out.emplace_back(kStagedSeq);
    out.emplace_back(kStagedOp);
    return out;
}

// Ends the TabSeparated line in `out` with the change's number and kind.
void staged_suffix(std::string& out, uint64_t seq, uint8_t op) { insert_only_suffix(out, seq, op); }
void staged_suffix_rb(std::string& out, uint64_t seq, uint8_t op) {
    put_u64_le(seq, out);
    out.push_back(static_cast<char>(op));
}

// The changes of the working table that still count: the images and
// deletes after its last truncate.
std::string live_changes(const ChStaging& st) {
    return std::string(kStagedSeq) + " > " + std::to_string(st.truncated) + " AND " + std::string(kStagedOp) + " < " +
           std::to_string(kTruncate);
}

// The working table of `dest_table` made anew for a transaction's first
// part: the member table's columns as they are, and the change's number and
// kind.
ChStaging make_staging(ChUnit& unit, std::string_view dest_table, std::shared_ptr<const Layout> layout,
                       const std::map<std::string, std::string>& types, const platform::CancelToken& cancel) {
    for (const std::string& c : layout->columns) {
        if (c == kStagedSeq || c == kStagedOp)
            throw Error::invalid_input("log_based: " + std::string(dest_table) + "." + c +
                                       ": the column's name is one quarry keeps for its working tables — rename it "
                                       "at the source, or raise QUARRY_TX_BUF_BYTES above the largest transaction");
    }
    ChStaging st;
    st.dest_table = std::string(dest_table);
    st.table = naming::artifact_ident_tok(dest_table, naming::Artifact::Cdc, 1024, unit.token());
    st.layout = std::move(layout);
    // Its statements carry no fence (only this run writes it): the claim is
    // proved first.
    unit.keep(false, cancel);
    (void)unit.store().conn().exec(
        "CREATE OR REPLACE TABLE " + ch_ident(st.table) + " ENGINE = MergeTree ORDER BY tuple() AS SELECT " +
            column_list(st.layout->columns) + ", toUInt64(0) AS " + std::string(kStagedSeq) + ", toUInt8(0) AS " +
            std::string(kStagedOp) + " FROM " + ch_ident(dest_table) + " WHERE 0",
        clickhouse::Idempotent::Yes, cancel);
    std::map<std::string, std::string> shape;
    for (const std::string& c : st.layout->columns) {
        const auto it = types.find(c);
        if (it == types.end())
            throw Error::transfer("log_based: column " + c + " is not in the destination table " +
                                  std::string(dest_table));
        shape.emplace(c, it->second);
    }
    shape.emplace(std::string(kStagedSeq), "UInt64");
    shape.emplace(std::string(kStagedOp), "UInt8");
    unit.store().remember_shape(st.table, std::move(shape));
    return st;
}

// The working tables that other runs of `dest_table` left behind (killed,
// or failed before the window of their transaction's commit closed), each
// with the position its transaction begins at (none: unreadable).
std::vector<std::pair<std::string, std::optional<uint64_t>>> left_staging(const ChUnit& unit,
                                                                          std::string_view dest_table,
                                                                          const platform::CancelToken& cancel) {
    const auto [head, suffix] = naming::artifact_match(dest_table, naming::Artifact::Cdc, 1024);
    const std::string own = naming::artifact_ident_tok(dest_table, naming::Artifact::Cdc, 1024, unit.token());
    const std::string answer =
        unit.read("SELECT name FROM system.tables WHERE database = currentDatabase() AND startsWith(name, '" +
                      ch_str(head) + "') AND endsWith(name, '" + ch_str(suffix) + "') AND length(name) = " +
                      std::to_string(head.size() + 16 + suffix.size()) + " ORDER BY name FORMAT TabSeparatedRaw",
                  cancel);
    std::vector<std::pair<std::string, std::optional<uint64_t>>> out;
    for (std::string_view rest(answer); !rest.empty();) {
        const size_t nl = rest.find('\n');
        std::string_view name = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (name.ends_with('\r')) name.remove_suffix(1);
        if (name.empty() || name == own || !naming::parse_peer(name, naming::Artifact::Cdc)) continue;
        std::optional<uint64_t> begins;
        try {
            begins = parse_u64(platform::trim_unicode(
                unit.read("SELECT max(" + std::string(kStagedSeq) + ") FROM " + ch_ident(name) + " WHERE " +
                              std::string(kStagedOp) + " = " + std::to_string(kBegins) + " FORMAT TabSeparatedRaw",
                          cancel)));
        } catch (const Error& e) {
            // A table of another shape, or one dropped meanwhile.
            if (e.kind() != ErrorKind::Transfer) throw;
        }
        out.emplace_back(std::string(name), begins);
    }
    return out;
}

// The residue of a part staged in arrival order: each change's missing
// values read back from what the transaction staged before it (its newest
// change of the key), else from the member table, and the change staged as
// a whole image or a delete. Chunks of distinct keys as in the apply.
class StagedResidue : ResidueChunks {
public:
    StagedResidue(ChUnit& unit, ChStaging& st, const std::map<std::string, std::string>& types, bool binary,
                  bool insert_only, const platform::CancelToken& cancel)
        : ResidueChunks(unit, *st.layout, types, binary, insert_only, cancel), st_(st) {}

    void run(std::span<const ResidueOp> ops) {
        chunks(ops, [&](std::vector<Step>& chunk) { stage_chunk(chunk); });
    }

private:
    void stage_chunk(std::vector<Step>& chunk) {
        std::vector<size_t> asking;
        std::vector<size_t> read_cols;
        for (size_t i = 0; i < chunk.size(); ++i) {
            if (chunk[i].positions.empty()) continue;
            asking.push_back(i);
            for (const size_t p : chunk[i].positions) read_cols.push_back(p);
        }
        std::sort(read_cols.begin(), read_cols.end());
        read_cols.erase(std::unique(read_cols.begin(), read_cols.end()), read_cols.end());
        // Per asking op: unknown yet, gone, or the values.
        enum class Found : uint8_t { Unknown, Gone, Values };
        std::vector<Found> state(asking.size(), Found::Unknown);
        std::vector<std::vector<std::string_view>> found(asking.size());
        std::string staged_answer, dest_answer;
        std::deque<std::string> left_answers;
        if (!asking.empty()) {
            std::vector<std::string> names;
            for (const size_t p : read_cols) names.push_back(layout_.columns[p]);
            std::string tag = "multiIf(", where;
            for (size_t j = 0; j < asking.size(); ++j) {
                const std::string cond = "(" + chunk[asking[j]].cond + ")";
                tag += cond + ", " + std::to_string(j) + ", ";
                where += (j ? " OR " : "") + cond;
            }
            tag += std::to_string(asking.size()) + ")";
            // The newest change the transaction staged for each key.
            staged_answer = unit_.read("SELECT " + tag + " AS _quarry_tag, " + column_list(names) + ", " +
                                           std::string(kStagedOp) + " FROM " + ch_ident(st_.table) + " WHERE " +
                                           live_changes(st_) + " AND (" + where + ") ORDER BY " +
                                           std::string(kStagedSeq) + " DESC LIMIT 1 BY _quarry_tag FORMAT TabSeparated",
                                       cancel_);
            parse_tagged(staged_answer, read_cols.size() + 1, asking.size(),
                         [&](size_t j, std::vector<std::string_view>& fields) {
                             if (state[j] != Found::Unknown) return;
                             const bool gone = fields.back() != std::to_string(kImage);
                             fields.pop_back();
                             state[j] = gone ? Found::Gone : Found::Values;
                             found[j] = std::move(fields);
                         });
            // The keys the transaction has not touched yet, from the member
            // table; none after a staged truncate.
            std::vector<size_t> rest;
            for (size_t j = 0; j < asking.size(); ++j)
                if (state[j] == Found::Unknown) rest.push_back(j);
            if (!rest.empty() && st_.truncated == 0) {
                std::vector<std::string_view> conds;
                for (const size_t j : rest) conds.push_back(chunk[asking[j]].cond);
                dest_answer = unit_.read(readback_sql(st_.dest_table, names, conds, insert_only_), cancel_);
                const std::vector<size_t> asked_dest = rest;
                std::vector<std::string_view> found_conds;
                parse_tagged(dest_answer, read_cols.size() + (insert_only_ ? 1 : 0), rest.size(),
                             [&](size_t r, std::vector<std::string_view>& fields) {
                                 const size_t j = rest[r];
                                 if (state[j] != Found::Unknown) return;
                                 if (insert_only_) {
                                     const bool deleted = fields.back() == "1";
                                     fields.pop_back();
                                     if (deleted) {
                                         state[j] = Found::Gone;
                                         return;
                                     }
                                 }
                                 state[j] = Found::Values;
                                 found[j] = std::move(fields);
                             });
                // The rows read back are kept as they are, whole.
                for (const size_t j : asked_dest)
                    if (state[j] == Found::Values) found_conds.push_back(chunk[asking[j]].cond);
                if (!insert_only_) keep_was(st_.dest_table, found_conds);
                // A row the member table lacks may be one the commit of an
                // earlier run deleted before it failed to write the final
                // rows: that run's working table kept it.
                rest.clear();
                for (const size_t j : asked_dest)
                    if (state[j] == Found::Unknown) rest.push_back(j);
                if (!rest.empty() && !insert_only_) {
                    // Only those of this very transaction.
                    if (!st_.left) {
                        st_.left.emplace();
                        for (auto& [name, begins] : left_staging(unit_, st_.dest_table, cancel_))
                            if (begins == st_.begins) st_.left->push_back(std::move(name));
                    }
                    for (const std::string& left : *st_.left) {
                        std::vector<size_t> still;
                        for (const size_t j : rest)
                            if (state[j] == Found::Unknown) still.push_back(j);
                        if (still.empty()) break;
                        std::vector<std::string_view> conds;
                        for (const size_t j : still) conds.push_back(chunk[asking[j]].cond);
                        const std::string* answer = read_left_copies(left, names, conds, left_answers);
                        if (answer == nullptr) continue;
                        std::vector<std::string_view> kept;
                        parse_tagged(*answer, read_cols.size(), still.size(),
                                     [&](size_t r, std::vector<std::string_view>& fields) {
                                         const size_t j = still[r];
                                         if (state[j] != Found::Unknown) return;
                                         state[j] = Found::Values;
                                         found[j] = std::move(fields);
                                         kept.push_back(chunk[asking[j]].cond);
                                     });
                        keep_was(left, kept, true);
                    }
                }
            }
        }

        std::string images, deletes;
        const std::vector<uint32_t> key_types = key_oids_;
        const auto stage_delete = [&](const Key& key) {
            if (binary_) {
                render_ch_key_binary(key, key_types, deletes);
            } else {
                render_ch_key(key, key_types, deletes);
            }
            staged_suffix(deletes, st_.next++, kDelete);
        };
        for (size_t i = 0, asked = 0; i < chunk.size(); ++i) {
            Step& s = chunk[i];
            if (!s.positions.empty()) {
                const size_t j = asked++;
                if (state[j] != Found::Values) {
                    // A key change whose old row is gone was applied before.
                    if (s.rekey) continue;
                    throw Error::transfer(
                        "log_based: masked update for a row missing at the destination — window replay out of "
                        "order?");
                }
                for (const size_t p : s.positions) {
                    const size_t k = static_cast<size_t>(std::lower_bound(read_cols.begin(), read_cols.end(), p) -
                                                         read_cols.begin());
                    auto value = wire::mytsv::tsv_unescape(found[j][k]);
                    s.cells[p] = value ? Cell(wire::SharedBytes::adopt(std::move(*value))) : Cell(NullCell{});
                }
            }
            if (s.rekey || !s.writes) stage_delete(s.key);
            if (!s.writes) continue;
            named(st_.dest_table, layout_, s.cells, binary_, [&] {
                if (!s.upsert) {
                    render_residue_row(s.cells, layout_.type_ids, s.positions, binary_, images);
                } else if (binary_) {
                    render_ch_row_cells_binary(s.cells, layout_.type_ids, images);
                } else {
                    render_ch_row_cells(s.cells, layout_.type_ids, images);
                }
            });
            staged_suffix(images, st_.next++, kImage);
        }
        if (!deletes.empty())
            unit_.insert_owned(st_.table, staged_cols(layout_.key_columns), std::move(deletes), cancel_);
        if (!images.empty()) unit_.insert_owned(st_.table, staged_cols(layout_.columns), std::move(images), cancel_);
    }

    // Copies the rows of `from` (the member table, or with `staged` another
    // run's kept rows) that meet `conds` into the working table as kept rows.
    void keep_was(std::string_view from, std::span<const std::string_view> conds, bool staged = false) {
        if (conds.empty()) return;
        std::string where;
        for (size_t i = 0; i < conds.size(); ++i) where += (i ? " OR (" : "(") + std::string(conds[i]) + ")";
        if (staged) where = std::string(kStagedOp) + " = " + std::to_string(kWas) + " AND (" + where + ")";
        const std::string cols = column_list(layout_.columns);
        unit_.keep(false, cancel_);
        (void)unit_.exec_owned("INSERT INTO " + ch_ident(st_.table) + " (" + cols + ", " + std::string(kStagedSeq) +
                                   ", " + std::string(kStagedOp) + ") SELECT " + cols + ", toUInt64(0), toUInt8(" +
                                   std::to_string(kWas) + ") FROM " + ch_ident(from) + " WHERE (" + where + ") AND " +
                                   unit_.pred(),
                               cancel_);
    }

    ChStaging& st_;
};

}  // namespace

uint64_t stage_part(ChUnit& unit, std::string_view dest_table, const TableWindow<Collapsed>* part, bool binary,
                    uint64_t begins, const platform::CancelToken& cancel) {
    ChStore& store = unit.store();
    store.refuse_clustered(dest_table, cancel);
    if (part == nullptr) return 0;
    const Collapsed& w = part->body;
    const std::shared_ptr<const Layout> shape = ch_layout(part->layout);
    const Layout& layout = *shape;
    const std::map<std::string, std::string> types = unit.column_types(dest_table, cancel);
    std::optional<ChStaging>& st = unit.staging();
    if (!st) {
        st = make_staging(unit, dest_table, shape, types, cancel);
        st->begins = begins;
        std::string line = std::to_string(begins) + "\t" + std::to_string(kBegins) + "\n";
        unit.insert_owned(st->table, staged_cols({}), std::move(line), cancel);
    } else if (st->dest_table != dest_table || st->layout->columns != layout.columns ||
               st->layout->key_columns != layout.key_columns) {
        throw Error::transfer("log_based: " + std::string(dest_table) +
                              ": the table's columns changed inside a transaction larger than QUARRY_TX_BUF_BYTES — "
                              "raise QUARRY_TX_BUF_BYTES above the transaction's size and re-run");
    }
    const std::vector<uint32_t> key_oids = layout.key_oids();
    std::optional<std::vector<RbColumn>> row_rb, key_rb;
    if (binary) {
        row_rb = rb_types_for(layout.columns, types, layout.type_ids);
        key_rb = rb_types_for(layout.key_columns, types, key_oids);
    }
    // The working table has the member table's types: a value they would
    // cut is refused here as the apply refuses it.
    refuse_cut_window(dest_table, layout, types, w, binary);

    // In the apply's order: the truncate, the deleted keys, the final
    // images, then the residue.
    if (w.truncate) {
        st->truncated = st->next++;
        std::string line = std::to_string(st->truncated) + "\t" + std::to_string(kTruncate) + "\n";
        unit.insert_owned(st->table, staged_cols({}), std::move(line), cancel);
    }
    if (!w.deletes.empty()) {
        std::string keys;
        keys.reserve(kKeyBuf);
        for (const Key& key : w.deletes) {
            if (key_rb) {
                for (size_t j = 0; j < key.size() && j < key_rb->size(); ++j) {
                    if ((*key_rb)[j].nullable) keys.push_back('\0');
                    wire::rowbinary::transcode_field((*key_rb)[j], key[j], keys);
                }
                staged_suffix_rb(keys, st->next++, kDelete);
            } else {
                if (binary) {
                    render_ch_key_binary(key, key_oids, keys);
                } else {
                    render_ch_key(key, key_oids, keys);
                }
                staged_suffix(keys, st->next++, kDelete);
            }
        }
        const std::vector<std::string> cols = staged_cols(layout.key_columns);
        if (key_rb) {
            unit.insert_owned_rb(st->table, cols, std::move(keys), cancel);
        } else {
            unit.insert_owned(st->table, cols, std::move(keys), cancel);
        }
    }
    if (!w.rows.empty()) {
        std::string images;
        images.reserve(kRowBuf);
        for (const pgo::Tuple& row : w.rows) {
            try {
                if (row_rb) {
                    render_ch_row_rb(row, *row_rb, images);
                    staged_suffix_rb(images, st->next++, kImage);
                    continue;
                }
                if (binary) {
                    render_ch_row_binary_as_text(row, layout.type_ids, images);
                } else {
                    render_ch_row(row, layout.type_ids, images);
                }
            } catch (const Error& e) {
                if (e.kind() != ErrorKind::Transfer) throw;
                if (auto told = unholdable(dest_table, layout, row.to_cells(), binary)) throw *told;
                throw;
            }
            staged_suffix(images, st->next++, kImage);
        }
        const std::vector<std::string> cols = staged_cols(layout.columns);
        if (row_rb) {
            unit.insert_owned_rb(st->table, cols, std::move(images), cancel);
        } else {
            unit.insert_owned(st->table, cols, std::move(images), cancel);
        }
    }
    if (!w.residue.empty()) {
        StagedResidue residue(unit, *st, types, binary, store.detect_insert_only(dest_table, cancel), cancel);
        residue.run(w.residue);
    }
    // A fresh reading after the part's writes: the unit may wait for the
    // next part as long as its claim holds, not only as long as this pin.
    unit.keep(true, cancel);
    return w.events;
}

void apply_staged(ChUnit& unit, uint64_t position, const platform::CancelToken& cancel) {
    const bool debug = run_context::debug();
    const steady_clock::time_point start = steady_clock::now();
    std::optional<ChStaging>& st = unit.staging();
    if (!st) throw Error::transfer("log_based: internal: no staged transaction to apply");
    ChStore& store = unit.store();
    const std::string& dest_table = st->dest_table;
    const Layout& layout = *st->layout;
    const bool insert_only = store.detect_insert_only(dest_table, cancel);
    const std::string cols = column_list(layout.columns);
    const std::string keys = column_list(layout.key_columns);
    const std::string live = live_changes(*st);
    // Each key's newest change, found by the server.
    const std::string newest = "(SELECT " + cols + ", " + std::string(kStagedOp) + " FROM " + ch_ident(st->table) +
                               " WHERE " + live + " ORDER BY " + std::string(kStagedSeq) + " DESC LIMIT 1 BY " + keys +
                               ")";
    const auto image_of = [&](uint8_t op) { return " WHERE " + std::string(kStagedOp) + " = " + std::to_string(op); };

    if (st->truncated != 0) unit.clear_owned(dest_table, cancel);
    const steady_clock::time_point cleared = steady_clock::now();
    if (!insert_only) {
        const KeyTable kt = unit.insert_keys_from(dest_table, layout.key_columns,
                                                  ch_ident(st->table) + " WHERE " + live, st->next - 1, cancel);
        const std::string lhs = layout.key_columns.size() == 1 ? keys : "(" + keys + ")";
        unit.delete_owned(dest_table, lhs + " IN (" + kt.select(layout.key_columns) + ")", cancel);
    }
    const steady_clock::time_point deleted = steady_clock::now();
    unit.keep(false, cancel);
    if (!insert_only) {
        (void)unit.exec_owned("INSERT INTO " + ch_ident(dest_table) + " (" + cols + ") SELECT " + cols + " FROM " +
                                  newest + image_of(kImage) + " AND " + unit.pred(),
                              cancel);
    } else {
        // New versions at the commit's position, tombstones for the keys
        // whose newest change is a delete.
        const std::string ver = std::to_string(position);
        (void)unit.exec_owned("INSERT INTO " + ch_ident(dest_table) + " (" + cols +
                                  ", _quarry_ver, _quarry_deleted) SELECT " + cols + ", toUInt64(" + ver +
                                  "), toUInt8(0) FROM " + newest + image_of(kImage) + " AND " + unit.pred(),
                              cancel);
        unit.keep(false, cancel);
        (void)unit.exec_owned("INSERT INTO " + ch_ident(dest_table) + " (" + keys +
                                  ", _quarry_ver, _quarry_deleted) SELECT " + keys + ", toUInt64(" + ver +
                                  "), toUInt8(1) FROM " + newest + image_of(kDelete) + " AND " + unit.pred(),
                              cancel);
    }
    if (debug) {
        const steady_clock::time_point end = steady_clock::now();
        std::fprintf(stderr, "[apply] %s staged=%llu trunc=%s clear=%.1fms delete=%.1fms ins=%.1fms total=%.1fms\n",
                     dest_table.c_str(), static_cast<unsigned long long>(st->next - 1),
                     st->truncated != 0 ? "yes" : "no", ms(cleared - start), ms(deleted - cleared), ms(end - deleted),
                     ms(end - start));
    }
}

void drop_passed_staging(ChUnit& unit, const platform::CancelToken& cancel) {
    const std::optional<ChStaging>& st = unit.staging();
    if (!st) return;
    // A transaction that begins where this one does is this one; one that
    // begins before it was committed before it.
    for (const auto& [left, begins] : left_staging(unit, st->dest_table, cancel))
        if (begins && *begins <= st->begins)
            (void)unit.store().conn().exec("DROP TABLE IF EXISTS " + ch_ident(left), clickhouse::Idempotent::Yes,
                                           cancel);
}

void drop_applied_staging(ChUnit& unit, const platform::CancelToken& cancel) {
    ChStore& store = unit.store();
    for (const auto& [table, last_commit] : unit.whole()) {
        if (!store.left_staging_known(table)) {
            std::vector<std::pair<std::string, uint64_t>> left;
            // A table whose begin does not read is left as it is, as at a commit in parts.
            for (auto& [name, begins] : left_staging(unit, table, cancel))
                if (begins) left.emplace_back(std::move(name), *begins);
            store.set_left_staging(table, std::move(left));
        }
        for (const std::string& name : store.take_left_staging_before(table, last_commit))
            (void)store.conn().exec("DROP TABLE IF EXISTS " + ch_ident(name), clickhouse::Idempotent::Yes, cancel);
    }
}

void drop_staging(ChUnit& unit, const platform::CancelToken& cancel) {
    const std::optional<ChStaging>& st = unit.staging();
    if (!st) return;
    (void)unit.store().conn().exec("DROP TABLE IF EXISTS " + ch_ident(st->table), clickhouse::Idempotent::Yes, cancel);
}

}  // namespace quarry::logbased::dest_ch
