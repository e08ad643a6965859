// The MySQL destination's finalization and discard.
//
// A replace gives the staging table its key, then publishes it with one
// RENAME TABLE, which the server runs atomically: the destination is the old
// table or the new one at every instant, each with its keys. An append inserts the staged rows and writes
// its state row in one transaction, so a kill never leaves rows appended
// without the watermark that says so.

#include <algorithm>
#include <utility>
#include <vector>

#include "core/common/dialect.h"
#include "core/common/progress.h"
#include "core/sink/my/engine.h"
#include "core/sink/my/lock_limit.h"
#include "core/sink/my/sink.h"
#include "core/sink/my/state_table.h"
#include "core/sink/refusal.h"

namespace quarry::sink {

using platform::check_of;
using platform::MyError;

namespace {

// What a table's definition holds beyond its columns, each item a kind and a
// name: partitioning, indexes besides the key, system versioning, an engine
// other than InnoDB, triggers, CHECK constraints, its key columns' collations.
constexpr std::string_view kDefinedSql =
    "SELECT 'partitioning', '' FROM information_schema.partitions WHERE table_schema = ? AND table_name = ? "
    "AND partition_name IS NOT NULL GROUP BY table_name "
    "UNION ALL SELECT DISTINCT 'index', index_name FROM information_schema.statistics WHERE table_schema = ? "
    "AND table_name = ? AND index_name <> 'PRIMARY' "
    "UNION ALL SELECT 'system versioning', '' FROM information_schema.tables WHERE table_schema = ? "
    "AND table_name = ? AND table_type = 'SYSTEM VERSIONED' "
    "UNION ALL SELECT 'engine', engine FROM information_schema.tables WHERE table_schema = ? AND table_name = ? "
    "AND engine <> 'InnoDB' "
    "UNION ALL SELECT 'trigger', trigger_name FROM information_schema.triggers WHERE event_object_schema = ? "
    "AND event_object_table = ? "
    "UNION ALL SELECT 'check', constraint_name FROM information_schema.table_constraints WHERE "
    "constraint_schema = ? AND table_name = ? AND constraint_type = 'CHECK' "
    "UNION ALL SELECT 'key collation', CONCAT(c.column_name, ' ', c.collation_name) FROM "
    "information_schema.columns c JOIN information_schema.statistics s ON s.table_schema = c.table_schema AND "
    "s.table_name = c.table_name AND s.column_name = c.column_name AND s.index_name = 'PRIMARY' WHERE "
    "c.table_schema = ? AND c.table_name = ? AND c.collation_name IS NOT NULL";

std::vector<std::pair<std::string, std::string>> defined(platform::MyConn& conn, std::string_view database,
                                                         std::string_view table,
                                                         const platform::CancelToken& cancel) {
    std::vector<std::pair<std::string, std::string>> out;
    const std::string_view d = database;
    for (const platform::MyTextRow& row :
         conn.query(kDefinedSql, {d, table, d, table, d, table, d, table, d, table, d, table, d, table},
                    check_of(cancel)))
        if (row.size() >= 2) out.emplace_back(row[0].value_or(""), row[1].value_or(""));
    return out;
}

}  // namespace

std::string MySqlSink::not_kept(const platform::CancelToken& cancel) const {
    std::vector<std::pair<std::string, std::string>> had;
    std::vector<std::pair<std::string, std::string>> made;
    try {
        platform::MyPooledConn conn = shared.conn(cancel);
        had = defined(*conn, shared.database, table, cancel);
        made = defined(*conn, shared.database, staging_name, cancel);
    } catch (const MyError&) {
        return {};  // what was lost goes unsaid; the load itself stands
    }
    std::string said;
    for (const auto& [kind, name] : had) {
        if (std::find(made.begin(), made.end(), std::pair{kind, name}) != made.end()) continue;
        std::string item = kind;
        if (kind == "key collation") {
            const size_t space = name.find(' ');
            item = "the collation " + name.substr(space + 1) + " of key column " + name.substr(0, space);
        } else if (!name.empty()) {
            item += " " + name;
        }
        said += (said.empty() ? "" : ", ") + item;
    }
    return said;
}

void MySqlSink::finalize(uint64_t rows, Mode mode, const platform::CancelToken& cancel) {
    staged_.finalize(*this, rows, mode, cancel);
}

void MySqlSink::discard(const platform::CancelToken& cancel) { staged_.discard(*this, cancel); }

void MySqlSink::drop_staging(const platform::CancelToken& cancel) {
    exec("DROP TABLE IF EXISTS " + fq(staging_name), cancel);
}

void MySqlSink::drop_unpublished(const platform::CancelToken& cancel) {
    // A genuinely empty source publishes nothing: the old rows stay.
    drop_staging(cancel);
}

void MySqlSink::swap_in(const platform::CancelToken& cancel) {
    MyLockLimited limited(shared, cancel);
    limited.run("swap", table, [&] {
        limited.exec("RENAME TABLE " + fq(table) + " TO " + fq(old_name) + ", " + fq(staging_name) + " TO " +
                     fq(table));
    });
    // Published: only a session that opened the old table by its working
    // name since the swap can hold it. The run has succeeded; the old table
    // is left to drop once that session ends, and the next run names it.
    try {
        limited.run(
            "drop the old table", old_name, [&] { limited.exec("DROP TABLE " + fq(old_name)); },
            "The new rows are in place; drop " + old_name + " once that session ends, before the next run.");
    } catch (const Error& e) {
        if (e.kind() != ErrorKind::Locked) throw;
        progress::warn_or_note(shared.database + "." + table + ": " + e.message(), true);
    }
}

void MySqlSink::publish(uint64_t rows, Mode mode, const platform::CancelToken& cancel) {
    std::optional<std::string> watermark;
    if (cursor_col) {
        watermark = scalar(
            "SELECT CAST(MAX(" + dialect::mysql::my_ident(*cursor_col) + ") AS CHAR) FROM " + fq(staging_name), cancel);
    }
    const auto refused_append = [&](std::string_view said) {
        return Error::transfer("mysql append into " + fq(table) + " refused: " + std::string(said) +
                               " — nothing was appended; make the destination column hold the source's values "
                               "(type, character set, NULL) or run once with mode='replace'");
    };
    switch (mode) {
        case Mode::Replace: {
            // Two rows with one key (also keys equal only under the table's
            // collation) fail here, before the destination is touched.
            if (!key_clause.empty() && !keyed_load) {
                exec("ALTER TABLE " + fq(staging_name) + " ADD " + key_clause, cancel);
            }
            // dest_state found no table on a first load: a table there now
            // came from elsewhere, and the plain rename refuses it instead of
            // dropping it.
            if (!staged_.first_load() && table_exists(table, cancel)) {
                // A follow's first load is told what of the table it replaces
                // is gone: its user made that table and may count on it.
                const bool follows = run.parent && naming::run_kind_of(*run.parent) == naming::RunKind::LogBased;
                const std::string lost = follows ? not_kept(cancel) : std::string();
                swap_in(cancel);
                if (!lost.empty())
                    progress::warn_or_note(shared.database + "." + table +
                                               ": the first load of the follow replaced the table with one of its "
                                               "own making, which does not keep the old one's " +
                                               lost + " \u2014 add again what the table needs",
                                           true);
            } else {
                MyLockLimited limited(shared, cancel);
                limited.run("swap", table,
                            [&] { limited.exec("RENAME TABLE " + fq(staging_name) + " TO " + fq(table)); });
            }
            ensure_state_table(cancel);
            {
                const mysql::StateTable state(shared.database);
                platform::MyPooledConn conn = shared.conn(cancel);
                try {
                    state.clear(*conn, table, std::nullopt, cancel);
                } catch (const MyError& e) {
                    throw Error::transfer("mysql exec [" + state.clear_sql(false) + "]: " + e.what());
                }
            }
            if (watermark) write_state(*watermark, rows, cancel);
            return;
        }
        case Mode::Append: {
            if (watermark) ensure_state_table(cancel);
            const std::string insert = "INSERT INTO " + fq(table) + " SELECT * FROM " + fq(staging_name);
            bool key_met = false;
            try {
                // A failure closes the connection, and the open transaction dies with it.
                MyLockLimited limited(shared, cancel);
                limited.run("append insert", table, [&] {
                    limited.exec("START TRANSACTION");
                    // The run's start refused a view and an engine that cannot
                    // roll back; this holds the table as the insert meets it,
                    // converted or replaced by a view while the rows were
                    // staged or not, so that a failure below leaves nothing.
                    // A lock wait that runs out here is tried again, as the
                    // insert's would be.
                    const std::optional<mysql::TableEngine> engine =
                        mysql::held_table_engine(limited.conn(), shared.database, table, fq(table), cancel);
                    if (engine) refuse_append_into(fq(table), *engine, "Nothing was appended.");
                    try {
                        limited.exec(insert);
                    } catch (const MyError& e) {
                        // ER_DUP_ENTRY: a loaded row has the key of one already there.
                        key_met = e.from_server() && e.code() == 1062;
                        // A row the destination's columns cannot hold (a data
                        // exception or a constraint): strict mode refused it.
                        const std::string_view state = e.sqlstate();
                        if (e.from_server() && (state.starts_with("22") || state.starts_with("23"))) {
                            throw refused_append(e.what());
                        }
                        throw;
                    }
                    // What strict mode only warns about (a DECIMAL rounded, say) is refused too.
                    const auto bent = my_statement_warnings(limited.conn(), check_of(cancel));
                    if (bent) throw refused_append(*bent);
                    if (watermark) write_state_on(limited.conn(), *watermark, rows, cancel);
                    limited.exec("COMMIT");
                });
            } catch (const Error&) {
                // Its connection, and the insert's transaction with it, are gone by now.
                if (key_met) refuse_key_met(cancel);
                throw;
            }
            exec("DROP TABLE " + fq(staging_name), cancel);
            return;
        }
        case Mode::Merge: throw Error::invalid_input("merge is not supported for MySQL destinations yet");
        case Mode::LogBased:
            throw Error::invalid_input(
                "log_based is not supported for MySQL destinations yet — CDC deltas need the merge apply path, "
                "which MySQL destinations don't have; use a postgres destination");
    }
}

void MySqlSink::refuse_key_met(const platform::CancelToken& cancel) const {
    // The server names the key only in its message's words: the table's
    // unique keys are named instead, its primary key first.
    std::optional<std::string> keys;
    try {
        keys = scalar(
            "SELECT GROUP_CONCAT(k ORDER BY n <> 'PRIMARY', n SEPARATOR ' or ') FROM (SELECT INDEX_NAME AS n, "
            "CONCAT(INDEX_NAME, ' (', GROUP_CONCAT(COLUMN_NAME ORDER BY SEQ_IN_INDEX SEPARATOR ', '), ')') AS k FROM "
            "information_schema.STATISTICS WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ? AND NON_UNIQUE = 0 GROUP BY "
            "INDEX_NAME) u",
            {std::string_view(shared.database), std::string_view(table)}, cancel);
    } catch (const Error&) {
    }
    throw Error::invalid_input(append_key_refusal(
        fq(table), keys.value_or("of the table"), cursor_col.value_or(""),
        "A MySQL destination has no mode='merge': load the table with mode='replace', which loads it whole on each "
        "run, or follow it with mode='log_based' from a PostgreSQL or MySQL source, which carries each update and "
        "delete."));
}

}  // namespace quarry::sink
