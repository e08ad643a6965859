#pragma once
// The PostgreSQL destination's bookkeeping outside the window apply: member
// names and the foreign-key precheck, the stored state row, and the primary
// key a bootstrapped member gets.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/common/state_row.h"
#include "core/logbased/dest_pg/store.h"
#include "core/logbased/schema_check.h"
#include "platform/cancel.h"

namespace quarry::logbased::dest_pg {

// The foreign-key refusal of `PgStore::resolve_names` alone, over the names the store has resolved. Throws Transfer
// "log_based: foreign-key precheck: {}" when the catalogue query fails.
void precheck_group_fks(PgStore& store, std::span<const std::string> tables, const platform::CancelToken& cancel);

// Gives the member's table the source's primary key inside the unit: none
// yet → added; the same columns in the same order → left; any other →
// InvalidInput naming both column lists.
void add_primary_key(PgUnit& unit, std::string_view table, std::span<const std::string> key_columns,
                     const platform::CancelToken& cancel);

}  // namespace quarry::logbased::dest_pg
