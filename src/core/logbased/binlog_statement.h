#pragma once
// What the binlog change source reads from the text of a QUERY event: the
// class of the statement, and the table a TRUNCATE names.
//
// Leading white space and comments (/* … */, "-- ", "#" to the end of the
// line) are skipped first, and a leading executable comment (/*!NNNNN … */,
// /*M!NNNNN … */) counts as the statement it holds: tools put their own
// comment before statements, and a TRUNCATE or ALTER hidden that way would
// otherwise let the copy diverge unnoticed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarry::logbased::mysource {

// Rollback ends the transaction undone; RollbackTo ("ROLLBACK [WORK] TO
// [SAVEPOINT] x") undoes only what followed the savepoint and goes on.
enum class QueryVerb : uint8_t { Begin, Commit, Rollback, Savepoint, RollbackTo, Ddl, Other };

// Which executable comments the server that logged a statement ran: those
// without a version, and those whose version is at most its own ("/*M!" only
// on MariaDB). The default runs every one.
struct Gate {
    uint32_t version = UINT32_MAX;  // 10.11.6 is 101106
    bool mariadb = true;

    [[nodiscard]] bool runs(bool mariadb_only, std::optional<uint32_t> needs) const noexcept {
        return (!mariadb_only || mariadb) && (!needs || *needs <= version);
    }
};

// The version number of a VERSION() text ("10.11.6-MariaDB-log" → 101106,
// "8.0.36" → 80036) and whether it is MariaDB; none for a text without one.
[[nodiscard]] std::optional<Gate> gate_of(std::string_view version_text);

// The statement after leading white space and comments; inside a leading
// executable comment the server ran, its content without the closing "*/"
// (one it did not run is a comment).
[[nodiscard]] std::string_view statement_start(std::string_view statement, Gate gate = {}) noexcept;

[[nodiscard]] QueryVerb query_verb(std::string_view statement, Gate gate = {}) noexcept;

// The savepoint a SAVEPOINT or ROLLBACK TO statement names, unquoted; none
// for any other statement or one that names none.
[[nodiscard]] std::optional<std::string> savepoint_name(std::string_view statement, Gate gate = {});

// True when `text` begins with `word` (ASCII letters without regard to
// case) and the word ends there: at the end of the text, or before a
// character that is neither a letter, a digit nor "_".
[[nodiscard]] bool starts_with_word(std::string_view text, std::string_view word) noexcept;

// Whether the statement writes rows (INSERT, UPDATE, DELETE, REPLACE, LOAD,
// or a WITH before one of them): logged as a QUERY event, such a statement
// comes from a session that logs statements, and its rows are not in the log.
[[nodiscard]] bool writes_rows(std::string_view statement, Gate gate = {}) noexcept;

// Every (qualifier, name) the statement's identifiers could name a table
// by: each identifier alone (qualifier empty), and with the identifier
// before it where a "." joins them. String literals and comments are
// skipped; the content of executable comments counts, whatever its version.
// More names than the statement uses come out, never fewer.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> named_tables(std::string_view statement);

// "db.table" of a TRUNCATE [TABLE] statement, an unqualified name taken in
// `schema`; none when the statement is no TRUNCATE or names nothing.
[[nodiscard]] std::optional<std::string> truncate_target(std::string_view statement, std::string_view schema,
                                                         Gate gate = {});

}  // namespace quarry::logbased::mysource
