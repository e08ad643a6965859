// Preparing a PostgreSQL destination for one table's load: the replace-mode
// checks and the capture of what a swap would lose, the run's announcement to
// the peer guard, and the empty staging table the lanes copy into.
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/dialect.h"
#include "core/sink/pg_guard.h"
#include "core/sink/pg_sql.h"
#include "core/sink/postgres.h"

namespace quarry::sink {

using dialect::postgres::quote_ident;
using platform::PgError;
using platform::check_of;
using postgres::join_mapped;
using postgres::step_failed;

namespace {

std::string quoted_list(const std::vector<std::string>& names) {
    return join_mapped(names, ", ", [](const std::string& n) { return quote_ident(n); });
}

// Views and materialized views that depend on the table: the swap's DROP
// would fail on them after the whole load.
void refuse_dependent_views(const platform::PgPool& pool, const std::string& target,
                            const platform::CancelToken& cancel) {
    std::vector<std::string> views;
    try {
        const auto res = pool.exec(
            "SELECT DISTINCT quote_ident(n.nspname) || '.' || quote_ident(c.relname) FROM pg_depend d JOIN "
            "pg_rewrite r ON r.oid = d.objid JOIN pg_class c ON c.oid = r.ev_class JOIN pg_namespace n ON n.oid "
            "= c.relnamespace WHERE d.refobjid = to_regclass($1::text) AND d.classid = 'pg_rewrite'::regclass "
            "AND c.relkind IN ('v', 'm') AND c.oid <> to_regclass($1::text)",
            {target}, check_of(cancel));
        for (int r = 0; r < res.rows(); ++r) views.emplace_back(res.text(r, 0).value_or(""));
    } catch (const PgError& e) {
        throw step_failed("probe dependent views", e);
    }
    if (views.empty()) return;
    throw Error::invalid_input(
        "mode='replace' into " + target + " cannot swap the table: " +
        join_mapped(views, ", ", [](const std::string& v) { return v; }) + " depend" +
        (views.size() == 1 ? "s" : "") +
        " on it, and Postgres refuses to drop a table a view needs. Nothing has been copied yet — this is "
        "checked before the load, not after it. Drop and recreate the view(s) around the transfer, or use "
        "mode='append'/'merge', which never drop the table.");
}

// Row-level security of the table: its enabled and forced flags, then one
// CREATE POLICY per policy, by name.
void capture_row_security(const platform::PgPool& pool, const std::string& target, CapturedDdl& ddl,
                          const platform::CancelToken& cancel) {
    try {
        const auto flags = pool.exec(
            "SELECT c.relrowsecurity, c.relforcerowsecurity FROM pg_class c WHERE c.oid = $1::regclass", {target},
            check_of(cancel));
        if (flags.rows() == 1) {
            if (flags.boolean(0, 0).value_or(false)) ddl.push_back("ALTER TABLE " + target + " ENABLE ROW LEVEL SECURITY");
            if (flags.boolean(0, 1).value_or(false)) ddl.push_back("ALTER TABLE " + target + " FORCE ROW LEVEL SECURITY");
        }
        const auto policies = pool.exec(
            "SELECT p.polname::text, p.polpermissive, CASE p.polcmd WHEN 'r' THEN 'SELECT' WHEN 'a' THEN 'INSERT' "
            "WHEN 'w' THEN 'UPDATE' WHEN 'd' THEN 'DELETE' ELSE 'ALL' END, (SELECT string_agg(CASE WHEN u.r = 0 "
            "THEN 'PUBLIC' ELSE quote_ident(pg_get_userbyid(u.r)::text) END, ', ' ORDER BY u.o) FROM "
            "unnest(p.polroles) WITH ORDINALITY AS u(r, o)), pg_get_expr(p.polqual, p.polrelid), "
            "pg_get_expr(p.polwithcheck, p.polrelid) FROM pg_policy p WHERE p.polrelid = $1::regclass ORDER BY "
            "p.polname",
            {target}, check_of(cancel));
        for (int r = 0; r < policies.rows(); ++r) {
            std::string stmt = "CREATE POLICY " + quote_ident(policies.text(r, 0).value_or("")) + " ON " + target +
                               " AS " + (policies.boolean(r, 1).value_or(true) ? "PERMISSIVE" : "RESTRICTIVE") +
                               " FOR " + std::string(policies.text(r, 2).value_or("ALL")) + " TO " +
                               std::string(policies.text(r, 3).value_or("PUBLIC"));
            if (auto qual = policies.text(r, 4)) stmt += " USING (" + std::string(*qual) + ")";
            if (auto check = policies.text(r, 5)) stmt += " WITH CHECK (" + std::string(*check) + ")";
            ddl.push_back(std::move(stmt));
        }
    } catch (const PgError& e) {
        throw step_failed("capture row security", e);
    }
}

}  // namespace

CapturedDdl PgSink::capture_ddl(const platform::CancelToken& cancel) const {
    std::string final_schema;
    try {
        const auto res = pool.exec(
            "SELECT n.nspname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE c.oid = "
            "to_regclass($1::text)",
            {target}, check_of(cancel));
        if (res.rows() != 1 || !res.text(0, 0)) {
            throw PgError(platform::PgErrorKind::Client, "the table's schema was not found");
        }
        final_schema = std::string(*res.text(0, 0));
    } catch (const PgError& e) {
        throw step_failed("resolve schema", e);
    }

    CapturedDdl ddl;
    try {
        const auto res = pool.exec(
            "SELECT conname, pg_get_constraintdef(oid) FROM pg_constraint WHERE conrelid = $1::regclass AND "
            "contype IN ('p','u','f','c','x') ORDER BY contype = 'f', conname",
            {target}, check_of(cancel));
        for (int r = 0; r < res.rows(); ++r) {
            ddl.push_back("ALTER TABLE " + target + " ADD CONSTRAINT " + quote_ident(res.text(r, 0).value_or("")) +
                          " " + std::string(res.text(r, 1).value_or("")));
        }
    } catch (const PgError& e) {
        throw step_failed("capture constraints", e);
    }
    try {
        const auto res = pool.exec(
            "SELECT indexdef FROM pg_indexes WHERE schemaname = $1 AND tablename = $2 AND indexname NOT IN "
            "(SELECT conname FROM pg_constraint WHERE conrelid = $3::regclass)",
            {final_schema, table, target}, check_of(cancel));
        for (int r = 0; r < res.rows(); ++r) ddl.emplace_back(res.text(r, 0).value_or(""));
    } catch (const PgError& e) {
        throw step_failed("capture indexes", e);
    }
    // The swap drops the old table and with it who may see which rows; a
    // replace must not widen access to the data. The row rules go back before
    // the grants, so a restore that stops part-way leaves the new table
    // closed to others rather than open without its policies.
    capture_row_security(pool, target, ddl, cancel);
    try {
        const auto res = pool.exec(
            "SELECT grantee, string_agg(DISTINCT privilege_type, ', ') FROM information_schema.role_table_grants "
            "WHERE table_schema = $1 AND table_name = $2 AND grantee <> current_user GROUP BY grantee",
            {final_schema, table}, check_of(cancel));
        for (int r = 0; r < res.rows(); ++r) {
            const std::string grantee(res.text(r, 0).value_or(""));
            ddl.push_back("GRANT " + std::string(res.text(r, 1).value_or("")) + " ON " + target + " TO " +
                          (grantee == "PUBLIC" ? grantee : quote_ident(grantee)));
        }
    } catch (const PgError& e) {
        throw step_failed("capture grants", e);
    }
    return ddl;
}

void PgSink::prepare(const TablePlan& plan, const Lane& lane, Mode mode, bool durable,
                     const platform::CancelToken& cancel) {
    columns.clear();
    for (const ColumnPlan& c : plan.columns) columns.push_back(c.name);

    resolve_schema(cancel);

    const bool replacing = mode == Mode::Replace && final_exists(cancel);
    if (replacing) refuse_dependent_views(pool, target, cancel);

    const bool native = plan.source == "postgres";
    std::string defs;
    const size_t pairs = std::min(plan.columns.size(), lane.cols.size());
    const std::vector<std::optional<std::string>> native_types =
        native ? postgres::resolve_native_types(pool, std::span(plan.columns).first(pairs), cancel)
               : std::vector<std::optional<std::string>>(pairs);
    for (size_t i = 0; i < pairs; ++i) {
        const ColumnPlan& col = plan.columns[i];
        if (i > 0) defs += ", ";
        defs += quote_ident(col.name);
        defs += ' ';
        if (native_types[i]) {
            defs += *native_types[i];
        } else {
            defs += postgres::pg_type_of(lane.cols[i].delivered);
        }
    }

    announce_run(cancel);
    {
        PgGuard store(pool, schema);
        guard::check_peers(store, table, run, true, cancel);
    }
    if (mode == Mode::Append) recheck_resume_point(cancel);

    // Captured only once no other run holds the table: one still restoring
    // what its own swap dropped would be caught half-way, and the rest lost.
    if (replacing) restore_ddl = capture_ddl(cancel);
    if (merge_bootstrap) {
        restore_ddl.push_back("ALTER TABLE " + target + " ADD PRIMARY KEY (" + quoted_list(plan.key) + ")");
    }

    // Only a durable replace keeps the staging table: it becomes the final
    // table. Every other staging table is copied out and dropped, or the
    // caller chose speed over crash safety.
    const char* prefix = durable && mode == Mode::Replace ? "" : "UNLOGGED ";
    try {
        pool.exec("CREATE " + std::string(prefix) + "TABLE " + staging + " (" + defs + ")", check_of(cancel));
    } catch (const PgError& e) {
        throw step_failed("create staging", e);
    }

    // From here on the staging table, which carries the run token, is what
    // other runs see of this one.
    release(cancel);
}

void PgSink::announce_run(const platform::CancelToken& cancel) {
    PgGuard store(pool, schema);
    guard::Announced announced = guard::announce(store, table, run, cancel);
    std::lock_guard lock(announced_mu_);
    if (announced_) std::move(*announced_).abandon();
    announced_.emplace(std::move(announced));
}

namespace postgres {

std::string pg_type_of(const Delivered& d) {
    using Tag = Delivered::Tag;
    switch (d.tag) {
        case Tag::Int:
            switch (d.bytes) {
                case 1: return "smallint";
                case 2: return d.is_unsigned ? "integer" : "smallint";
                case 4: return d.is_unsigned ? "bigint" : "integer";
                case 8: return d.is_unsigned ? "numeric(20,0)" : "bigint";
                default: return "bigint";
            }
        case Tag::Float32: return "real";
        case Tag::Float64: return "double precision";
        case Tag::Decimal:
            if (d.p == 0) return "numeric";
            return "numeric(" + std::to_string(d.p) + "," + std::to_string(d.s) + ")";
        case Tag::Bool: return "boolean";
        case Tag::Date: return "date";
        case Tag::DateTime: return d.utc ? "timestamptz(6)" : "timestamp(6)";
        case Tag::Uuid: return "uuid";
        case Tag::Json: return "jsonb";
        case Tag::Text: return "text";
        case Tag::Bytes: return "bytea";
    }
    return "text";
}

}  // namespace postgres
}  // namespace quarry::sink
