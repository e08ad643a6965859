#pragma once
// How a window's values enter a MySQL table: one bound to a statement, and
// the lines of a load, both converted and refused by the same rules, so that
// a value goes in the same way whichever path its window takes. LOAD DATA
// stores an enum's error value (index 0, sent as an empty text) as it is,
// with a warning each: the count of such values a load carries lets the
// warning probe after it (MyTx::no_warnings) expect exactly those and refuse
// any other.

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/logbased/collapse.h"
#include "core/logbased/dest_my/store.h"
#include "core/logbased/layout.h"
#include "platform/mysql.h"

namespace quarry::logbased::dest_my {

// How one value of a column enters a statement: the SQL around its `?` mark
// and the value bound to it. `table` and `column` only name a refusal.
// Throws Transfer for a malformed bytea, a timestamp with another offset and
// text that is not UTF-8.
[[nodiscard]] std::pair<std::string, std::optional<std::string>> my_value(std::string_view text, uint32_t type_id,
                                                                          std::string_view table,
                                                                          std::string_view column);

// The final images as LOAD DATA lines, rendered while the server reads them:
// rendering overlaps the server's parsing, and the lines of a whole window
// are never held at once. A row the rendering refuses ends the stream after
// the lines before it, and the refusal is kept in `refused` for the caller to
// raise once the load is over (the unit, never committed, then drops what
// went in): nothing is thrown through the client library's callback.
class RowLines final : public platform::MyInfileStream {
public:
    RowLines(std::span<const wire::pgoutput::Tuple> rows, std::span<const uint32_t> types, std::exception_ptr& refused,
             std::string_view table = {}, std::span<const std::string> columns = {})
        : rows_(rows), types_(types), refused_(refused), table_(table), columns_(columns) {}

    size_t read(std::span<uint8_t> buf) override;

private:
    // A value no MySQL column holds, refused with its table and column.
    void named_refusal(const wire::pgoutput::Tuple& row) const;

    std::span<const wire::pgoutput::Tuple> rows_;
    std::span<const uint32_t> types_;
    std::exception_ptr& refused_;
    std::string_view table_;
    std::span<const std::string> columns_;
    std::string lines_;
    size_t at_ = 0;
    size_t next_ = 0;
};

// Which columns' empty value is an enum's error value (index 0), by the
// destination's types: a MySQL source sends that value as an empty text,
// and a load stores it as it is, with a warning each.
[[nodiscard]] std::vector<bool> enum_errors_of(const MyCatalog& catalog, const Layout& layout);

[[nodiscard]] bool empty_value(const wire::pgoutput::CellView& cell);

// Whether a row image of the window, or a deleted key, holds an empty value.
[[nodiscard]] bool holds_empty(const Collapsed& body);

// Whether a row image of the window, or a change of its statements, puts a
// NULL into a column.
[[nodiscard]] bool holds_null(const Collapsed& body);

// The empty values of `rows` in the columns `flags` marks.
[[nodiscard]] uint64_t empty_values(std::span<const wire::pgoutput::Tuple> rows, const std::vector<bool>& flags);

// The empty parts of `key`, in the key columns `flags` marks.
[[nodiscard]] uint64_t empty_parts(std::span<const std::string> key, const Layout& layout,
                                   const std::vector<bool>& flags);

}  // namespace quarry::logbased::dest_my
