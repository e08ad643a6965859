#pragma once
// What a PostgreSQL group needs of its source, checked before the run
// creates anything at either end: wal_level = logical, a login that may open
// a replication connection (its REPLICATION attribute, or a superuser, and a
// pg_hba.conf that lets it in), a WAL sender free, a replication slot free
// where the group needs a new one, what the run does to its publication (the
// right to create it where it is missing, to add a member it lacks, and its
// ownership where it is there, since calls comment on it and alter it), and
// SELECT on every member.
//
// The replication connection is opened as the check (only the server knows
// every way a login may be refused one: an attribute, a role a managed
// service grants, pg_hba.conf, the WAL senders in use) and is handed to the
// group, which makes its slot or reads its stream on it.

#include <string>
#include <string_view>

#include "core/logbased/pg_group.h"
#include "core/logbased/pg_slot.h"
#include "core/wire/pg/walsender.h"
#include "platform/cancel.h"

namespace quarry::platform {
class PgPool;
}

namespace quarry::logbased::run {

// Checks the source for `group` and gives the group's replication
// connection; throws the refusal that names everything missing at once
// (`source_not_ready`), or the query's own failure. `slot` is the slot the
// group goes on with or makes (GroupSlot::foresee): only a group whose slot
// the source lacks needs room for one, and the publication checked is that
// slot's.
[[nodiscard]] wire::Walsender check_pg_source(const platform::PgPool& pool, std::string_view src,
                                              const ProbedGroup& group, const GroupSlot::Foreseen& slot,
                                              const platform::CancelToken& cancel);

}  // namespace quarry::logbased::run
