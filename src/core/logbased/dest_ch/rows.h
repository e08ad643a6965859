#pragma once
// What the ClickHouse apply sends for the rows and keys of a window: the
// RowBinary descriptors of a column list, the condition of one key, the line
// of a residue row after a read-back, and the trimmed line of a change-log row.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/logbased/layout.h"
#include "core/wire/codec/rowbinary.h"
#include "core/wire/pg/pgoutput.h"

namespace quarry::logbased::dest_ch {

// The layout the apply renders a table's window by: a MySQL table's with
// its binary columns under kMyBytesType, any other as it is.
[[nodiscard]] std::shared_ptr<const Layout> ch_layout(std::shared_ptr<const Layout> layout);

// The RowBinary column of each of `columns` in a table of `types`, fed by
// values of `type_ids`; none unless every column maps, when the rows go as
// TabSeparated. Only pairs whose bytes mean the same on both sides map: a
// Nullable wrapper is looked through, no other; an unsigned column fed by a
// signed integer does not map (its bytes would read a negative as a large
// number, where the text is refused), nor does a number of the other family
// fed by a value of the same width.
[[nodiscard]] std::optional<std::vector<wire::rowbinary::RbColumn>> rb_types_for(
    std::span<const std::string> columns, const std::map<std::string, std::string>& types,
    std::span<const uint32_t> type_ids);
// The scale of each of `columns` that is fed numerics (type id 1700) into a
// Decimal column of `types` (Nullable looked through); none for the rest.
[[nodiscard]] std::vector<std::optional<uint32_t>> decimal_scales(std::span<const std::string> columns,
                                                                  const std::map<std::string, std::string>& types,
                                                                  std::span<const uint32_t> type_ids);
// Refuses (Transfer, naming table, column and remedy) a row whose numeric
// has more decimal places than its Decimal column keeps: ClickHouse cuts the
// extra digits off without a word, on the TabSeparated and the RowBinary
// path alike. `scales` is decimal_scales of the same columns; values in text
// or binary form.
void refuse_cut_decimals(std::string_view table, std::span<const std::string> columns,
                         std::span<const std::optional<uint32_t>> scales, const wire::pgoutput::Tuple& row,
                         std::span<const uint32_t> type_ids, bool binary);
// The same over the cells of a residue row.
void refuse_cut_decimals(std::string_view table, std::span<const std::string> columns,
                         std::span<const std::optional<uint32_t>> scales, std::span<const wire::pgoutput::Cell> cells,
                         std::span<const uint32_t> type_ids, bool binary);
// "`a` = 1 AND `b` = 'x'" of a key, its values in text or binary form.
[[nodiscard]] std::string key_pred(std::span<const std::string> key_columns, std::span<const std::string> key,
                                   std::span<const uint32_t> type_ids, bool binary);
// One TabSeparated line of a residue row: the values at `read_back`
// positions are ClickHouse text already, read back from the destination.
void render_residue_row(std::span<const wire::pgoutput::Cell> cells, std::span<const uint32_t> type_ids,
                        std::span<const size_t> read_back, bool binary, std::string& out);
// The first `n` columns of a text-form row image as a TabSeparated line
// without its newline; NULL, unchanged and missing cells as \N.
void render_ch_row_trim(const wire::pgoutput::Tuple& row, std::span<const uint32_t> type_ids, size_t n,
                        std::string& out);

}  // namespace quarry::logbased::dest_ch
