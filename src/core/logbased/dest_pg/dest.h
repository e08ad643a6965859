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

// Resolves every member's schema (recorded in the store) and refuses a
// member that a foreign key references (InvalidInput): the apply turns a
// changed key into a delete and an insert, which would fire the reference.
void resolve_names(PgStore& store, std::span<const std::string> tables,
                   const platform::CancelToken& cancel);
// The refusal alone, over the names the store has resolved. Throws Transfer
// "log_based: foreign-key precheck: {}" when the catalogue query fails.
void precheck_group_fks(PgStore& store, std::span<const std::string> tables,
                        const platform::CancelToken& cancel);

// The member table's columns as the catalogue has them; none when it is missing.
[[nodiscard]] std::vector<DestColumn> columns_of(PgStore& store, std::string_view table,
                                                 const platform::CancelToken& cancel);

// Gives the member's table the source's primary key inside the unit: none
// yet → added; the same columns in the same order → left; any other →
// InvalidInput naming both column lists.
void add_primary_key(PgUnit& unit, std::string_view table, std::span<const std::string> key_columns,
                     const platform::CancelToken& cancel);

}  // namespace quarry::logbased::dest_pg
