// The PostgreSQL source: opening, the catalog, the probe, the cursor check,
// and the start of a table's lane workers.

#include "core/common/run_context.h"
#include "core/source/pg/source.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "core/common/dialect.h"
#include "core/common/naming.h"
#include "core/common/urlerr.h"
#include "core/lane/pipe.h"
#include "core/source/pg/read_session.h"
#include "core/source/pg/worker.h"
#include "core/source/pg/spans.h"

namespace quarry::source {

namespace postgres {

SnapshotSplit split_snapshot_key(std::string_view url) {
    const size_t at = url.find(kSnapshotKey);
    if (at == std::string_view::npos) return {std::string(url), std::nullopt};
    std::string_view head = url.substr(0, at);
    const std::string_view tail = url.substr(at + kSnapshotKey.size());
    std::string_view value = tail;
    std::string_view rest;
    if (const size_t amp = tail.find('&'); amp != std::string_view::npos) {
        value = tail.substr(0, amp);
        rest = tail.substr(amp + 1);
    }
    while (!head.empty() && (head.back() == '?' || head.back() == '&')) head.remove_suffix(1);
    std::string out(head);
    if (!rest.empty()) {
        out += head.find('?') != std::string_view::npos ? '&' : '?';
        out += rest;
    }
    return {std::move(out), std::string(value)};
}

bool snapshot_name_ok(std::string_view name) noexcept {
    if (name.empty() || name.front() == '-' || name.back() == '-') return false;
    char prev = 0;
    for (const char c : name) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex && c != '-') return false;
        if (c == '-' && prev == '-') return false;
        prev = c;
    }
    return true;
}

std::string widest_row_sql(std::string_view quoted_table, const TablePlan& plan) {
    // A binary COPY tuple: a 2-byte field count, then a 4-byte length per field.
    std::string sum = std::to_string(2 + 4 * plan.columns.size());
    for (const ColumnPlan& c : plan.columns) {
        const std::string q = dialect::postgres::quote_ident(c.name);
        const std::string_view u = c.udt;
        std::string len;
        if (u == "text" || u == "varchar" || u == "bpchar" || u == "bytea") {
            len = "octet_length(" + q + ")";
        } else if (u == "json") {
            len = "octet_length(" + q + "::text)";  // the same bytes: no conversion runs
        } else {
            // Only a value stored in more than 2000 bytes can be out of line or
            // compressed; its text is about the size its binary form takes.
            len = "CASE WHEN pg_column_size(" + q + ") > 2000 THEN octet_length(" + q + "::text) ELSE pg_column_size(" +
                  q + ") END";
        }
        sum += " + coalesce(" + len + ", 0)::int8";
    }
    return "SELECT max(" + sum + ")::int8 FROM " + std::string(quoted_table);
}

}  // namespace postgres

namespace {

// Whether any relation of the table (its partitions included) keeps values
// in its TOAST table.
constexpr std::string_view kOutOfLineSql =
    "SELECT coalesce(bool_or(pg_relation_size(c.reltoastrelid) > 0), false) FROM pg_class c "
    "WHERE c.reltoastrelid <> 0 "
    "AND (c.oid = $1::regclass OR c.oid IN (SELECT relid FROM pg_partition_tree($1::regclass)))";

// Every pooled session renders times in UTC and ISO style, intervals in
// PostgreSQL style, floats with every digit they need, bytea as hex and
// string literals without backslash escapes, whatever the server's defaults:
// the text lanes and the watermark literals spliced into span statements rely
// on it. The wire client asks for the same at start-up.
constexpr std::string_view kSessionSetup =
    "SET timezone = 'UTC'; SET DateStyle = 'ISO'; SET IntervalStyle = 'postgres'; SET extra_float_digits = 3; "
    "SET bytea_output = 'hex'; SET standard_conforming_strings = on";

platform::PgPool connect_pool(const std::string& url, uint32_t max_connections,
                              const platform::CancelCheck& cancelled) {
    platform::PgPoolOptions options;
    options.max_connections = max_connections;
    options.after_connect = std::string(kSessionSetup);
    options.test_before_acquire = true;
    options.connect_at_open = true;
    options.acquire_timeout = std::chrono::seconds(30);
    options.idle_timeout = std::chrono::seconds(600);
    options.max_lifetime = std::chrono::seconds(1800);
    return platform::PgPool::open(url, std::move(options), cancelled);
}

std::string pg_text(const platform::PgError& e) { return e.what(); }

}  // namespace

PgSource::PgSource(platform::PgPool pool, std::string url, std::optional<std::string> snapshot, std::string identity)
    : pool_(std::move(pool)),
      url_(std::make_shared<const std::string>(std::move(url))),
      snapshot_(snapshot ? std::make_shared<const std::string>(std::move(*snapshot)) : nullptr),
      identity_(std::make_shared<const std::string>(std::move(identity))),
      held_(std::make_unique<PgHeldReads>()) {}

PgSource::~PgSource() = default;

size_t PgSource::held_snapshots() const { return held_->size(); }

std::unique_ptr<PgSource> PgSource::connect(std::string_view url, uint32_t max_connections,
                                            const platform::CancelToken& cancel) {
    postgres::SnapshotSplit split = postgres::split_snapshot_key(url);
    if (split.snapshot && !postgres::snapshot_name_ok(*split.snapshot)) {
        throw Error::invalid_input("postgres source: __quarry_snapshot='" + *split.snapshot +
                                   "' is not a snapshot name (hexadecimal groups joined by '-')");
    }
    try {
        platform::PgPool pool = connect_pool(split.url, max_connections, platform::check_of(cancel));
        const platform::PgResult who = pool.exec(kSessionIdentitySql, platform::check_of(cancel));
        std::vector<std::optional<std::string>> cells;
        for (int c = 0; c < who.columns(); ++c) {
            const std::optional<std::string_view> cell = who.rows() == 1 ? who.text(0, c) : std::nullopt;
            cells.push_back(cell ? std::optional<std::string>(*cell) : std::nullopt);
        }
        return std::unique_ptr<PgSource>(
            new PgSource(std::move(pool), std::move(split.url), std::move(split.snapshot), session_identity(cells)));
    } catch (const platform::PgError& e) {
        throw urlerr::connect_err("postgres source", split.url, pg_text(e));
    }
}

std::vector<CatalogEntry> PgSource::catalog(const TableSelection& selection, const platform::CancelToken& cancel) {
    const platform::CancelCheck cancelled = platform::check_of(cancel);
    std::vector<CatalogEntry> out;
    if (selection.kind == TableSelection::Kind::Tables) {
        if (selection.tables.empty()) return out;
        std::vector<std::string> quoted;
        quoted.reserve(selection.tables.size());
        for (const std::string& t : selection.tables) quoted.push_back(dialect::postgres::quote_ident_path(t));
        const std::vector<std::string_view> views(quoted.begin(), quoted.end());
        const std::string array = platform::pg_text_array(views);
        platform::PgResult res;
        try {
            res = pool_.exec(
                "SELECT g.ord AS ord, (SELECT CASE WHEN c.reltuples < 0 THEN -1 ELSE c.reltuples::bigint END "
                "FROM pg_class c WHERE c.oid = g.t::regclass) AS est "
                "FROM unnest($1::text[]) WITH ORDINALITY AS g(t, ord) ORDER BY g.ord",
                {platform::PgParam(array)}, cancelled);
        } catch (const platform::PgError& e) {
            throw Error::invalid_input("resolving tables: " + pg_text(e));
        }
        for (int r = 0; r < res.rows(); ++r) {
            const int64_t ord = res.int64(r, "ord").value_or(0);
            if (ord < 1 || static_cast<size_t>(ord) > selection.tables.size()) continue;
            out.push_back({selection.tables[static_cast<size_t>(ord) - 1], res.int64(r, "est").value_or(-1)});
        }
        return out;
    }
    if (!selection.schema) {
        throw Error::invalid_input(
            "postgres sources need schema='…' (there is no default schema for a whole-schema transfer)");
    }
    const std::string& schema = *selection.schema;
    const std::string sql =
        "SELECT n.nspname || '.' || c.relname AS name, CASE WHEN c.reltuples < 0 THEN -1 ELSE "
        "c.reltuples::bigint END AS est FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
        "WHERE n.nspname = $1 AND c.relkind IN ('r', 'p', 'm') AND NOT EXISTS (SELECT 1 FROM pg_inherits i "
        "JOIN pg_class p ON p.oid = i.inhparent JOIN pg_namespace pn ON pn.oid = p.relnamespace "
        "WHERE i.inhrelid = c.oid AND pn.nspname = $1)" +
        naming::sql_exclusion("c.relname", false) + " ORDER BY c.reltuples DESC";
    platform::PgResult res;
    try {
        res = pool_.exec(sql, {platform::PgParam(schema)}, cancelled);
    } catch (const platform::PgError& e) {
        throw Error::invalid_input("listing schema " + schema + ": " + pg_text(e));
    }
    out.reserve(static_cast<size_t>(res.rows()));
    for (int r = 0; r < res.rows(); ++r) {
        out.push_back({std::string(res.text(r, "name").value_or("")), res.int64(r, "est").value_or(-1)});
    }
    return out;
}

TablePlan PgSource::probe(std::string_view table, const platform::CancelToken& cancel) {
    const platform::CancelCheck cancelled = platform::check_of(cancel);
    const std::string quoted = dialect::postgres::quote_ident_path(table);
    const std::string name(table);
    platform::PgResult cols;
    platform::PgResult keys;
    try {
        // A destination resolves type names through its own search path,
        // which need not hold the schema an extension's type lives in (a
        // database hardened to "$user", say): every type outside pg_catalog
        // is named with its schema, which format_type leaves out for a type
        // this session's search path finds.
        cols = pool_.exec(
            "SELECT a.attname AS name, t.typname AS udt, CASE WHEN t.typnamespace = 'pg_catalog'::regnamespace "
            "OR NOT pg_type_is_visible(t.oid) THEN '' ELSE quote_ident(tn.nspname) || '.' END || "
            "format_type(a.atttypid, a.atttypmod) AS native, "
            "(NOT a.attnotnull) AS nullable, CASE WHEN t.typname = 'numeric' AND a.atttypmod >= 4 THEN "
            "(((a.atttypmod - 4) >> 16) & 65535) END AS p, CASE WHEN t.typname = 'numeric' AND "
            "a.atttypmod >= 4 THEN ((((a.atttypmod - 4) & 2047) # 1024) - 1024) END AS s, "
            "CASE WHEN a.attgenerated = 's' THEN pg_get_expr(d.adbin, d.adrelid) END AS gen "
            "FROM pg_attribute a JOIN pg_type t ON t.oid = a.atttypid JOIN pg_namespace tn ON tn.oid = "
            "t.typnamespace LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum WHERE a.attrelid = "
            "$1::regclass AND a.attnum > 0 AND NOT a.attisdropped ORDER BY "
            "a.attnum",
            {platform::PgParam(quoted)}, cancelled);
        // The cast above has already refused a table that does not exist.
        if (cols.rows() == 0) {
            throw Error::invalid_input("source table " + name + " has no columns: there is nothing to transfer");
        }
        keys = pool_.exec(
            "SELECT a.attname AS name, format_type(a.atttypid, a.atttypmod) AS ty FROM pg_index i "
            "JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = ANY(i.indkey) "
            "WHERE i.indrelid = $1::regclass AND i.indisprimary "
            "AND array_position(i.indkey, a.attnum) < i.indnkeyatts "
            "ORDER BY array_position(i.indkey, a.attnum)",
            {platform::PgParam(quoted)}, cancelled);
    } catch (const platform::PgError& e) {
        throw Error::invalid_input("probing " + name + ": " + pg_text(e));
    }

    TablePlan plan;
    plan.source = "postgres";
    plan.gives_pg_text = true;
    plan.types = TypeDialect::Postgres;
    for (int r = 0; r < keys.rows(); ++r) plan.key.emplace_back(keys.text(r, "name").value_or(""));
    std::optional<std::string> int_key;
    if (keys.rows() == 1) {
        const std::string_view ty = keys.text(0, "ty").value_or("");
        if (ty == "smallint" || ty == "integer" || ty == "bigint") int_key = plan.key.front();
    }
    auto int32_of = [](std::optional<int64_t> v) -> std::optional<int32_t> {
        if (!v) return std::nullopt;
        return static_cast<int32_t>(*v);
    };
    plan.columns.reserve(static_cast<size_t>(cols.rows()));
    for (int r = 0; r < cols.rows(); ++r) {
        ColumnPlan c;
        c.name = std::string(cols.text(r, "name").value_or(""));
        c.udt = std::string(cols.text(r, "udt").value_or(""));
        c.native = std::string(cols.text(r, "native").value_or(""));
        c.p = int32_of(cols.int64(r, "p"));
        c.s = int32_of(cols.int64(r, "s"));
        c.nullable = cols.boolean(r, "nullable").value_or(true);
        if (const auto gen = cols.text(r, "gen")) c.generated = std::string(*gen);
        c.pk = int_key && *int_key == c.name;
        plan.columns.push_back(std::move(c));
    }
    plan.split_col = int_key;
    return plan;
}

void PgSource::check_readable(std::string_view table, const TablePlan& plan, const platform::CancelToken& cancel) {
    const std::string quoted = dialect::postgres::quote_ident_path(table);
    platform::PgResult res;
    try {
        res = pool_.exec(
            "SELECT a.attname, current_user FROM pg_attribute a WHERE a.attrelid = $1::regclass AND a.attnum > 0 "
            "AND NOT a.attisdropped AND NOT has_column_privilege(a.attrelid, a.attnum, 'SELECT') ORDER BY a.attnum",
            {platform::PgParam(quoted)}, platform::check_of(cancel));
    } catch (const platform::PgError& e) {
        throw Error::invalid_input("probing " + std::string(table) + ": " + pg_text(e));
    }
    std::string unreadable;
    size_t count = 0;
    for (int r = 0; r < res.rows(); ++r) {
        const std::string name(res.text(r, 0).value_or(""));
        if (std::none_of(plan.columns.begin(), plan.columns.end(), [&](const ColumnPlan& c) { return c.name == name; }))
            continue;
        unreadable += (unreadable.empty() ? "" : ", ") + name;
        ++count;
    }
    if (count == 0) return;
    const std::string who = dialect::postgres::quote_ident(res.text(0, 1).value_or(""));
    throw Error::invalid_input("source table " + std::string(table) + ": the login " + who + " may not read " +
                               (count == 1 ? "its column " : "its columns ") + unreadable + " \u2014 run GRANT SELECT ON " +
                               quoted + " TO " + who + " as the table's owner; nothing was created at either end");
}

bool PgSource::cursor_quoted(std::string_view udt) const { return postgres::cursor_quoted(udt); }

bool postgres::cursor_quoted(std::string_view udt) {
    if (udt == "int2" || udt == "int4" || udt == "int8") return false;
    if (udt == "date" || udt == "timestamp" || udt == "timestamptz") return true;
    throw Error::invalid_input("cursor type '" + std::string(udt) +
                               "' is not usable for append/merge — use an integer or timestamp column");
}

std::optional<RowMemory> PgSource::row_memory(std::string_view table, TablePlan& plan, const Lane& lane, uint64_t chunk,
                                              const platform::CancelToken& cancel) {
    const platform::CancelCheck cancelled = platform::check_of(cancel);
    const std::string quoted = dialect::postgres::quote_ident_path(table);
    uint64_t widest = 0;
    try {
        const platform::PgResult out_of_line = pool_.exec(kOutOfLineSql, {platform::PgParam(quoted)}, cancelled);
        if (out_of_line.rows() == 1 && out_of_line.boolean(0, 0).value_or(false)) {
            const platform::PgResult res = pool_.exec(postgres::widest_row_sql(quoted, plan), cancelled);
            widest = static_cast<uint64_t>(std::max<int64_t>(0, res.rows() == 1 ? res.int64(0, 0).value_or(0) : 0));
        }
    } catch (const platform::PgError& e) {
        throw Error::invalid_input("measuring the rows of " + std::string(table) + ": " + pg_text(e));
    }
    plan.widest_row = widest;
    const PgReadMode mode = postgres::read_mode(plan, lane);
    const bool wide = widest > chunk;
    PgPlane plane = plane_of(mode, run_context::settings().raw_copy, wide);
    // A lane whose raw connection cannot open reads through the pool.
    if (wide && plane == PgPlane::Raw && !raw_plane_usable(*url_, identity_.get(), cancel)) plane = PgPlane::Pooled;
    // The transcoders write a row only once they hold all of it, and hand it on whole.
    const bool whole = std::holds_alternative<PgReadMode::MyTsv>(mode.mode) ||
                       std::holds_alternative<PgReadMode::RowBinary>(mode.mode);
    return RowMemory{widest, row_copies(mode, plane), whole};
}

std::optional<ConnRoom> PgSource::connection_room(const platform::CancelToken& cancel) {
    try {
        return pg_conn_room(pool_, cancel);
    } catch (const platform::PgError& e) {
        throw urlerr::connect_err("postgres source", *url_, "connection limits: " + pg_text(e));
    }
}

uint64_t PgSource::run_workers(const TablePlan& plan, const Lane& lane, std::vector<std::string> stmts, Pipes pipes,
                               uint64_t chunk, const platform::CancelToken& cancel) {
    const PgReadMode mode = postgres::read_mode(plan, lane);
    const bool wide = plan.widest_row && *plan.widest_row > chunk;
    // The table's own snapshot, exported when its spans were planned: held
    // until every worker has ended, then released whatever the outcome.
    std::optional<PgReadSession> held = held_->take(stmts);
    std::shared_ptr<const std::string> snapshot = snapshot_;
    if (!snapshot && held) snapshot = held->snapshot();
    struct Release {
        std::optional<PgReadSession>& session;
        ~Release() {
            if (session) session->end();
        }
    } release{held};
    const BodyFactory bodies = [&](const Spans& spans) {
        return std::make_unique<PgBody>(mode, pool_, url_, static_cast<size_t>(chunk), snapshot, spans, identity_,
                                        wide);
    };
    return Pipes::run(std::move(pipes), std::move(stmts), bodies, cancel);
}

}  // namespace quarry::source
