// Ending a load into PostgreSQL: the staging table is swapped in (replace),
// inserted (append) or upserted on the key (merge) in one transaction that
// also writes the state row, or dropped after a failure.
#include <algorithm>
#include <utility>

#include "core/common/dialect.h"
#include "core/common/state_row.h"
#include "core/sink/lock_wait.h"
#include "core/sink/pg/sql.h"
#include "core/sink/pg/sink.h"
#include "core/sink/pg/state_table.h"
#include "core/sink/refusal.h"

namespace quarry::sink {

using dialect::postgres::quote_ident;
using platform::check_of;
using platform::PgError;
using postgres::join_mapped;
using postgres::step_failed;

namespace {

// How long one try of a finalization transaction waits for its table lock
// when the session sets no lock_timeout of its own (lock_wait::kWait).
constexpr std::string_view kLockWait = "5s";

// One step of a finalization transaction: the statement, or the step's error.
void in_tx(platform::PgConn& conn, std::string_view step, const std::string& sql, const platform::CancelToken& cancel) {
    try {
        conn.exec(sql, check_of(cancel));
    } catch (const PgError& e) {
        throw step_failed(step, e);
    }
}

// The sessions that hold a lock on `relation`, as the message names them.
std::string lock_holders(const platform::PgPool& pool, const std::string& relation,
                         const platform::CancelToken& cancel) {
    try {
        const auto res = pool.exec(
            "SELECT a.pid, coalesce(a.usename::text, ''), coalesce(a.application_name, ''), coalesce(a.state, ''), "
            "coalesce(a.query, ''), coalesce(extract(epoch FROM now() - a.xact_start)::bigint, -1) FROM "
            "pg_stat_activity a WHERE a.pid IN (SELECT l.pid FROM pg_locks l WHERE l.locktype = 'relation' AND "
            "l.relation = to_regclass($1::text) AND l.granted AND l.pid <> pg_backend_pid()) ORDER BY a.pid LIMIT 3",
            {relation}, check_of(cancel));
        std::vector<lock_wait::Holder> holders;
        for (int r = 0; r < res.rows(); ++r) {
            const int64_t open = res.int64(r, 5).value_or(-1);
            holders.push_back({"pid " + std::string(res.text(r, 0).value_or("?")),
                               {{"user ", std::string(res.text(r, 1).value_or(""))},
                                {"application ", std::string(res.text(r, 2).value_or(""))},
                                {"", std::string(res.text(r, 3).value_or(""))},
                                {"transaction open ", open >= 0 ? std::to_string(open) + " s" : std::string()}},
                               std::string(res.text(r, 4).value_or(""))});
        }
        return lock_wait::holders_text(holders);
    } catch (const PgError&) {
        return {};  // the message does without them
    }
}

// A connection inside a transaction whose lock waits end after the
// session's own lock_timeout, or kLockWait when it sets none, and which holds
// the lock of `relation` (none: no table lock) in `mode`. A lock wait that
// ends is tried again; after lock_wait::kTries the run fails (Locked), naming the
// sessions that hold `relation`. A connection dropped inside its transaction
// is closed by the pool, which rolls the transaction back.
platform::PgPooledConn begin_locked(const platform::PgPool& pool, std::string_view step, const std::string& relation,
                                    std::string_view mode, const platform::CancelToken& cancel) {
    std::string waited(kLockWait);
    for (int attempt = 1;; ++attempt) {
        try {
            platform::PgPooledConn conn = pool.acquire(check_of(cancel));
            conn->exec("BEGIN", check_of(cancel));
            const auto res = conn->exec(
                "SELECT CASE WHEN current_setting('lock_timeout') = '0' THEN set_config('lock_timeout', $1, true) "
                "ELSE current_setting('lock_timeout') END",
                {kLockWait}, check_of(cancel));
            if (res.rows() == 1 && res.text(0, 0)) waited = std::string(*res.text(0, 0));
            if (!relation.empty())
                conn->exec("LOCK TABLE " + relation + " IN " + std::string(mode) + " MODE", check_of(cancel));
            return conn;
        } catch (const PgError& e) {
            if (!e.is("55P03")) throw step_failed(step, e);
            if (attempt < lock_wait::kTries && lock_wait::pause_after(attempt, cancel)) continue;
            if (cancel.cancelled()) throw step_failed(step, e);
            throw lock_wait::exhausted(step, relation, attempt, waited, lock_holders(pool, relation, cancel));
        }
    }
}

}  // namespace

void PgSink::finalize(uint64_t rows, Mode mode, const platform::CancelToken& cancel) {
    staged_.finalize(*this, rows, mode, cancel);
}

void PgSink::drop_unpublished(const platform::CancelToken& cancel) {
    // Nothing moved: the destination and its state stay as they were.
    try {
        pool.exec("DROP TABLE IF EXISTS " + staging, check_of(cancel));
    } catch (const PgError&) {
    }
}

void PgSink::publish(uint64_t rows, Mode mode, const platform::CancelToken& cancel) {
    std::optional<std::string> watermark = table_watermark(staging, cancel);
    // An append or merge (a first full load included) resumes from the largest
    // cursor value it loaded. Without one the next run would read all these
    // rows again: a keyless table would hold them twice, a keyed one refuse.
    if (cursor_col && cursor_type && !watermark) {
        const std::string& col = *cursor_col;
        throw Error::invalid_input("cursor column \"" + col + "\" is NULL on every row this run loaded into " +
                                   dest_key +
                                   ": no watermark can be stored, and the next run would load the same "
                                   "rows again, so the destination is left as it was. Give \"" +
                                   col +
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

void PgSink::swap(std::optional<std::string> watermark, uint64_t rows, Mode mode, const platform::CancelToken& cancel) {
    // Everything that reads the new rows, or can refuse them, runs on the
    // staging table first: the old table stays untouched until its swap.
    // A foreign key's lock wait on the table it refers to ends after the
    // same time limit, and fails the run before the swap.
    for (const postgres::CarryStep& step : carry.build) {
        const std::string what = "keep " + step.what;
        platform::PgPooledConn conn = begin_locked(pool, what, std::string(), "", cancel);
        in_tx(*conn, what, step.sql, cancel);
        in_tx(*conn, what, "COMMIT", cancel);
    }
    {
        // A run that found no destination table loads it for the first time.
        // A table there now came from elsewhere since (another source's first
        // load, say): the rename below refuses it instead of dropping its rows.
        const bool replaces = !staged_.first_load() && final_exists(cancel);
        platform::PgPooledConn conn =
            begin_locked(pool, "swap begin", replaces ? target : std::string(), "ACCESS EXCLUSIVE", cancel);
        for (const postgres::CarryStep& step : carry.before_drop) in_tx(*conn, "keep " + step.what, step.sql, cancel);
        if (!staged_.first_load()) in_tx(*conn, "drop dest", "DROP TABLE IF EXISTS " + target, cancel);
        in_tx(*conn, "rename staging", "ALTER TABLE " + staging + " RENAME TO " + quote_ident(table), cancel);
        for (const postgres::CarryStep& step : carry.after_rename) in_tx(*conn, "keep " + step.what, step.sql, cancel);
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
                postgres::StateTable(schema).clear(*conn, bare, full, std::nullopt, cancel);
            } catch (const PgError& e) {
                throw step_failed("state clear", e);
            }
        }
        if (watermark) write_state(*conn, *watermark, mode, static_cast<int64_t>(rows), cancel);
        in_tx(*conn, "swap commit", "COMMIT", cancel);
    }
}

void PgSink::append(std::optional<std::string> watermark, uint64_t rows, Mode mode,
                    const platform::CancelToken& cancel) {
    const std::string cols = join_mapped(written_names(), ", ", [](const std::string& n) { return quote_ident(n); });
    platform::PgPooledConn conn = begin_locked(pool, "append begin", target, "ROW EXCLUSIVE", cancel);
    try {
        conn->exec("INSERT INTO " + target + " (" + cols + ")" + std::string(written.overriding()) + " SELECT " +
                       cols + " FROM " + staging,
                   check_of(cancel));
    } catch (const PgError& e) {
        // unique_violation: a loaded row has the key of one already there.
        if (e.is("23505")) refuse_key_met(*conn, e.constraint(), cancel);
        throw step_failed("append insert", e);
    }
    if (watermark) write_state(*conn, *watermark, mode, static_cast<int64_t>(rows), cancel);
    in_tx(*conn, "drop staging", "DROP TABLE " + staging, cancel);
    in_tx(*conn, "append commit", "COMMIT", cancel);
}

void PgSink::refuse_key_met(platform::PgConn& conn, std::string_view key, const platform::CancelToken& cancel) const {
    // The key's columns, read on the append's connection once its
    // transaction is undone; the refusal says as much as it could read.
    std::string shown = quote_ident(key);
    bool primary = false;
    try {
        conn.exec("ROLLBACK", check_of(cancel));
        const auto res = conn.exec(
            "SELECT string_agg(pg_get_indexdef(x.indexrelid, k, true), ', ' ORDER BY k), bool_or(x.indisprimary) "
            "FROM pg_index x JOIN pg_class ic ON ic.oid = x.indexrelid CROSS JOIN generate_series(1, x.indnkeyatts) "
            "k WHERE x.indrelid = $1::regclass AND ic.relname = $2",
            {target, key}, check_of(cancel));
        if (res.rows() == 1 && res.text(0, 0)) shown += " (" + std::string(*res.text(0, 0)) + ")";
        primary = res.rows() == 1 && res.boolean(0, 1).value_or(false);
    } catch (const PgError&) {
    }
    throw Error::invalid_input(append_key_refusal(
        quote_ident(schema) + "." + quote_ident(table), shown, cursor_col.value_or(""),
        primary ? "Re-run with mode='merge' and the same cursor: it updates the rows already there and adds the others."
                : "mode='merge' matches rows by the table's primary key only: re-run with mode='replace', which "
                  "loads the table whole and keeps its keys."));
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

    platform::PgPooledConn conn = begin_locked(pool, "merge begin", target, "ROW EXCLUSIVE", cancel);
    in_tx(*conn, "merge upsert", upsert, cancel);
    if (watermark) write_state(*conn, *watermark, mode, static_cast<int64_t>(rows), cancel);
    in_tx(*conn, "drop staging", "DROP TABLE " + staging, cancel);
    in_tx(*conn, "merge commit", "COMMIT", cancel);
}

void PgSink::discard(const platform::CancelToken& cancel) { staged_.discard(*this, cancel); }

void PgSink::drop_staging(const platform::CancelToken& cancel) {
    try {
        pool.exec("DROP TABLE IF EXISTS " + staging, check_of(cancel));
    } catch (const PgError& e) {
        throw step_failed("discard staging", e);
    }
}

}  // namespace quarry::sink
