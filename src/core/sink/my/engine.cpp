/*
 * Reads what a table is from information_schema and judges whether writes to it can be undone.
 * Both table lookups send kEngineSql and pass the rows to one helper, which fills a TableEngine
 * and lets engine_rolls_back settle the engine, at the cost of a second query when it is neither
 * InnoDB nor unnamed. The refusal text is put together apart from the lookups and asks the server
 * nothing.
 */
#include "core/sink/my/engine.h"

#include <vector>

#include "platform/ascii.h"
#include "platform/cancel_check.h"

namespace quarry::sink::mysql {

bool engine_rolls_back(platform::MyConn& conn, std::string_view name, const platform::CancelToken& cancel) {
    if (name.empty() || platform::ascii_iequals(name, "InnoDB")) return true;
    const auto rows = conn.query("SELECT transactions FROM information_schema.engines WHERE engine = ?", {name},
                                 platform::check_of(cancel));
    // Only an exact YES counts: an engine the server does not list, or one whose transactions
    // column is NULL or NO (MEMORY, say), is taken as unable to roll back.
    return !rows.empty() && !rows[0].empty() && rows[0][0] == std::optional<std::string>("YES");
}

namespace {

std::optional<TableEngine> engine_of(platform::MyConn& conn, const std::vector<platform::MyTextRow>& rows,
                                     const platform::CancelToken& cancel) {
    if (rows.empty()) return std::nullopt;
    TableEngine out;
    // A view's engine is NULL and becomes the empty name, which engine_rolls_back accepts without
    // a query.
    out.name = rows[0].empty() ? std::string() : rows[0][0].value_or("");
    out.view = rows[0].size() > 1 && rows[0][1] == std::optional<std::string>("VIEW");
    out.keeps_history = rows[0].size() > 1 && rows[0][1] == std::optional<std::string>("SYSTEM VERSIONED");
    out.rolls_back = engine_rolls_back(conn, out.name, cancel);
    return out;
}

}  // namespace

std::optional<TableEngine> table_engine(platform::MyConn& conn, std::string_view database, std::string_view table,
                                        const platform::CancelToken& cancel) {
    return engine_of(conn, conn.query(kEngineSql, {database, table}, platform::check_of(cancel)), cancel);
}

std::optional<TableEngine> held_table_engine(platform::MyConn& conn, std::string_view database,
                                             std::string_view table, std::string_view fq,
                                             const platform::CancelToken& cancel) {
    std::string sql(kEngineSql);
    // This branch adds no row, so the result reads as kEngineSql's does, but the server must open
    // the table to run it. A missing table therefore fails here with a MyError instead of giving
    // nullopt.
    sql += " UNION ALL SELECT NULL, NULL FROM ";
    sql += fq;
    sql += " WHERE FALSE";
    return engine_of(conn, conn.query(sql, {database, table}, platform::check_of(cancel)), cancel);
}

std::string cannot_roll_back(std::string_view fq, std::string_view engine, std::string_view risk,
                             std::string_view done) {
    return "the table's engine is " + std::string(engine) + ", which cannot roll back \u2014 " + std::string(risk) +
           ". " + std::string(done) + " Convert it with ALTER TABLE " + std::string(fq) +
           " ENGINE=InnoDB and run again.";
}

}  // namespace quarry::sink::mysql
