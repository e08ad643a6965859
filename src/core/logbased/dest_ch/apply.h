#pragma once
// One member table's part of a window applied to its ClickHouse replica
// inside the member's unit. Every key the window deletes or rewrites goes
// into the run's key table, one fenced DELETE removes them all, one fenced
// INSERT adds every final image; the residue (changes whose image lacks
// unchanged-TOAST values, and the later changes of their keys) follows in
// arrival order, in chunks of distinct keys, the missing values read back
// from the destination.
//
// An insert-only replica (a ReplacingMergeTree with _quarry_ver and
// _quarry_deleted) takes the final images as new versions and the deleted
// keys as tombstones, both at the window's position; its residue reads the
// newest version of a key back, a tombstone counting as no row.
//
// ClickHouse has no transaction: statements already run stay when a later
// one fails. The bulk rows and keys are therefore rendered before the first
// write, so a value the renderers refuse leaves the table as it was; and the
// window is safe to apply again: the keyed DELETE removes whatever an
// earlier attempt inserted before the INSERT repeats it. The rows the
// residue reads back are first copied, as they were, into a working table of
// the window (as a transaction in parts keeps them), so a run cut short
// between a chunk's DELETE and its INSERT leaves them to the replay, however
// the replay's windows are cut.

#include <cstdint>
#include <string_view>

#include "core/logbased/applied.h"
#include "core/logbased/collapse.h"
#include "core/logbased/dest_ch/store.h"
#include "core/logbased/window.h"
#include "platform/cancel.h"

namespace quarry::logbased::dest_ch {

// Applies `part` (nullptr: the table had no change in the window) under the
// unit's fence; returns the event count and the mark at `position`, the
// window's end. `binary`: the window's cells are PostgreSQL binary values.
// `start`: where the window starts; a masked update reads its row from the
// kept rows that other runs' working tables still hold valid from there,
// else from the member table.
[[nodiscard]] Applied apply_unit(ChUnit& unit, std::string_view dest_table, std::string_view source_id,
                                 const TableWindow<Collapsed>* part, uint64_t position, bool binary,
                                 const platform::CancelToken& cancel, uint64_t start = 0);

// A transaction larger than QUARRY_TX_BUF_BYTES comes in parts: each part
// of the member (`part`, nullptr for none) is staged, in order, in the
// run's working table of the member, which the unit keeps (made at the
// first part). The member table is not touched; the part's event count.
// `start`: where the part's window starts (the first part's is where the
// staged changes start).
[[nodiscard]] uint64_t stage_part(ChUnit& unit, std::string_view dest_table, const TableWindow<Collapsed>* part,
                                  bool binary, uint64_t start, const platform::CancelToken& cancel);
// At the window of the commit, after its own part was staged: applies each
// key's newest staged change to the member table (a truncate first when one
// was staged), an insert-only replica's at version `position`. The working
// table tells first that it covers the positions up to `position`, and goes
// once that is durable.
void apply_staged(ChUnit& unit, uint64_t position, const platform::CancelToken& cancel);
// Lists, once per store, the working tables other runs left of
// `dest_table`, before the first window that holds changes: which of them
// a replay reads kept rows from, and which go once durable.
void list_left(ChUnit& unit, std::string_view dest_table, const platform::CancelToken& cancel);
// Drops the working tables, this run's and other runs', that `marks`
// (written) made of no more use: those whose covered positions end at a
// member's new position or before it.
void drop_durable(ChUnit& unit, std::span<const lease::Watermark> marks, const platform::CancelToken& cancel);

// The read-back of `columns` for several keys at once: each row tagged (a
// first column) with the index of the first of `key_conditions` it meets,
// one row per tag: the plain replica's row, or an insert-only replica's
// newest version together with its tombstone flag (as a last column).
[[nodiscard]] std::string readback_sql(std::string_view table, std::span<const std::string> columns,
                                       std::span<const std::string_view> key_conditions, bool insert_only);

}  // namespace quarry::logbased::dest_ch
