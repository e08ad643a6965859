#pragma once
// The source side of a transfer: a database table, a spreadsheet tab, a
// repository file or an API entity that rows are read from.
//
// Every operation that may wait on the network takes a cancel token and ends
// early, with an Error, once it fires. Failures are thrown as quarry::Error.
// A source is shared by the worker threads of its tables.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/options.h"
#include "core/common/plan.h"
#include "core/common/server_room.h"
#include "platform/cancel.h"

namespace quarry {
class Pipes;
}

namespace quarry::source {

// One table of a catalog listing.
struct CatalogEntry {
    std::string table;
    int64_t estimate = -1;  // row estimate; -1 when the source has none
};

// What the lanes of a table hold of its widest row besides their buffers.
struct RowMemory {
    uint64_t widest_row = 0;  // bytes of the widest row in the lane form, as far as the source can tell
    uint64_t copies = 0;      // copies of such a row one lane holds at once, the one its send hands on included
    // Whether a lane hands such a row on in one buffer rather than in
    // chunk-sized pieces: the destination's loader then holds it too
    // (Sink::wide_buffers).
    bool whole_rows = false;
};

// A column that keeps a lane form from being produced, for the refusal's text.
struct UncoveredCol {
    std::string column;
    std::string type;
};

class Source {
public:
    Source() = default;
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    virtual ~Source() = default;

    // The table's columns in source order, with `key`, `split_col` and
    // `source` filled; `cursor` is left empty.
    [[nodiscard]] virtual TablePlan probe(std::string_view table, const platform::CancelToken& cancel) = 0;

    // Whether watermarks of a cursor of this type (the column's `udt`) are
    // written as quoted literals (dates and timestamps: true) or as plain
    // integers (false). Any other type is refused with InvalidInput.
    [[nodiscard]] virtual bool cursor_quoted(std::string_view udt) const = 0;

    // A literal of the source's SQL for a stored watermark. Default: the text
    // with every single quote doubled, in single quotes; backslashes unchanged.
    [[nodiscard]] virtual std::string cursor_literal(std::string_view watermark) const;

    // Whether every column of the plan can be written in `dialect`. Default: yes.
    [[nodiscard]] virtual bool can_produce(const TablePlan& plan, LaneDialect dialect) const;
    // The columns that keep `dialect` from being produced. Default: none.
    [[nodiscard]] virtual std::vector<UncoveredCol> uncovered_cols(const TablePlan& plan, LaneDialect dialect) const;

    // One LaneCol per plan column, in plan order; `filter` none, `framed` false.
    [[nodiscard]] virtual Lane plan_lane(const TablePlan& plan, LaneDialect dialect) const = 0;

    // For an explicit list the named tables, for a schema every table of it.
    [[nodiscard]] virtual std::vector<CatalogEntry> catalog(const TableSelection& selection,
                                                            const platform::CancelToken& cancel) = 0;

    // At least one statement; each reads a disjoint part of the table in the
    // lane's form, with the lane's filter and the delta applied, and together
    // they read it once.
    [[nodiscard]] virtual std::vector<std::string> span_stmts(std::string_view table, const TablePlan& plan,
                                                              const Lane& lane, size_t spans_wanted,
                                                              const std::optional<Delta>& delta,
                                                              const platform::CancelToken& cancel) = 0;

    // How wide the table's rows are, for lanes of `lane` filling buffers of
    // `chunk` bytes, and what a lane holds of such a row; the source keeps what
    // it decides here for its workers. Called once per run, before prepare.
    // Default: none (the source cannot tell).
    [[nodiscard]] virtual std::optional<RowMemory> row_memory(std::string_view table, TablePlan& plan, const Lane& lane,
                                                              uint64_t chunk, const platform::CancelToken& cancel);
    // Refuses, before the destination is prepared, a table whose columns
    // (`plan`'s) the source's login may not read, naming the grant that lets
    // it: the read itself would fail only once the destination had made its
    // working tables. Default: nothing to look at beforehand.
    virtual void check_readable(std::string_view table, const TablePlan& plan, const platform::CancelToken& cancel);
    // The connections the source's server can still give, when it has such a
    // limit. Default: none.
    [[nodiscard]] virtual std::optional<ConnRoom> connection_room(const platform::CancelToken& cancel);

    // Runs one worker per pipe over the shared queue of statements, filling
    // buffers of about `chunk` bytes, and returns the table's rows once every
    // worker has ended, or the first failure (see Pipes::run and
    // Pipes::run_inline). When it returns, every loader of the pipes has been
    // finished, aborted or dropped undriven.
    [[nodiscard]] virtual uint64_t run_workers(const TablePlan& plan, const Lane& lane, std::vector<std::string> stmts,
                                               Pipes pipes, uint64_t chunk, const platform::CancelToken& cancel) = 0;
};

// Splits the inclusive key range [lo, hi] into at most `n` contiguous,
// inclusive spans of equal width but the last (n = 0 counts as 1). An empty
// range (hi < lo) gives none. Exact at the ends of the 64-bit range.
[[nodiscard]] std::vector<std::pair<int64_t, int64_t>> spans(int64_t lo, int64_t hi, uint64_t n);
// The same over 128-bit keys, for key columns whose values leave the signed
// 64-bit range (unsigned bigint).
[[nodiscard]] std::vector<std::pair<__int128, __int128>> spans128(__int128 lo, __int128 hi, uint64_t n);
// A key bound of spans128 in decimal, as SQL reads it.
[[nodiscard]] std::string key_text(__int128 v);

}  // namespace quarry::source
