#pragma once
// One member's part of a replica window applied to its MySQL table, inside
// the member's open unit: an owned TRUNCATE when the window truncated; the
// deleted keys through LOAD DATA LOCAL from an in-memory stream into a
// temporary table and a DELETE join; the final rows by LOAD DATA LOCAL
// REPLACE straight into the table when its primary key is its only unique
// index, otherwise their keys are deleted with the others and the rows pass
// through a temporary table and an INSERT ... SELECT; last the residue, a
// few set-based statements per batch of operations. A REPLACE that removed
// a row not of its own keys (a unique index added since the follow looked),
// or working tables typed by a catalogue the table no longer has, roll the
// unit back and the part is applied again the way the table now needs.
//
// LOAD DATA LOCAL cannot refuse a row, so every load is followed by a warning
// probe that refuses the window. The residue goes in batches of its plan
// (residue_plan.h), each loaded the same way into a temporary table of its
// own and applied by one statement (a few for a key change).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/coord/lease.h"
#include "core/logbased/applied.h"
#include "core/logbased/collapse.h"
#include "core/logbased/dest_my/store.h"
#include "core/logbased/window.h"
#include "platform/cancel.h"

namespace quarry::logbased::dest_my {

// Applies `slice` (none: the table had no change) to `table` inside `unit`;
// gives the slice's event count and the member's new mark at `position`.
// `partial`: the slice is a part of a transaction whose later parts go into
// the same unit (see MyTx::in_parts). `facts`: what earlier applies learned
// of the table's catalogue, used and added to (none: looked up now).
[[nodiscard]] Applied apply_unit(MyTx& unit, std::string_view table, std::string_view source_id,
                                 const TableWindow<Collapsed>* slice, uint64_t position, bool partial,
                                 const platform::CancelToken& cancel, MyTableFacts* facts = nullptr);

}  // namespace quarry::logbased::dest_my
