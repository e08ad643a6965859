// The MySQL destination's finalization and discard.
//
// A replace gives the staging table its key, then publishes it with one
// RENAME TABLE, which the server runs atomically: the destination is the old
// table or the new one at every instant, each with its keys. An append inserts the staged rows and writes
// its state row in one transaction, so a kill never leaves rows appended
// without the watermark that says so.

#include <utility>

#include "core/common/dialect.h"
#include "core/sink/mysql.h"

namespace quarry::sink {

using platform::MyError;
using platform::check_of;

namespace {

constexpr std::string_view kStateTable = "_quarry_state";

}  // namespace

void MySqlSink::finalize(uint64_t rows, Mode mode, const platform::CancelToken& cancel) {
    try {
        finalize_inner(rows, mode, cancel);
    } catch (...) {
        release(cancel);
        throw;
    }
    release(cancel);
}

void MySqlSink::discard(const platform::CancelToken& cancel) {
    try {
        exec("DROP TABLE IF EXISTS " + fq(staging_name), cancel);
    } catch (...) {
        release(cancel);
        throw;
    }
    release(cancel);
}

void MySqlSink::finalize_inner(uint64_t rows, Mode mode, const platform::CancelToken& cancel) {
    // A genuinely empty source publishes nothing: the old rows stay. A load
    // nested in a change-capture bootstrap still publishes its empty table
    // when the destination has none, for the changes that follow to land in.
    const bool publish_empty = rows == 0 && mode == Mode::Replace && run.parent && !table_exists(table, cancel);
    if (rows == 0 && !publish_empty) {
        exec("DROP TABLE IF EXISTS " + fq(staging_name), cancel);
        return;
    }
    std::optional<std::string> watermark;
    if (cursor_col) {
        watermark = scalar("SELECT CAST(MAX(" + dialect::mysql::my_ident(*cursor_col) + ") AS CHAR) FROM " +
                               fq(staging_name),
                           cancel);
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
            if (!key_clause.empty()) exec("ALTER TABLE " + fq(staging_name) + " ADD " + key_clause, cancel);
            if (first_load_) {
                // dest_state found no table: a table there now came from
                // elsewhere, and this rename refuses it instead of dropping it.
                exec("RENAME TABLE " + fq(staging_name) + " TO " + fq(table), cancel);
            } else if (table_exists(table, cancel)) {
                exec("RENAME TABLE " + fq(table) + " TO " + fq(old_name) + ", " + fq(staging_name) + " TO " +
                         fq(table),
                     cancel);
                exec("DROP TABLE " + fq(old_name), cancel);
            } else {
                exec("RENAME TABLE " + fq(staging_name) + " TO " + fq(table), cancel);
            }
            ensure_state_table(cancel);
            const std::string del = "DELETE FROM " + fq(kStateTable) + " WHERE dest_table = ?";
            {
                platform::MyPooledConn conn = shared.conn(cancel);
                try {
                    (void)conn->exec(del, {std::string_view(table)}, check_of(cancel));
                } catch (const MyError& e) {
                    throw Error::transfer("mysql exec [" + del + "]: " + e.what());
                }
            }
            if (watermark) write_state(*watermark, rows, cancel);
            return;
        }
        case Mode::Append: {
            if (watermark) ensure_state_table(cancel);
            const std::string insert = "INSERT INTO " + fq(table) + " SELECT * FROM " + fq(staging_name);
            {
                platform::MyPooledConn conn = shared.conn(cancel);
                const platform::CancelCheck check = check_of(cancel);
                std::string step = "START TRANSACTION";
                std::optional<std::string> bent;
                try {
                    (void)conn->exec(step, check);
                    step = insert;
                    (void)conn->exec(insert, check);
                    step = "SHOW WARNINGS";
                    bent = my_statement_warnings(*conn, check);
                } catch (const MyError& e) {
                    conn.discard();  // the open transaction dies with the connection
                    // The server refused rows the destination's columns cannot hold.
                    if (step == insert && e.from_server()) throw refused_append(e.what());
                    throw Error::transfer("mysql exec [" + step + "]: " + e.what());
                }
                if (bent) {
                    // Strict mode refuses most of what does not fit; what only
                    // warns (a DECIMAL rounded, say) is refused here.
                    conn.discard();
                    throw refused_append(*bent);
                }
                try {
                    if (watermark) write_state_on(*conn, *watermark, rows, cancel);
                    step = "COMMIT";
                    (void)conn->exec(step, check);
                } catch (const MyError& e) {
                    conn.discard();
                    throw Error::transfer("mysql exec [" + step + "]: " + e.what());
                } catch (...) {
                    conn.discard();
                    throw;
                }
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

}  // namespace quarry::sink
