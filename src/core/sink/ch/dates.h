#pragma once
// The dates a ClickHouse server holds in Date32 and DateTime64, and the check
// that refuses a value outside them before the server would clamp it.
//
// Servers differ: before 22.8 they hold 1925 to 2283, from 22.8 1900-01-01
// to 2299-12-31, and the newest years 1 to 9999, which the engine's encoders
// keep to on their own. A server outside that newest range clamps a value past
// its own silently (or stores what it then shows as another date), so the
// rows bound for it are checked where they leave: the lanes' buffers of a
// load, the bodies of a change apply's inserts.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/plan.h"
#include "core/net/clickhouse.h"
#include "core/wire/codec/rowbinary_rows.h"
#include "platform/cancel.h"

namespace quarry::sink {

// Days since 1970-01-01, first and last (inclusive), that Date32 and
// DateTime64 hold.
struct ChDateRange {
    int64_t date_first = 0;
    int64_t date_last = 0;
    int64_t time_first = 0;
    int64_t time_last = 0;
    friend bool operator==(const ChDateRange&, const ChDateRange&) = default;
};

// 0001-01-01 to 9999-12-31 for both: what the encoders keep to anyway.
inline constexpr ChDateRange kChEncodersRange{-719162, 2932896, -719162, 2932896};

// The query that reads a server's range (its clamping tells it), and its answer.
[[nodiscard]] std::string ch_date_range_sql();
// Throws Transfer naming the answer when it is not four whole numbers.
[[nodiscard]] ChDateRange ch_date_range_of(std::string_view answer);
// The range of the server `conn` reaches, read once per call (ChConn::read_once).
[[nodiscard]] ChDateRange ch_date_range(const clickhouse::ChConn& conn, const platform::CancelToken& cancel);

// One column of the rows checked.
struct ChDateCol {
    enum class Kind : uint8_t { Other, Date32, DateTime64 };
    wire::rowbinary::RowCol layout;
    Kind kind = Kind::Other;
    int64_t ticks_per_day = 0;  // DateTime64: 86400 × 10^precision
    std::string name;
};
// A column of a lane's delivered type (Date as Date32, DateTime as
// DateTime64(6)).
[[nodiscard]] ChDateCol ch_date_col(const Delivered& delivered, bool nullable, std::string name);
// A column of a ClickHouse type; none when its RowBinary form is not one this
// check can step over (arrays, maps, tuples, JSON …).
[[nodiscard]] std::optional<ChDateCol> ch_date_col(std::string_view ch_type, std::string name);

class ChDateGuard {
public:
    // The check of rows of `cols` in RowBinary (or TabSeparated), for a server
    // of `range`; none where it would find nothing: the range is the
    // encoders' own, or no column is a Date32 or DateTime64. `what` names the
    // table in the refusal.
    [[nodiscard]] static std::optional<ChDateGuard> make(std::vector<ChDateCol> cols, ChDateRange range,
                                                        bool rowbinary, std::string what);
    // Whole rows; throws Transfer "{what}.{column}: the value {date} is
    // outside what this ClickHouse server holds …" for the first one outside.
    // Rows it cannot read through are left to the server.
    void check(std::string_view rows) const;

private:
    ChDateGuard(std::vector<ChDateCol> cols, ChDateRange range, bool rowbinary, std::string what)
        : cols_(std::move(cols)), range_(range), rowbinary_(rowbinary), what_(std::move(what)) {}
    [[noreturn]] void refuse(const ChDateCol& col, int64_t day) const;
    void check_rowbinary(std::string_view rows) const;
    void check_text(std::string_view rows) const;

    std::vector<ChDateCol> cols_;
    ChDateRange range_;
    bool rowbinary_;
    std::string what_;
};

// `body` with every piece (whole rows) checked by `guard` before it goes.
[[nodiscard]] http::BodyProducer ch_dates_checked(http::BodyProducer body, std::shared_ptr<const ChDateGuard> guard);

}  // namespace quarry::sink
