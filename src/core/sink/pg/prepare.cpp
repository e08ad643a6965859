// Preparing a PostgreSQL destination for one table's load: the replace-mode
// checks and the capture of what a swap would lose, the run's announcement to
// the peer guard, and the empty staging table the lanes copy into.
#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/dialect.h"
#include "core/sink/pg/guard.h"
#include "core/sink/pg/privileges.h"
#include "core/sink/pg/sql.h"
#include "core/sink/pg/sink.h"

namespace quarry::sink {

using dialect::postgres::quote_ident;
using platform::check_of;
using platform::PgError;
using postgres::join_mapped;
using postgres::step_failed;

namespace {

// The staging definition with the destination's generation clauses, and a
// COPY that sends the source's values of those columns into stand-in columns
// at the end, which the build drops: a computed column takes no value from
// outside, and the binary rows carry one for every source column.
std::string with_generated(const std::string& defs, const std::vector<size_t>& col_start, const TablePlan& plan,
                           postgres::PgCarry& carry, std::string& copy_sql, const std::string& staging,
                           const std::string& token) {
    std::string out;
    std::string stand_ins;
    std::vector<std::string> copy_cols;
    for (size_t i = 0; i < col_start.size(); ++i) {
        const size_t end = i + 1 < col_start.size() ? col_start[i + 1] : defs.size();
        const std::string piece = defs.substr(col_start[i], end - col_start[i]);
        const std::string& name = plan.columns[i].name;
        const auto gen = std::find_if(carry.generated.begin(), carry.generated.end(),
                                      [&](const auto& g) { return g.first == name; });
        out += piece;
        if (gen == carry.generated.end()) {
            copy_cols.push_back(quote_ident(name));
            continue;
        }
        // "[, ]name type": the type follows the quoted name and one space.
        const std::string type = piece.substr((i > 0 ? 2 : 0) + quote_ident(name).size() + 1);
        out += " " + gen->second;
        const std::string stand_in = quote_ident("qwg" + std::to_string(i) + "_" + token);
        stand_ins += ", " + stand_in + " " + type;
        copy_cols.push_back(stand_in);
        carry.build.insert(carry.build.begin(), {"the computed column " + quote_ident(name),
                                                 "ALTER TABLE " + staging + " DROP COLUMN " + stand_in});
    }
    copy_sql = "COPY " + staging + " (" + join_mapped(copy_cols, ", ", [](const std::string& c) { return c; }) +
               ") FROM STDIN (FORMAT binary)";
    return out + stand_ins;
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
        join_mapped(views, ", ", [](const std::string& v) { return v; }) + " depend" + (views.size() == 1 ? "s" : "") +
        " on it, and Postgres refuses to drop a table a view needs. Nothing has been copied yet — this is "
        "checked before the load, not after it. Drop and recreate the view(s) around the transfer, or use "
        "mode='append'/'merge', which never drop the table.");
}

// The columns of the table (if it exists) that refuse NULL: a replace keeps
// them so, and an append or merge inserts into them.
std::vector<std::string> not_null_columns(const platform::PgPool& pool, const std::string& target,
                                          const platform::CancelToken& cancel) {
    std::vector<std::string> out;
    try {
        const auto res = pool.exec(
            "SELECT a.attname::text FROM pg_attribute a WHERE a.attrelid = to_regclass($1::text) AND a.attnum > 0 "
            "AND NOT a.attisdropped AND a.attnotnull ORDER BY a.attnum",
            {target}, check_of(cancel));
        for (int r = 0; r < res.rows(); ++r) out.emplace_back(res.text(r, 0).value_or(""));
    } catch (const PgError& e) {
        throw step_failed("probe NOT NULL columns", e);
    }
    return out;
}

}  // namespace

void PgSink::mark_not_null(TablePlan& plan) const {
    for (ColumnPlan& c : plan.columns) {
        if (std::find(not_null.begin(), not_null.end(), c.name) != not_null.end()) c.dest_not_null = true;
        // No text type here holds a NUL character; a source sends it only in
        // a column the lane carries as text.
        c.dest_no_nul = true;
    }
}

postgres::CarryNames PgSink::carry_names() const { return {target, staging, schema, table, run.token}; }

void PgSink::prepare(const TablePlan& plan, const Lane& lane, Mode mode, bool durable,
                     const platform::CancelToken& cancel) {
    columns.clear();
    for (const ColumnPlan& c : plan.columns) columns.push_back(c.name);

    resolve_schema(cancel);
    // An append or merge was checked as asked before it read the state.
    refuse_lacking(mode, cancel);
    copy_sql = "COPY " + staging + " FROM STDIN (FORMAT binary)";

    const bool replacing = mode == Mode::Replace && final_exists(cancel);
    if (replacing) {
        refuse_dependent_views(pool, target, cancel);
        postgres::refuse_unswappable(pool, carry_names(), columns, cancel);
    }

    const bool native = plan.types == TypeDialect::Postgres;
    std::string defs;
    const size_t pairs = std::min(plan.columns.size(), lane.cols.size());
    const std::vector<std::optional<std::string>> native_types =
        native ? postgres::resolve_native_types(pool, std::span(plan.columns).first(pairs), cancel)
               : std::vector<std::optional<std::string>>(pairs);
    std::vector<size_t> col_start;  // where each column's definition begins in `defs`
    for (size_t i = 0; i < pairs; ++i) {
        const ColumnPlan& col = plan.columns[i];
        col_start.push_back(defs.size());
        if (i > 0) defs += ", ";
        defs += quote_ident(col.name);
        defs += ' ';
        if (native_types[i]) {
            defs += *native_types[i];
        } else {
            defs += postgres::pg_type_of(lane.cols[i].delivered);
        }
    }

    staged_.prepare(
        *this, mode,
        [&] {
            // Captured only once no other run holds the table: one in the middle of
            // its own swap would be read half before and half after it.
            carry = {};
            if (replacing) carry = postgres::capture_carry(pool, carry_names(), columns, cancel);
            if (merge_bootstrap) carry = postgres::bootstrap_key(pool, carry_names(), *kept_, plan.key, cancel);
            // A change-capture bootstrap: the change stream never carries a generated
            // column, so the destination computes it from the same expression.
            if (run.parent && naming::run_kind_of(*run.parent) == naming::RunKind::LogBased) {
                for (const ColumnPlan& c : plan.columns) {
                    if (!c.generated) continue;
                    const bool kept = std::any_of(carry.generated.begin(), carry.generated.end(),
                                                  [&](const auto& g) { return g.first == c.name; });
                    if (!kept)
                        carry.generated.emplace_back(c.name, "GENERATED ALWAYS AS (" + *c.generated + ") STORED");
                }
            }
            if (!carry.generated.empty())
                defs = with_generated(defs, col_start, plan, carry, copy_sql, staging, run.token);
            // Asked only where a source may send NULL in place of a value.
            not_null.clear();
            const auto zero_dates = [](const ColumnPlan& c) { return c.zero_dates; };
            if (std::any_of(plan.columns.begin(), plan.columns.end(), zero_dates)) {
                not_null = not_null_columns(pool, target, cancel);
                if (merge_bootstrap) not_null.insert(not_null.end(), plan.key.begin(), plan.key.end());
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
        },
        cancel);
}

void PgSink::refuse_lacking(Mode mode, const platform::CancelToken& cancel) {
    if (lacking_checked_) return;
    if (run.parent && naming::run_kind_of(*run.parent) == naming::RunKind::LogBased) return;
    const postgres::PgUse use = mode == Mode::Append  ? postgres::PgUse::Append
                                : mode == Mode::Merge ? postgres::PgUse::Merge
                                                      : postgres::PgUse::Replace;
    const postgres::PgTarget t{schema, table};
    postgres::refuse_lacking(pool, use,
                             "mode='" + std::string(mode_keyword(mode)) + "' into " + quote_ident(schema) + "." +
                                 quote_ident(table),
                             {&t, 1}, cancel);
    lacking_checked_ = true;
}

std::unique_ptr<guard::GuardStore> PgSink::guard() const {
    return std::make_unique<PgGuard>(pool, schema, kept_ ? kept_->derived_limit() : postgres::kPgNameLimit);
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
        // The binary COPY of a time, read back by a time column.
        case Tag::Text: return d.time_micros ? "time" : "text";
        case Tag::Bytes: return "bytea";
    }
    return "text";
}

}  // namespace postgres
}  // namespace quarry::sink
