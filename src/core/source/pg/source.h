#pragma once
// The PostgreSQL source: a pool of UTC sessions, the catalog, the probe of
// one table, lane and span planning, and the lane workers that stream every
// span with COPY ... TO STDOUT.
//
// All spans of one table read one snapshot: either the one the source URL
// names ("__quarry_snapshot=", set by the change-capture bootstrap), or one
// that `span_stmts` exports on a coordinating connection of the pool when it
// cuts the table into several spans. That connection plans the spans inside
// the snapshot and stays open, holding it, until `run_workers` has ended for
// those statements; every span imports it. It counts against the pool, so a
// table in flight needs one connection besides its pooled lanes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/source/pg/read_mode.h"
#include "core/source/source.h"
#include "platform/pool.h"

namespace quarry::source {

class PgHeldReads;

namespace postgres {

// The query key of a source URL that names an exported snapshot.
inline constexpr std::string_view kSnapshotKey = "__quarry_snapshot=";

struct SnapshotSplit {
    std::string url;                      // the URL without the key
    std::optional<std::string> snapshot;  // the key's value, verbatim; may be empty
};
// Cuts the snapshot key out of a source URL. Pure.
[[nodiscard]] SnapshotSplit split_snapshot_key(std::string_view url);
// A snapshot name as the server exports them: groups of hexadecimal digits
// joined by single "-".
[[nodiscard]] bool snapshot_name_ok(std::string_view name) noexcept;

// The type a PostgreSQL column is delivered as in the binary, RowBinary and
// MySQL text lanes.
[[nodiscard]] Delivered delivered_of_udt(const ColumnPlan& col);
// A column of a built-in type (type id and modifier, as a change stream
// describes it) as the probe reports one: its type name, a numeric's
// precision and scale, a bounded character type's text. None for a type id
// outside the built-in ones.
[[nodiscard]] std::optional<ColumnPlan> builtin_column(uint32_t type_id, int32_t typmod);

// Whether a cursor column of type `udt` takes quoted watermarks (dates and
// timestamps) or bare ones (integers); InvalidInput for any other type.
[[nodiscard]] bool cursor_quoted(std::string_view udt);
// Lane planning over a probed plan; PgSource's operations of the same names.
[[nodiscard]] bool can_produce(const TablePlan& plan, LaneDialect dialect);
[[nodiscard]] std::vector<UncoveredCol> uncovered_cols(const TablePlan& plan, LaneDialect dialect);
[[nodiscard]] Lane plan_lane(const TablePlan& plan, LaneDialect dialect);

// The statement that measures the widest row of `table` (quoted) in binary
// COPY bytes: text and bytea values by their length, which a stored value
// keeps in its header (nothing is fetched or decompressed); other values by
// their stored size, or their text length where they may be stored out of
// line or compressed.
[[nodiscard]] std::string widest_row_sql(std::string_view quoted_table, const TablePlan& plan);

// The workers' read mode for a planned lane. InvalidInput for a RowBinary or
// MySQL text lane with a column that form cannot carry.
[[nodiscard]] PgReadMode read_mode(const TablePlan& plan, const Lane& lane);

}  // namespace postgres

class PgSource final : public Source {
public:
    // Opens the pool (at most `max_connections` connections; one is made at
    // once) on the URL without its snapshot key. Connect errors name
    // "postgres source"; a malformed snapshot key is InvalidInput.
    [[nodiscard]] static std::unique_ptr<PgSource> connect(std::string_view url, uint32_t max_connections,
                                                           const platform::CancelToken& cancel);
    ~PgSource() override;

    [[nodiscard]] TablePlan probe(std::string_view table, const platform::CancelToken& cancel) override;
    [[nodiscard]] bool cursor_quoted(std::string_view udt) const override;
    [[nodiscard]] bool can_produce(const TablePlan& plan, LaneDialect dialect) const override;
    [[nodiscard]] std::vector<UncoveredCol> uncovered_cols(const TablePlan& plan, LaneDialect dialect) const override;
    [[nodiscard]] Lane plan_lane(const TablePlan& plan, LaneDialect dialect) const override;
    [[nodiscard]] std::vector<CatalogEntry> catalog(const TableSelection& selection,
                                                    const platform::CancelToken& cancel) override;
    [[nodiscard]] std::vector<std::string> span_stmts(std::string_view table, const TablePlan& plan, const Lane& lane,
                                                      size_t spans_wanted, const std::optional<Delta>& delta,
                                                      const platform::CancelToken& cancel) override;
    [[nodiscard]] uint64_t run_workers(const TablePlan& plan, const Lane& lane, std::vector<std::string> stmts,
                                       Pipes pipes, uint64_t chunk, const platform::CancelToken& cancel) override;
    // Measures the widest row only where the table keeps values out of line
    // (a row without any is at most a page on disk); a lane of rows wider than
    // the chunk reads through the engine's own client where it can.
    [[nodiscard]] std::optional<RowMemory> row_memory(std::string_view table, TablePlan& plan, const Lane& lane,
                                                      uint64_t chunk, const platform::CancelToken& cancel) override;
    [[nodiscard]] std::optional<ConnRoom> connection_room(const platform::CancelToken& cancel) override;
    void check_readable(std::string_view table, const TablePlan& plan, const platform::CancelToken& cancel) override;

    [[nodiscard]] const platform::PgPool& pool() const noexcept { return pool_; }
    // The connection URL, without the snapshot key.
    [[nodiscard]] const std::string& url() const noexcept { return *url_; }
    // The snapshot the URL named, if any.
    [[nodiscard]] const std::string* snapshot() const noexcept { return snapshot_.get(); }
    // Tables whose exported snapshot is held open for their workers.
    [[nodiscard]] size_t held_snapshots() const;

private:
    PgSource(platform::PgPool pool, std::string url, std::optional<std::string> snapshot, std::string identity);

    platform::PgPool pool_;
    std::shared_ptr<const std::string> url_;
    std::shared_ptr<const std::string> snapshot_;  // null: none
    std::shared_ptr<const std::string> identity_;  // what the pool's sessions read (session_identity)
    std::unique_ptr<PgHeldReads> held_;
};

}  // namespace quarry::source
