#include "core/common/server_room.h"

#include <string_view>

#include "platform/pool.h"

namespace quarry::pipeline {

namespace {

// "1 in use" and "2 in use" alike: the count reads as a figure.
std::string in_use(int64_t n) { return std::to_string(n) + " in use"; }

uint64_t clamp_free(int64_t v) { return v > 0 ? static_cast<uint64_t>(v) : 0; }

// The connections the server still lets a role in, below the slots it
// keeps back: superusers may use the superuser slots, but a transfer
// taking the last of them would lock the administrators out.
constexpr std::string_view kRoomSql =
    "SELECT current_setting('max_connections')::int8, "
    "current_setting('superuser_reserved_connections')::int8, "
    "coalesce(nullif(current_setting('reserved_connections', true), '')::int8, 0), "
    "(SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client backend'), "
    "r.rolsuper, r.rolconnlimit::int8, "
    "(SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client backend' AND usesysid = r.oid), "
    "d.datconnlimit::int8, "
    "(SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client backend' AND datid = d.oid), "
    "current_setting('port') || '/' || (extract(epoch FROM pg_postmaster_start_time()) * 1000000)::int8, "
    "r.rolname, d.datname "
    "FROM pg_roles r, pg_database d WHERE r.rolname = current_user AND d.datname = current_database()";

}  // namespace

ConnRoom pg_conn_room(const platform::PgPool& pool, const platform::CancelToken& cancel) {
    const platform::PgResult res = pool.exec(kRoomSql, platform::check_of(cancel));
    if (res.rows() != 1) throw platform::PgError(platform::PgErrorKind::Client, "no answer about connection limits");
    auto num = [&](int c) { return res.int64(0, c).value_or(0); };
    const int64_t max_conn = num(0);
    const int64_t reserved = num(1) + num(2);
    const int64_t used = num(3);
    const bool super = res.boolean(0, 4).value_or(false);
    const int64_t role_limit = num(5);
    const int64_t role_used = num(6);
    const int64_t db_limit = num(7);
    const int64_t db_used = num(8);
    const std::string role(res.text(0, 10).value_or(""));
    const std::string db(res.text(0, 11).value_or(""));

    ConnRoom room;
    room.server = std::string(res.text(0, 9).value_or(""));
    room.role = role;
    room.database = db;
    room.server_free = clamp_free(max_conn - reserved - used);
    room.server_text = "max_connections " + std::to_string(max_conn) + " with " + std::to_string(reserved) +
                       " reserved, " + in_use(used);
    // The server holds superusers to neither limit.
    if (!super && role_limit >= 0) {
        room.role_free = clamp_free(role_limit - role_used);
        room.role_text = "role " + role + ": CONNECTION LIMIT " + std::to_string(role_limit) + ", " + in_use(role_used);
    }
    if (!super && db_limit >= 0) {
        room.database_free = clamp_free(db_limit - db_used);
        room.database_text =
            "database " + db + ": CONNECTION LIMIT " + std::to_string(db_limit) + ", " + in_use(db_used);
    }
    return room;
}

}  // namespace quarry::pipeline
