#pragma once
// What the binlog drain refuses in a change it cannot carry, and the remedy
// each refusal names: a table's definition that moved under its changes,
// rows the log does not hold (statement logging, partial images), and values
// the destination cannot take.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "core/logbased/layout.h"
#include "core/wire/row_image.h"

namespace quarry::logbased::mysource {

// The followed tables' names, sorted and joined by ", ".
[[nodiscard]] std::string members_text(const KeyMap& members);
// The load afresh that clears a refusal of a change to a followed table:
// "Clear this table's quarry state on the destination and re-run, which
// loads it afresh." — or, where the follow has several tables (`members`),
// of every one of them, named: a group's tables are loaded together, and
// clearing one alone leaves the group torn for a second refusal.
[[nodiscard]] std::string load_afresh(const KeyMap& members);

// The catalog and the log's table map give the table different column counts.
[[nodiscard]] Error column_count_mismatch(const KeyMap& members, const std::string& name, size_t catalog,
                                          size_t map);
// The table's definition changed at the source after changes still to be
// applied were written; `what` says how it shows.
[[nodiscard]] Error redefined(const KeyMap& members, const std::string& table, const std::string& what);
// A write to the table logged as a statement, not as rows.
[[nodiscard]] Error statement_logged(const std::string& table, std::string_view statement);
// A zero date (or a zero month or day), which arrives as NULL, for a
// destination column that takes no NULL; `row` names the row by its key.
[[nodiscard]] Error zero_date_refused(const std::string& table, const std::string& column, const std::string& row,
                                      const std::string& text);
// A text holding a NUL character, for a destination whose text holds none.
[[nodiscard]] Error nul_refused(const std::string& table, const std::string& column, const std::string& row);
// "the row (k1, k2)=(v1, v2)" from the row's key cells, as the log wrote them.
[[nodiscard]] std::string row_by_key(const wire::Tuple& row, const std::vector<std::string>& names,
                                     const std::vector<std::string>& key);
// A change logged without all of its columns (binlog_row_image not FULL).
[[nodiscard]] Error partial_image(const std::string& table);

}  // namespace quarry::logbased::mysource
