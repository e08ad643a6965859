#pragma once
// The keys of quarry's own tables in a MySQL database name tables:
// `_quarry_state` keeps a table's rows under (dest_table, source_id), and
// `_quarry_lease` its claims under dest_key (the database, "." and the
// table). They compare as the server compares table names: byte for byte
// where names are case-sensitive (lower_case_table_names=0), so that the rows
// of `Dn` and `dn`, two tables there, stay apart; without regard to letter
// case where the server folds names (1 or 2), so that two spellings of one
// table are one key.
//
// Tables made before keys compared so (under the database's default
// collation, which ignores case) are converted by the first call that uses
// them, at its start, after its checks and before anything of the run is
// made: only while no other run holds a claim in the database (a follow of an
// earlier release would stall or fail behind the conversion's lock), and
// waiting a few seconds at most for the sessions that use them. Where that
// cannot be done, or the login may not alter them, the call is refused with
// what to do.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sink/my/sink.h"
#include "platform/cancel.h"
#include "platform/mysql.h"

namespace quarry {
struct MyLogin;
}  // namespace quarry

namespace quarry::sink::mysql {

// The collation the keys are made with: utf8mb4_bin where the server tells
// names apart by letter case, utf8mb4_general_ci where it folds them. Both are
// on every MySQL and MariaDB server; the padding of the first cannot matter,
// since no table name ends in a space.
[[nodiscard]] std::string_view names_collation(bool fold_case) noexcept;

// Whether a key column under `collation` compares as the server compares
// table names: a utf8mb4 binary collation where it tells them apart by case,
// a utf8mb4 case-insensitive one where it folds them.
[[nodiscard]] bool compares_as_names(std::string_view collation, bool fold_case) noexcept;

// The key columns of `table` (`_quarry_state`, `_quarry_lease`) that name tables.
[[nodiscard]] std::span<const std::string_view> key_columns(std::string_view table) noexcept;

// The type of key column `column` as quarry makes it: "VARCHAR(255)
// CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL".
[[nodiscard]] std::string key_type(std::string_view column, bool fold_case);

// The ALTER TABLE that gives `columns` of `database`.`table` the collation of
// `fold_case` and changes nothing else of them: each column as `create` (its
// SHOW CREATE TABLE text) defines it, else as quarry makes it.
[[nodiscard]] std::string key_alter(std::string_view database, std::string_view table, std::string_view create,
                                    std::span<const std::string> columns, bool fold_case);

// One of quarry's own tables whose key columns compare otherwise.
struct KeysToBring {
    std::string table;                 // `_quarry_state` or `_quarry_lease`
    std::vector<std::string> columns;  // its key columns that compare otherwise
    std::string collation;             // what the first of them compares under
};

// Of `tables` (quarry's own, there and no views), those whose keys do not
// compare as names, read in one statement. Throws platform::MyError.
[[nodiscard]] std::vector<KeysToBring> keys_to_bring(platform::MyConn& conn, std::string_view database,
                                                     std::span<const std::string> tables, bool fold_case,
                                                     const platform::CancelToken& cancel);

// Converts `bring` (keys_to_bring), or refuses (InvalidInput, headed
// "{asked} cannot go on. ") where it may not: `login` lacks ALTER on one of
// them, another run holds a claim in the database's `_quarry_lease`, a session
// holds one of them longer than the conversion waits, or the server refuses
// the conversion. Each refusal says that nothing has been created or copied
// yet, and what to do. Throws Transfer when a statement before the
// conversion fails.
void bring_keys(const MySqlShared& shared, platform::MyConn& conn, const MyLogin& login, std::string_view asked,
                std::span<const KeysToBring> bring, bool fold_case, const platform::CancelToken& cancel);

}  // namespace quarry::sink::mysql
