#pragma once
// The working copy of a MySQL table that a window changes instead of the
// table, where the table has a unique index besides its key and the window's
// rows pass through states the source never committed (its residue's
// statements, one after another, or a transaction in parts). The server
// checks a unique index statement by statement, so the window's statements
// change a temporary table of the table's columns as the catalogue declares
// them, with the primary key as its one unique index (row_definitions),
// holding the rows of every key the window touches as the table held them,
// and the unit's close deletes the rows of those keys from the table and
// inserts the copy's: only the end state the source committed meets the
// table's indexes. The close's statements run, for every member of a window,
// before any member's unit commits (WindowUnits::Together).
//
// The copy is made before the unit's transaction (temporary-table DDL cannot
// run inside it). A unit applied in parts makes it once, with a table of
// every key copied so far, so that a later part copies only the rows no
// earlier part took: a row an earlier part changed is in the copy already.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/logbased/collapse.h"
#include "core/logbased/dest_my/catalog.h"
#include "core/logbased/dest_my/store.h"
#include "core/logbased/layout.h"
#include "core/logbased/residue_plan.h"
#include "platform/cancel.h"

namespace quarry::logbased::dest_my {

// The names every working copy of a unit takes (MyTx::temp_name): the copy
// of the rows, the keys an apply touches, and (applied in parts) every key
// touched so far.
inline constexpr std::string_view kCopy = "_qy_w";
inline constexpr std::string_view kCopyKeys = "_qy_wn";
inline constexpr std::string_view kCopiedKeys = "_qy_wk";

// Makes the copy and the table of the keys an apply touches, before the
// unit's transaction; with `make_all` (the first apply of a unit in parts)
// also the table of every key touched so far.
void make_working_copy(MyTx& unit, const Catalog& catalog, const Layout& layout, bool make_all,
                       const platform::CancelToken& cancel);

// The statements the unit's close runs to move the copy into `fq`, once the
// unit's last apply is done: the table's rows of the copied keys go, the
// copy's rows go in. `parts`: the unit is applied in parts, its copied keys
// those of every part.
void move_at_close(MyTx& unit, const std::string& fq, const Layout& layout, bool parts);

// Copies into the copy the rows of every key `body` touches (its residue's
// through `plan`), as `fq` holds them; in parts (`parts`), only keys no
// earlier part took. `reuse`: an apply after the unit's first, whose table of
// touched keys still holds the last part's.
void copy_touched_rows(MyTx& unit, const std::string& fq, const Collapsed& body, const ResiduePlan* plan,
                       const Layout& layout, std::span<const uint32_t> key_types,
                       const std::vector<bool>& enum_errors, bool parts, bool reuse,
                       const platform::CancelToken& cancel);

}  // namespace quarry::logbased::dest_my
