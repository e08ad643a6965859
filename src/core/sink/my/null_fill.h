#pragma once
// MySQL columns that store a value of the server's own for a NULL put into
// them, with no error and no warning, under the strict sql_mode every
// destination session runs with, by INSERT, REPLACE, INSERT … SELECT and
// LOAD DATA alike: a TIMESTAMP NOT NULL takes the current time (on MariaDB
// whatever explicit_defaults_for_timestamp says, on MySQL where it is off),
// and an AUTO_INCREMENT column, which the server keeps NOT NULL however it
// is declared, its next number. Any other NOT NULL column refuses the NULL
// with an error. A run that would put a source's NULL into such a column is
// refused before it writes anything: it would report success over a value
// the source never had.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/cancel.h"
#include "platform/mysql.h"

namespace quarry::sink::mysql {

// A condition over a row of information_schema.columns: the column stores
// something else for a NULL put into it.
inline constexpr std::string_view kFillsNullSql =
    "(is_nullable = 'NO' AND (extra LIKE '%auto_increment%' OR (data_type = 'timestamp' AND (VERSION() LIKE "
    "'%MariaDB%' OR @@explicit_defaults_for_timestamp = 0))))";

// One such column: its name and its type as information_schema.columns
// reports it (column_type).
struct NullFilled {
    std::string name;
    std::string type;
};

// What refuses `columns` of `database`.`table` where the source's columns of
// their names may hold NULL: each named with its type and what a NULL put
// into it becomes, then `done` (what has been done so far), then the ALTER
// TABLE that makes each take NULL, built from the table's own definition
// (SHOW CREATE TABLE, read on `conn`): NULL for NOT NULL and no
// AUTO_INCREMENT, nothing else of the column changed. Throws
// platform::MyError when the definition cannot be read.
[[nodiscard]] std::string null_filled(platform::MyConn& conn, std::string_view database, std::string_view table,
                                      std::span<const NullFilled> columns, std::string_view done,
                                      const platform::CancelToken& cancel);

// The definition of column `column` in `create` (the server's SHOW CREATE
// TABLE text) made to take NULL, as ALTER TABLE … MODIFY takes it: its
// NOT NULL made NULL and its AUTO_INCREMENT dropped ("`ts` timestamp NULL
// DEFAULT current_timestamp()"). None when `create` has no such column, or
// no NOT NULL before the column's first quoted text.
[[nodiscard]] std::optional<std::string> taking_null(std::string_view create, std::string_view column);

}  // namespace quarry::sink::mysql
