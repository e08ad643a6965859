#pragma once
// How a MySQL table's text key compares its values, against how the source
// compares them. A key column whose collation takes two of the source's keys
// as one ('a' and 'A' under a case-insensitive collation, 'e' and 'é' under
// an accent-insensitive one, 'a' and 'a ' under any PAD SPACE collation)
// would let a change of one key replace or delete the row of the other: the
// destination must tell apart every two keys the source tells apart.
//
// A collation tells values apart by their bytes only where it is binary and
// does not pad: MariaDB's `{charset}_nopad_bin`, MySQL 8's
// `{charset}_0900_bin`, and `binary` (a binary string type). The `_bin`
// collations of older make pad with spaces, and compare `'a'` and `'a '` as
// one.

#include <optional>
#include <string>
#include <string_view>

#include "platform/cancel.h"
#include "platform/mysql.h"

namespace quarry::sink::mysql {

// Whether `collation` tells two values apart whenever their bytes differ.
[[nodiscard]] bool compares_bytes(std::string_view collation) noexcept;

// Whether a key column compared under `dest` (none: a binary string type,
// which compares bytes) tells apart every two values that the source tells
// apart under `source` (none: the source compares their bytes).
[[nodiscard]] bool as_strict(const std::optional<std::string>& dest, const std::optional<std::string>& source) noexcept;

// The collation of `charset` that the server offers and that compares bytes
// without padding (MariaDB's `{charset}_nopad_bin`, else MySQL 8's
// `{charset}_0900_bin`), as information_schema.collations names it; none when
// the server has neither. Throws platform::MyError.
[[nodiscard]] std::optional<std::string> byte_collation(platform::MyConn& conn, std::string_view charset,
                                                        const platform::CancelToken& cancel);

// What `create` (the server's SHOW CREATE TABLE text) says of column
// `column` after its name: its type and clauses, without the comma that
// ends its line. None when `create` has no such column.
[[nodiscard]] std::optional<std::string_view> column_definition(std::string_view create, std::string_view column);

// The definition of column `column` in `create` (the server's SHOW CREATE
// TABLE text) with its character set and collation set to `charset` and
// `collation` and nothing else of it changed (type, NULL, default, comment),
// as ALTER TABLE … MODIFY takes it: "`k` varchar(20) CHARACTER SET utf8mb4
// COLLATE utf8mb4_nopad_bin NOT NULL". None when `create` has no such column.
[[nodiscard]] std::optional<std::string> with_collation(std::string_view create, std::string_view column,
                                                        std::string_view charset, std::string_view collation);

}  // namespace quarry::sink::mysql
