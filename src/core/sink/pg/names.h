#pragma once
// What a PostgreSQL database keeps of the names a run makes there.
//
// The server keeps the first 63 bytes of a name (its max_identifier_length),
// counted in the database's encoding, and drops the rest with no more than a
// notice: two destination names that differ only past the cut are one table,
// and the second load replaces the first's rows. What a character takes in
// that encoding is the server's to say (`乂` is three bytes in UTF-8 and four
// in EUC_TW; `é` two in UTF-8 and one in LATIN1, which has no `乂` at all), so
// a run asks it once, before it makes anything, and refuses a destination
// name the database would cut or cannot write. The names the run derives
// from the table (its staging table, its marker, a merge's key) are then cut
// so that they fit in that encoding too: cut short by the server, they would
// no longer end in the suffix by which the next run finds them.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cancel.h"
#include "platform/pool.h"

namespace quarry::sink::postgres {

// The longest name, in bytes, that PostgreSQL keeps unless built otherwise,
// and the limit of the names derived from a table in a database whose
// characters take no more bytes than they do in UTF-8.
inline constexpr size_t kPgNameLimit = 63;

// A destination name as the caller wrote it: its schema (empty when it
// names none) and its table.
struct PgNameAsked {
    std::string_view schema;
    std::string_view table;
};

// A table name that the database keeps whole, with the bytes each of its
// characters takes in the database's encoding.
class PgKeptName {
public:
    // Asks the server about every name in one statement and refuses
    // (InvalidInput), in order and the schema before the table, the first
    // that the database would cut or cannot write, naming its bytes or its
    // encoding. Throws Transfer "name check: {}" when the server cannot be
    // asked.
    [[nodiscard]] static std::vector<PgKeptName> check(const platform::PgPool& pool,
                                                       std::span<const PgNameAsked> names,
                                                       const platform::CancelToken& cancel);

    // `table` of UTF-8 `widths` (one a character) in a database that keeps
    // `keeps` bytes of a name: what `check` gives, for tests.
    PgKeptName(std::string table, std::vector<uint8_t> widths, size_t keeps);

    // The limit, in UTF-8 bytes, of the names that naming::artifact_* makes
    // from the table: each such name (a prefix of whole characters of the
    // table, then ASCII) fits in the database's encoding under it.
    // kPgNameLimit wherever no character of the table takes more bytes there
    // than in UTF-8.
    [[nodiscard]] size_t derived_limit() const noexcept;
    // The table's name cut as PostgreSQL cuts it to make room for a `label`
    // of ASCII characters: its longest prefix of whole characters that fits
    // the database's name limit with the label, then the label.
    [[nodiscard]] std::string with_label(std::string_view label) const;

private:
    std::string table_;
    std::vector<uint8_t> widths_;  // of each character of table_, in the database's encoding
    size_t keeps_;
};

}  // namespace quarry::sink::postgres
