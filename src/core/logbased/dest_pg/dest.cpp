/*
 * Checks a PostgreSQL destination against its catalogues and gives a bootstrapped table its
 * primary key. Both table checks first resolve the member names, because everything after them
 * takes schema and table from what the store remembers. Catalogue reads go through the apply pool,
 * outside any unit, while the key is read and added on the unit's own connection, so it commits or
 * rolls back with that unit. Failed queries caught here leave as the module's own errors instead
 * of a raw PgError.
 */
#include "core/logbased/dest_pg/dest.h"

#include <algorithm>
#include <cassert>
#include <string>
#include <utility>
#include <vector>

#include "core/common/dialect.h"
#include "core/common/error.h"
#include "core/logbased/change_store.h"
#include "core/logbased/pg_wal.h"
#include "core/sink/pg/privileges.h"
#include "platform/pq.h"

namespace quarry::logbased::dest_pg {
using platform::PgError;

void precheck_group_fks(PgStore& store, std::span<const std::string> tables, const platform::CancelToken& cancel) {
    std::vector<std::string> names;
    names.reserve(tables.size());
    for (const auto& t : tables) {
        const sink::PgParts p = store.parts_of(t);
        // Joined without quoting, because the query compares it with the plain catalogue text
        // nspname || '.' || relname and never parses it as an identifier.
        names.push_back(p.schema + "." + p.table);
    }
    // The views borrow from `names`, which must be complete by now and stay unchanged until the
    // query has been sent.
    std::vector<std::string_view> views(names.begin(), names.end());
    platform::PgResult res;
    try {
        // Ordered, so that a group with several references is refused over
        // the same pair on every run.
        res = store.apply_pool().exec(
            "SELECT pn.nspname || '.' || pcl.relname, n.nspname || '.' || cl.relname FROM "
            "pg_constraint c JOIN pg_class pcl ON pcl.oid = c.confrelid JOIN pg_namespace pn ON "
            "pn.oid = pcl.relnamespace JOIN pg_class cl ON cl.oid = c.conrelid JOIN pg_namespace n "
            "ON n.oid = cl.relnamespace WHERE c.contype = 'f' AND (pn.nspname || '.' || "
            "pcl.relname) = ANY($1) ORDER BY 1, 2",
            {platform::pg_text_array(views)}, platform::check_of(cancel));
    } catch (const PgError& e) {
        throw Error::transfer("log_based: foreign-key precheck: " + std::string(e.what()));
    }
    // One row is enough to refuse, and only the first pair is named. A table that references
    // itself matches too, since nothing requires the two ends to differ.
    if (res.rows() == 0) return;
    throw Error::invalid_input(
        "log_based: destination table " + std::string(res.text(0, 0).value_or("")) +
        " is a member of this group and is REFERENCED by a foreign key from " +
        std::string(res.text(0, 1).value_or("")) +
        ". The drain applies a changed key as delete-then-insert, so deleting a parent row fires "
        "the reference: ON DELETE CASCADE / SET NULL / SET DEFAULT silently rewrites or removes "
        "child rows — rows outside this group included — and NO ACTION / RESTRICT aborts the "
        "apply mid-run. Drop the foreign key on the destination (source commits already carry "
        "referential order) or keep one of the two tables out of this group.");
}

}  // namespace quarry::logbased::dest_pg

namespace quarry::logbased {

using platform::PgError;

void PgStore::resolve_names(std::span<const std::string> tables, const platform::CancelToken& cancel) {
    // Must come first: for a name not yet remembered, `parts_of` falls back to splitting it at the
    // dot or assuming "public", and the precheck could then look at the wrong table.
    resolve_schemas(tables, cancel);
    dest_pg::precheck_group_fks(*this, tables, cancel);
}

void PgStore::refuse_lacking(std::span<const std::string> tables, const platform::CancelToken& cancel) {
    // Where each member is, as the follow will find it.
    resolve_schemas(tables, cancel);
    std::vector<sink::postgres::PgTarget> targets;
    std::string named;
    for (const std::string& t : tables) {
        sink::PgParts p = parts_of(t);
        // Read before the next line moves the schema and table out of `p`.
        named += (named.empty() ? "" : ", ") + p.qualified();
        targets.push_back({std::move(p.schema), std::move(p.table)});
    }
    sink::postgres::refuse_lacking(apply_pool(), sink::postgres::PgUse::LogBased, "mode='log_based' into " + named,
                                   targets, cancel);
}

void PgStore::bootstrap_finish(ChangeUnit& unit, std::string_view table, std::span<const std::string> key_columns,
                               const platform::CancelToken& cancel) {
    dest_pg::add_primary_key(unit_as<PgUnit>(unit), table, key_columns, cancel);
}

std::optional<std::string> PgStore::wal_system(const platform::CancelToken& cancel) {
    std::optional<PgWal> wal = pg_wal(apply_pool(), cancel);
    if (!wal) return std::nullopt;
    return std::move(wal->system);
}

// A table that does not exist yields an empty list, not an error, because to_regclass returns null
// and no row matches. Changes a unit has not committed are not seen here.
std::vector<DestColumn> PgStore::columns_of(std::string_view table, const platform::CancelToken& cancel) {
    PgStore& store = *this;
    std::vector<DestColumn> out;
    try {
        const auto res = store.apply_pool().exec(
            "SELECT a.attname::text, a.atttypid::int8, a.atttypmod::int8, format_type(a.atttypid, a.atttypmod), "
            "a.attgenerated <> '', a.attnotnull FROM pg_attribute a WHERE a.attrelid = to_regclass($1::text) AND "
            "a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum",
            {store.parts_of(table).qualified()}, platform::check_of(cancel));
        for (int r = 0; r < res.rows(); ++r) {
            DestColumn c;
            c.name = std::string(res.text(r, 0).value_or(""));
            // An oid is an unsigned 32-bit number, so it travels as int8 and is narrowed back
            // without loss.
            c.type_oid = static_cast<uint32_t>(res.int64(r, 1).value_or(0));
            // -1 is PostgreSQL's own value for a type without a modifier; varchar(20), for
            // example, carries 24.
            c.typmod = static_cast<int32_t>(res.int64(r, 2).value_or(-1));
            c.type_text = std::string(res.text(r, 3).value_or(""));
            c.generated = res.boolean(r, 4).value_or(false);
            c.not_null = res.boolean(r, 5).value_or(false);
            out.push_back(std::move(c));
        }
    } catch (const PgError& e) {
        throw db_err(e);
    }
    return out;
}

}  // namespace quarry::logbased

namespace quarry::logbased::dest_pg {

void add_primary_key(PgUnit& unit, std::string_view table, std::span<const std::string> key_columns,
                     const platform::CancelToken& cancel) {
    // The group driver opens the unit for the member's one table.
    assert(!unit.parts.empty());
    const auto check = platform::check_of(cancel);
    const std::string target = unit.parts.front().qualified();
    std::vector<std::string> existing;
    try {
        // `conn` sends any statements the unit still holds back before this one. indkey counts
        // from 0 and lists INCLUDE columns after the key columns: for PRIMARY KEY (b, a) INCLUDE
        // (c), indnkeyatts is 2, so b and a are kept in that order and c is dropped. A missing
        // table raises an error here, as ::regclass does not return null.
        const auto res = unit.conn(check).exec(
            "SELECT a.attname FROM pg_index i JOIN pg_attribute a ON a.attrelid = i.indrelid AND "
            "a.attnum = ANY(i.indkey) WHERE i.indrelid = $1::regclass AND i.indisprimary AND "
            "array_position(i.indkey, a.attnum) < i.indnkeyatts ORDER BY array_position(i.indkey, "
            "a.attnum)",
            {target}, check);
        for (int r = 0; r < res.rows(); ++r) existing.emplace_back(res.text(r, 0).value_or(""));
    } catch (const PgError& e) {
        throw db_err(e);
    }
    if (!existing.empty()) {
        // Lengths are compared as well, so an existing key (a) does not pass for (a, b).
        if (std::equal(existing.begin(), existing.end(), key_columns.begin(), key_columns.end())) return;
        throw other_primary_key(table, existing, key_columns);
    }
    std::string cols;
    for (const auto& c : key_columns) {
        if (!cols.empty()) cols += ", ";
        cols += dialect::postgres::quote_ident(c);
    }
    try {
        // Fails if the loaded rows hold a duplicate or null key. The ALTER's exclusive lock on the
        // table lasts until the unit ends.
        unit.conn(check).exec("ALTER TABLE " + target + " ADD PRIMARY KEY (" + cols + ")", check);
    } catch (const PgError& e) {
        throw db_err(e);
    }
}

}  // namespace quarry::logbased::dest_pg
