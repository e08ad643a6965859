// The MySQL source: opening, the catalog, the probe and the cursor check.

#include "core/common/run_context.h"
#include "core/source/my/source.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <unordered_map>

#include "core/common/dialect.h"
#include "core/common/my_grants.h"
#include "core/common/my_tls.h"
#include "core/common/naming.h"
#include "core/common/debug.h"
#include "core/common/server_room.h"
#include "core/common/stderr.h"
#include "core/common/urlerr.h"
#include "core/common/cgroup.h"
#include "core/lane/pipe.h"
#include "core/source/my/worker.h"
#include "core/wire/codec/mycell.h"
#include "core/wire/my/myurl.h"

namespace quarry::source {

namespace mysql {

// Requires a verified server unless the URL names a mode itself or points at loopback; a mode the
// caller wrote is kept, even a weaker one. A URL ending in "/shop" gains
// "?ssl-mode=VERIFY_IDENTITY", and one ending in "/shop?x=1" gains "&ssl-mode=VERIFY_IDENTITY".
std::string effective_url(std::string_view url) {
    if (dialect::mysql::has_explicit_ssl_mode(url) || dialect::mysql::host_is_loopback(url)) return std::string(url);
    std::string out(url);
    out += url.find('?') != std::string_view::npos ? '&' : '?';
    out += "ssl-mode=VERIFY_IDENTITY";
    return out;
}

// The TLS hint is left out for loopback hosts, to which effective_url adds no mode.
Error connect_failure(std::string_view effective, std::string_view driver_text) {
    Error err = urlerr::connect_err("mysql source", effective, driver_text);
    if (dialect::mysql::host_is_loopback(effective)) return err;
    return Error::connect(err.message() + " — " + dialect::mysql::tls_required_hint(effective));
}

// Builds the error and returns it; the caller throws. It separates a table that is surely missing
// from one the login may not see, by reading the login's grants on the connection that failed to
// find the table.
Error table_not_found(platform::MyConn& conn, std::string_view shown, std::optional<std::string_view> database,
                      std::string_view table, const platform::CancelCheck& check) {
    const std::string missing = "source table " + std::string(shown) + " not found";
    const auto hidden = [&](std::string_view who, std::string_view remedy) {
        return Error::invalid_input(missing + ": it is missing, or the login " + std::string(who) +
                                    "may not see it, since the server shows a table only to a login with a right on "
                                    "it — if it is there, " +
                                    std::string(remedy));
    };
    // Without a database in the name, the session's own one is used, as in the lookup that found
    // nothing.
    std::optional<std::string> db(database);
    MyLogin login;
    try {
        if (!db) {
            const std::vector<platform::MyTextRow> rows = conn.query("SELECT DATABASE()", check);
            if (!rows.empty() && !rows[0].empty()) db = rows[0][0];
        }
        // Without a database the table was looked for in none.
        if (!db) return Error::invalid_input(missing);
        login = read_my_login(conn, check);
    } catch (const platform::MyError& e) {
        // A cancel stays a cancel. Any other failure to read the grants must not replace the
        // not-found error, so the answer falls back to advice that names no account.
        if (e.kind() == platform::MyErrorKind::Cancelled) return Error::cancelled(e.what());
        return hidden("", "grant the login SELECT on it");
    }
    // A login that holds SELECT on the table would have been shown it, so here the table does not
    // exist and advice about grants would mislead.
    if (login.grants.on_table("SELECT", *db, table)) return Error::invalid_input(missing);
    // The caller of hidden supplies the space after the account, because the text runs straight on
    // into "may not see it"; the empty name used above therefore needs none.
    const std::string who = my_account_literal(login.current_user);
    return hidden(who + " ", "run GRANT SELECT ON " + dialect::mysql::my_ident(*db) + "." +
                                 dialect::mysql::my_ident(table) + " TO " + who);
}

// Splits at the last dot: "shop.orders" gives database "shop" and table "orders", "a.b.c" gives
// "a.b" and "c", and "orders" gives no database. A table whose own name holds a dot cannot be
// written this way.
TableName split_table(std::string_view name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return {std::nullopt, std::string(name)};
    return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

// The two halves are quoted apart, so the dot between them stays a separator and does not become
// part of one identifier.
std::string quoted_table(std::string_view name) {
    const TableName parts = split_table(name);
    if (!parts.database) return dialect::mysql::my_ident(parts.table);
    return dialect::mysql::my_ident(*parts.database) + "." + dialect::mysql::my_ident(parts.table);
}

// Also serves as the check of the cursor's type: integers go into SQL bare, dates and times
// quoted, and everything else, such as decimal or varchar, throws. The names are compared exactly,
// in lower case.
bool cursor_quoted(std::string_view t) {
    if (t == "int" || t == "tinyint" || t == "smallint" || t == "mediumint" || t == "bigint") return false;
    if (t == "date" || t == "datetime" || t == "timestamp") return true;
    throw Error::invalid_input("cursor type '" + std::string(t) +
                               "' is not usable for append/merge — use an integer or timestamp column");
}

// Turns a watermark into a quoted SQL literal, doubling quotes and backslashes: it's becomes
// 'it''s', and a single backslash becomes two between the quotes. The reserve covers the outer
// quotes; each doubled character adds one more byte.
std::string cursor_literal(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '\'';
    for (const char c : text) {
        // The session keeps backslash escapes on, so a backslash must not
        // escape the quote that follows it.
        if (c == '\\') out += '\\';
        if (c == '\'') out += '\'';
        out += c;
    }
    out += '\'';
    return out;
}

}  // namespace mysql

namespace {

using platform::MyError;
using platform::MyParam;
using platform::MyTextRow;

// The whole text must be a number that fits: "12" gives 12, while "12x", an empty text and a value
// beyond 64 bits give nothing, as NULL does.
std::optional<int64_t> int_of(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    int64_t v = 0;
    const auto res = std::from_chars(text->data(), text->data() + text->size(), v);
    if (res.ec != std::errc() || res.ptr != text->data() + text->size()) return std::nullopt;
    return v;
}

// Precision and scale as the catalog gives them: unsigned, absent when NULL
// or unreadable.
std::optional<int32_t> uint_of(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    uint32_t v = 0;
    const auto res = std::from_chars(text->data(), text->data() + text->size(), v);
    // The bound keeps the cast below from turning a large unsigned value into a negative precision
    // or scale.
    if (res.ec != std::errc() || res.ptr != text->data() + text->size() || v > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(v);
}

// NULL, a missing field and an empty text all read as "", so this suits fields where the three
// need not be told apart.
std::string text_of(const MyTextRow& row, size_t i) { return i < row.size() && row[i] ? *row[i] : std::string(); }

// Changes A to Z and leaves other bytes alone, so UTF-8 names stay whole and the locale plays no
// part.
std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The standard library has no hash for pairs. The factor 31 makes the order count, so that ("a",
// "b") and ("b", "a") do not hash alike by construction.
struct PairHash {
    size_t operator()(const std::pair<std::string, std::string>& p) const noexcept {
        return std::hash<std::string>()(p.first) * 31 + std::hash<std::string>()(p.second);
    }
};

// The last column is a column's place in the primary key, which decides the
// table's clustered order: a key is declared in that order, not the columns'.
// Its lookup names the schema and table as values, not through the outer
// row: the server then opens that one table for it, where a correlated
// lookup reads the statistics of every table it holds, once per column.
// Bound as (schema, table, schema, table).
constexpr std::string_view kProbeSql =
    "SELECT CAST(COLUMN_NAME AS CHAR) AS name, CAST(DATA_TYPE AS CHAR) AS dt, CAST(COLUMN_TYPE AS CHAR) AS ct, "
    "NUMERIC_PRECISION AS p, NUMERIC_SCALE AS s, CAST(IS_NULLABLE AS CHAR) AS nullable, CAST(COLUMN_KEY AS CHAR) "
    "AS ckey, CAST(CHARACTER_SET_NAME AS CHAR) AS charset, CAST(COLLATION_NAME AS CHAR) AS collation, (SELECT "
    "k.SEQ_IN_INDEX FROM information_schema.statistics k WHERE k.TABLE_SCHEMA = COALESCE(?, DATABASE()) AND "
    "k.TABLE_NAME = ? AND k.INDEX_NAME = 'PRIMARY' AND k.COLUMN_NAME = c.COLUMN_NAME) AS kseq FROM "
    "information_schema.columns c WHERE TABLE_SCHEMA = COALESCE(?, DATABASE()) AND TABLE_NAME = ? ORDER BY "
    "ORDINAL_POSITION";

}  // namespace

// Both are held by shared pointers so that the lanes can use the pool and the URL without copying
// them.
MySqlSource::MySqlSource(platform::MyPool pool, std::string url)
    : pool_(std::make_shared<const platform::MyPool>(std::move(pool))),
      url_(std::make_shared<const std::string>(std::move(url))) {}

std::unique_ptr<MySqlSource> MySqlSource::connect(std::string_view url, uint32_t max_connections,
                                                  const platform::CancelToken& cancel) {
    (void)wire::parse_my_url(url);
    // The caller's URL has been parsed as given before the mode is added. From here on the
    // extended text counts: it sets the pool's options, appears in connect errors and is what the
    // source keeps for the raw plane.
    std::string effective = mysql::effective_url(url);
    const wire::MyConnInfo info = wire::parse_my_url(effective);
    try {
        platform::MyPool pool =
            platform::MyPool::open(wire::my_pool_options(info),
                                   platform::source_pool_options(max_connections, std::string(mysql::kSessionSql)),
                                   platform::check_of(cancel));
        // The pooled driver falls back to plaintext under "preferred" as the
        // engine's own client does, and warns as it does.
        const bool clear =
            info.ssl_mode == wire::SslMode::PreferredExplicit && !pool.acquire(platform::check_of(cancel))->encrypted();
        if (clear) wire::warn_cleartext_once(info.host, info.port);
        return std::unique_ptr<MySqlSource>(new MySqlSource(std::move(pool), std::move(effective)));
    } catch (const MyError& e) {
        // The encryption check takes a connection inside the same try, so a failure there is
        // reported as a failure to connect as well.
        throw mysql::connect_failure(effective, e.what());
    }
}

// Measures the widest row, stores it in the plan and derives the lane's memory need from it.
// Without a memory limit it returns nothing and leaves the plan untouched.
std::optional<RowMemory> MySqlSource::row_memory(std::string_view table, TablePlan& plan, const Lane& lane,
                                                 uint64_t /*chunk*/, const platform::CancelToken& cancel) {
    // The measurement reads the length of every long value, a pass over the
    // table; only a memory limit makes anything of it.
    if (!mem_limit_bytes()) return std::nullopt;
    const std::optional<std::string> sql = mysql::widest_row_sql(table, plan);
    uint64_t widest = 0;
    // No statement means there is nothing to measure, and the width stays 0.
    if (sql) {
        try {
            const std::vector<MyTextRow> rows =
                pool_->acquire(platform::check_of(cancel))->query(*sql, platform::check_of(cancel));
            // An empty answer, a NULL or an unreadable number counts as 0. A negative one is
            // raised to 0 before the cast, which would otherwise turn -1 into
            // 18446744073709551615.
            const std::optional<int64_t> v = int_of(rows.empty() || rows[0].empty() ? std::nullopt : rows[0][0]);
            widest = static_cast<uint64_t>(std::max<int64_t>(0, v.value_or(0)));
        } catch (const MyError& e) {
            throw Error::invalid_input("measuring the rows of " + std::string(table) + ": " + e.what());
        }
    }
    plan.widest_row = widest;
    return mysql::lane_row_memory(widest, lane.dialect);
}

// Failing to get a connection and failing to read the limits both end as a connect error.
std::optional<ConnRoom> MySqlSource::connection_room(const platform::CancelToken& cancel) {
    try {
        platform::MyPooledConn conn = pool_->acquire(platform::check_of(cancel));
        return my_conn_room(*conn, cancel);
    } catch (const MyError& e) {
        throw urlerr::connect_err("mysql source", *url_, "connection limits: " + std::string(e.what()));
    }
}

// A schema selection lists that schema's base tables, largest estimate first. A list of names is
// resolved one by one and keeps the caller's order and spelling; it has no filter on the table
// type, so a view can be named there. An estimate of -1 means the server gave none.
std::vector<CatalogEntry> MySqlSource::catalog(const TableSelection& selection, const platform::CancelToken& cancel) {
    const platform::CancelCheck cancelled = platform::check_of(cancel);
    std::vector<CatalogEntry> out;
    if (selection.kind == TableSelection::Kind::Schema) {
        const std::optional<std::string>& schema = selection.schema;
        const std::string sql =
            "SELECT CAST(TABLE_NAME AS CHAR) AS t, CAST(COALESCE(TABLE_ROWS, -1) AS SIGNED) AS est FROM "
            "information_schema.tables WHERE TABLE_SCHEMA = COALESCE(?, DATABASE()) AND TABLE_TYPE = 'BASE TABLE'" +
            naming::sql_exclusion("TABLE_NAME", true) + " ORDER BY TABLE_ROWS DESC";
        std::vector<MyTextRow> rows;
        try {
            // With no schema chosen a NULL is bound, and COALESCE then takes the session's
            // database.
            rows = pool_->acquire(cancelled)->query(sql, {schema ? MyParam(*schema) : MyParam()}, cancelled);
        } catch (const MyError& e) {
            throw Error::invalid_input(std::string("listing tables: ") + e.what());
        }
        out.reserve(rows.size());
        for (const MyTextRow& r : rows) {
            const std::string t = text_of(r, 0);
            // The name is qualified when a schema was chosen, because probe would look for a bare
            // name in the session's database.
            out.push_back({schema ? *schema + "." + t : t, int_of(r.size() > 1 ? r[1] : std::nullopt).value_or(-1)});
        }
        return out;
    }
    // Returns before a connection is taken; an empty list would also leave the WHERE below without
    // a condition.
    if (selection.tables.empty()) return out;

    // One connection serves the default database, the lookup and the reading of grants when a
    // table is not found. The lambda lets it be initialised in place while a failure to get it
    // still becomes a connect error.
    platform::MyPooledConn conn = [&] {
        try {
            return pool_->acquire(cancelled);
        } catch (const MyError& e) {
            throw Error::connect(e.what());
        }
    }();
    std::optional<std::string> default_db;
    try {
        const std::vector<MyTextRow> rows = conn->query("SELECT DATABASE()", cancelled);
        if (!rows.empty() && !rows[0].empty()) default_db = rows[0][0];
    } catch (const MyError& e) {
        throw Error::connect(e.what());
    }
    std::vector<std::pair<std::string, std::string>> wanted;
    wanted.reserve(selection.tables.size());
    // The lookup compares schema and table as a pair, so a bare name needs its database now. A
    // missing default matters just for bare names: a list of qualified ones works without it.
    for (const std::string& name : selection.tables) {
        mysql::TableName parts = mysql::split_table(name);
        if (!parts.database) {
            if (!default_db) {
                throw Error::invalid_input(
                    "table '" + name + "' is unqualified and the mysql url has no database — use 'db." + name + "'");
            }
            parts.database = *default_db;
        }
        wanted.emplace_back(std::move(*parts.database), std::move(parts.table));
    }
    std::string sql =
        "SELECT CAST(TABLE_SCHEMA AS CHAR) AS s, CAST(TABLE_NAME AS CHAR) AS t, CAST(COALESCE(TABLE_ROWS, -1) AS "
        "SIGNED) AS est FROM information_schema.tables WHERE ";
    std::vector<MyParam> params;
    params.reserve(2 * wanted.size());
    // Two tables give "(...) OR (...)" with four parameters: schema, table, schema, table. They
    // must be added in the order of the placeholders.
    for (size_t i = 0; i < wanted.size(); ++i) {
        if (i) sql += " OR ";
        sql += "(TABLE_SCHEMA = ? AND TABLE_NAME = ?)";
        params.emplace_back(wanted[i].first);
        params.emplace_back(wanted[i].second);
    }
    std::vector<MyTextRow> rows;
    try {
        rows = conn->query(sql, params, cancelled);
    } catch (const MyError& e) {
        throw Error::invalid_input(std::string("resolving tables: ") + e.what());
    }
    // The rows come back in no fixed order, and once for a table that was asked for twice. Looking
    // up each wanted name in a map restores the caller's order and gives a repeated name its own
    // entry.
    std::unordered_map<std::pair<std::string, std::string>, int64_t, PairHash> found;
    for (const MyTextRow& r : rows) {
        found[{text_of(r, 0), text_of(r, 1)}] = int_of(r.size() > 2 ? r[2] : std::nullopt).value_or(-1);
    }
    out.reserve(wanted.size());
    for (size_t i = 0; i < wanted.size(); ++i) {
        auto it = found.find(wanted[i]);
        // A server that stores names in lower case answers "shop.orders" when asked for
        // "Shop.Orders". The exact spelling is tried first, so it wins where both tables exist.
        if (it == found.end()) it = found.find({ascii_lower(wanted[i].first), ascii_lower(wanted[i].second)});
        // One name that cannot be found fails the whole catalog; no partial list is returned.
        if (it == found.end())
            throw mysql::table_not_found(*conn, selection.tables[i], wanted[i].first, wanted[i].second, cancelled);
        out.push_back({selection.tables[i], it->second});
    }
    return out;
}

// Reads the table's columns from information_schema and builds the plan from them: first each
// column with its place in the key, then the key in its declared order, and last the split column,
// which depends on both.
TablePlan MySqlSource::probe(std::string_view table, const platform::CancelToken& cancel) {
    const platform::CancelCheck cancelled = platform::check_of(cancel);
    const std::string name(table);
    const mysql::TableName parts = mysql::split_table(table);
    std::vector<MyTextRow> rows;
    // An unqualified name binds NULL, so both lookups in the statement fall back to the session's
    // database.
    const MyParam schema_param = parts.database ? MyParam(*parts.database) : MyParam();
    try {
        platform::MyPooledConn conn = pool_->acquire(cancelled);
        rows = conn->query(kProbeSql, {schema_param, MyParam(parts.table), schema_param, MyParam(parts.table)},
                           cancelled);
        // An unknown table yields no rows here, not a server error, so emptiness is the sign. The
        // error is built while the connection is still held, since it may have to read the grants.
        if (rows.empty()) throw mysql::table_not_found(*conn, name, parts.database, parts.table, cancelled);
    } catch (const MyError& e) {
        throw Error::invalid_input("probing " + name + ": " + e.what());
    }

    TablePlan plan;
    plan.source = "mysql";
    plan.types = TypeDialect::MySql;
    plan.columns.reserve(rows.size());
    // (place in the primary key, name); a key without a PRIMARY index (a
    // unique one the server shows as PRI) keeps the columns' order.
    std::vector<std::pair<int64_t, std::string>> key;
    // The indexes below follow the order of the SELECT list in kProbeSql, from 0 for the name to 9
    // for the place in the key; a change there must be matched here.
    for (const MyTextRow& r : rows) {
        ColumnPlan c;
        c.name = text_of(r, 0);
        c.udt = text_of(r, 1);
        const bool is_key = text_of(r, 6) == "PRI";
        // A key column without a place gets INT64_MAX, so it sorts behind those that have one.
        if (is_key) key.emplace_back(int_of(r.size() > 9 ? r[9] : std::nullopt).value_or(INT64_MAX), c.name);
        std::string native = text_of(r, 2);
        const std::optional<std::string>& charset = r.size() > 7 ? r[7] : std::nullopt;
        const std::optional<std::string>& collation = r.size() > 8 ? r[8] : std::nullopt;
        // The native type keeps the text's encoding and collation: varchar(20) in utf8mb4 with
        // utf8mb4_bin becomes "varchar(20) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin". Columns
        // without a character set, such as numbers, keep their plain type.
        if (charset && collation) native += " CHARACTER SET " + *charset + " COLLATE " + *collation;
        c.native = std::move(native);
        c.p = uint_of(r.size() > 3 ? r[3] : std::nullopt);
        c.s = uint_of(r.size() > 4 ? r[4] : std::nullopt);
        c.nullable = text_of(r, 5) == "YES";
        // These are the types in which MySQL can store a zero date such as 0000-00-00, which is
        // not a calendar date.
        c.zero_dates = c.udt == "date" || c.udt == "datetime" || c.udt == "timestamp";
        // Provisional: each integer column of a key is marked here, and the marks are cleared
        // below if the key has more than one column.
        c.pk = is_key && (c.udt == "int" || c.udt == "tinyint" || c.udt == "smallint" || c.udt == "mediumint" ||
                          c.udt == "bigint");
        // Refuses a type no lane can carry before anything is prepared.
        (void)wire::mycell::my_rb(c);
        plan.columns.push_back(std::move(c));
    }
    // For columns a, b and PRIMARY KEY (b, a) the list holds (2, a), (1, b) and sorts to b, a. The
    // sort must be stable, because columns without a place all compare equal and keep the table's
    // order.
    std::stable_sort(key.begin(), key.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [place, name] : key) plan.key.push_back(std::move(name));
    // Only a key of one integer column is the table's default cursor and
    // split column: a column of a composite key does not order its rows.
    if (plan.key.size() != 1) {
        for (ColumnPlan& c : plan.columns) c.pk = false;
    }
    // Must come after the marks are cleared, or a column of a composite key could be taken as the
    // split column.
    plan.split_col = plan.single_int_pk();
    return plan;
}

bool MySqlSource::cursor_quoted(std::string_view udt) const { return mysql::cursor_quoted(udt); }

std::string MySqlSource::cursor_literal(std::string_view watermark) const { return mysql::cursor_literal(watermark); }

bool MySqlSource::can_produce(const TablePlan&, LaneDialect dialect) const { return dialect != LaneDialect::PgText; }

Lane MySqlSource::plan_lane(const TablePlan& plan, LaneDialect dialect) const {
    return mysql::plan_lane(plan, dialect);
}

// Collects what all transfer workers share, settles the plane and hands the statements to the
// pipes; returns what Pipes::run reports.
uint64_t MySqlSource::run_workers(const TablePlan& plan, const Lane& lane, std::vector<std::string> stmts, Pipes pipes,
                                  uint64_t chunk, const platform::CancelToken& cancel) {
    MyBody::Fields shared;
    shared.encs = my_enc(plan, lane.dialect);
    shared.chunk = static_cast<size_t>(chunk);
    shared.debug = progress::debug_enabled();
    // Reads the table from the statements, so it has to run before they are moved into Pipes::run.
    shared.zero_dates = std::make_shared<const ZeroDates>(ZeroDates::of(table_of(stmts), plan, lane.dialect));
    // One plane for the whole table, decided here, before any lane starts.
    if (!run_context::settings().my_raw_off) {
        // A plan for which my_kinds gives nothing goes to the pool at once, without the check of
        // the raw plane.
        if (std::optional<std::vector<wire::mycell::ArKind>> kinds = my_kinds(plan)) {
            if (const std::optional<std::string> why = raw_plane_declined(*url_, cancel)) {
                if (shared.debug) progress::write_stderr("[quarry] mysql raw transfer plane declined: " + *why + "\n");
            } else {
                // The URL and the kinds are set together. The kinds then stand for the choice: the
                // pool is filled in below exactly when they are absent.
                shared.url = url_;
                shared.kinds = std::make_shared<const std::vector<wire::mycell::ArKind>>(std::move(*kinds));
            }
        }
    }
    if (!shared.kinds) shared.pool = pool_;
    // The factory borrows shared by reference, which holds because Pipes::run is called within
    // this function's scope.
    const BodyFactory bodies = [&shared](const Spans& spans) { return std::make_unique<MyBody>(shared, spans); };
    return Pipes::run(std::move(pipes), std::move(stmts), bodies, cancel);
}

}  // namespace quarry::source
