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
// The row that marks a whole window's working table: its number is the
// position the window starts at.
constexpr uint8_t kWindowStart = 5;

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

// ---- the forms a window's rows and keys go in ----
//
// Picked once per window, before its loops: RowBinary where every column of
// the list maps, else TabSeparated lines of the text cells, or of the binary
// cells each turned into PostgreSQL's text first. Each form also ends a row
// or key with a number and a one-byte flag (an insert-only replica's version
// and tombstone flag, a staged change's number and kind).

void rb_ending(std::string& out, uint64_t n, uint8_t flag) {
    put_u64_le(n, out);
    out.push_back(static_cast<char>(flag));
}

// Keys as RowBinary rows of their columns.
class RbKeys {
public:
    explicit RbKeys(std::span<const RbColumn> columns) : columns_(columns) {}
    template <class K>
    void operator()(const K& key, std::string& out) const {
        for (size_t j = 0; j < key.size() && j < columns_.size(); ++j) {
            if (columns_[j].nullable) out.push_back('\0');
            wire::rowbinary::transcode_field(columns_[j], key[j], out);
        }
    }
    static void end(std::string& out, uint64_t n, uint8_t flag) { rb_ending(out, n, flag); }

private:
    std::span<const RbColumn> columns_;
};

// Keys of binary values as TabSeparated lines.
class BinaryKeys {
public:
    explicit BinaryKeys(std::span<const uint32_t> type_ids) : type_ids_(type_ids) {}
    void operator()(std::span<const std::string> key, std::string& out) const {
        render_ch_key_binary(key, type_ids_, out);
    }
    void operator()(std::span<const std::string_view> key, std::string& out) {
        owned_.assign(key.begin(), key.end());
        render_ch_key_binary(owned_, type_ids_, out);
    }
    static void end(std::string& out, uint64_t n, uint8_t flag) { insert_only_suffix(out, n, flag); }

private:
    std::span<const uint32_t> type_ids_;
    std::vector<std::string> owned_;  // a key of views, as the renderer takes it
};

// Keys of text values as TabSeparated lines.
class TextKeys {
public:
    explicit TextKeys(std::span<const uint32_t> type_ids) : type_ids_(type_ids) {}
    void operator()(std::span<const std::string> key, std::string& out) const { render_ch_key(key, type_ids_, out); }
    void operator()(std::span<const std::string_view> key, std::string& out) const {
        render_ch_key(key, type_ids_, out);
    }
    static void end(std::string& out, uint64_t n, uint8_t flag) { insert_only_suffix(out, n, flag); }

private:
    std::span<const uint32_t> type_ids_;
};

// Row images as RowBinary rows.
class RbRows {
public:
    explicit RbRows(std::span<const RbColumn> columns) : columns_(columns) {}
    void operator()(const pgo::Tuple& row, std::string& out) const { render_ch_row_rb(row, columns_, out); }
    static void end(std::string& out, uint64_t n, uint8_t flag) { rb_ending(out, n, flag); }

private:
    std::span<const RbColumn> columns_;
};

// Row images of binary values as TabSeparated lines.
class BinaryRows {
public:
    explicit BinaryRows(std::span<const uint32_t> type_ids) : type_ids_(type_ids) {}
    void operator()(const pgo::Tuple& row, std::string& out) const {
        render_ch_row_binary_as_text(row, type_ids_, out);
    }
    static void end(std::string& out, uint64_t n, uint8_t flag) { insert_only_suffix(out, n, flag); }

private:
    std::span<const uint32_t> type_ids_;
};

// Row images of text values as TabSeparated lines.
class TextRows {
public:
    explicit TextRows(std::span<const uint32_t> type_ids) : type_ids_(type_ids) {}
    void operator()(const pgo::Tuple& row, std::string& out) const { render_ch_row(row, type_ids_, out); }
    static void end(std::string& out, uint64_t n, uint8_t flag) { insert_only_suffix(out, n, flag); }

private:
    std::span<const uint32_t> type_ids_;
};

// What the apply or the staging of one member's window settles before its
// first row: the layout, the member table's column types and the forms of
// its rows and keys.
struct WindowPlan {
    std::string_view dest_table;
    std::shared_ptr<const Layout> shape;
    std::map<std::string, std::string> types;
    std::vector<uint32_t> key_oids;
    // The RowBinary columns of the rows and of the keys; none: TabSeparated.
    std::optional<std::vector<RbColumn>> row_rb, key_rb;
    bool binary = false;

    [[nodiscard]] const Layout& layout() const { return *shape; }

    // Calls `f` with the renderer of the window's keys.
    template <class F>
    void with_keys(F&& f) const {
        if (key_rb) {
            RbKeys keys(*key_rb);
            f(keys);
        } else if (binary) {
            BinaryKeys keys(key_oids);
            f(keys);
        } else {
            TextKeys keys(key_oids);
            f(keys);
        }
    }
    // Calls `f` with the renderer of the window's row images.
    template <class F>
    void with_rows(F&& f) const {
        if (row_rb) {
            RbRows rows(*row_rb);
            f(rows);
        } else if (binary) {
            BinaryRows rows(layout().type_ids);
            f(rows);
        } else {
            TextRows rows(layout().type_ids);
            f(rows);
        }
    }
};

// The plan of `part` into `dest_table`; `binary`: its cells are PostgreSQL
// binary values.
WindowPlan plan_window(const ChUnit& unit, std::string_view dest_table, const TableWindow<Collapsed>& part,
                       bool binary, const platform::CancelToken& cancel) {
    WindowPlan plan;
    plan.dest_table = dest_table;
    plan.shape = ch_layout(part.layout);
    plan.types = unit.column_types(dest_table, cancel);
    plan.key_oids = plan.layout().key_oids();
    plan.binary = binary;
    if (binary) {
        plan.row_rb = rb_types_for(plan.layout().columns, plan.types, plan.layout().type_ids);
        plan.key_rb = rb_types_for(plan.layout().key_columns, plan.types, plan.key_oids);
    }
    return plan;
}

// Renders `row` through `render`; a refusal is told again naming the table
// and the column of the value where one can be found.
template <class F>
void render_named(const WindowPlan& plan, const pgo::Tuple& row, F&& render) {
    try {
        render();
    } catch (const Error& e) {
        if (e.kind() != ErrorKind::Transfer) throw;
        if (auto told = unholdable(plan.dest_table, plan.layout(), row.to_cells(), plan.binary)) throw *told;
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

// ---- the working tables ----

std::vector<std::string> staged_cols(std::span<const std::string> columns) {
    std::vector<std::string> out(columns.begin(), columns.end());
    out.emplace_back(kStagedSeq);
    out.emplace_back(kStagedOp);
    return out;
}

// Ends the TabSeparated line in `out` with the change's number and kind.
void staged_suffix(std::string& out, uint64_t seq, uint8_t op) { insert_only_suffix(out, seq, op); }

// The changes of the working table that still count: the images and
// deletes after its last truncate.
std::string live_changes(const ChStaging& st) {
    return std::string(kStagedSeq) + " > " + std::to_string(st.truncated) + " AND " + std::string(kStagedOp) + " < " +
           std::to_string(kTruncate);
}

// Makes `table` anew as a working table of `dest_table`: the member table's
// columns as they are, and the change's number and kind.
void make_working_table(ChUnit& unit, std::string_view table, std::string_view dest_table, const Layout& layout,
                        const std::map<std::string, std::string>& types, const platform::CancelToken& cancel) {
    for (const std::string& c : layout.columns) {
        if (c == kStagedSeq || c == kStagedOp)
            throw Error::invalid_input("log_based: " + std::string(dest_table) + "." + c +
                                       ": the column's name is one quarry keeps for its working tables — rename it "
                                       "at the source, or raise QUARRY_TX_BUF_BYTES above the largest transaction");
    }
    std::map<std::string, std::string> shape;
    for (const std::string& c : layout.columns) {
        const auto it = types.find(c);
        if (it == types.end())
            throw Error::transfer("log_based: column " + c + " is not in the destination table " +
                                  std::string(dest_table));
        shape.emplace(c, it->second);
    }
    // Its statements carry no fence (only this run writes it): the claim is
    // proved first.
    unit.keep(false, cancel);
    (void)unit.store().conn().exec(
        "CREATE OR REPLACE TABLE " + ch_ident(table) + " ENGINE = MergeTree ORDER BY tuple() AS SELECT " +
            column_list(layout.columns) + ", toUInt64(0) AS " + std::string(kStagedSeq) + ", toUInt8(0) AS " +
            std::string(kStagedOp) + " FROM " + ch_ident(dest_table) + " WHERE 0",
        clickhouse::Idempotent::Yes, cancel);
    shape.emplace(std::string(kStagedSeq), "UInt64");
    shape.emplace(std::string(kStagedOp), "UInt8");
    unit.store().remember_shape(table, std::move(shape));
}

// The working table of `dest_table` made anew for a transaction's first part.
ChStaging make_staging(ChUnit& unit, std::string_view dest_table, std::shared_ptr<const Layout> layout,
                       const std::map<std::string, std::string>& types, const platform::CancelToken& cancel) {
    ChStaging st;
    st.dest_table = std::string(dest_table);
    st.table = naming::artifact_ident_tok(dest_table, naming::Artifact::Cdc, 1024, unit.token());
    st.layout = std::move(layout);
    make_working_table(unit, st.table, dest_table, *st.layout, types, cancel);
    return st;
}

// A working table another run left (or one of this run's windows): the
// position its transaction begins at (none: unreadable), and for a whole
// window's, where the window starts. A whole window's "begins" is one before
// its last commit, so that the rules that drop a transaction's table once a
// commit after its begin is durable drop a window's once its last commit is.
struct LeftTable {
    std::string name;
    std::optional<uint64_t> begins;
    std::optional<uint64_t> window_start;
};

// The working tables that other runs of `dest_table` left behind (killed,
// or failed before the window of their transaction's commit closed), and
// those of this run's whole windows.
std::vector<LeftTable> left_staging(const ChUnit& unit, std::string_view dest_table,
                                    const platform::CancelToken& cancel) {
    const auto [head, suffix] = naming::artifact_match(dest_table, naming::Artifact::Cdc, 1024);
    const std::string own = naming::artifact_ident_tok(dest_table, naming::Artifact::Cdc, 1024, unit.token());
    const std::string answer =
        unit.read("SELECT name FROM system.tables WHERE database = currentDatabase() AND startsWith(name, '" +
                      ch_str(head) + "') AND endsWith(name, '" + ch_str(suffix) + "') AND length(name) = " +
                      std::to_string(head.size() + 16 + suffix.size()) + " ORDER BY name FORMAT TabSeparatedRaw",
                  cancel);
    const std::string seq(kStagedSeq), op(kStagedOp);
    std::vector<LeftTable> out;
    for (std::string_view rest(answer); !rest.empty();) {
        const size_t nl = rest.find('\n');
        std::string_view name = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (name.ends_with('\r')) name.remove_suffix(1);
        if (name.empty() || name == own || !naming::parse_peer(name, naming::Artifact::Cdc)) continue;
        LeftTable left{std::string(name), std::nullopt, std::nullopt};
        try {
            const std::string marks = unit.read(
                "SELECT maxIf(" + seq + ", " + op + " = " + std::to_string(kBegins) + "), countIf(" + op + " = " +
                    std::to_string(kWindowStart) + "), maxIf(" + seq + ", " + op + " = " +
                    std::to_string(kWindowStart) + ") FROM " + ch_ident(name) + " FORMAT TabSeparatedRaw",
                cancel);
            std::vector<std::string_view> f;
            for (std::string_view line = platform::trim_unicode(marks);;) {
                const size_t tab = line.find('\t');
                f.push_back(line.substr(0, tab));
                if (tab == std::string_view::npos) break;
                line.remove_prefix(tab + 1);
            }
            if (f.size() == 3) {
                left.begins = parse_u64(f[0]);
                if (f[1] != "0") left.window_start = parse_u64(f[2]);
            }
        } catch (const Error& e) {
            // A table of another shape, or one dropped meanwhile.
            if (e.kind() != ErrorKind::Transfer) throw;
        }
        out.push_back(std::move(left));
    }
    return out;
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

    // Copies into the working table `into`, as kept rows, the rows of `from`
    // that meet `conds`: the member table's (an insert-only replica's newest
    // version, unless it is a tombstone), or with `working` the rows another
    // working table kept.
    void keep_rows(std::string_view into, std::string_view from, std::span<const std::string_view> conds,
                   bool working) {
        if (conds.empty()) return;
        std::string where;
        for (size_t i = 0; i < conds.size(); ++i) where += (i ? " OR (" : "(") + std::string(conds[i]) + ")";
        const std::string cols = column_list(layout_.columns);
        std::string rows;
        if (working) {
            rows = ch_ident(from) + " WHERE " + std::string(kStagedOp) + " = " + std::to_string(kWas) + " AND (" +
                   where + ")";
        } else if (insert_only_) {
            rows = "(SELECT " + cols + ", _quarry_deleted FROM " + ch_ident(from) + " WHERE " + where +
                   " ORDER BY _quarry_ver DESC LIMIT 1 BY " + column_list(layout_.key_columns) +
                   ") WHERE _quarry_deleted = 0";
        } else {
            rows = ch_ident(from) + " WHERE (" + where + ")";
        }
        unit_.keep(false, cancel_);
        (void)unit_.exec_owned("INSERT INTO " + ch_ident(into) + " (" + cols + ", " + std::string(kStagedSeq) + ", " +
                                   std::string(kStagedOp) + ") SELECT " + cols + ", toUInt64(0), toUInt8(" +
                                   std::to_string(kWas) + ") FROM " + rows + " AND " + unit_.pred(),
                               cancel_);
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
            named(table_, layout_, cells, binary_, [&] { render_image_(cells, layout_.type_ids, scratch); });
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
        find_replayed();
        // Outside a replay every key's first read-back finds the row as the
        // residue starts: one copy of all of them, before any chunk deletes.
        upfront_ = replayed_->empty();
        if (upfront_) keep_first_reads(ops);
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
            take_replayed(chunk, asking, names, found);
            std::vector<size_t> rest;
            for (size_t j = 0; j < asking.size(); ++j)
                if (!found[j]) rest.push_back(j);
            std::vector<std::string_view> conds;
            for (const size_t j : rest) conds.push_back(chunk[asking[j]].cond);
            if (!rest.empty()) answer = unit_.read(readback_sql(table_, names, conds, insert_only_), cancel_);
            for_each_line(answer, [&](std::vector<std::string_view>& fields) {
                const auto tag = parse_u64(fields.front());
                const bool rekey = chunk[asking[rest[tag && *tag < rest.size() ? *tag : 0]]].rekey;
                if (!tag || *tag >= rest.size() || fields.size() != 1 + read_cols.size() + (insert_only_ ? 1 : 0))
                    throw count_mismatch(rekey);
                const size_t j = rest[*tag];
                if (found[j]) return;
                fields.erase(fields.begin());
                // The newest version of an insert-only replica ends with its
                // tombstone flag: a deleted newest version is no row.
                if (insert_only_) {
                    const bool deleted = fields.back() == "1";
                    fields.pop_back();
                    if (deleted) return;
                }
                found[j] = std::move(fields);
            });
            // What is read back is kept before the DELETE below removes it:
            // a run cut short before the INSERT leaves it to the next one.
            std::vector<std::string_view> fresh;
            for (const size_t j : rest)
                if (found[j] && !upfront_ && first_kept(chunk[asking[j]])) fresh.push_back(chunk[asking[j]].cond);
            keep(table_, fresh, false);
            take_left_copies(chunk, asking, read_cols, found);
            for (const size_t i : asking) read_keys_.insert(packed(chunk[i].key));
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
            render_step(s, rows);
            if (insert_only_) insert_only_suffix(rows, version_, 0);
        }
        if (!target.empty()) unit_.delete_owned(table_, target, cancel_);
        if (!rows.empty()) unit_.insert_owned(table_, row_columns_, std::move(rows), cancel_);
    }

    // A replay of a window that a run cut short takes each key's first
    // read-back from that run's working table: the row as it was before the
    // window, which the member table may no longer show (that run went on to
    // later changes of the key). Only a run's first window of the member can
    // be such a replay; its working tables are those of a window that starts
    // where this one does.
    void find_replayed() {
        if (replayed_) return;
        replayed_.emplace();
        if (span_.last_commit != 0 && unit_.store().first_time(marker("window-replay", table_)))
            for (LeftTable& t : left_staging(unit_, table_, cancel_))
                if (t.window_start == span_.start && t.begins >= span_.start) replayed_->push_back(std::move(t.name));
    }
    void take_replayed(const std::vector<Step>& chunk, std::span<const size_t> asking,
                       std::span<const std::string> names,
                       std::vector<std::optional<std::vector<std::string_view>>>& found) {
        for (const std::string& left : *replayed_) {
            std::vector<size_t> still;
            for (size_t j = 0; j < asking.size(); ++j)
                if (!found[j] && !read_keys_.contains(packed(chunk[asking[j]].key))) still.push_back(j);
            if (still.empty()) break;
            std::vector<std::string_view> conds;
            for (const size_t j : still) conds.push_back(chunk[asking[j]].cond);
            const std::string* answer = read_left_copies(left, names, conds, left_answers_);
            if (answer == nullptr) continue;
            std::vector<std::string_view> kept;
            parse_tagged(*answer, names.size(), still.size(), [&](size_t r, std::vector<std::string_view>& fields) {
                const size_t j = still[r];
                if (found[j]) return;
                found[j] = std::move(fields);
                if (first_kept(chunk[asking[j]])) kept.push_back(chunk[asking[j]].cond);
            });
            keep(left, kept, true);
        }
    }

    // A row the member table lacks may be one that an earlier run deleted
    // before it failed to write it again: in the commit of this window's
    // transaction that it took in parts, or in this window's residue. That
    // run's working table kept the row as it was.
    void take_left_copies(const std::vector<Step>& chunk, std::span<const size_t> asking,
                          std::span<const size_t> read_cols,
                          std::vector<std::optional<std::vector<std::string_view>>>& found) {
        if (span_.last_commit == 0) return;
        const auto missing = [&] {
            std::vector<size_t> out;
            for (size_t j = 0; j < asking.size(); ++j)
                if (!found[j]) out.push_back(j);
            return out;
        };
        if (missing().empty()) return;
        if (!left_) left_ = relevant_left();
        std::vector<std::string> names;
        for (const size_t p : read_cols) names.push_back(layout_.columns[p]);
        for (const std::string& left : *left_) {
            const std::vector<size_t> still = missing();
            if (still.empty()) break;
            std::vector<std::string_view> conds;
            for (const size_t j : still) conds.push_back(chunk[asking[j]].cond);
            const std::string* answer = read_left_copies(left, names, conds, left_answers_);
            if (answer == nullptr) continue;
            std::vector<std::string_view> kept;
            parse_tagged(*answer, read_cols.size(), still.size(), [&](size_t r, std::vector<std::string_view>& fields) {
                const size_t j = still[r];
                if (found[j]) return;
                found[j] = std::move(fields);
                if (first_kept(chunk[asking[j]])) kept.push_back(chunk[asking[j]].cond);
            });
            // Kept again here: this run may be cut short as that one was.
            keep(left, kept, true);
        }
    }

    // The working tables that may hold a row this window's replay lacks: a
    // transaction's that began in the window, and a whole window's that is
    // not durable yet as far as this one starts. The latest first: positions
    // only move on, so a table whose window or transaction starts later was
    // left by a later run, which found the row after anything an earlier run
    // did to it.
    std::vector<std::string> relevant_left() const {
        std::vector<std::pair<uint64_t, std::string>> tables;
        for (LeftTable& t : left_staging(unit_, table_, cancel_)) {
            if (!t.begins || *t.begins < span_.start) continue;
            if (t.window_start ? *t.window_start > span_.start : *t.begins >= span_.last_commit) continue;
            tables.emplace_back(t.window_start.value_or(*t.begins), std::move(t.name));
        }
        std::stable_sort(tables.begin(), tables.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        std::vector<std::string> out;
        for (auto& [start, name] : tables) out.push_back(std::move(name));
        return out;
    }

    // Whether the row of `s`'s key goes into the window's working table now:
    // the first time this apply takes it, as that read-back finds it, is what
    // a replay of the window needs.
    bool first_kept(const Step& s) { return span_.last_commit != 0 && kept_keys_.insert(packed(s.key)).second; }

    // Copies into the window's working table the rows of the keys whose first
    // change in `ops` reads values back (a key first written whole or deleted
    // is written whole again by a replay before it is read): a chunk's worth
    // by their key conditions, more through the run's key table.
    void keep_first_reads(std::span<const ResidueOp> ops) {
        if (span_.last_commit == 0) return;
        std::unordered_set<std::string> seen;
        std::vector<const Key*> first;
        const auto reads = [](std::span<const Cell> cells) {
            return std::any_of(cells.begin(), cells.end(),
                               [](const Cell& c) { return std::holds_alternative<UnchangedCell>(c); });
        };
        for (const ResidueOp& op : ops) {
            if (const auto* patch = std::get_if<Patch>(&op)) {
                if (seen.insert(packed(patch->key)).second && reads(patch->cells)) first.push_back(&patch->key);
            } else if (const auto* rekey = std::get_if<Rekey>(&op)) {
                if (seen.insert(packed(rekey->old_key)).second && reads(rekey->cells)) first.push_back(&rekey->old_key);
                seen.insert(packed(rekey->new_key));
            } else if (const auto* upsert = std::get_if<Upsert>(&op)) {
                seen.insert(packed(key_of_cells(upsert->cells, layout_.key_idx)));
            } else {
                seen.insert(packed(std::get<DeleteOp>(op).key));
            }
        }
        if (first.empty()) return;
        std::vector<std::string> conds;
        if (first.size() <= kResidueBatch) {
            for (const Key* key : first) conds.push_back(condition(*key));
        } else {
            std::string lines;
            for (const Key* key : first) render_key_(*key, key_oids_, lines);
            const KeyTable kt = unit_.insert_keys(table_, layout_.key_columns, std::move(lines), false, first.size(),
                                                  cancel_);
            const std::string keys = column_list(layout_.key_columns);
            conds.push_back((layout_.key_columns.size() == 1 ? keys : "(" + keys + ")") + " IN (" +
                            kt.select(layout_.key_columns) + ")");
        }
        const std::vector<std::string_view> views(conds.begin(), conds.end());
        keep(table_, views, false);
    }

    // Copies the rows of `from` that meet `conds` into the window's working
    // table, made with its first kept rows.
    void keep(std::string_view from, std::span<const std::string_view> conds, bool working) {
        if (conds.empty()) return;
        if (!kept_) kept_ = make_window_table();
        keep_rows(*kept_, from, conds, working);
    }

    // A whole window's working table, under a token of its own: every run,
    // this one included, tells by its marks which windows it serves. The
    // rules that drop a transaction's table once a commit after its begin is
    // durable drop it once the window's last commit is.
    std::string make_window_table() {
        const std::string token = naming::RunId::mint_token(naming::RunKind::LogBased, unit_.token()).token;
        std::string name = naming::artifact_ident_tok(table_, naming::Artifact::Cdc, 1024, token);
        make_working_table(unit_, name, table_, layout_, types_, cancel_);
        const uint64_t begins = span_.last_commit - 1;
        unit_.store().made_window_table(table_, name, begins);
        std::string marks = std::to_string(begins) + "\t" + std::to_string(kBegins) + "\n" +
                            std::to_string(span_.start) + "\t" + std::to_string(kWindowStart) + "\n";
        unit_.insert_owned(name, staged_cols({}), std::move(marks), cancel_);
        return name;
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
    // The window's working table, made at its first kept row, and the keys
    // whose rows it keeps.
    std::optional<std::string> kept_;
    std::unordered_set<std::string> kept_keys_;
    // The working tables of a window that starts where this one does, read
    // at a run's first window of the member.
    std::optional<std::vector<std::string>> replayed_;
    // Whether the rows of the keys' first read-backs were kept before the
    // first chunk (no such table: this window is no replay), and the keys
    // read back so far.
    bool upfront_ = false;
    std::unordered_set<std::string> read_keys_;
};

// ---- one window of a member table ----

// The keys an insert-only replica's window writes again: a tombstone of the
// window's version would hide their new version. The residue deletes its
// keys itself.
std::unordered_set<std::string> rewritten_keys(const Collapsed& w, const Layout& layout) {
    std::unordered_set<std::string> written;
    for (const pgo::Tuple& row : w.rows) written.insert(packed(row_key_refs(row, layout.key_idx)));
    for (const ResidueOp& op : w.residue) {
        if (const auto* p = std::get_if<Patch>(&op)) written.insert(packed(p->key));
        if (const auto* r = std::get_if<Rekey>(&op)) {
            written.insert(packed(r->old_key));
            written.insert(packed(r->new_key));
        }
        if (const auto* u = std::get_if<Upsert>(&op)) written.insert(packed(key_of_cells(u->cells, layout.key_idx)));
        if (const auto* d = std::get_if<DeleteOp>(&op)) written.insert(packed(d->key));
    }
    return written;
}

// Every key the window deletes or rewrites, for the run's key table: the
// deleted keys, then the keys of the final images.
std::string render_key_lines(const WindowPlan& plan, const Collapsed& w) {
    std::string lines;
    lines.reserve(kKeyBuf);
    plan.with_keys([&](auto& put) {
        for (const Key& key : w.deletes) put(key, lines);
        for (const pgo::Tuple& row : w.rows) put(row_key_refs(row, plan.layout().key_idx), lines);
    });
    return lines;
}

// The final images as RowBinary, rendered in one pass with the column plan
// made once.
void render_images_rb(const WindowPlan& plan, std::span<const pgo::Tuple> rows, std::optional<uint64_t> version,
                      std::string& out) {
    std::string suffix;
    if (version) rb_ending(suffix, *version, 0);
    try {
        render_ch_rows_rb(rows, *plan.row_rb, suffix, out);
    } catch (const Error& e) {
        if (e.kind() != ErrorKind::Transfer) throw;
        for (const pgo::Tuple& row : rows)
            if (auto told = unholdable(plan.dest_table, plan.layout(), row.to_cells(), plan.binary)) throw *told;
        throw;
    }
}

// The final images as TabSeparated lines through `render`.
template <class Render>
void render_images_text(const WindowPlan& plan, std::span<const pgo::Tuple> rows, Render& render,
                        std::optional<uint64_t> version, std::string& out) {
    for (const pgo::Tuple& row : rows) {
        render_named(plan, row, [&] { render(row, out); });
        if (version) Render::end(out, *version, 0);
    }
}

// The window's final images; `version`: an insert-only replica's, which
// ends each row with it and the not-deleted flag.
std::string render_images(const WindowPlan& plan, const Collapsed& w, std::optional<uint64_t> version) {
    std::string images;
    if (w.rows.empty()) return images;
    images.reserve(kRowBuf);
    if (plan.row_rb) {
        render_images_rb(plan, w.rows, version, images);
    } else if (plan.binary) {
        BinaryRows render(plan.layout().type_ids);
        render_images_text(plan, w.rows, render, version, images);
    } else {
        TextRows render(plan.layout().type_ids);
        render_images_text(plan, w.rows, render, version, images);
    }
    return images;
}

// An insert-only replica's tombstones at `version`: the deleted keys the
// window does not write again.
std::string render_tombstones(const WindowPlan& plan, const Collapsed& w, uint64_t version) {
    std::string out;
    if (w.deletes.empty()) return out;
    const std::unordered_set<std::string> written = rewritten_keys(w, plan.layout());
    plan.with_keys([&](auto& put) {
        for (const Key& key : w.deletes) {
            if (written.contains(packed(key))) continue;
            if (out.empty()) out.reserve(kKeyBuf);
            put(key, out);
            put.end(out, version, 1);
        }
    });
    return out;
}

// A window rendered whole before its first write: a value the renderers
// refuse leaves the table as it was.
struct RenderedWindow {
    std::string images;              // the final images, in the rows' form
    std::string tombstones;          // an insert-only replica's, in the keys' form
    std::optional<Residue> residue;  // checked, applied after the bulk writes
};

RenderedWindow render_window(ChUnit& unit, const WindowPlan& plan, bool insert_only, const Collapsed& w,
                             uint64_t position, WindowSpan span, const platform::CancelToken& cancel) {
    RenderedWindow r;
    r.images = render_images(plan, w, insert_only ? std::optional<uint64_t>(position) : std::nullopt);
    if (insert_only) r.tombstones = render_tombstones(plan, w, position);
    if (!w.residue.empty()) {
        r.residue.emplace(unit, plan.dest_table, plan.layout(), plan.types, plan.binary, insert_only, position, span,
                          cancel);
        r.residue->check(w.residue);
    }
    return r;
}

// The window's keys going into the run's key table (a working table of the
// run, not the destination) on a thread of their own while the rows are
// rendered; no other call is made on the unit until it is joined.
class KeyTableFill {
public:
    KeyTableFill(ChUnit& unit, const WindowPlan& plan, std::string lines, uint64_t rows,
                 const platform::CancelToken& cancel)
        : task_(platform::Task<KeyTable>::spawn(
              cancel, [&unit, &layout = plan.layout(), dest_table = plan.dest_table, body = std::move(lines),
                       rb = plan.key_rb.has_value(), rows](const platform::CancelToken& c) mutable {
                  return unit.insert_keys(dest_table, layout.key_columns, std::move(body), rb, rows, c);
              })) {}

    [[nodiscard]] KeyTable join(const platform::CancelToken& cancel) {
        platform::TaskResult<KeyTable> in = task_.join(cancel);
        if (!in.ok()) {
            if (in.error().payload) std::rethrow_exception(in.error().payload);
            throw Error::cancelled("log_based: the key table's insert: " + in.error().reason);
        }
        return std::move(in.value());
    }

private:
    platform::Task<KeyTable> task_;
};

// When each step of a window's write ended, for the "[apply]" line.
struct WriteTimes {
    steady_clock::time_point start, cleared, deleted, inserted;
};

// One fenced DELETE of the rows whose keys the key table holds.
void delete_keyed(ChUnit& unit, const WindowPlan& plan, const KeyTable& kt, const platform::CancelToken& cancel) {
    const std::vector<std::string>& key_columns = plan.layout().key_columns;
    const std::string keys = column_list(key_columns);
    const std::string lhs = key_columns.size() == 1 ? keys : "(" + keys + ")";
    unit.delete_owned(plan.dest_table, lhs + " IN (" + kt.select(key_columns) + ")", cancel);
}

// The rendered images, then the tombstones, each as one fenced INSERT.
void insert_rendered(ChUnit& unit, const WindowPlan& plan, bool insert_only, const Collapsed& w, RenderedWindow& r,
                     const platform::CancelToken& cancel) {
    const Layout& layout = plan.layout();
    if (!w.rows.empty()) {
        const std::vector<std::string> columns = insert_only ? insert_only_cols(layout.columns) : layout.columns;
        if (plan.row_rb) {
            unit.insert_owned_rb(plan.dest_table, columns, std::move(r.images), cancel);
        } else {
            unit.insert_owned(plan.dest_table, columns, std::move(r.images), cancel);
        }
    }
    if (!r.tombstones.empty()) {
        const std::vector<std::string> columns = insert_only_cols(layout.key_columns);
        if (plan.key_rb) {
            unit.insert_owned_rb(plan.dest_table, columns, std::move(r.tombstones), cancel);
        } else {
            unit.insert_owned(plan.dest_table, columns, std::move(r.tombstones), cancel);
        }
    }
}

void print_apply_line(std::string_view table, const Collapsed& w, const WriteTimes& t) {
    const steady_clock::time_point end = steady_clock::now();
    std::fprintf(stderr,
                 "[apply] %s up=%zu del=%zu res=%zu trunc=%.1fms clear=%.1fms ins=%.1fms residue=%.1fms "
                 "total=%.1fms\n",
                 std::string(table).c_str(), w.rows.size(), w.deletes.size(), w.residue.size(),
                 ms(t.cleared - t.start), ms(t.deleted - t.cleared), ms(t.inserted - t.deleted), ms(end - t.inserted),
                 ms(end - t.start));
}

// Writes a rendered window to the member table: the truncate, the keyed
// DELETE (`kt`: the window's keys), the final images and tombstones, then
// the residue. A date the server holds no value for fails the window first.
void write_window(ChUnit& unit, const WindowPlan& plan, bool insert_only, const Collapsed& w, RenderedWindow& r,
                  const std::optional<KeyTable>& kt, steady_clock::time_point start,
                  const platform::CancelToken& cancel) {
    const Layout& layout = plan.layout();
    WriteTimes t{.start = start};
    if (!w.rows.empty())
        unit.check_dates(plan.dest_table, insert_only ? insert_only_cols(layout.columns) : layout.columns, r.images,
                         plan.row_rb.has_value(), cancel);
    if (w.truncate) unit.clear_owned(plan.dest_table, cancel);
    t.cleared = steady_clock::now();
    if (kt) delete_keyed(unit, plan, *kt, cancel);
    t.deleted = steady_clock::now();
    insert_rendered(unit, plan, insert_only, w, r, cancel);
    t.inserted = steady_clock::now();
    if (r.residue) r.residue->run(w.residue);
    if (run_context::debug()) print_apply_line(plan.dest_table, w, t);
}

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
    const steady_clock::time_point start = steady_clock::now();
    ChStore& store = unit.store();
    store.refuse_clustered(dest_table, cancel);
    if (part == nullptr)
        return {0, lease::Watermark::set(std::string(dest_table), std::string(source_id), position, 0)};

    const Collapsed& w = part->body;
    const WindowPlan plan = plan_window(unit, dest_table, *part, binary, cancel);
    // Every image is checked before the first write: a value the destination
    // would cut leaves the table as it was.
    refuse_cut_window(dest_table, plan.layout(), plan.types, w, binary);
    const bool insert_only = store.detect_insert_only(dest_table, cancel);

    // The keys of a plain replica's keyed DELETE go into the key table while
    // the rest of the window is rendered; the destination's first write
    // waits for both.
    std::optional<KeyTableFill> keys_in;
    if (!insert_only && (!w.deletes.empty() || !w.rows.empty()))
        keys_in.emplace(unit, plan, render_key_lines(plan, w), w.deletes.size() + w.rows.size(), cancel);
    RenderedWindow rendered = render_window(unit, plan, insert_only, w, position, span, cancel);
    std::optional<KeyTable> kt;
    if (keys_in) kt = keys_in->join(cancel);

    write_window(unit, plan, insert_only, w, rendered, kt, start, cancel);
    return {w.events, lease::Watermark::set(std::string(dest_table), std::string(source_id), position, w.events)};
}

// ---- a transaction in parts ----

namespace {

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
                if (!insert_only_) keep_rows(st_.table, st_.dest_table, found_conds, false);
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
                        for (LeftTable& left : left_staging(unit_, st_.dest_table, cancel_))
                            if (!left.window_start && left.begins == st_.begins)
                                st_.left->push_back(std::move(left.name));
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
                        keep_rows(st_.table, left, kept, true);
                    }
                }
            }
        }

        std::string images, deletes;
        const auto stage_delete = [&](const Key& key) {
            render_key_(key, key_oids_, deletes);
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
            named(st_.dest_table, layout_, s.cells, binary_, [&] { render_step(s, images); });
            staged_suffix(images, st_.next++, kImage);
        }
        if (!deletes.empty())
            unit_.insert_owned(st_.table, staged_cols(layout_.key_columns), std::move(deletes), cancel_);
        if (!images.empty()) unit_.insert_owned(st_.table, staged_cols(layout_.columns), std::move(images), cancel_);
    }

    ChStaging& st_;
};


// The unit's working table of the transaction that begins at `begins`: made
// at its first part, with the row that tells where it begins. A later part
// must be of the same table and columns.
ChStaging& staging_for(ChUnit& unit, const WindowPlan& plan, uint64_t begins, const platform::CancelToken& cancel) {
    std::optional<ChStaging>& st = unit.staging();
    if (!st) {
        st = make_staging(unit, plan.dest_table, plan.shape, plan.types, cancel);
        st->begins = begins;
        std::string line = std::to_string(begins) + "\t" + std::to_string(kBegins) + "\n";
        unit.insert_owned(st->table, staged_cols({}), std::move(line), cancel);
    } else if (st->dest_table != plan.dest_table || st->layout->columns != plan.layout().columns ||
               st->layout->key_columns != plan.layout().key_columns) {
        throw Error::transfer("log_based: " + std::string(plan.dest_table) +
                              ": the table's columns changed inside a transaction larger than QUARRY_TX_BUF_BYTES — "
                              "raise QUARRY_TX_BUF_BYTES above the transaction's size and re-run");
    }
    return *st;
}

void stage_truncate(ChUnit& unit, ChStaging& st, const platform::CancelToken& cancel) {
    st.truncated = st.next++;
    std::string line = std::to_string(st.truncated) + "\t" + std::to_string(kTruncate) + "\n";
    unit.insert_owned(st.table, staged_cols({}), std::move(line), cancel);
}

// The part's deleted keys, each a change of its own.
void stage_deletes(ChUnit& unit, ChStaging& st, const WindowPlan& plan, std::span<const Key> deletes,
                   const platform::CancelToken& cancel) {
    std::string keys;
    keys.reserve(kKeyBuf);
    plan.with_keys([&](auto& put) {
        for (const Key& key : deletes) {
            put(key, keys);
            put.end(keys, st.next++, kDelete);
        }
    });
    const std::vector<std::string> cols = staged_cols(plan.layout().key_columns);
    if (plan.key_rb) {
        unit.insert_owned_rb(st.table, cols, std::move(keys), cancel);
    } else {
        unit.insert_owned(st.table, cols, std::move(keys), cancel);
    }
}

// The part's final images, each a change of its own.
void stage_images(ChUnit& unit, ChStaging& st, const WindowPlan& plan, std::span<const pgo::Tuple> rows,
                  const platform::CancelToken& cancel) {
    std::string images;
    images.reserve(kRowBuf);
    plan.with_rows([&](auto& render) {
        for (const pgo::Tuple& row : rows) {
            render_named(plan, row, [&] { render(row, images); });
            render.end(images, st.next++, kImage);
        }
    });
    const std::vector<std::string> cols = staged_cols(plan.layout().columns);
    if (plan.row_rb) {
        unit.insert_owned_rb(st.table, cols, std::move(images), cancel);
    } else {
        unit.insert_owned(st.table, cols, std::move(images), cancel);
    }
}

}  // namespace

uint64_t stage_part(ChUnit& unit, std::string_view dest_table, const TableWindow<Collapsed>* part, bool binary,
                    uint64_t begins, const platform::CancelToken& cancel) {
    ChStore& store = unit.store();
    store.refuse_clustered(dest_table, cancel);
    if (part == nullptr) return 0;
    const Collapsed& w = part->body;
    const WindowPlan plan = plan_window(unit, dest_table, *part, binary, cancel);
    ChStaging& st = staging_for(unit, plan, begins, cancel);
    // The working table has the member table's types: a value they would
    // cut is refused here as the apply refuses it.
    refuse_cut_window(dest_table, plan.layout(), plan.types, w, binary);

    // In the apply's order: the truncate, the deleted keys, the final
    // images, then the residue.
    if (w.truncate) stage_truncate(unit, st, cancel);
    if (!w.deletes.empty()) stage_deletes(unit, st, plan, w.deletes, cancel);
    if (!w.rows.empty()) stage_images(unit, st, plan, w.rows, cancel);
    if (!w.residue.empty()) {
        StagedResidue residue(unit, st, plan.types, binary, store.detect_insert_only(dest_table, cancel), cancel);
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
    for (const LeftTable& left : left_staging(unit, st->dest_table, cancel))
        if (left.begins && *left.begins <= st->begins)
            (void)unit.store().conn().exec("DROP TABLE IF EXISTS " + ch_ident(left.name), clickhouse::Idempotent::Yes,
                                           cancel);
}

void drop_applied_staging(ChUnit& unit, const platform::CancelToken& cancel) {
    ChStore& store = unit.store();
    for (const auto& [table, last_commit] : unit.whole()) {
        if (!store.left_staging_known(table)) {
            std::vector<std::pair<std::string, uint64_t>> left;
            // A table whose begin does not read is left as it is, as at a commit in parts.
            for (LeftTable& t : left_staging(unit, table, cancel))
                if (t.begins) left.emplace_back(std::move(t.name), *t.begins);
            store.set_left_staging(table, std::move(left));
        }
        for (const std::string& name : store.take_left_staging_before(table, last_commit))
            (void)store.conn().exec("DROP TABLE IF EXISTS " + ch_ident(name), clickhouse::Idempotent::Yes, cancel);
    }
}

void drop_durable_windows(ChUnit& unit, std::span<const lease::Watermark> marks, const platform::CancelToken& cancel) {
    ChStore& store = unit.store();
    for (const lease::Watermark& mark : marks) {
        if (mark.kind != lease::Watermark::Kind::Set) continue;
        for (const std::string& name : store.take_made_window_tables(mark.dest_table, mark.position)) {
            (void)store.conn().exec("DROP TABLE IF EXISTS " + ch_ident(name), clickhouse::Idempotent::Yes, cancel);
            store.forget_shape(name);
        }
    }
}

void drop_staging(ChUnit& unit, const platform::CancelToken& cancel) {
    const std::optional<ChStaging>& st = unit.staging();
    if (!st) return;
    (void)unit.store().conn().exec("DROP TABLE IF EXISTS " + ch_ident(st->table), clickhouse::Idempotent::Yes, cancel);
}

}  // namespace quarry::logbased::dest_ch
