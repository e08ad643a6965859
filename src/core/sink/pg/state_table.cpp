/*
 * Builds and runs the SQL for one schema's state table, with the quoted table name fixed at
 * construction. Lookups and the creation go through the pool, while row changes use the caller's
 * connection and so join its transaction. Two kinds of row share the table: those keyed by a
 * destination's name, which `upsert`, `read`, `rows_of` and `clear` handle, and those with an
 * empty dest_table, which `keep` writes and `kept` reads. `create` has to come first, as the other
 * statements expect the table to exist.
 */
#include "core/sink/pg/state_table.h"

#include <vector>

#include "core/common/dialect.h"
#include "core/sink/pg/carry.h"
#include "core/sink/pg/sink.h"
#include "core/sink/pg/sql.h"

namespace quarry::sink::postgres {

using platform::check_of;

std::string_view state_columns() noexcept {
    return " (dest_table  text NOT NULL, source_id   text NOT NULL, cursor_col  text NOT NULL, watermark   text, "
           "mode        text NOT NULL, last_rows   bigint NOT NULL DEFAULT 0, synced_at   timestamptz NOT NULL "
           "DEFAULT now(), PRIMARY KEY (dest_table, source_id))";
}

// The two parts are quoted separately so that the dot between them stays a separator: a schema
// named a.b gives "a.b"."_quarry_state".
StateTable::StateTable(std::string_view schema)
    : name_(dialect::postgres::quote_ident(schema) + "." + dialect::postgres::quote_ident("_quarry_state")) {}

void StateTable::create(const platform::PgPool& pool, const platform::CancelToken& cancel) const {
    try {
        pool.exec("CREATE TABLE IF NOT EXISTS " + name_ + std::string(state_columns()), check_of(cancel));
    } catch (const platform::PgError& e) {
        // A bare throw passes on the original error, code included, for the caller to classify.
        if (!created_meanwhile(e)) throw;
    }
}

std::optional<naming::StateRow> StateTable::read(const platform::PgPool& pool, std::string_view preferred,
                                                 std::string_view other, std::string_view source_id,
                                                 const platform::CancelToken& cancel) const {
    // Both spellings may have a row. True sorts above false, so DESC puts the preferred one first
    // and LIMIT 1 drops the other: with public.orders preferred, a row under orders is returned
    // only when public.orders has none.
    const auto res = pool.exec("SELECT watermark, cursor_col, mode FROM " + name_ +
                                   " WHERE dest_table IN ($1, $2) AND source_id = $3 ORDER BY (dest_table = $1) "
                                   "DESC LIMIT 1",
                               {preferred, other, source_id}, check_of(cancel));
    if (res.rows() == 0) return std::nullopt;
    naming::StateRow row;
    // A NULL watermark stays unset, which keeps a row without a watermark distinct from no row at
    // all.
    if (const auto w = res.text(0, 0)) row.watermark = std::string(*w);
    row.cursor_col = std::string(res.text(0, 1).value_or(""));
    row.mode = std::string(res.text(0, 2).value_or(""));
    return row;
}

int64_t StateTable::rows_of(const platform::PgPool& pool, std::string_view dest_table,
                            const platform::CancelToken& cancel) const {
    const auto res =
        pool.exec("SELECT count(*) FROM " + name_ + " WHERE dest_table = $1", {dest_table}, check_of(cancel));
    return res.rows() == 1 ? res.int64(0, 0).value_or(0) : 0;
}

namespace {

// The upsert of one state row into `table`, its values $1 to $6.
std::string upsert_text(const std::string& table) {
    // A conflict overwrites the earlier values instead of adding to them: last_rows 100 followed
    // by 20 leaves 20. synced_at is set in both branches because the column's default applies to
    // inserts only.
    return "INSERT INTO " + table +
           " (dest_table, source_id, cursor_col, watermark, mode, last_rows, synced_at) VALUES ($1, $2, $3, "
           "$4, $5, $6, now()) ON CONFLICT (dest_table, source_id) DO UPDATE SET cursor_col = "
           "EXCLUDED.cursor_col, watermark = EXCLUDED.watermark, mode = EXCLUDED.mode, last_rows = "
           "EXCLUDED.last_rows, synced_at = now()";
}

}  // namespace

void StateTable::upsert(platform::PgConn& conn, const StateWrite& row, const platform::CancelToken& cancel) const {
    const std::string rows = std::to_string(row.last_rows);
    conn.exec(upsert_text(name_), {row.dest_table, row.source_id, row.cursor_col, row.watermark, row.mode, rows},
              check_of(cancel));
}

// The upsert doesn't depend on `held`: the state row is written even when `held` yields nothing,
// and the count reveals that afterwards. As the conflict branch has no WHERE, one row comes back
// for an insert and an update alike, carrying the count.
std::string StateTable::upsert_beside_sql(std::string_view held) const {
    // A data-modifying WITH query runs whether or not it is read; a plain
    // one is read by the RETURNING.
    return "WITH held AS (" + std::string(held) + ") " + upsert_text(name_) + " RETURNING (SELECT count(*) FROM held)";
}

int64_t StateTable::held_count(const platform::PgResult& answer) {
    return answer.rows() == 1 ? answer.int64(0, 0).value_or(0) : 0;
}

namespace {

// What tells this state table from a copy of it: the database's oid and its
// own, which a template copy or a restored dump does not keep. Parameter
// `param` is the table's quoted name.
std::string own_mark(int param) {
    // The dot keeps the two oids apart: 1 and 23 give 1.23, while 12 and 3 give 12.3. The regclass
    // cast fails if the table doesn't exist.
    return "((SELECT oid FROM pg_database WHERE datname = current_database())::text || '.' || $" +
           std::to_string(param) + "::regclass::oid::text)";
}

}  // namespace

void StateTable::keep(platform::PgConn& conn, std::string_view source_id, std::string_view value,
                      const platform::CancelToken& cancel) const {
    // The mark is stored in cursor_col and the value in watermark. If the existing row has this
    // table's mark, the WHERE skips the update, so the first value stays: keeping x and then y
    // leaves x. A row with a different mark takes the new mark and value. The alias s is what lets
    // the WHERE refer to the existing row.
    conn.exec("INSERT INTO " + name_ +
                  " AS s (dest_table, source_id, cursor_col, watermark, mode, last_rows, synced_at) VALUES ('', $1, " +
                  own_mark(3) +
                  ", $2, 'identity', 0, now()) ON CONFLICT (dest_table, source_id) DO UPDATE SET cursor_col = "
                  "EXCLUDED.cursor_col, watermark = EXCLUDED.watermark, synced_at = now() WHERE s.cursor_col IS "
                  "DISTINCT FROM EXCLUDED.cursor_col",
              {source_id, value, name_}, check_of(cancel));
}

std::optional<std::string> StateTable::kept(const platform::PgPool& pool, std::string_view source_id,
                                            const platform::CancelToken& cancel) const {
    // Matching on the mark makes a row copied from another database read as none, until `keep`
    // replaces it.
    const auto res = pool.exec(
        "SELECT watermark FROM " + name_ + " WHERE dest_table = '' AND source_id = $1 AND cursor_col = " + own_mark(2),
        {source_id, name_}, check_of(cancel));
    if (res.rows() == 0) return std::nullopt;
    const auto value = res.text(0, 0);
    return value ? std::optional<std::string>(*value) : std::nullopt;
}

std::string StateTable::printed_clear(std::string_view schema, std::span<const std::string> tables) const {
    // Plain literals where no backslash needs the E'' form, so that they
    // read as typed.
    const auto literal = [](std::string_view text) {
        // In a plain literal only the quote needs care, and it is doubled: O'Neil becomes
        // 'O''Neil'.
        if (text.find('\\') != std::string_view::npos) return quote_literal(text);
        std::string out = "'";
        for (const char c : text) {
            if (c == '\'') out += c;
            out += c;
        }
        return out + "'";
    };
    std::string list;
    // Each table is listed under both spellings, so orders in schema public adds 'orders',
    // 'public.orders'.
    for (const std::string& t : tables)
        list += (list.empty() ? "" : ", ") + literal(t) + ", " + literal(std::string(schema) + "." + t);
    return "DELETE FROM " + name_ + " WHERE dest_table IN (" + list + ")";
}

// No source and an empty source id differ: the former clears the rows of every source, the latter
// only those whose source_id is the empty string. Matching no rows isn't an error.
void StateTable::clear(platform::PgConn& conn, std::string_view bare, std::string_view qualified,
                       std::optional<std::string_view> source_id, const platform::CancelToken& cancel) const {
    if (source_id) {
        conn.exec("DELETE FROM " + name_ + " WHERE dest_table IN ($1, $2) AND source_id = $3",
                  {bare, qualified, *source_id}, check_of(cancel));
    } else {
        conn.exec("DELETE FROM " + name_ + " WHERE dest_table IN ($1, $2)", {bare, qualified}, check_of(cancel));
    }
}

}  // namespace quarry::sink::postgres
