#pragma once
// The ClickHouse source: tables of a ClickHouse server read over its HTTP
// interface, for a ClickHouse destination only. Every column is selected in
// one fixed type chosen by its delivered type, so the server's RowBinary
// bytes go to the loader as they arrive, never decoded.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/clickhouse.h"
#include "core/source/source.h"

namespace quarry::source {

namespace ch {

// The type text without its Nullable(…) and LowCardinality(…) wrappers, and
// whether a Nullable wrapper was found at any depth.
struct Peeled {
    std::string type;
    bool nullable = false;
};
[[nodiscard]] Peeled peel(std::string_view type);

// The delivered type of a ClickHouse type name (already peeled): integers,
// floats, dates, times, UUIDs and decimals of precision up to 38 keep their
// kind; every other type (and Bool, as UInt8) arrives as text or integer.
[[nodiscard]] Delivered delivered_of(std::string_view type);

// A table name, qualified by the connection's database unless it holds a ".".
struct Qualified {
    std::string database;
    std::string table;
    std::string quoted;  // `database`.`table`
};
[[nodiscard]] Qualified qualify(std::string_view database, std::string_view name);

// InvalidInput for any cursor type but integers, dates, times and String.
[[nodiscard]] bool cursor_quoted(std::string_view type);
[[nodiscard]] Lane plan_lane(const TablePlan& plan, LaneDialect dialect);

// The first column of a sorting key, when it names a non-nullable integer
// plan column (Bool excluded: the server prints it as a word).
[[nodiscard]] std::optional<std::string> split_of(const TablePlan& plan, std::string_view sorting_key);

// Whether an engine may be cut into key ranges.
[[nodiscard]] bool range_splittable(std::string_view engine) noexcept;

// A span statement and the count of the rows it must return.
struct Span {
    std::string stmt;
    std::string count;
};

// The pieces all spans of one table share.
struct SpanTexts {
    std::string select_list;
    std::string table;   // quoted and qualified
    std::string filter;  // " AND `cursor` op literal", or empty
};
// A time cursor's watermark is UTC wall-clock text (the lanes deliver times
// in UTC): it is read as a UTC instant, whatever the column's own zone.
[[nodiscard]] SpanTexts span_texts(std::string_view database, std::string_view table, const Lane& lane,
                                   const std::optional<Delta>& delta, bool time_cursor = false);
// A span reading the rows matching `where`.
[[nodiscard]] Span span_of(const SpanTexts& t, std::string_view where);
// The statement reporting "empty" or "{min}\t{max}" of `quoted_key` past the filter.
[[nodiscard]] std::string bounds_sql(const SpanTexts& t, std::string_view quoted_key);
// The spans of a table given the answer of bounds_sql (none: not asked).
[[nodiscard]] std::vector<Span> spans_of(const SpanTexts& t, const std::optional<std::string>& split,
                                         const std::optional<std::string>& bounds, size_t spans_wanted);

}  // namespace ch

class ChSource final : public Source {
public:
    // Parses the URL and runs "SELECT 1"; their errors come out unchanged.
    [[nodiscard]] static std::unique_ptr<ChSource> connect(std::string_view url, const platform::CancelToken& cancel);

    [[nodiscard]] TablePlan probe(std::string_view table, const platform::CancelToken& cancel) override;
    [[nodiscard]] bool cursor_quoted(std::string_view udt) const override;
    [[nodiscard]] std::string cursor_literal(std::string_view watermark) const override;
    [[nodiscard]] Lane plan_lane(const TablePlan& plan, LaneDialect dialect) const override;
    [[nodiscard]] std::vector<CatalogEntry> catalog(const TableSelection& selection,
                                                    const platform::CancelToken& cancel) override;
    [[nodiscard]] std::vector<std::string> span_stmts(std::string_view table, const TablePlan& plan, const Lane& lane,
                                                      size_t spans_wanted, const std::optional<Delta>& delta,
                                                      const platform::CancelToken& cancel) override;
    [[nodiscard]] uint64_t run_workers(const TablePlan& plan, const Lane& lane, std::vector<std::string> stmts,
                                       Pipes pipes, uint64_t chunk, const platform::CancelToken& cancel) override;

private:
    explicit ChSource(clickhouse::ChConn conn) : conn_(std::move(conn)) {}

    clickhouse::ChConn conn_;
    // Kept per qualified table name, as one source serves the tables of a
    // multi-table call at once: the engine that probe read, and the count
    // statement of every span statement made.
    std::mutex mu_;
    std::map<std::string, std::string> engines_;
    std::map<std::string, std::string> counts_;
};

}  // namespace quarry::source
