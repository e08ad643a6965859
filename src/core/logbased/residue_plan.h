#pragma once
// The residue of one table's window (the changes that could not become final
// images) regrouped so that a destination applies it with a few set-based
// statements per batch instead of one statement per change.
//
// The residue is cut into segments, in arrival order, so that no key has two
// operations in one segment: the operations of a segment then touch distinct
// rows and commute, and each segment is applied as one batch per kind and
// column set (the columns an update carries). A later operation of a key that
// already has one in the segment is folded into it where the two make one
// (two updates of the same row, an update of a row just written whole, or a
// whole row or delete that supersedes what came before); a key change ends the
// segment instead. The keys' own order is therefore kept.
//
// Every batch is safe to apply again to a table that already holds the
// window's effect, in part or whole (a member that is replayed after a failed
// group window). Updates, whole rows and deletes set absolute values. A key
// change cannot be repeated blindly: the row may already sit under the new
// key. So each key change knows whether its old key's row was written earlier
// in this same window (a final image, a whole row or an earlier key change):
// then that row is the one to move and a row already under the new key is
// stale; otherwise a row under the new key is the one that was moved before
// and only takes the change's values, while the old key's row, if any, is a
// later one and stays.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "core/logbased/collapse.h"
#include "core/logbased/layout.h"

namespace quarry::logbased {

enum class BatchKind : uint8_t { Delete, Upsert, Patch, Rekey };

// One operation of a batch. `cells` points at one cell per layout column in
// `ResiduePlan::cells` (Delete: none).
struct PlannedOp {
    const Key* key = nullptr;      // Delete, Upsert, Patch: the row's key; Rekey: the old key
    const Key* new_key = nullptr;  // Rekey only
    size_t cells = 0;
    bool written_before = false;  // Rekey: the old key's row was written earlier in this window
};

// Operations of one kind that carry the same columns, from one segment.
struct ResidueBatch {
    BatchKind kind = BatchKind::Delete;
    // Which layout columns the batch sets: for a Patch the non-key columns
    // its cells carry, for a Rekey the same (the key columns come from the
    // new key), for an Upsert every column, for a Delete none.
    std::vector<bool> columns;
    std::vector<PlannedOp> ops;
};

struct ResiduePlan {
    // Segments in arrival order; the batches of one segment in any order.
    std::vector<std::vector<ResidueBatch>> segments;
    // Borrowed from the window's residue; each op's cells start at its offset.
    std::vector<const wire::pgoutput::Cell*> cells;
    // Keys the plan had to make (an Upsert's key, the final images' keys).
    std::deque<Key> keys;

    // Borrows from `body`, which must outlive the plan.
    [[nodiscard]] static ResiduePlan make(const Collapsed& body, const Layout& layout);
    // The distinct column sets of one kind over all segments, in first-use
    // order: a destination makes one staging table for each.
    [[nodiscard]] std::vector<std::vector<bool>> shapes(BatchKind kind) const;
};

}  // namespace quarry::logbased
