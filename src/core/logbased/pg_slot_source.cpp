/*
 * Asks a PostgreSQL source which replication slots and publications exist and which tables they
 * carry, and creates or drops them. The functions share no state: each runs its own statements
 * through the pool it is given, except that a slot with an exported snapshot is made on a
 * replication connection. A slot and its publication are tied by name alone, "{slot}" and
 * "{slot}_pub", and the queries join the catalogs on that. Where a function runs several
 * statements, no transaction spans them, so a failure leaves the earlier ones in effect. Database
 * errors are thrown on as this module's errors, but the two quiet drops swallow them.
 */
#include "core/logbased/pg_slot_source.h"

#include <charconv>
#include <chrono>

#include "core/common/dialect.h"
#include "core/common/error.h"
#include "core/logbased/pg_error.h"
#include "core/logbased/pg_group.h"
#include "core/logbased/pg_slot.h"
#include "core/source/pg/source.h"
#include "core/wire/pg/lsn.h"
#include "core/wire/pg/walsender.h"
#include "platform/cancel_check.h"
#include "platform/pool.h"

namespace quarry::logbased::run {
namespace {

using dialect::postgres::quote_ident;
using platform::PgError;

// A NULL cell reads as an empty string, so a caller that must tell NULL from empty has to read the
// cell itself.
std::string cell_text(const platform::PgResult& r, int row, int col) {
    const auto v = r.text(row, col);
    return v ? std::string(*v) : std::string();
}

// ONLY keeps the publication to the named table: without it PostgreSQL would add the tables that
// inherit from it as well, and the publication would carry more than the members.
std::string pub_ref(const PubTable& t) { return "ONLY " + quote_ident(t.schema) + "." + quote_ident(t.name); }

// Passes the ids as a text array, which the queries cast back with $1::oid[]. The views point into
// `oids`, so they are taken only once that vector has stopped growing.
std::string oid_array(std::span<const uint32_t> relids) {
    std::vector<std::string> oids;
    for (const uint32_t oid : relids) oids.push_back(std::to_string(oid));
    const std::vector<std::string_view> views(oids.begin(), oids.end());
    return platform::pg_text_array(views);
}

// The engine's slot names of a result's first column, in its order.
std::vector<std::string> engine_slots(const platform::PgResult& r) {
    // Slots of any other form are skipped, since other programs may keep slots on the same server.
    std::vector<std::string> out;
    for (int i = 0; i < r.rows(); ++i)
        if (std::string name = cell_text(r, i, 0); is_slot_name(name)) out.push_back(std::move(name));
    return out;
}

}  // namespace

// The reply's columns are slot name, consistent point, snapshot name and plugin, so 1 and 2 are
// read here. The row's length is checked before each index.
SlotExport read_slot_reply(const wire::walsender::Rows& rows) {
    if (rows.empty() || rows[0].size() < 2 || !rows[0][1])
        throw Error::transfer("log_based: slot creation returned no LSN");
    if (rows[0].size() < 3 || !rows[0][2]) throw Error::transfer("log_based: slot creation exported no snapshot");
    SlotExport out;
    out.consistent_point = wire::lsn_from_string(*rows[0][1]);
    out.snapshot = *rows[0][2];
    // The name goes into the members' source URL and from there into SET
    // TRANSACTION SNAPSHOT: only what the server exports may pass.
    if (!source::postgres::snapshot_name_ok(out.snapshot))
        throw Error::transfer("log_based: slot creation exported a snapshot name of an unknown form");
    return out;
}

SlotExport create_exported_slot(wire::Walsender& conn, std::string_view slot) {
    // The name is spliced into a replication command, which takes no parameters, so this check has
    // to come before the command is built.
    require_engine_slot(slot);
    return read_slot_reply(
        conn.simple_query("CREATE_REPLICATION_SLOT \"" + std::string(slot) + "\" LOGICAL pgoutput EXPORT_SNAPSHOT"));
}

// Names without a slot are simply absent from the result, and the query sets no order, so match
// the pairs by name and not by their place in `names`.
std::vector<std::pair<std::string, bool>> existing_slots(const platform::PgPool& pool,
                                                         std::span<const std::string> names,
                                                         const platform::CancelToken& cancel) {
    const std::vector<std::string_view> views(names.begin(), names.end());
    const std::string array = platform::pg_text_array(views);
    std::vector<std::pair<std::string, bool>> out;
    try {
        const platform::PgResult r =
            pool.exec("SELECT slot_name, active FROM pg_replication_slots WHERE slot_name = ANY($1)", {array},
                      platform::check_of(cancel));
        for (int i = 0; i < r.rows(); ++i) out.emplace_back(cell_text(r, i, 0), r.boolean(i, 1).value_or(false));
    } catch (const PgError& e) {
        throw db_err(e);
    }
    return out;
}

// Slots and publications come back in one flat list without an order. For "quarry_0123456789ab"
// with both on the source it holds that name and "quarry_0123456789ab_pub"; with the slot gone,
// only the latter.
std::vector<std::string> present_at_source(const platform::PgPool& pool, std::span<const std::string> slots,
                                          const platform::CancelToken& cancel) {
    std::vector<std::string> publications;
    for (const std::string& s : slots) publications.push_back(publication_of(s));
    const std::vector<std::string_view> slot_views(slots.begin(), slots.end());
    const std::vector<std::string_view> pub_views(publications.begin(), publications.end());
    std::vector<std::string> out;
    try {
        const platform::PgResult r = pool.exec(
            "SELECT slot_name::text FROM pg_replication_slots WHERE slot_name = ANY($1) UNION ALL SELECT "
            "pubname::text FROM pg_publication WHERE pubname = ANY($2)",
            {platform::pg_text_array(slot_views), platform::pg_text_array(pub_views)}, platform::check_of(cancel));
        for (int i = 0; i < r.rows(); ++i) out.push_back(cell_text(r, i, 0));
    } catch (const PgError& e) {
        throw db_err(e);
    }
    return out;
}

// An empty result means either that there is no such publication or that it lists no tables. A
// publication made FOR ALL TABLES also gives none, because pg_publication_rel holds only tables
// added by name. The joined names are not quoted, so they are not fit for splicing into SQL.
std::vector<std::pair<uint32_t, std::string>> publication_tables(const platform::PgPool& pool,
                                                                 std::string_view publication,
                                                                 const platform::CancelToken& cancel) {
    std::vector<std::pair<uint32_t, std::string>> out;
    try {
        const platform::PgResult r = pool.exec(
            "SELECT pr.prrelid::text, n.nspname || '.' || c.relname FROM pg_publication p JOIN pg_publication_rel pr "
            "ON pr.prpubid = p.oid JOIN pg_class c ON c.oid = pr.prrelid JOIN pg_namespace n ON n.oid = "
            "c.relnamespace WHERE p.pubname = $1 ORDER BY 2",
            {publication}, platform::check_of(cancel));
        for (int i = 0; i < r.rows(); ++i) {
            const std::string oid = cell_text(r, i, 0);
            // Stays 0, which is no valid oid, if the text cannot be parsed.
            uint32_t value = 0;
            (void)std::from_chars(oid.data(), oid.data() + oid.size(), value);
            out.emplace_back(value, cell_text(r, i, 1));
        }
    } catch (const PgError& e) {
        throw db_err(e);
    }
    return out;
}

// One shared table is enough: for relids 5 and 7, a slot whose publication carries 7 and 9 is
// returned, active or not. The database condition matters because pg_replication_slots lists the
// whole server's slots while pg_publication covers only the current database.
std::vector<std::string> slots_following(const platform::PgPool& pool, std::span<const uint32_t> relids,
                                         const platform::CancelToken& cancel) {
    try {
        return engine_slots(pool.exec(
            "SELECT s.slot_name FROM pg_replication_slots s WHERE s.database = current_database() AND EXISTS "
            "(SELECT 1 FROM pg_publication p JOIN pg_publication_rel pr ON pr.prpubid = p.oid WHERE p.pubname = "
            "s.slot_name || '_pub' AND pr.prrelid = ANY($1::oid[])) ORDER BY 1",
            {oid_array(relids)}, platform::check_of(cancel)));
    } catch (const PgError& e) {
        throw db_err(e);
    }
}

// Unlike slots_following, the sets must be equal. Both sides are sorted, so relids 7, 5 match a
// publication of 5 and 7 but not one of 5, 7 and 9. A repeated relid would match nothing, so pass
// each once. A slot without a publication compares as NULL and is left out, as is every slot when
// relids is empty.
std::vector<UnusedSlot> unused_slots_of(const platform::PgPool& pool, std::span<const uint32_t> relids,
                                        std::string_view except, const platform::CancelToken& cancel) {
    std::vector<UnusedSlot> out;
    try {
        const platform::PgResult r = pool.exec(
            "SELECT s.slot_name::text, pg_wal_lsn_diff(pg_current_wal_lsn(), s.restart_lsn)::bigint FROM "
            "pg_replication_slots s WHERE s.database = current_database() AND NOT s.active AND s.slot_name <> $2 "
            "AND (SELECT array_agg(pr.prrelid ORDER BY pr.prrelid) FROM pg_publication p JOIN pg_publication_rel pr "
            "ON pr.prpubid = p.oid WHERE p.pubname = s.slot_name || '_pub') = (SELECT array_agg(o ORDER BY o) FROM "
            "unnest($1::oid[]) o) ORDER BY 1",
            {oid_array(relids), except}, platform::check_of(cancel));
        for (int i = 0; i < r.rows(); ++i) {
            std::string name = cell_text(r, i, 0);
            if (!is_slot_name(name)) continue;
            // The WAL held is NULL for a slot without a restart position and is passed on as
            // unknown, not as 0. A negative difference counts as 0, since the result is unsigned.
            const std::optional<int64_t> wal = r.int64(i, 1);
            out.push_back({std::move(name), wal ? std::optional<uint64_t>(*wal < 0 ? 0 : *wal) : std::nullopt});
        }
    } catch (const PgError& e) {
        throw db_err(e);
    }
    return out;
}

void free_slot_name(const platform::PgPool& pool, std::string_view slot, const platform::CancelToken& cancel) {
    const platform::CancelCheck check = platform::check_of(cancel);
    try {
        const platform::PgResult r =
            pool.exec("SELECT active FROM pg_replication_slots WHERE slot_name = $1", {slot}, check);
        // No such slot: the name is free already.
        if (r.rows() < 1) return;
        // A slot that turns active after this check is still not lost: the server refuses to drop
        // a slot in use, and that error is thrown below.
        if (r.boolean(0, 0).value_or(false))
            throw Error::transfer("log_based: slot " + std::string(slot) +
                                  " is ACTIVE but the destination has no state — another process is using it; "
                                  "stop it first");
        (void)pool.exec("SELECT pg_drop_replication_slot($1)", {slot}, check);
    } catch (const PgError& e) {
        throw db_err(e);
    }
}

// Dropping a slot that does not exist, or one in use, is an error at the server and ends in the
// catch, so this may be called without knowing whether the slot was made.
void drop_slot_quietly(const platform::PgPool& pool, std::string_view slot) noexcept {
    try {
        // Clean-up after a failure: it runs even when the run was cancelled,
        // but no longer than its limit (a slot left behind is dropped by the
        // next bootstrap as a leftover).
        const auto until = std::chrono::steady_clock::now() + kQuietDropLimit;
        (void)pool.exec("SELECT pg_drop_replication_slot($1)", {slot},
                        [until] { return std::chrono::steady_clock::now() >= until; });
    } catch (...) {
        // The error that led here is the one to report.
    }
}

// Can be repeated after a failure part way: tables already carried are skipped and the rest added.
// Tables the publication carries beyond `tables` are left in it. `tables` must not be empty when
// the publication is to be created, as FOR TABLE needs at least one.
bool ensure_publication(const platform::PgPool& pool, std::string_view publication, std::span<const PubTable> tables,
                        const platform::CancelToken& cancel) {
    // Only the part before "_pub" has a slot's form, so those 4 characters are cut off for the
    // check. The name goes into DDL below, which takes no parameters.
    require_engine_slot(publication.ends_with("_pub") ? publication.substr(0, publication.size() - 4)
                                                      : std::string_view());
    const platform::CancelCheck check = platform::check_of(cancel);
    const std::string quoted = quote_ident(publication);

    int32_t version = 0;
    try {
        version = server_version(pool, cancel);
    } catch (const Error&) {
        // Counts as a server without root publishing: the publication then
        // simply names the tables.
    }
    const bool via_root = version >= kRootPublishing;

    // Whether it exists and, where the server can, whether it publishes
    // through the root already: an ALTER that changes nothing still writes
    // the catalog, and the stream then waits for that write to be flushed.
    bool exists = false;
    bool root_set = false;
    try {
        // An older server has no pubviaroot column, and a query naming it would fail, so there
        // only the existence is asked.
        platform::PgResult r = pool.exec(via_root ? "SELECT pubviaroot FROM pg_publication WHERE pubname = $1"
                                                  : "SELECT true FROM pg_publication WHERE pubname = $1",
                                         {publication}, check);
        exists = r.rows() > 0;
        // The boolean is compared in its text form, "t" for true.
        const std::optional<std::string_view> set = exists && via_root ? r.text(0, 0) : std::nullopt;
        root_set = set == "t";
    } catch (const PgError& e) {
        throw db_err(e);
    }

    if (!exists) {
        std::string sql = "CREATE PUBLICATION " + quoted + " FOR TABLE ";
        // Tables a and b of schema s give "ONLY s.a, ONLY s.b", apart from quoting.
        for (size_t i = 0; i < tables.size(); ++i) sql += (i ? ", " : "") + pub_ref(tables[i]);
        if (via_root) sql += " WITH (publish_via_partition_root = true)";
        try {
            (void)pool.exec(sql, check);
        } catch (const PgError& e) {
            throw Error::transfer("log_based: CREATE PUBLICATION failed (needs table ownership or superuser): " +
                                  std::string(e.what()));
        }
        // The new publication names every table already, so the repair steps below are not needed.
        return true;
    }

    // Has to come before the loop: pg_publication_tables shows a partitioned table under its own
    // name only once this option is set, and as its partitions otherwise. The loop would then take
    // it for missing and try to add it again.
    if (via_root && !root_set) {
        try {
            (void)pool.exec("ALTER PUBLICATION " + quoted + " SET (publish_via_partition_root = true)", check);
        } catch (const PgError& e) {
            throw db_err(e);
        }
    }
    for (const PubTable& t : tables) {
        bool carried = false;
        try {
            carried = pool.exec(
                              "SELECT 1 FROM pg_publication_tables WHERE pubname = $1 AND schemaname = $2 AND "
                              "tablename = $3",
                              {publication, t.schema, t.name}, check)
                          .rows() > 0;
        } catch (const PgError& e) {
            throw db_err(e);
        }
        // A table that was dropped and recreated has a new oid and is no longer in the
        // publication, though its name is the same. It is then added again by name.
        if (carried) continue;
        try {
            (void)pool.exec("ALTER PUBLICATION " + quoted + " ADD TABLE " + pub_ref(t), check);
        } catch (const PgError& e) {
            throw Error::transfer("log_based: publication " + std::string(publication) +
                                  " exists but no longer carries " + t.schema + "." + t.name +
                                  " (source table dropped and recreated?) — re-adding it failed: " + e.what());
        }
    }
    // False also when tables were added or the option was set: true is kept for a publication this
    // call created.
    return false;
}

void drop_publication_quietly(const platform::PgPool& pool, std::string_view publication) noexcept {
    try {
        // Inside the try, so a name of another form ends the call without a statement being sent.
        // The slot's drop needs no such check, as it passes the name as a parameter.
        require_engine_slot(publication.ends_with("_pub") ? publication.substr(0, publication.size() - 4)
                                                          : std::string_view());
        // Clean-up after a failure: it runs even when the run was cancelled,
        // but no longer than its limit.
        const auto until = std::chrono::steady_clock::now() + kQuietDropLimit;
        (void)pool.exec("DROP PUBLICATION IF EXISTS " + quote_ident(publication),
                        [until] { return std::chrono::steady_clock::now() >= until; });
    } catch (...) {
        // The error that led here is the one to report.
    }
}

}  // namespace quarry::logbased::run
