/*
 * Builds the statements that write and clear `_quarry_state` rows, and creates the table they go
 * to. The two builders only return text, closed with a semicolon so that it can stand inside a
 * larger script; append is what sends an insert to the connection. Append does not create the
 * table, so create has to come first.
 */
#include "core/sink/bq/state_table.h"

#include "platform/utf8.h"

namespace quarry::sink::bigquery {
namespace {

// A quoted literal of the text; texts from a source catalog need not be
// UTF-8, and what is not is replaced.
std::string literal(std::string_view text) { return "'" + sql_str(platform::utf8_lossy(text)) + "'"; }

// An absent value becomes a bare NULL, while an empty text becomes '', so the two stay distinct in
// the table.
std::string literal_or_null(const std::optional<std::string_view>& text) {
    return text ? literal(*text) : std::string("NULL");
}

}  // namespace

// insert_sql spells out these same column names; a change here needs one there.
Json StateTable::fields() {
    const auto f = [](const char* name, const char* type, const char* mode) {
        return Json{{"name", name}, {"type", type}, {"mode", mode}};
    };
    return Json::array({f("dest_table", "STRING", "REQUIRED"), f("source_id", "STRING", "REQUIRED"),
                        f("cursor_col", "STRING", "NULLABLE"), f("watermark", "STRING", "NULLABLE"),
                        f("mode", "STRING", "NULLABLE"), f("last_rows", "INT64", "NULLABLE"),
                        f("synced_at", "TIMESTAMP", "NULLABLE")});
}

// Needs at least one row, as VALUES cannot stand empty. CURRENT_TIMESTAMP() is one value for the
// whole statement, so a barrier written with its rows lands exactly 1000 microseconds before them
// and passes the reader's strict comparison.
std::string StateTable::insert_sql(std::span<const StateWrite> rows) const {
    std::string values;
    for (const StateWrite& row : rows) {
        if (!values.empty()) values += ", ";
        values +=
            "(" + literal(row.dest_table) + ", " + literal(row.source_id) + ", " + literal_or_null(row.cursor_col) +
            ", " + literal_or_null(row.watermark) + ", " + literal(row.mode) + ", " + std::to_string(row.last_rows) +
            ", " +
            (row.before ? "TIMESTAMP_SUB(CURRENT_TIMESTAMP(), INTERVAL 1000 MICROSECOND)" : "CURRENT_TIMESTAMP()") +
            ")";
    }
    return "INSERT INTO " + name_ +
           " (dest_table, source_id, cursor_col, watermark, mode, last_rows, synced_at) VALUES " + values + ";";
}

// The source is matched literally: "*" removes the table's barriers, not the rows of every source.
std::string StateTable::clear_sql(std::string_view dest_table, std::string_view source_id) const {
    return "DELETE FROM " + name_ + " WHERE dest_table = " + literal(dest_table) +
           " AND source_id = " + literal(source_id) + ";";
}

void StateTable::create(const BqConn& conn, const platform::CancelToken& cancel) {
    if (conn.table_get(kStateTable, cancel)) return;
    // A table that another run created in between serves as well.
    (void)conn.table_create(kStateTable, fields(), cancel);
}

void StateTable::append(const BqConn& conn, std::span<const StateWrite> rows,
                        const platform::CancelToken& cancel) const {
    conn.cdc_script(insert_sql(rows), cancel);
}

}  // namespace quarry::sink::bigquery
