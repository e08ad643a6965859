#pragma once
// What the apply of a window and the apply of a transaction in parts share:
// the forms a window's rows and keys go in, the plan settled before a
// window's first row, and the working tables that keep rows read back or
// staged.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/dialect.h"
#include "core/common/error.h"
#include "core/logbased/collapse.h"
#include "core/logbased/dest_ch/dest.h"
#include "core/logbased/dest_ch/rows.h"
#include "core/logbased/rowtext_ch.h"
#include "core/logbased/window.h"
#include "core/wire/codec/rowbinary.h"
#include "platform/task.h"

namespace quarry::logbased::dest_ch::detail {

using dialect::clickhouse::ch_ident;
using dialect::clickhouse::ch_str;
using std::chrono::steady_clock;
using wire::pgoutput::Cell;
using wire::pgoutput::NullCell;
using wire::pgoutput::UnchangedCell;
using wire::rowbinary::RbColumn;
namespace pgo = wire::pgoutput;

inline constexpr size_t kKeyBuf = 1048576;
inline constexpr size_t kRowBuf = 4194304;
// The bounds of one chunk of the residue: its ops, and the text of their key
// conditions (each goes into the read-back and the DELETE).
inline constexpr size_t kResidueBatch = 100;
inline constexpr size_t kResidueText = 65536;

inline constexpr std::string_view kStagedSeq = "_quarry_op_seq";
inline constexpr std::string_view kStagedOp = "_quarry_op";
inline constexpr uint8_t kImage = 0;
inline constexpr uint8_t kDelete = 1;
inline constexpr uint8_t kTruncate = 2;
// The mark of the working tables an earlier release made: where the
// transaction began (its number: the last commit before it), or one before
// a whole window's last commit. Read only, to tell what such a table covers.
inline constexpr uint8_t kBegins = 3;
// A kept row: the member table's row of a key as it stood right before the
// first change at or after the table's window start that read values of it
// back. A replay whose first read of the key is that same change takes the
// row from here, whatever shape its own windows have; the member table may
// no longer hold it (a DELETE of a cut-short apply) or hold it as a later
// change left it. Its number is where a replay must start at least for that
// change to be its first read: 0, or for a window that holds a truncate
// (which drops every change before it) where that truncate commits.
inline constexpr uint8_t kWas = 4;
// Where the positions end whose apply may have changed the member table
// while this table kept rows for it: the window's end (for a transaction in
// parts, its commit's). Written before the first such change; once a
// position that far is durable the table is of no more use. A table
// without one changed nothing of the member table.
inline constexpr uint8_t kTo = 6;
// A key whose values a window read back: its number is that window's end.
// Once a position that far is durable, the change a kept row of the key
// stood before is applied, and the row is no longer what a replay reads.
inline constexpr uint8_t kRead = 7;
// A key that the transaction staged in this table read values back for,
// marked in other runs' working tables at its commit.
inline constexpr uint8_t kReadKey = 8;
// Where the truncate commits for which the apply clears the member table:
// written before the clear. Until a position that far is durable the
// member table holds no row as it stood before the truncate, and a replay
// that starts before it (and so ends before the truncate) cannot read rows
// back from there.
inline constexpr uint8_t kCleared = 9;

std::string column_list(std::span<const std::string> columns);
// Transfer "log_based: masked update for a row missing at the destination —
// window replay out of order?": a row a window reads values back from is
// gone, and no working table kept it.
[[nodiscard]] Error masked_row_missing();
// The refusal of a read-back of `dest_table` in a window that ends before a
// truncate for which a run cut short has cleared the member table, when no
// working table kept the row from before it.
[[nodiscard]] Error cleared_by_a_later_truncate(std::string_view dest_table);
// Sets the unchanged cells at `positions` from a row read back, whose fields
// are the columns `read_cols` (sorted) in MySQL's tab-separated text.
void fill_unchanged(std::vector<Cell>& cells, std::span<const size_t> positions, std::span<const size_t> read_cols,
                    std::span<const std::string_view> fields);

// The rows of the keys `conds` that a working table `left` kept, each tagged
// with the index of the first condition it meets: only those still valid
// for a replay whose window starts at `start` (kept for a replay that starts
// there, and no window up to there read their key back).
std::string left_copies_sql(std::string_view left, std::span<const std::string> names,
                            std::span<const std::string_view> conds, std::span<const std::string> key_columns,
                            uint64_t start);

void put_u64_le(uint64_t v, std::string& out);

// A key as one text, its parts length-prefixed so that part boundaries count.
std::string packed(std::span<const std::string_view> key);

std::string packed(std::span<const std::string> key);

double ms(steady_clock::duration d);

// The key of a residue row: its cells at the key positions; a null or
// unchanged cell gives an empty part.
Key key_of_cells(std::span<const Cell> cells, std::span<const size_t> key_idx);

// The refusal of a value ClickHouse cannot hold, naming the table and the
// column: the first value cell of `cells` that cannot be held, else none.
std::optional<Error> unholdable(std::string_view table, const Layout& layout, std::span<const Cell> cells,
                                bool binary);

// Refuses the first image of `w` holding a decimal the destination's
// column would cut, before anything of the window is written.
void refuse_cut_window(std::string_view dest_table, const Layout& layout,
                       const std::map<std::string, std::string>& types, const Collapsed& w, bool binary);

std::vector<std::string> staged_cols(std::span<const std::string> columns);

// Ends the TabSeparated line in `out` with the change's number and kind.
void staged_suffix(std::string& out, uint64_t seq, uint8_t op);

// The changes of the working table that still count: the images and
// deletes after its last truncate.
std::string live_changes(const ChStaging& st);

// Makes `table` anew as a working table of `dest_table`: the member table's
// columns as they are, and the change's number and kind.
void make_working_table(ChUnit& unit, std::string_view table, std::string_view dest_table, const Layout& layout,
                        const std::map<std::string, std::string>& types, const platform::CancelToken& cancel);

// The working table of `dest_table` made anew for a transaction's first part.
ChStaging make_staging(ChUnit& unit, std::string_view dest_table, std::shared_ptr<const Layout> layout,
                       const std::map<std::string, std::string>& types, const platform::CancelToken& cancel);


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

// ---- the form a window's rows and keys go in ----
//
// Picked once per window, before its loops: RowBinary where every column of
// the list maps, else TabSeparated lines of the text cells, or of the binary
// cells each turned into PostgreSQL's text first. Each form also ends a row
// or key with a number and a one-byte flag (an insert-only replica's version
// and tombstone flag, a staged change's number and kind).
class Form {
public:
    // `rb`: the RowBinary columns of the list, none where one does not map;
    // `binary`: the cells are PostgreSQL binary values.
    Form(const std::optional<std::vector<RbColumn>>& rb, std::span<const uint32_t> type_ids, bool binary)
        : kind_(rb ? Kind::RowBinary : binary ? Kind::BinaryText : Kind::Text), type_ids_(type_ids) {
        if (rb) columns_ = *rb;
    }

    void key(std::span<const std::string> key, std::string& out) const {
        switch (kind_) {
        case Kind::RowBinary: rb_key(key, out); break;
        case Kind::BinaryText: render_ch_key_binary(key, type_ids_, out); break;
        case Kind::Text: render_ch_key(key, type_ids_, out); break;
        }
    }
    void key(std::span<const std::string_view> key, std::string& out) {
        switch (kind_) {
        case Kind::RowBinary: rb_key(key, out); break;
        case Kind::BinaryText:
            owned_.assign(key.begin(), key.end());
            render_ch_key_binary(owned_, type_ids_, out);
            break;
        case Kind::Text: render_ch_key(key, type_ids_, out); break;
        }
    }
    void row(const pgo::Tuple& row, std::string& out) const {
        switch (kind_) {
        case Kind::RowBinary: render_ch_row_rb(row, columns_, out); break;
        case Kind::BinaryText: render_ch_row_binary_as_text(row, type_ids_, out); break;
        case Kind::Text: render_ch_row(row, type_ids_, out); break;
        }
    }
    void end(std::string& out, uint64_t n, uint8_t flag) const {
        if (kind_ == Kind::RowBinary) {
            put_u64_le(n, out);
            out.push_back(static_cast<char>(flag));
        } else {
            insert_only_suffix(out, n, flag);
        }
    }

private:
    enum class Kind : uint8_t { RowBinary, BinaryText, Text };

    template <class K>
    void rb_key(const K& key, std::string& out) const {
        for (size_t j = 0; j < key.size() && j < columns_.size(); ++j) {
            if (columns_[j].nullable) out.push_back('\0');
            wire::rowbinary::transcode_field(columns_[j], key[j], out);
        }
    }

    Kind kind_;
    std::span<const RbColumn> columns_;
    std::span<const uint32_t> type_ids_;
    std::vector<std::string> owned_;  // a key of views, as the binary renderer takes it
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

    // The forms of the window's keys and of its row images.
    [[nodiscard]] Form keys() const { return {key_rb, key_oids, binary}; }
    [[nodiscard]] Form rows() const { return {row_rb, layout().type_ids, binary}; }
};

// The plan of `part` into `dest_table`; `binary`: its cells are PostgreSQL
// binary values.
WindowPlan plan_window(ChUnit& unit, std::string_view dest_table, const TableWindow<Collapsed>& part,
                       bool binary, const platform::CancelToken& cancel);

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

// Whether a failed read of another run's working table means only that the
// table is gone or is not one of ours (another shape): the read is then
// skipped. Any other failure fails the run.
[[nodiscard]] bool not_a_working_table(const Error& e);

// The working tables that other runs of `dest_table` left (killed, or failed
// before a window or transaction they kept rows for was durable), each with
// the end of what it covers, listed once per store; this run's own are not
// among them.
std::vector<WorkTable> left_tables(ChUnit& unit, std::string_view dest_table, const platform::CancelToken& cancel);

// The working tables other runs left whose kept rows may serve a replay of
// `dest_table` from `start`: those whose covered positions reach past it.
std::vector<std::string> replay_sources(ChUnit& unit, std::string_view dest_table, uint64_t start,
                                        const platform::CancelToken& cancel);
// Whether a run that left a working table of `dest_table` cleared the member
// table for a truncate that commits after `start`.
[[nodiscard]] bool cleared_later(ChUnit& unit, std::string_view dest_table, uint64_t start,
                                 const platform::CancelToken& cancel);

// Marks in each of `tables` the keys of `keys`: TabSeparated lines of the
// key columns, each ended with the end of the window that read the key back
// and kRead.
void mark_read(ChUnit& unit, std::span<const std::string> tables, std::span<const std::string> key_columns,
               const std::string& keys, const platform::CancelToken& cancel);

}  // namespace quarry::logbased::dest_ch::detail
