#pragma once
// The MySQL source: a pool of UTC sessions, the catalog, the probe of one
// table, the cursor check, lane planning and the span statements.
//
// Table names are split at their last "." everywhere (catalog, probe, span
// statements): the text before it is the database, which may itself hold
// dots.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/common/error.h"
#include "core/source/source.h"
#include "platform/my_pool.h"

namespace quarry::source {

namespace mysql {

// The statement every pooled connection runs first: times in UTC, the
// server's patience with a reader that a slow destination holds up, and
// MySQL's default dialect, whatever the server's sql_mode (as the raw plane's
// kReadSessionSql): backslash escapes in '…' and "…" strings and no ANSI
// quotes, which the quoting helpers and the read filter's check rely on.
inline constexpr std::string_view kSessionSql = "SET time_zone = '+00:00', net_write_timeout = 86400, sql_mode = ''";

// The URL the pool opens: a host that is not loopback, in a URL that names
// no ssl mode, gets "ssl-mode=VERIFY_IDENTITY" appended.
[[nodiscard]] std::string effective_url(std::string_view url);

// The Connect error of a pool that could not open on `effective`: "mysql
// source: {driver text}", and for a host that is not loopback " — " and the
// TLS hint, whatever ssl mode the URL names.
[[nodiscard]] Error connect_failure(std::string_view effective, std::string_view driver_text);

// The refusal of a table the server's catalog does not show, `shown` as the
// call named it and `database` (none: the session's) and `table` as the
// server stores them. The server shows a table only to a login with a right
// on it: unless the login's grants cover SELECT on it, the refusal says the
// table may be hidden from the login and gives the GRANT that shows it, for
// the account the server matched the login to.
[[nodiscard]] Error table_not_found(platform::MyConn& conn, std::string_view shown,
                                    std::optional<std::string_view> database, std::string_view table,
                                    const platform::CancelCheck& check);

// A table name cut at its last ".": no database part when there is no ".".
struct TableName {
    std::optional<std::string> database;
    std::string table;
};
[[nodiscard]] TableName split_table(std::string_view name);
// `database`.`table`, or `table` alone.
[[nodiscard]] std::string quoted_table(std::string_view name);

// InvalidInput for any type but the integer, date and datetime ones.
[[nodiscard]] bool cursor_quoted(std::string_view data_type);
// A MySQL string literal: backslashes doubled, then single quotes.
[[nodiscard]] std::string cursor_literal(std::string_view text);
[[nodiscard]] Lane plan_lane(const TablePlan& plan, LaneDialect dialect);

// The pieces every span statement of one call shares.
struct SpanTexts {
    std::string select_list;  // the lane's expressions joined by ", "
    std::string table;        // quoted_table
    std::string delta;        // " AND `cursor` op literal", or empty
    std::string tail;         // `delta`, then " AND (filter)" when the lane has one
};
[[nodiscard]] SpanTexts span_texts(std::string_view table, const Lane& lane, const std::optional<Delta>& delta);
[[nodiscard]] std::string key_bounds_sql(const SpanTexts& t, std::string_view quoted_key);
// Rows whose key lies in [from, to].
[[nodiscard]] std::string key_range_stmt(const SpanTexts& t, std::string_view quoted_key, __int128 from, __int128 to);
// Rows whose key is NULL, which no key range holds.
[[nodiscard]] std::string null_key_stmt(const SpanTexts& t, std::string_view quoted_key);
[[nodiscard]] std::string whole_stmt(const SpanTexts& t);
[[nodiscard]] std::string empty_stmt(const SpanTexts& t);
// The plan column named as the cursor, when it is an integer column.
[[nodiscard]] const ColumnPlan* split_column(const TablePlan& plan);
// A MIN or MAX read as text: a signed 128-bit decimal; none for NULL.
[[nodiscard]] std::optional<__int128> key_bound(const std::optional<std::string>& text);

// The statement that measures the table's widest row, counting only the
// stored bytes of the columns of the long types (a MEDIUM or LONG text or
// blob, JSON); none when it has no such column.
[[nodiscard]] std::optional<std::string> widest_row_sql(std::string_view table, const TablePlan& plan);
// How many copies of its widest row a lane of `dialect` holds: the read
// buffer (grown to hold the row, on either plane), and where the lane form
// cannot end a buffer inside a value, the row it writes.
[[nodiscard]] RowMemory lane_row_memory(uint64_t widest, LaneDialect dialect);

// The statements of the table's spans, given the key bounds the server
// reported (none: no row matched, or no split column).
[[nodiscard]] std::vector<std::string> spans_from_bounds(const SpanTexts& t, const ColumnPlan* split,
                                                         std::optional<std::pair<__int128, __int128>> bounds,
                                                         size_t spans_wanted, bool has_delta, bool has_filter);

}  // namespace mysql

class MySqlSource final : public Source {
public:
    // Checks the URL, opens the pool (at most `max_connections`, one made at
    // once) on its effective URL. Connect errors name "mysql source" and, for
    // a host that is not loopback, carry the TLS hint.
    [[nodiscard]] static std::unique_ptr<MySqlSource> connect(std::string_view url, uint32_t max_connections,
                                                              const platform::CancelToken& cancel);

    [[nodiscard]] TablePlan probe(std::string_view table, const platform::CancelToken& cancel) override;
    [[nodiscard]] bool cursor_quoted(std::string_view udt) const override;
    [[nodiscard]] std::string cursor_literal(std::string_view watermark) const override;
    [[nodiscard]] bool can_produce(const TablePlan& plan, LaneDialect dialect) const override;
    [[nodiscard]] Lane plan_lane(const TablePlan& plan, LaneDialect dialect) const override;
    [[nodiscard]] std::vector<CatalogEntry> catalog(const TableSelection& selection,
                                                    const platform::CancelToken& cancel) override;
    [[nodiscard]] std::vector<std::string> span_stmts(std::string_view table, const TablePlan& plan, const Lane& lane,
                                                      size_t spans_wanted, const std::optional<Delta>& delta,
                                                      const platform::CancelToken& cancel) override;
    [[nodiscard]] uint64_t run_workers(const TablePlan& plan, const Lane& lane, std::vector<std::string> stmts,
                                       Pipes pipes, uint64_t chunk, const platform::CancelToken& cancel) override;
    [[nodiscard]] std::optional<ConnRoom> connection_room(const platform::CancelToken& cancel) override;
    // Measures the widest row only where a memory limit is known and the
    // table has columns of the long text, blob or JSON types (the others keep
    // a row within a few chunks).
    [[nodiscard]] std::optional<RowMemory> row_memory(std::string_view table, TablePlan& plan, const Lane& lane,
                                                      uint64_t chunk, const platform::CancelToken& cancel) override;

    [[nodiscard]] const platform::MyPool& pool() const noexcept { return *pool_; }
    // The effective URL.
    [[nodiscard]] const std::string& url() const noexcept { return *url_; }
    // The same, shared with the lanes of a read that outlive no source.
    [[nodiscard]] std::shared_ptr<const platform::MyPool> shared_pool() const noexcept { return pool_; }
    [[nodiscard]] std::shared_ptr<const std::string> shared_url() const noexcept { return url_; }

private:
    MySqlSource(platform::MyPool pool, std::string url);

    // The lanes name the table in their refusals, but run_workers is handed
    // its plan and statements alone: span_stmts notes the quoted table under
    // its first statement, whose text names it, and run_workers takes it
    // back (empty when it was never noted).
    std::vector<std::string> remember_table(const std::string& table, std::vector<std::string> stmts);
    std::string table_of(const std::vector<std::string>& stmts);

    std::shared_ptr<const platform::MyPool> pool_;
    std::shared_ptr<const std::string> url_;
    std::mutex tables_mu_;
    std::unordered_map<std::string, std::string> tables_;
};

}  // namespace quarry::source
