#pragma once
// Whether a followed MySQL table compares its key as the source does. A key
// column whose collation takes two of the source's keys as one (letter case,
// accents, trailing spaces under PAD SPACE) lets a window's image, delete or
// working copy of one key reach the row of the other: REPLACE removes it, a
// DELETE join matches it, a working copy takes it in and its close deletes
// it. A follow's first load makes the key compare bytes (sink/my/prepare.cpp);
// a table made otherwise (by an older build, or altered since) is refused at
// the start of a call, and each window that writes reads the key's
// collations again in the statement that holds the table for it (see
// apply.cpp), so that a table altered while a follow runs takes no window.

#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/error.h"
#include "core/logbased/schema_check.h"
#include "platform/cancel.h"
#include "platform/mysql.h"

namespace quarry::logbased::dest_my {

// What the call's start accepted of each member table; each window of the
// call holds the table to it.
template <class T>
class MyCallRules {
public:
    void keep(std::string_view table, T rule) {
        const std::lock_guard lock(mu_);
        rules_.insert_or_assign(std::string(table), std::move(rule));
    }
    [[nodiscard]] std::optional<T> find(std::string_view table) const {
        const std::lock_guard lock(mu_);
        const auto it = rules_.find(table);
        if (it == rules_.end()) return std::nullopt;
        return it->second;
    }

private:
    mutable std::mutex mu_;
    std::map<std::string, T, std::less<>> rules_;
};

// The key of each member table as the call's start found the source
// comparing it.
using MyKeyRules = MyCallRules<std::vector<SourceKey>>;

// A key column the destination compares under `collation`, more loosely
// than the source compares it.
struct LooseKey {
    std::string column;
    std::string collation;
    SourceKey source;
};

// A column's name and its collation at the destination (none, or
// "binary": it holds no text, or compares bytes).
using ColumnCollation = std::pair<std::string, std::optional<std::string>>;

// The columns of `key` whose collation in `columns` tells apart fewer keys
// than the source does; a key column missing there is the schema check's.
[[nodiscard]] std::vector<LooseKey> loose_keys(std::span<const SourceKey> key,
                                               std::span<const ColumnCollation> columns);

// The refusal of the loose `loose` key columns of `table` (`database`.
// `short_name` at the destination), with the ALTER TABLE that makes each
// compare as the source does, built from the table's own definition (SHOW
// CREATE TABLE, read on `conn`) so that nothing else of the columns changes.
// `done` says what was applied; `invalid_input`: InvalidInput (a call's
// start), else Transfer (a window).
[[nodiscard]] Error loose_key_error(platform::MyConn& conn, std::string_view database, std::string_view table,
                                    std::string_view short_name, std::span<const LooseKey> loose,
                                    std::string_view done, bool invalid_input, const platform::CancelToken& cancel);

}  // namespace quarry::logbased::dest_my
