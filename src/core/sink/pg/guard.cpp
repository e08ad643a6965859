/*
 * Keeps a run's markers, working tables and claims in one PostgreSQL schema, turning database
 * failures into Transfer errors or claim outcomes. Table names travel bare through the listing,
 * marker and drop calls, and the schema is added only when a statement is built or bound. The
 * claim calls go through LeaseTable, and the free functions at the end let a claim be read from
 * just a pool and a schema, with a missing lease table read as no claim.
 */
#include "core/sink/pg/guard.h"

#include <utility>

#include "core/common/dialect.h"
#include "core/common/error.h"
#include "core/sink/pg/lease_table.h"

namespace quarry::sink {
using platform::PgError;

PgGuard::PgGuard(platform::PgPool pool, std::string schema, size_t limit)
    : pool_(std::move(pool)), schema_(std::move(schema)), limit_(limit) {}

// Quoting the two parts separately keeps a dot inside a name from splitting it: schema `a.b` and
// name `t` give `"a.b"."t"`.
std::string PgGuard::qualified(std::string_view name) const {
    return dialect::postgres::quote_ident(schema_) + "." + dialect::postgres::quote_ident(name);
}

// Unquoted, unlike qualified(), so the result is for display and not for SQL text.
std::string PgGuard::dest_label(std::string_view table) const { return schema_ + "." + std::string(table); }

std::vector<guard::Listed> PgGuard::list(std::string_view table, std::span<const naming::Artifact> kinds,
                                         const platform::CancelToken& cancel) {
    std::vector<guard::Listed> out;
    // One query runs per kind and nothing removes duplicates, so a name that fits two patterns is
    // returned twice; an empty `kinds` returns an empty list without touching the database.
    for (naming::Artifact kind : kinds) {
        const auto [head, suffix] = naming::artifact_match(table, kind, limit());
        // "%" also matches other tables that share the head; classifying the
        // names sorts those out.
        const std::string pattern = dialect::like_literal(head) + "%" + dialect::like_literal(suffix);
        try {
            // relkind 'r' admits ordinary tables only, which leaves out views, indexes and
            // partitioned parents.
            const auto res = pool_.exec(
                "SELECT c.relname::text FROM pg_class c JOIN pg_namespace n ON n.oid = "
                "c.relnamespace WHERE n.nspname = $1 AND c.relkind = 'r' AND c.relname LIKE $2",
                {schema_, pattern}, platform::check_of(cancel));
            for (int r = 0; r < res.rows(); ++r) {
                std::string name(res.text(r, 0).value_or(""));
                out.push_back({name, name});
            }
        } catch (const PgError& e) {
            throw Error::transfer("staging scan: " + std::string(e.what()));
        }
    }
    return out;
}

void PgGuard::create_marker(std::string_view name, const platform::CancelToken& cancel) {
    try {
        // The empty parentheses make a table without columns, and IF NOT EXISTS lets the same
        // marker be announced twice.
        pool_.exec("CREATE UNLOGGED TABLE IF NOT EXISTS " + qualified(name) + " ()", platform::check_of(cancel));
    } catch (const PgError& e) {
        throw Error::transfer("announce run: " + std::string(e.what()));
    }
}

void PgGuard::drop_object(std::string_view name, const platform::CancelToken& cancel) {
    try {
        pool_.exec("DROP TABLE IF EXISTS " + qualified(name), platform::check_of(cancel));
    } catch (const PgError& e) {
        throw Error::transfer("drop " + std::string(name) + ": " + e.what());
    }
}

std::optional<guard::ClaimState> PgGuard::lease_get(std::string_view dest_key, std::string_view token,
                                                    const platform::CancelToken& cancel) {
    return postgres::lease_get(pool_, schema_, dest_key, token, cancel);
}

// A true result from collect means the claim was taken. False does not say why, so a second read
// decides: a row still there is Busy, none is Absent. That read is a separate statement, so a row
// deleted in between also gives Absent.
guard::ClaimOutcome PgGuard::lease_claim(std::string_view dest_key, std::string_view token,
                                         const platform::CancelToken& cancel) {
    try {
        if (postgres::LeaseTable(schema_).collect(pool_, dest_key, token, cancel)) return guard::ClaimOutcome::Taken;
    } catch (const PgError& e) {
        // lock_not_available: the holder has the row locked, applying a window.
        if (e.is("55P03")) return guard::ClaimOutcome::Busy;
        if (postgres::no_lease_table(e)) return guard::ClaimOutcome::Absent;
        throw Error::transfer("lease claim: " + std::string(e.what()));
    }
    // Not lapsed, or no row at all.
    return postgres::lease_get(pool_, schema_, dest_key, token, cancel) ? guard::ClaimOutcome::Busy
                                                                        : guard::ClaimOutcome::Absent;
}

// Being noexcept, it must swallow every exception, since one that escaped would terminate the
// process.
void PgGuard::lease_close(std::string dest_key, std::string token, const platform::CancelToken& cancel) noexcept {
    try {
        postgres::LeaseTable(schema_).close(pool_, dest_key, token, cancel);
    } catch (...) {
        // A claim that survives lapses after its time-to-live.
    }
}

namespace postgres {

std::optional<guard::ClaimState> lease_get(const platform::PgPool& pool, std::string_view schema,
                                           std::string_view dest_key, std::string_view token,
                                           const platform::CancelToken& cancel) {
    try {
        return LeaseTable(schema).read(pool, dest_key, token, cancel);
    } catch (const PgError& e) {
        // Only a missing table becomes "no claim"; other failures throw, so a lost connection is
        // not mistaken for a free destination.
        if (no_lease_table(e)) return std::nullopt;
        throw Error::transfer("lease read: " + std::string(e.what()));
    }
}

bool no_lease_table(const PgError& err) noexcept {
    if (err.is("42P01")) return true;
    return std::string_view(err.what()).find("does not exist") != std::string_view::npos;
}

}  // namespace postgres
}  // namespace quarry::sink
