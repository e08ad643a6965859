#include "core/common/server_room.h"

#include <charconv>
#include <string_view>
#include <vector>

#include "platform/mysql.h"
#include "platform/pool.h"

namespace quarry {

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

namespace {

// The server's identity (host, port, server id) says when both ends are one
// server; the account is the login the limits count.
constexpr std::string_view kMyRoomSql =
    "SELECT @@max_connections, @@max_user_connections, (SELECT COUNT(*) FROM information_schema.PROCESSLIST "
    "WHERE USER = LEFT(CURRENT_USER(), CHAR_LENGTH(CURRENT_USER()) - CHAR_LENGTH(SUBSTRING_INDEX(CURRENT_USER(), "
    "'@', -1)) - 1)), CONCAT('mysql ', @@hostname, ':', @@port, '/', @@server_id), CURRENT_USER()";
// Every session of the server, those the login cannot see in the process list
// included (MySQL 8 has no information_schema.GLOBAL_STATUS, so through SHOW).
constexpr std::string_view kMyThreadsSql = "SHOW GLOBAL STATUS LIKE 'Threads_connected'";

int64_t number(const std::optional<std::string>& text) {
    int64_t v = 0;
    if (!text) return v;
    const char* end = text->data() + text->size();
    const auto [at, ec] = std::from_chars(text->data(), end, v);
    return ec == std::errc() && at == end ? v : 0;
}

}  // namespace

ConnRoom my_conn_room(platform::MyConn& conn, const platform::CancelToken& cancel) {
    const platform::CancelCheck check = platform::check_of(cancel);
    const std::vector<platform::MyTextRow> rows = conn.query(kMyRoomSql, check);
    const std::vector<platform::MyTextRow> threads = conn.query(kMyThreadsSql, check);
    if (rows.size() != 1 || rows[0].size() < 5 || threads.size() != 1 || threads[0].size() < 2) {
        throw platform::MyError(platform::MyErrorKind::Client, "no answer about connection limits");
    }
    const platform::MyTextRow& r = rows[0];
    const int64_t max_conn = number(r[0]);
    const int64_t user_limit = number(r[1]);
    const int64_t user_used = number(r[2]);
    const std::string account = r[4].value_or("");
    const int64_t used = number(threads[0][1]);

    ConnRoom room;
    room.server = r[3].value_or("");
    room.role = account;
    room.server_free = clamp_free(max_conn - used);
    room.server_text = "max_connections " + std::to_string(max_conn) + ", " + in_use(used);
    // 0 is no limit.
    if (user_limit > 0) {
        room.role_free = clamp_free(user_limit - user_used);
        room.role_text =
            "account " + account + ": max_user_connections " + std::to_string(user_limit) + ", " + in_use(user_used);
    }
    return room;
}

}  // namespace quarry
