// Ending a load into PostgreSQL: the staging table is swapped in (replace),
// inserted (append) or upserted on the key (merge) in one transaction that
// also writes the state row, or dropped after a failure.
#include <algorithm>
#include <exception>
#include <utility>

#include "core/common/dialect.h"
#include "core/common/state_row.h"
#include "core/sink/pg_sql.h"
#include "core/sink/postgres.h"

namespace quarry::sink {

using dialect::postgres::quote_ident;
using platform::PgError;
using platform::check_of;
using postgres::join_mapped;
using postgres::step_failed;

namespace {

// One step of a finalization transaction: the statement, or the step's error.
void in_tx(platform::PgConn& conn, std::string_view step, const std::string& sql,
           const platform::CancelToken& cancel) {
    try {
        conn.exec(sql, check_of(cancel));
    } catch (const PgError& e) {
        throw step_failed(step, e);
    }
}

// A connection with an open transaction. A connection dropped inside its
// transaction is closed by the pool, which rolls the transaction back.
platform::PgPooledConn begin(const platform::PgPool& pool, std::string_view step,
                             const platform::CancelToken& cancel) {
    try {
        platform::PgPooledConn conn = pool.acquire(check_of(cancel));
        conn->exec("BEGIN", check_of(cancel));
        return conn;
    } catch (const PgError& e) {
        throw step_failed(step, e);
    }
}

}  // namespace

void PgSink::finalize(uint64_t rows, Mode mode, const platform::CancelToken& cancel) {
    std::exception_ptr failure;
    try {
        finalize_inner(rows, mode, cancel);
    } catch (...) {
        failure = std::current_exception();
    }
    release(cancel);
    if (failure) std::rethrow_exception(failure);
}

void PgSink::finalize_inner(uint64_t rows, Mode mode, const platform::CancelToken& cancel) {
    if (rows == 0) {
        // Nothing moved: the destination and its state stay as they were.
        try {
            pool.exec("DROP TABLE IF EXISTS " + staging, check_of(cancel));
        } catch (const PgError&) {
        }
        return;
    }
    std::optional<std::string> watermark = table_watermark(staging, cancel);
    // An append or merge (a first full load included) resumes from the largest
    // cursor value it loaded. Without one the next run would read all these
    // rows again: a keyless table would hold them twice, a keyed one refuse.
    if (cursor_col && cursor_type && !watermark) {
        const std::string& col = *cursor_col;
        throw Error::invalid_input("cursor column \"" + col + "\" is NULL on every row this run loaded into " +
                                   dest_key + ": no watermark can be stored, and the next run would load the same "
                                   "rows again, so the destination is left as it was. Give \"" + col +
                                   "\" values at the source, choose a cursor column that has values, or use "
                                   "mode='replace'");
    }
    switch (mode) {
        case Mode::Replace: return swap(std::move(watermark), rows, mode, cancel);
        case Mode::Append: return append(std::move(watermark), rows, mode, cancel);
        case Mode::Merge:
        case Mode::LogBased: return merge(std::move(watermark), rows, mode, cancel);
    }
}

void PgSink::swap(std::optional<std::string> watermark, uint64_t rows, Mode mode,
                  const platform::CancelToken& cancel) {
    // Once the staging table is renamed away other runs see nothing of this
    // one, while the new table still waits for its constraints, indexes, row
    // rules and grants. The marker covers that stretch (finalize gives it
    // back); it exists before the staging table goes, so peers never see a gap.
    if (!restore_ddl.empty()) announce_run(cancel);
    {
        platform::PgPooledConn conn = begin(pool, "swap begin", cancel);
        // A run that found no destination table loads it for the first time.
        // A table there now came from elsewhere since (another source's first
        // load, say): the rename below refuses it instead of dropping its rows.
        if (!first_load) in_tx(*conn, "drop dest", "DROP TABLE IF EXISTS " + target, cancel);
        in_tx(*conn, "rename staging", "ALTER TABLE " + staging + " RENAME TO " + quote_ident(table), cancel);
        bool has_state = false;
        try {
            const auto res = conn->exec("SELECT to_regclass($1::text) IS NOT NULL", {state_table()}, check_of(cancel));
            const auto found = res.rows() == 1 ? res.boolean(0, 0) : std::nullopt;
            if (!found) throw PgError(platform::PgErrorKind::Client, "no answer to the existence test");
            has_state = *found;
        } catch (const PgError& e) {
            throw step_failed("state lookup", e);
        }
        if (has_state) {
            // Every source's rows under either key form: the old watermarks
            // describe a table that is gone.
            const auto [bare, full] = naming::pg_state_keys(dest_key);
            try {
                conn->exec("DELETE FROM " + state_table() + " WHERE dest_table IN ($1, $2)", {bare, full},
                           check_of(cancel));
            } catch (const PgError& e) {
                throw step_failed("state clear", e);
            }
        }
        if (watermark) write_state(*conn, *watermark, mode, static_cast<int64_t>(rows), cancel);
        in_tx(*conn, "swap commit", "COMMIT", cancel);
    }
    // The new table is in place; what the old one had is applied to it now.
    for (const std::string& stmt : restore_ddl) {
        try {
            pool.exec(stmt, check_of(cancel));
        } catch (const PgError& e) {
            throw Error::transfer("rows landed, but restoring destination DDL failed: `" + stmt + "`: " + e.what());
        }
    }
}

void PgSink::append(std::optional<std::string> watermark, uint64_t rows, Mode mode,
                    const platform::CancelToken& cancel) {
    const std::string cols = join_mapped(written_names(), ", ", [](const std::string& n) { return quote_ident(n); });
    platform::PgPooledConn conn = begin(pool, "append begin", cancel);
    in_tx(*conn, "append insert",
          "INSERT INTO " + target + " (" + cols + ")" + std::string(written.overriding()) + " SELECT " + cols +
              " FROM " + staging,
          cancel);
    if (watermark) write_state(*conn, *watermark, mode, static_cast<int64_t>(rows), cancel);
    in_tx(*conn, "drop staging", "DROP TABLE " + staging, cancel);
    in_tx(*conn, "append commit", "COMMIT", cancel);
}

void PgSink::merge(std::optional<std::string> watermark, uint64_t rows, Mode mode,
                   const platform::CancelToken& cancel) {
    auto quoted = [](const std::string& n) { return quote_ident(n); };
    const std::string keys = join_mapped(merge_keys, ", ", quoted);
    // Generated columns are the destination's to compute; a GENERATED ALWAYS
    // identity is only ever set by an insert, so a row that is already there
    // keeps its own.
    const std::string cols = join_mapped(written_names(), ", ", quoted);
    auto listed = [](const std::vector<std::string>& names, const std::string& c) {
        return std::find(names.begin(), names.end(), c) != names.end();
    };
    std::vector<std::string> updates;
    for (const std::string& c : written_names()) {
        if (listed(merge_keys, c) || listed(written.always_identity, c)) continue;
        updates.push_back(quote_ident(c) + " = EXCLUDED." + quote_ident(c));
    }
    const std::string action =
        updates.empty() ? std::string("DO NOTHING")
                        : "DO UPDATE SET " + join_mapped(updates, ", ", [](const std::string& u) { return u; });
    // The newest row of a key wins; a row whose cursor is NULL never beats
    // one that has a value.
    const std::string order = cursor_col ? keys + ", " + quote_ident(*cursor_col) + " DESC NULLS LAST" : keys;
    const std::string upsert = "INSERT INTO " + target + " (" + cols + ")" + std::string(written.overriding()) +
                               " SELECT DISTINCT ON (" + keys + ") " + cols + " FROM " + staging + " ORDER BY " +
                               order + " ON CONFLICT (" + keys + ") " + action;

    platform::PgPooledConn conn = begin(pool, "merge begin", cancel);
    in_tx(*conn, "merge upsert", upsert, cancel);
    if (watermark) write_state(*conn, *watermark, mode, static_cast<int64_t>(rows), cancel);
    in_tx(*conn, "drop staging", "DROP TABLE " + staging, cancel);
    in_tx(*conn, "merge commit", "COMMIT", cancel);
}

void PgSink::discard(const platform::CancelToken& cancel) {
    std::exception_ptr failure;
    try {
        pool.exec("DROP TABLE IF EXISTS " + staging, check_of(cancel));
    } catch (const PgError& e) {
        failure = std::make_exception_ptr(step_failed("discard staging", e));
    }
    release(cancel);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace quarry::sink
