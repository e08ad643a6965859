#pragma once
// What a run needs the login to be allowed at a PostgreSQL destination,
// checked in one query before it makes anything there: the rights it lacks
// would otherwise fail the run part-way, on the server's bare words, after
// it made its marker, staging, state or claim tables (and, for log_based,
// the source's publication and slot).
//
// A run makes its tables in the destination table's schema (CREATE on it);
// it writes quarry's own tables there, which the first login to need them
// made and owns (a second login needs rights on them); an append or merge
// writes the table, and a replace drops it and gives the new table the old
// one's owner, which only the owner (or a member of its role) may. A
// log_based call's windows go through temporary tables (TEMPORARY on the
// database), which its first load does not: without the check, the first
// call would load and make the source's slot, and every later one fail.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/cancel.h"
#include "platform/pool.h"

namespace quarry::sink::postgres {

// What the run sends, by what it was asked to do.
enum class PgUse : uint8_t {
    Replace,
    Append,
    Merge,
    LogBased,  // a change-capture call: claims, state rows, the first load as a replace, the windows
};

// One destination table of the run.
struct PgTarget {
    std::string schema;  // unquoted
    std::string table;   // bare, unquoted
};

// Refuses (InvalidInput), before anything is created, every right of `use`
// that the login lacks on `targets` and on quarry's tables in their schemas,
// each with the statement that gives it and who may run it. `asked` heads
// the message ("mode='append' into "public"."t""). A log_based member that
// exists and has no stored position is loaded afresh, so it needs what a
// replace needs. Throws Transfer "privileges: {}" when the catalogue cannot
// be read.
void refuse_lacking(const platform::PgPool& pool, PgUse use, std::string_view asked,
                    std::span<const PgTarget> targets, const platform::CancelToken& cancel);

}  // namespace quarry::sink::postgres
