/*
 * Builds the wording and the Error values for changes that cannot be carried; nothing here throws,
 * so the caller must throw what it gets. Values the destination cannot take come back as transfer
 * errors, while changed definitions and incomplete logging come back as invalid input.
 * members_text and load_afresh fit the remedy to the number of followed tables, and row_by_key
 * supplies the phrase that points at a single row.
 */
#include "core/logbased/binlog_refusals.h"

#include <algorithm>

#include "core/wire/pg/pgmsg.h"
#include "platform/ascii.h"
#include "platform/joined.h"

namespace quarry::logbased::mysource {

std::string members_text(const KeyMap& members) {
    std::vector<std::string> names;
    for (const auto& [name, key] : members) names.push_back(name);
    // Sorting makes the text independent of the map's iteration order, so the same set of tables
    // gives the same message on each run.
    std::sort(names.begin(), names.end());
    return platform::joined(names, ", ");
}

std::string load_afresh(const KeyMap& members) {
    // One table, or none, gets the singular wording; from two on, the tables are listed by name.
    if (members.size() < 2)
        return "Clear this table's quarry state on the destination and re-run, which loads it afresh.";
    return "Clear the quarry state of every table of this follow (" + members_text(members) +
           ") on the destination and re-run, which loads them afresh: its tables are loaded together.";
}

// Words its own recovery instead of using load_afresh, because it also says that the bootstrap
// takes the present schema. `catalog` and `map` have the same type, so swapped arguments would
// compile and reverse the message: 5 and 4 must mean 5 columns in the catalog and 4 in the events.
Error column_count_mismatch(const KeyMap& members, const std::string& name, size_t catalog, size_t map) {
    const std::string recovery =
        members.size() < 2
            ? "Recovery: clear this table's quarry state on the destination and re-run, which bootstraps it from "
              "the schema it has now."
            : "Recovery: clear the quarry state of every table of this follow (" + members_text(members) +
                  ") on the destination and re-run, which bootstraps them from the schemas they have now: its "
                  "tables are loaded together.";
    return Error::invalid_input(
        "log_based: " + name + " has " + std::to_string(catalog) +
        " columns in the source catalog but the binlog events in this window describe " + std::to_string(map) +
        " \u2014 the table's definition changed while these changes were being written, and column positions are "
        "the only way the two are matched. quarry will not guess which column is which. " +
        recovery + " Re-running as-is replays the same events against the same catalog and stops here again.");
}

// `what` stands between a colon and a dash, so it should be a phrase without a closing full stop.
// load_afresh ends the message with its own.
Error redefined(const KeyMap& members, const std::string& table, const std::string& what) {
    return Error::invalid_input(
        "log_based: " + table + ": " + what +
        " \u2014 the table's definition changed at the source after changes still to be applied here were "
        "written, and the source catalog shows only its definition of now, so those changes cannot be matched to "
        "its columns; quarry will not guess. " +
        load_afresh(members));
}

// Writers have to reconnect because SET GLOBAL sets the default for new sessions and leaves
// running ones as they are.
Error statement_logged(const std::string& table, std::string_view statement) {
    return Error::invalid_input(
        "log_based: " + table +
        " was written with statement-based logging by a session that set binlog_format=STATEMENT or MIXED (" +
        wire::walsender::quote_text(statement) +
        "): the binary log holds that statement, not the rows it changed, so the change cannot be followed and "
        "the position stays before it. Set binlog_format to ROW for every session that writes this table (SET "
        "GLOBAL binlog_format = 'ROW', and have writers reconnect or leave their session setting alone), then "
        "clear this table's quarry state on the destination and re-run, which bootstraps it anew.");
}

// The two remedies differ in cost. A nullable column lets the run resume at this change, whereas
// correcting the source row leaves the logged value as it was, so the table must be loaded again.
// All four arguments are strings, and their order is not checked by the compiler.
Error zero_date_refused(const std::string& table, const std::string& column, const std::string& row,
                        const std::string& text) {
    return Error::transfer("log_based: " + table + "." + column + ": " + row + " holds the date " + text +
                           ", a zero month or day (MySQL's zero date among them) that arrives as NULL where the "
                           "destination has no such date, but the destination's column takes no NULL. The change is "
                           "in the source's log and cannot be skipped: make that column nullable at the destination "
                           "and re-run, which resumes at this change, or change the row at the source to a real date "
                           "or NULL, then clear this table's quarry state on the destination and re-run, which loads "
                           "it afresh.");
}

// Correcting the source row does not rewrite the log, which still holds the character, so the
// remedy includes clearing the state; resuming would meet the same change again.
Error nul_refused(const std::string& table, const std::string& column, const std::string& row) {
    return Error::transfer("log_based: " + table + "." + column + ": " + row +
                           " holds a NUL character, which the destination's text cannot hold. The change is in the "
                           "source's log and cannot be skipped: remove the character at the source, then clear this "
                           "table's quarry state on the destination and re-run, which loads it afresh.");
}

// With names (id, Region), key (region, id) and a row (7, eu), the result is "the row (region,
// id)=(eu, 7)": order and spelling follow the key, values follow the position in `names`.
std::string row_by_key(const wire::Tuple& row, const std::vector<std::string>& names,
                       const std::vector<std::string>& key) {
    if (key.empty()) return "a row (the table has no primary key)";
    std::string cols, values;
    for (const std::string& k : key) {
        // The test is on `cols` for both separators, since the first value may be an empty string
        // and would then lose the comma after it.
        if (!cols.empty()) {
            cols += ", ";
            values += ", ";
        }
        cols += k;
        // Finds the key column's position without regard to ASCII case, as MySQL column names
        // ignore case. The index is then checked against the row's own length, which may be
        // shorter than `names`.
        size_t j = 0;
        while (j < names.size() && !platform::ascii_iequals(names[j], k)) ++j;
        const wire::CellView cell = j < row.size() ? row.cell(j) : wire::CellView{};
        if (cell.kind == wire::CellKind::Value) {
            // Copies the bytes by length and without quotes or escapes, so a NUL inside a key
            // value does not cut the text short.
            values.append(reinterpret_cast<const char*>(cell.bytes.data()), cell.bytes.size());
        } else {
            // Stands for every cell kind other than Value, not for SQL NULL alone.
            values += "NULL";
        }
    }
    return "the row (" + cols + ")=(" + values + ")";
}

Error partial_image(const std::string& table) {
    return Error::invalid_input(
        "log_based: " + table +
        ": a change arrived without all of its columns \u2014 a session that writes this table logs with "
        "binlog_row_image=MINIMAL or NOBLOB, and the columns it left out cannot be carried. Set binlog_row_image "
        "to FULL for every session that writes this table (SET GLOBAL binlog_row_image = 'FULL', and have writers "
        "reconnect), then clear this table's quarry state on the destination and re-run, which bootstraps it "
        "anew.");
}

}  // namespace quarry::logbased::mysource
