#pragma once
// The lane worker of the PostgreSQL source: takes span statements from the
// table's queue until it is empty, runs each as a COPY ... TO STDOUT, turns
// the data into the lane's wire form and hands buffers of at least the chunk
// size to the lane's loader.
//
// A worker reads through one of two planes, chosen when it starts:
//  - the raw plane: one connection of the engine's own wire client, held for
//    the whole lane (the default for RowBinary and framed lanes);
//  - the pooled plane: connections of the source's pool, one per COPY (the
//    default for the other lanes, and always for PG text lanes).
// QUARRY_RAW_COPY "0" puts every lane on the pooled plane, "1" every lane but
// PG text on the raw plane; any other value is the default. A raw connection
// that cannot be opened silently leaves the lane on the pooled plane.
//
// With a snapshot id, every span reads inside a REPEATABLE READ, READ ONLY
// transaction that imports it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/lane/pipe.h"
#include "core/source/pg/read_mode.h"
#include "platform/pool.h"

namespace quarry::source {

enum class PgPlane : uint8_t { Pooled, Raw };

// The plane a worker of `mode` reads through, given QUARRY_RAW_COPY's value
// (null when unset) and whether the table has rows wider than a chunk.
[[nodiscard]] PgPlane plane_for(const PgReadMode& mode, const char* raw_copy, bool wide_rows = false) noexcept;
// The same with QUARRY_RAW_COPY as parsed: true for "1", false for "0", none otherwise.
[[nodiscard]] PgPlane plane_of(const PgReadMode& mode, std::optional<bool> raw_copy, bool wide_rows) noexcept;
// QUARRY_RAW_COPY's text (null when unset) as plane_of takes it.
[[nodiscard]] std::optional<bool> raw_copy_switch(const char* raw_copy) noexcept;
// How many copies of its widest row one lane of `mode` on `plane` holds at
// once beyond its chunk-sized buffers.
[[nodiscard]] uint64_t row_copies(const PgReadMode& mode, PgPlane plane) noexcept;

// What decides which rows a session's statements read: the server (its port
// and start time), the database, the role and the search path. The pool
// connects through libpq, which also takes these from the URL's query keys
// and from PG* environment settings that the wire client does not read; a
// raw connection whose answer differs from the pool's would read another
// table, so its lane stays on the pool.
inline constexpr std::string_view kSessionIdentitySql =
    "SELECT current_setting('port'), (extract(epoch FROM pg_postmaster_start_time()) * 1000000)::int8, "
    "current_database(), current_user, current_setting('search_path')";
// The one row of kSessionIdentitySql as one text.
[[nodiscard]] std::string session_identity(const std::vector<std::optional<std::string>>& cells);

// Payload bytes the raw plane reads per window.
inline constexpr size_t kCopyWindowTarget = 262144;
// Room above the chunk size that output buffers are allocated with.
inline constexpr size_t kBufferRoom = 65536;

class PgBody final : public PipeBody {
public:
    struct Fields {
        PgReadMode mode;
        platform::PgPool pool;
        std::shared_ptr<const std::string> url;       // for the raw plane, without the snapshot key
        size_t chunk = 0;                             // hand-off size in bytes
        std::shared_ptr<const std::string> snapshot;  // imported by every span; null: none
        std::shared_ptr<const std::string> identity;  // the pool's session_identity; null: not compared
        bool wide_rows = false;                       // rows wider than `chunk`: see plane_for
    };

    PgBody(PgReadMode mode, platform::PgPool pool, std::shared_ptr<const std::string> url, size_t chunk,
           std::shared_ptr<const std::string> snapshot, Spans spans,
           std::shared_ptr<const std::string> identity = nullptr, bool wide_rows = false);

    // The rows are the loader's count.
    [[nodiscard]] RowTally run(Pipe& pipe, const platform::CancelToken& cancel) override;

private:
    Fields fields_;
    Spans spans_;
};

// Whether a lane could read through the engine's own client: a connection
// opens, checks the server as strictly as libpq would, and reaches the session
// `identity` names (when given). Otherwise the lane reads through the pool.
[[nodiscard]] bool raw_plane_usable(const std::string& url, const std::string* identity,
                                    const platform::CancelToken& cancel);

// One lane's whole run; failures are thrown as quarry::Error.
void copy_out_worker(const PgBody::Fields& body, const Spans& spans, Pipe& pipe, const platform::CancelToken& cancel);

}  // namespace quarry::source
