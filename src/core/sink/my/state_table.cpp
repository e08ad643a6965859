/*
 * Builds and runs the statements on one database's `_quarry_state` table, which holds one row per
 * destination table and source. The text builders touch no connection; the other methods run their
 * text on the connection they are given, without starting or committing a transaction, so a write
 * belongs to whatever transaction the caller has open. The table must have been created before a
 * row is read or written. Driver errors pass through to the caller, which adds the context.
 */
#include "core/sink/my/state_table.h"

#include <algorithm>
#include <vector>

#include "core/sink/my/bookkeeping_keys.h"
#include "core/sink/my/sink.h"

namespace quarry::sink::mysql {

using platform::check_of;

StateTable::StateTable(std::string_view database) : name_(my_fq(database, "_quarry_state")) {}

// The primary key over both columns is what the upserts' ON DUPLICATE KEY clause relies on to find
// the existing row. InnoDB lets a state row roll back with the caller's transaction. A table that
// already exists keeps the definition it has.
std::string StateTable::ddl(bool fold_case) const {
    return "CREATE TABLE IF NOT EXISTS " + name_ + " (dest_table " + key_type("dest_table", fold_case) +
           ", source_id " + key_type("source_id", fold_case) +
           ", cursor_col VARCHAR(255), watermark VARCHAR(255), mode VARCHAR(16), last_rows BIGINT, synced_at "
           "DATETIME(6), PRIMARY KEY (dest_table, source_id)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";
}

// The comparison in ORDER BY yields 1 for the preferred name and 0 for the other, so descending
// order puts the preferred row first and LIMIT 1 drops the rest. That name is therefore bound
// twice, first and last.
std::string StateTable::read_sql() const {
    return "SELECT watermark, cursor_col, mode FROM " + name_ +
           " WHERE dest_table IN (?, ?) AND source_id = ? ORDER BY (dest_table = ?) DESC LIMIT 1";
}

namespace {

// Seven columns against six parameters and the server's clock in kValues. A new column needs its
// place in both texts and in the parameter list of each statement built from them.
constexpr std::string_view kColumns = " (dest_table, source_id, cursor_col, watermark, mode, last_rows, synced_at) ";
constexpr std::string_view kValues = "?, ?, ?, ?, ?, ?, UTC_TIMESTAMP(6)";
// The two key columns are left out, since the row that was met already has them.
constexpr std::string_view kOnDuplicate =
    " ON DUPLICATE KEY UPDATE cursor_col=VALUES(cursor_col), watermark=VALUES(watermark), mode=VALUES(mode), "
    "last_rows=VALUES(last_rows), synced_at=VALUES(synced_at)";

}  // namespace

std::string StateTable::upsert_sql() const {
    return "INSERT INTO " + name_ + std::string(kColumns) + "VALUES (" + std::string(kValues) + ")" +
           std::string(kOnDuplicate);
}

std::string StateTable::clear_sql(bool of_one_source) const {
    return "DELETE FROM " + name_ + " WHERE dest_table = ?" + (of_one_source ? " AND source_id = ?" : "");
}

void StateTable::create(const MySqlShared& shared, platform::MyConn& conn, const platform::CancelToken& cancel) const {
    (void)conn.exec(ddl(shared.fold_case(conn, cancel)), check_of(cancel));
}

std::optional<naming::StateRow> StateTable::read(platform::MyConn& conn, std::string_view preferred,
                                                 std::string_view other, std::string_view source_id,
                                                 const platform::CancelToken& cancel) const {
    const auto rows = conn.query(read_sql(), {preferred, other, source_id, preferred}, check_of(cancel));
    if (rows.empty() || rows[0].size() < 3) return std::nullopt;
    // The select gives watermark, cursor_col, mode, while StateRow takes the cursor, the mode and
    // then the watermark. Only the watermark stays NULL when it is NULL, so a row without one
    // differs from no row at all.
    return naming::StateRow{rows[0][1].value_or(""), rows[0][2].value_or(""), rows[0][0]};
}

void StateTable::upsert(platform::MyConn& conn, const StateWrite& row, const platform::CancelToken& cancel) const {
    // A named local, because the parameter is only a view of it and must stay valid until exec
    // returns.
    const std::string count = std::to_string(row.last_rows);
    (void)conn.exec(upsert_sql(),
                    {row.dest_table, row.source_id, row.cursor_col, row.watermark, row.mode, std::string_view(count)},
                    check_of(cancel));
}

// Writes the row only while the claim selected by `held_from` exists; test and write are one
// statement, so the claim can't go between them. `held_from` enters as SQL text, and its two
// parameters, key then token, must follow the six of the values.
bool StateTable::upsert_held(platform::MyConn& conn, const StateWrite& row, std::string_view held_from,
                             std::string_view key, std::string_view token, const platform::CancelToken& cancel) const {
    const std::string count = std::to_string(row.last_rows);
    // Inserted counts 1 and replaced 2; none when the claim's row is not
    // there to select (synced_at, to the microsecond, always changes).
    return conn.exec("INSERT INTO " + name_ + std::string(kColumns) + "SELECT " + std::string(kValues) + " " +
                         std::string(held_from) + std::string(kOnDuplicate),
                     {row.dest_table, row.source_id, row.cursor_col, row.watermark, row.mode, std::string_view(count),
                      key, token},
                     check_of(cancel)) != 0;
}

// The first value wins: keeping "a" and then "b" for one source_id leaves "a". The value is stored
// in the watermark column, under the mode "identity".
void StateTable::keep(platform::MyConn& conn, std::string_view source_id, std::string_view value,
                      const platform::CancelToken& cancel) const {
    // An update to itself changes nothing of a row that is there.
    (void)conn.exec("INSERT INTO " + name_ + std::string(kColumns) + "VALUES (" + std::string(kValues) +
                        ") ON DUPLICATE KEY UPDATE dest_table = dest_table",
                    {std::string_view(""), source_id, std::string_view(""), value, std::string_view("identity"),
                     std::string_view("0")},
                    check_of(cancel));
}

// Returns the statement as text with its values written in as literals, since nothing binds them
// later. It needs at least one table, because MySQL rejects an empty IN list.
std::string StateTable::printed_clear(std::span<const std::string> tables) const {
    std::vector<std::string> names;
    for (const std::string& t : tables) {
        const size_t dot = t.rfind('.');
        // Lists both forms a row may be keyed by: "shop.orders" gives 'shop.orders' and 'orders'.
        // Without a dot, rfind's npos plus 1 wraps to 0, both forms are the whole name, and the
        // search below drops the second.
        for (const std::string_view n : {std::string_view(t), std::string_view(t).substr(dot + 1)}) {
            std::string literal = "'";
            for (const char c : n) {
                // Doubles quotes and backslashes, so o'b becomes 'o''b'.
                if (c == '\'' || c == '\\') literal += c;
                literal += c;
            }
            literal += "'";
            if (std::find(names.begin(), names.end(), literal) == names.end()) names.push_back(std::move(literal));
        }
    }
    std::string list;
    for (const std::string& n : names) list += (list.empty() ? "" : ", ") + n;
    return "DELETE FROM " + name_ + " WHERE dest_table IN (" + list + ")";
}

// Without a source_id, the rows of every source of the table go.
void StateTable::clear(platform::MyConn& conn, std::string_view dest_table, std::optional<std::string_view> source_id,
                       const platform::CancelToken& cancel) const {
    if (source_id) {
        (void)conn.exec(clear_sql(true), {dest_table, *source_id}, check_of(cancel));
    } else {
        (void)conn.exec(clear_sql(false), {dest_table}, check_of(cancel));
    }
}

}  // namespace quarry::sink::mysql
