// The PostgreSQL destination's record: binding a name, the schema lookup,
// the pool and the lane loaders.
#include "core/sink/pg/sink.h"

#include <chrono>
#include <utility>

#include "core/common/dialect.h"
#include "core/common/error.h"
#include "core/common/naming.h"
#include "core/common/urlerr.h"
#include "core/sink/pg/copy_loader.h"
#include "core/sink/pg/sql.h"
#include "core/sink/pg/state_table.h"

namespace quarry::sink {

using dialect::postgres::quote_ident;
using dialect::postgres::quote_ident_path;
using platform::check_of;
using platform::PgError;
using postgres::step_failed;

using postgres::kPgNameLimit;

std::optional<PgParts> PgParts::split(std::string_view name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    return PgParts{std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

std::string PgParts::qualified() const { return quote_ident(schema) + "." + quote_ident(table); }

platform::PgPool PgSink::shared_pool(std::string_view url, uint32_t max_connections,
                                     const platform::CancelToken& cancel) {
    platform::PgPoolOptions opts;
    opts.max_connections = max_connections;
    opts.test_before_acquire = true;
    opts.connect_at_open = true;
    opts.acquire_timeout = std::chrono::seconds(30);
    opts.idle_timeout = std::chrono::seconds(600);
    opts.max_lifetime = std::chrono::seconds(1800);
    // A date watermark is the server's text of the value: written in a
    // day-first style it would name another day to the source that reads it back.
    opts.after_connect = "SET datestyle = 'ISO'";
    try {
        return platform::PgPool::open(std::string(url), std::move(opts), check_of(cancel));
    } catch (const PgError& e) {
        throw urlerr::connect_err("postgres destination", url, e.what());
    }
}

std::unique_ptr<PgSink> PgSink::bind(platform::PgPool pool, std::string_view name, bool spawned, naming::RunId run) {
    const size_t dot = name.rfind('.');
    const std::string_view bare = dot != std::string_view::npos ? name.substr(dot + 1) : name;
    const std::string_view prefix = dot != std::string_view::npos ? name.substr(0, dot + 1) : std::string_view();
    std::string_view schema = prefix;
    while (!schema.empty() && schema.back() == '.') schema.remove_suffix(1);
    // The state table, the peer guard's markers and the staging tables share
    // the destination's schema.
    refuse_own_table(name, bare);
    std::unique_ptr<PgSink> s(new PgSink(std::move(pool)));
    s->qualified = dot != std::string_view::npos;
    s->table = std::string(bare);

    s->schema = schema.empty() ? std::string("public") : std::string(schema);
    s->target = quote_ident_path(name);
    s->dest_key = s->schema + "." + s->table;
    s->run = std::move(run);
    s->spawned = spawned;
    s->path_prefix_ = std::string(prefix);
    s->name_staging(kPgNameLimit);
    return s;
}

void PgSink::name_staging(size_t limit) {
    staging_name_ = naming::artifact_ident_run(table, naming::Artifact::Staging, limit, run);
    // A qualified name's staging table goes into its schema as the caller
    // wrote it; an unqualified one's, once resolve_schema found its schema,
    // into that schema rather than wherever the search path would create
    // it: the swap's rename then keeps the table in its schema, and the peer
    // guard, which scans this schema, sees it.
    staging = qualified || !schema_resolved ? quote_ident_path(path_prefix_ + staging_name_)
                                            : quote_ident(schema) + "." + quote_ident(staging_name_);
    copy_sql = "COPY " + staging + " FROM STDIN (FORMAT binary)";
}

PgSink::~PgSink() = default;

std::vector<LaneDialect> PgSink::accepts() const { return {LaneDialect::BinaryCopy}; }

void PgSink::resolve_schema(const platform::CancelToken& cancel) {
    if (schema_resolved) return;
    // Before the lookup, which the server would make with the name cut short.
    const postgres::PgNameAsked asked{qualified ? std::string_view(schema) : std::string_view(), table};
    std::vector<postgres::PgKeptName> kept = postgres::PgKeptName::check(pool, {&asked, 1}, cancel);
    if (!qualified) {
        auto [found, name] = postgres::resolve_parts(pool, table, cancel);
        schema = std::move(found);
        dest_key = schema + "." + table;
    }
    kept_ = std::move(kept.front());
    schema_resolved = true;
    name_staging(kept_->derived_limit());
}

std::string PgSink::state_table() const { return postgres::StateTable(schema).name(); }

bool PgSink::final_exists(const platform::CancelToken& cancel) const {
    try {
        const auto res = pool.exec("SELECT to_regclass($1::text) IS NOT NULL", {target}, check_of(cancel));
        const auto exists = res.rows() == 1 ? res.boolean(0, 0) : std::nullopt;
        if (!exists) throw PgError(platform::PgErrorKind::Client, "no answer to the existence test");
        return *exists;
    } catch (const PgError& e) {
        throw step_failed("dest lookup", e);
    }
}

std::unique_ptr<Loader> PgSink::loader(const platform::CancelToken& cancel) {
    return PgCopyLoader::open(pool, copy_sql, spawned, cancel);
}

std::optional<ConnRoom> PgSink::connection_room(const platform::CancelToken& cancel) {
    try {
        return pg_conn_room(pool, cancel);
    } catch (const PgError& e) {
        throw step_failed("connection limits", e);
    }
}

namespace postgres {

std::pair<std::string, std::string> resolve_parts(const platform::PgPool& pool, std::string_view name,
                                                  const platform::CancelToken& cancel) {
    if (auto parts = PgParts::split(name)) return {std::move(parts->schema), std::move(parts->table)};
    try {
        const auto found = pool.exec(
            "SELECT n.nspname::text FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
            "WHERE c.oid = to_regclass($1::text)",
            {quote_ident(name)}, check_of(cancel));
        if (found.rows() > 0) {
            if (auto schema = found.text(0, 0)) return {std::string(*schema), std::string(name)};
        }
        const auto current = pool.exec("SELECT current_schema()::text", check_of(cancel));
        if (current.rows() != 1) throw PgError(platform::PgErrorKind::Client, "current_schema() gave no row");
        if (auto schema = current.text(0, 0)) return {std::string(*schema), std::string(name)};
    } catch (const PgError& e) {
        throw step_failed("resolve schema", e);
    }
    throw Error::invalid_input("no schema on search_path resolves " + std::string(name));
}

}  // namespace postgres
}  // namespace quarry::sink
