/*
 * Reads the server's WAL identity in one query and turns a failed query or an unusable answer into
 * none, while a cancel still surfaces as an error.
 */
#include "core/logbased/pg_wal.h"

#include "core/common/error.h"
#include "platform/cancel_check.h"
#include "platform/pool.h"

namespace quarry::logbased {

std::optional<PgWal> pg_wal(const platform::PgPool& pool, const platform::CancelToken& cancel) {
    try {
        const platform::PgResult r = pool.exec(
            "SELECT system_identifier::text, pg_size_bytes(current_setting('wal_segment_size')) FROM pg_control_system()",
            platform::check_of(cancel));
        if (r.rows() != 1 || !r.text(0, 0) || !r.int64(0, 1) || *r.int64(0, 1) <= 0) return std::nullopt;
        return PgWal{std::string(*r.text(0, 0)), static_cast<uint64_t>(*r.int64(0, 1))};
    } catch (const platform::PgError&) {
        // The token decides, not the error: a query that fails once cancel is set counts as
        // cancelled.
        if (cancel.cancelled()) throw Error::cancelled("log_based: the follow was cancelled");
        return std::nullopt;
    }
}

}  // namespace quarry::logbased
