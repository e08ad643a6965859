#pragma once
// The change log of a ClickHouse member: every change of a window appended
// as one more row, with the reserved columns _quarry_op (I, U, D, T; B for
// the rows the bootstrap loaded), _quarry_lsn (the window's start, the
// rows' stamp), _quarry_seq (the row's number within its window) and
// _quarry_at (when the window was rendered).
//
// ClickHouse has no transaction around a window's rows, so every append is
// announced first by a marker row in `_quarry_cdc_pending` (the stamp, the
// first number and the row count). An attempt of a window that an earlier
// one left half written reads the newest marker and what the stamp holds,
// and the replay memo decides: append the missing rows only, delete the
// surplus, or delete a torn attempt and write the window again. Nothing
// written is ever rolled back, and the apply never deletes a marker; the
// bootstrap finish and the close of a cleared member remove a member's
// markers.
//
// Every write carries the unit's fence; the marker's written count is the
// point where a lost claim stops the window before any of its rows is sent.
//
// The first window of a run learns the log's highest stamp without reading
// the log: every window's rows are written after its marker, and a marker
// that goes (a member bootstrapped again) leaves its stamp in the log's
// ceiling row (source_id '') first, so the markers and that row bound every
// stamp the log holds rows at. A log made by an earlier release is read
// once for it.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/logbased/applied.h"
#include "core/logbased/change_store.h"
#include "core/logbased/changelog.h"
#include "core/logbased/dest_ch/store.h"
#include "core/logbased/replay.h"
#include "core/logbased/window.h"
#include "platform/cancel.h"

namespace quarry::logbased::dest_ch {

// ---- statement texts ----
[[nodiscard]] std::string pending_table_ddl();
[[nodiscard]] std::string pending_columns_ddl();
// One line, read from the pending table alone (its cost does not grow with
// the log): the pair's marker count, its newest marker's lsn, seq_base and
// events, the count and the highest lsn of the rows that stand for a stamp
// the log may hold rows at (every marker, and the log's ceiling row), and
// the count of ceiling rows (0: the markers do not track the log yet); with
// a `pin_field` (ChUnit::pin_field), the three fields of its reading after
// them.
[[nodiscard]] std::string probe_sql(std::string_view table, std::string_view source_id,
                                    std::string_view pin_field = {});
// The log's own non-bootstrap row count and highest stamp (a scan of it).
[[nodiscard]] std::string ceiling_scan_sql(std::string_view table);
// Writes the log's ceiling row (source_id ''): the highest stamp over the
// table's markers, its ceiling rows and `seen` (a scan's highest stamp),
// events 1, or 0 when there is none; with `if_tracked` only where the log
// has a ceiling row already.
[[nodiscard]] std::string ceiling_row_sql(std::string_view table, std::optional<uint64_t> seen, bool if_tracked,
                                          std::string_view predicate);
// One line of five fields for replay::parse_facts.
[[nodiscard]] std::string facts_sql(std::string_view table, uint64_t stamp, uint32_t base);
// The non-bootstrap rows at `stamp` numbered `trim_from` or higher.
[[nodiscard]] std::string trim_condition(uint64_t stamp, uint32_t trim_from);
[[nodiscard]] std::string mark_pending_sql(std::string_view table, std::string_view source_id, uint64_t stamp,
                                           uint32_t seq_base, uint64_t end, uint64_t events,
                                           std::string_view predicate);
[[nodiscard]] std::string clear_pending_sql(std::string_view table, std::string_view source_id,
                                            std::string_view predicate);
// The read-only query that resolves `clause` against the table's columns
// and the four reserved ones, and returns no row.
[[nodiscard]] std::string clause_probe_sql(std::string_view table, std::string_view clause);

// ---- the pending markers ----
// Creates `_quarry_cdc_pending` (and adds the columns older tables lack),
// once per store. The probe and the marker write call it only when they
// fail for want of the table or a column, then run again.
void ensure_pending_table(ChStore& store, const platform::CancelToken& cancel);
// The pair's newest marker and the log's highest non-bootstrap stamp.
[[nodiscard]] std::pair<std::optional<replay::Pending>, std::optional<uint64_t>> probe(
    ChUnit& unit, std::string_view table, std::string_view source_id, const platform::CancelToken& cancel);
[[nodiscard]] replay::StampFacts facts(ChUnit& unit, std::string_view table, uint64_t stamp, uint32_t base,
                                       const platform::CancelToken& cancel);
void trim_owned(ChUnit& unit, std::string_view table, uint64_t stamp, uint32_t trim_from,
                const platform::CancelToken& cancel);
// Writes the window's marker under the fence and proves it written (by the
// server's count, else by reading it back); the lost-claim error otherwise.
void mark_pending_owned(ChUnit& unit, std::string_view table, std::string_view source_id, uint64_t stamp,
                        uint32_t seq_base, uint64_t end, uint64_t events, const platform::CancelToken& cancel);
// Removes every marker of the pair, their stamps kept in the log's ceiling
// row first (where the log has one); no pending table is no marker.
void clear_pending_owned(ChUnit& unit, std::string_view table, std::string_view source_id,
                         const platform::CancelToken& cancel);

// ---- one window ----
[[nodiscard]] replay::ReplayPlan plan_of(ChUnit& unit, std::string_view table, std::string_view source_id,
                                         uint64_t start, uint64_t end, uint64_t events, replay::Memo& memo,
                                         const platform::CancelToken& cancel);
struct RbPieces;
struct ChangelogBody {
    std::vector<std::string> columns;
    std::string body;  // all the rows, or the first piece of RowBinary rows
    bool rowbinary = false;
    std::shared_ptr<RbPieces> rest;  // the RowBinary rows after `body`, still to render
};
// The column list and the rows of the plan's part of `changes` (`binary`:
// the cells are PostgreSQL binary values): RowBinary when the window is
// binary, has no unchanged-TOAST cell and every column maps (a value that
// cannot go so refused, naming table and column), else TabSeparated with
// unchanged-TOAST cells filled from the window itself, else from the log's
// rows before it.
[[nodiscard]] ChangelogBody changelog_body(ChUnit& unit, std::string_view table,
                                           const TableWindow<changelog::Changes>& changes,
                                           const replay::ReplayPlan& plan, bool binary,
                                           const platform::CancelToken& cancel);

struct ChangelogApplied {
    Applied applied;
    replay::ReplayPlan plan;
};
// Appends the member's part of the window [start, end) (`part` nullptr: no
// change) to its change log, exactly once over any number of attempts.
[[nodiscard]] ChangelogApplied apply_changelog_unit(ChUnit& unit, std::string_view table, std::string_view source_id,
                                                    const TableWindow<changelog::Changes>* part, uint64_t start,
                                                    uint64_t end, bool binary, replay::Memo& memo,
                                                    const platform::CancelToken& cancel);

// ---- the bootstrap ----
// Refuses clauses that would not stay one clause in the table's DDL, then
// probes each given clause (partition_by first, as the rebuild writes it)
// against the loaded table: InvalidInput naming the clause, the table and
// ClickHouse's answer for the first that does not resolve.
void validate_changelog_clauses(ChStore& store, std::string_view table, const ChangelogDdl& ddl,
                                const platform::CancelToken& cancel);
// Turns the loaded plain copy of `table` into its change log (every loaded
// row a bootstrap row at `position`) with its current-state view, then
// clears the pair's markers; a table that already is a change log only gets
// its markers cleared.
void changelog_bootstrap_finish(ChUnit& unit, replay::Memo& memo, std::string_view table, std::string_view source_id,
                                std::span<const std::string> key_columns, uint64_t position, const ChangelogDdl& ddl,
                                const platform::CancelToken& cancel);
// The number of reserved changelog columns `table` has (0 to 4).
[[nodiscard]] uint64_t reserved_columns(const ChUnit& unit, std::string_view table,
                                        const platform::CancelToken& cancel);
// Whether `name` is one of the four reserved changelog columns (exactly).
[[nodiscard]] bool is_reserved_column(std::string_view name) noexcept;

}  // namespace quarry::logbased::dest_ch
