#include "core/logbased/pg_group.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "core/common/dialect.h"
#include "core/common/error.h"
#include "core/logbased/bootstrap.h"
#include "core/logbased/pg_error.h"
#include "core/common/source_identity.h"
#include "core/wire/codec/pgbindec.h"
#include "core/wire/pg/replication.h"
#include "platform/cancel_check.h"
#include "platform/pool.h"

namespace quarry::logbased::run {
namespace {

using platform::PgError;


constexpr std::string_view kVersionSql = "SELECT current_setting('server_version_num')::int";

// The table's oid rides along so that the key probe addresses exactly this
// table: the unquoted "schema.name" text cast back to regclass misreads
// capitals and dots.
constexpr std::string_view kKindSql =
    "SELECT c.oid::text, n.nspname, c.relname, c.relkind::text FROM pg_class c "
    "JOIN pg_namespace n ON n.oid = c.relnamespace WHERE c.oid = $1::regclass";

// Only key attributes: the positions past indnkeyatts (int2vector subscripts
// start at 0) are INCLUDE columns, which identify nothing.
constexpr std::string_view kKeySql =
    "SELECT a.attname, a.atttypid::text FROM pg_index i JOIN pg_attribute a ON a.attrelid = i.indrelid "
    "AND a.attnum = ANY(i.indkey) WHERE i.indrelid = $1::oid AND i.indisprimary "
    "AND array_position(i.indkey, a.attnum) < i.indnkeyatts ORDER BY array_position(i.indkey, a.attnum)";

// Every column, whether it is a stored generated one, its type and whether
// it may hold NULL.
constexpr std::string_view kColumnsSql =
    "SELECT attname, attgenerated <> '', atttypid::text, format_type(atttypid, atttypmod), atttypmod, "
    "NOT attnotnull FROM pg_attribute WHERE attrelid = $1::oid AND attnum > 0 AND NOT attisdropped ORDER BY attnum";

constexpr std::string_view kIdentitySql =
    "SELECT relreplident::text FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
    "WHERE n.nspname = $1 AND c.relname = $2";

std::string text_of(const platform::PgResult& r, int row, int col) {
    const auto v = r.text(row, col);
    return v ? std::string(*v) : std::string();
}

}  // namespace

int32_t server_version(const platform::PgPool& pool, const platform::CancelToken& cancel) {
    try {
        const platform::PgResult r = pool.exec(kVersionSql, platform::check_of(cancel));
        if (r.rows() < 1) throw Error::transfer("log_based: server_version_num returned no row");
        return static_cast<int32_t>(r.int64(0, 0).value_or(0));
    } catch (const PgError& e) {
        throw db_err(e);
    }
}

std::optional<std::string> partitioned_refusal(std::string_view qualified, std::string_view kind, int32_t version) {
    if (kind != "p" || version >= kRootPublishing) return std::nullopt;
    return "log_based: " + std::string(qualified) + " is a partitioned table and this server is PostgreSQL " +
           std::to_string(version / 10000) +
           " — replicating a partitioned parent needs publish_via_partition_root, which arrived in PostgreSQL "
           "13. Upgrade the server, or CDC the leaf partitions individually.";
}

ProbedTable probe_table(const platform::PgPool& pool, std::string_view table, int32_t version,
                        const platform::CancelToken& cancel) {
    const platform::CancelCheck check = platform::check_of(cancel);
    ProbedTable out;
    std::string oid;
    try {
        // The table is read as the member's load reads it: dot-separated
        // names taken as written, so that both address the same table.
        const std::string path = dialect::postgres::quote_ident_path(table);
        const platform::PgResult r = pool.exec(kKindSql, {path}, check);
        if (r.rows() != 1) throw PgError(platform::PgErrorKind::Client, "query returned no row");
        oid = text_of(r, 0, 0);
        if (std::from_chars(oid.data(), oid.data() + oid.size(), out.oid).ec != std::errc())
            throw PgError(platform::PgErrorKind::Client, "the table's oid did not read as a number");
        out.schema = text_of(r, 0, 1);
        out.name = text_of(r, 0, 2);
        out.kind = text_of(r, 0, 3);
    } catch (const PgError& e) {
        if (e.kind() == platform::PgErrorKind::Cancelled) throw Error::cancelled(e.what());
        throw Error::invalid_input("log_based: table '" + std::string(table) + "': " + e.what());
    }
    const std::string qualified = out.qualified();
    if (auto refusal = partitioned_refusal(qualified, out.kind, version)) throw Error::invalid_input(*refusal);

    try {
        const platform::PgResult r = pool.exec(kKeySql, {oid}, check);
        for (int i = 0; i < r.rows(); ++i) {
            out.keys.push_back(text_of(r, i, 0));
            const std::string type = text_of(r, i, 1);
            uint32_t type_id = 0;
            (void)std::from_chars(type.data(), type.data() + type.size(), type_id);
            out.key_types.push_back(type_id);
        }
    } catch (const PgError& e) {
        throw db_err(e);
    }
    if (out.keys.empty())
        throw Error::invalid_input("log_based: " + qualified +
                                   " has no primary key — updates/deletes need an identity. Add a PK (or ask for "
                                   "REPLICA IDENTITY FULL support)");

    // Binary change values asked for: each column the stream carries must
    // be one whose binary value the engine renders.
    const bool binary_asked = wire::walsender::pg_binary_setting().value_or(false);
    try {
        const platform::PgResult r = pool.exec(kColumnsSql, {oid}, check);
        for (int i = 0; i < r.rows(); ++i) {
            out.columns.push_back(text_of(r, i, 0));
            const bool generated = r.boolean(i, 1).value_or(false);
            if (generated) out.generated.push_back(out.columns.back());
            const std::string type = text_of(r, i, 2);
            uint32_t type_id = 0;
            (void)std::from_chars(type.data(), type.data() + type.size(), type_id);
            out.column_types.push_back(type_id);
            out.typed_columns.push_back({out.columns.back(), type_id,
                                         static_cast<int32_t>(r.int64(i, 4).value_or(-1)), text_of(r, i, 3)});
            if (r.boolean(i, 5).value_or(true)) out.nullable.push_back(out.columns.back());
            if (binary_asked && !generated && !wire::pgbindec::renders(type_id))
                throw Error::invalid_input("log_based: " + qualified + " column " + out.columns.back() +
                                           " has type " + text_of(r, i, 3) +
                                           ", whose binary change values quarry does not read — unset "
                                           "QUARRY_PG_BINARY (or set it to off) to follow this table as text");
        }
    } catch (const PgError& e) {
        throw db_err(e);
    }
    for (const std::string& k : out.keys)
        for (const PgColumn& c : out.typed_columns)
            if (c.name == k) out.key_columns.push_back(c);

    std::optional<std::string> identity;
    try {
        const platform::PgResult r = pool.exec(kIdentitySql, {out.schema, out.name}, check);
        if (r.rows() > 0) identity = text_of(r, 0, 0);
    } catch (const PgError& e) {
        throw Error::transfer("log_based: replica identity probe: " + std::string(e.what()));
    }
    if (identity == "n")
        throw Error::invalid_input("log_based: " + qualified +
                                   " has REPLICA IDENTITY NOTHING — its updates and deletes reach the WAL with no "
                                   "key, so there is no way to say WHICH row changed. Run: ALTER TABLE " +
                                   qualified + " REPLICA IDENTITY DEFAULT (or FULL), then re-run.");
    return out;
}

ProbedGroup probe_group(const platform::PgPool& pool, std::string_view src, std::span<const std::string> tables,
                        const std::optional<std::string>& dest_table, const platform::CancelToken& cancel) {
    refuse_snapshot_source(src);
    const int32_t version = server_version(pool, cancel);
    ProbedGroup out;
    for (const std::string& table : tables) {
        ProbedTable probed = probe_table(pool, table, version, cancel);
        TableCtx m;
        m.table = table;
        m.qualified = probed.qualified();
        if (tables.size() == 1 && dest_table) {
            m.dest = *dest_table;
        } else if (probed.name.find('.') != std::string::npos) {
            // The destinations read a "." in a table name as the end of a schema's name.
            throw Error::invalid_input("log_based: " + m.qualified + ": the table's name \"" + probed.name +
                                       "\" holds a \".\", which the destination would read as a schema "
                                       "separator — follow it in a call of its own with dest_table set to a "
                                       "name without one");
        } else {
            m.dest = probed.name;
        }
        m.keys = std::move(probed.keys);
        m.columns = probed.columns;
        m.column_types = std::move(probed.column_types);
        m.nullable = std::move(probed.nullable);
        m.relid = probed.oid;
        m.partitioned = probed.kind == "p";
        m.source_id = source_identity(src, table);
        out.members.push_back(std::move(m));
        out.pub_tables.push_back({std::move(probed.schema), std::move(probed.name)});
        out.generated.push_back(std::move(probed.generated));
        out.key_types.push_back(std::move(probed.key_types));
        out.key_columns.push_back(std::move(probed.key_columns));
        out.typed_columns.push_back(std::move(probed.typed_columns));
    }
    std::vector<std::string> dests;
    for (const TableCtx& m : out.members) dests.push_back(m.dest);
    refuse_shared_dest(dests);
    return out;
}

std::optional<Error> generated_refusal(const ProbedGroup& group, bool computes) {
    if (computes) return std::nullopt;
    for (size_t i = 0; i < group.members.size() && i < group.generated.size(); ++i) {
        const std::vector<std::string>& cols = group.generated[i];
        if (cols.empty()) continue;
        std::string names;
        for (const std::string& c : cols) names += (names.empty() ? "" : ", ") + c;
        return Error::invalid_input(
            "log_based: " + group.members[i].qualified + " has generated column(s) " + names +
            " — the change stream never carries their values, and only a PostgreSQL destination computes them "
            "again (as the same generated columns). Follow this table into PostgreSQL, or make the columns plain "
            "ones at the source.");
    }
    return std::nullopt;
}

void refuse_shared_dest(std::span<const std::string> dests) {
    std::set<std::string_view> seen;
    for (const std::string& d : dests)
        if (!seen.insert(d).second)
            throw Error::invalid_input("log_based: two tables resolve to the same destination name");
}

}  // namespace quarry::logbased::run
