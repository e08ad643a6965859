#include "core/sink/ch/dates.h"

#include <cstdio>
#include <cstring>
#include <limits>

#include "core/common/civil_date.h"
#include "core/common/decimal.h"
#include "core/common/error.h"
#include "platform/utf8.h"

namespace quarry::sink {
namespace {

using Kind = ChDateCol::Kind;

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kBeforeAll = std::numeric_limits<int64_t>::min();
constexpr int64_t kAfterAll = std::numeric_limits<int64_t>::max();

int64_t floor_div(int64_t a, int64_t b) noexcept {
    const int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

std::string date_text(int64_t day) {
    if (day == kBeforeAll) return "-infinity";
    if (day == kAfterAll) return "infinity";
    const CivilDate c = civil_from_days(day);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(c.year), c.month, c.day);
    return buf;
}

// The day of a date or date-time text ("2024-05-01", "2024-05-01
// 10:00:00.5", "0044-03-15 BC", "infinity"); none when it reads as neither.
std::optional<int64_t> text_day(std::string_view v) {
    if (v == "infinity") return kAfterAll;
    if (v == "-infinity") return kBeforeAll;
    size_t i = 0;
    int64_t year = 0;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9' && i < 12) year = year * 10 + (v[i++] - '0');
    if (i < 4 || i + 6 > v.size() || v[i] != '-' || v[i + 3] != '-') return std::nullopt;
    const auto two = [&](size_t at) -> std::optional<unsigned> {
        if (v[at] < '0' || v[at] > '9' || v[at + 1] < '0' || v[at + 1] > '9') return std::nullopt;
        return static_cast<unsigned>((v[at] - '0') * 10 + (v[at + 1] - '0'));
    };
    const auto month = two(i + 1), day = two(i + 4);
    if (!month || !day || *month < 1 || *month > 12 || *day < 1) return std::nullopt;
    if (v.ends_with(" BC")) year = 1 - year;
    return days_from_civil(year, *month, *day);
}

// The fixed width of a ClickHouse base type in RowBinary; 0 for String,
// none for a type of no fixed form this check knows.
std::optional<uint8_t> width_of(std::string_view t) {
    struct Fixed {
        std::string_view name;
        uint8_t width;
    };
    static constexpr Fixed kExact[] = {
        {"Int8", 1},    {"UInt8", 1},   {"Bool", 1},     {"Int16", 2},  {"UInt16", 2}, {"Date", 2},
        {"Int32", 4},   {"UInt32", 4},  {"Float32", 4},  {"Date32", 4}, {"IPv4", 4},   {"DateTime", 4},
        {"Int64", 8},   {"UInt64", 8},  {"Float64", 8},  {"Int128", 16}, {"UInt128", 16}, {"UUID", 16},
        {"IPv6", 16},   {"Int256", 32}, {"UInt256", 32}, {"String", 0},
    };
    for (const Fixed& f : kExact)
        if (t == f.name) return f.width;
    static constexpr Fixed kPrefix[] = {{"Enum8(", 1},       {"Enum16(", 2},      {"DateTime(", 4},
                                        {"Decimal32(", 4},   {"Decimal64(", 8},   {"Decimal128(", 16},
                                        {"Decimal256(", 32}, {"DateTime64(", 8}};
    for (const Fixed& f : kPrefix)
        if (t.starts_with(f.name)) return f.width;
    if (t.starts_with("Decimal(")) {
        const auto p = parse_u64(platform::trim_unicode(t.substr(8, t.find(',') - 8)));
        if (!p) return std::nullopt;
        return static_cast<uint8_t>(*p <= 9 ? 4 : *p <= 18 ? 8 : *p <= 38 ? 16 : 32);
    }
    if (t.starts_with("FixedString(") && t.ends_with(')')) {
        const auto n = parse_u64(t.substr(12, t.size() - 13));
        if (!n || *n == 0 || *n > 255) return std::nullopt;
        return static_cast<uint8_t>(*n);
    }
    return std::nullopt;
}

std::string_view unwrap(std::string_view t, std::string_view wrapper, bool& found) {
    t = platform::trim_unicode(t);
    if (t.starts_with(wrapper) && t.ends_with(')')) {
        found = true;
        return platform::trim_unicode(t.substr(wrapper.size(), t.size() - wrapper.size() - 1));
    }
    return t;
}

}  // namespace

std::string ch_date_range_sql() {
    return "SELECT toInt32(toDate32('0001-01-01')), toInt32(toDate32('9999-12-31')), "
           "intDiv(toUnixTimestamp64Milli(toDateTime64('0001-01-01 00:00:00', 3, 'UTC')), 86400000), "
           "intDiv(toUnixTimestamp64Milli(toDateTime64('9999-12-31 00:00:00', 3, 'UTC')), 86400000) "
           "FORMAT TabSeparated";
}

ChDateRange ch_date_range_of(std::string_view answer) {
    int64_t v[4];
    std::string_view rest = platform::trim_unicode(answer);
    for (size_t i = 0; i < 4; ++i) {
        const size_t tab = rest.find('\t');
        std::string_view field = rest.substr(0, tab);
        const bool negative = field.starts_with('-');
        if (negative) field.remove_prefix(1);
        const auto n = parse_u64(field);
        if (!n || *n > 1'000'000'000 || (tab == std::string_view::npos) != (i == 3))
            throw Error::transfer("clickhouse: the server's date range reads " + platform::debug_quoted(answer));
        v[i] = negative ? -static_cast<int64_t>(*n) : static_cast<int64_t>(*n);
        rest = tab == std::string_view::npos ? std::string_view() : rest.substr(tab + 1);
    }
    return {v[0], v[1], v[2], v[3]};
}

ChDateRange ch_date_range(const clickhouse::ChConn& conn, const platform::CancelToken& cancel) {
    return ch_date_range_of(conn.read_once(ch_date_range_sql(), cancel));
}

ChDateCol ch_date_col(const Delivered& delivered, bool nullable, std::string name) {
    ChDateCol c{.layout = {wire::rowbinary::row_width(delivered), nullable}, .name = std::move(name)};
    if (delivered.tag == Delivered::Tag::Date) c.kind = Kind::Date32;
    if (delivered.tag == Delivered::Tag::DateTime) {
        c.kind = Kind::DateTime64;
        c.ticks_per_day = kMicrosPerDay;
    }
    return c;
}

std::optional<ChDateCol> ch_date_col(std::string_view ch_type, std::string name) {
    bool low = false, nullable = false;
    std::string_view t = unwrap(ch_type, "LowCardinality(", low);
    t = unwrap(t, "Nullable(", nullable);
    const std::optional<uint8_t> width = width_of(t);
    if (!width) return std::nullopt;
    ChDateCol c{.layout = {*width, nullable}, .name = std::move(name)};
    if (t == "Date32") c.kind = Kind::Date32;
    if (t.starts_with("DateTime64(")) {
        const auto p = parse_u64(platform::trim_unicode(t.substr(11, t.find_first_of(",)") - 11)));
        if (!p || *p > 9) return std::nullopt;
        c.kind = Kind::DateTime64;
        c.ticks_per_day = kSecondsPerDay;
        for (uint64_t i = 0; i < *p; ++i) c.ticks_per_day *= 10;
    }
    return c;
}

std::optional<ChDateGuard> ChDateGuard::make(std::vector<ChDateCol> cols, ChDateRange range, bool rowbinary,
                                             std::string what) {
    bool dates = false, times = false;
    for (const ChDateCol& c : cols) {
        dates = dates || c.kind == Kind::Date32;
        times = times || c.kind == Kind::DateTime64;
    }
    const ChDateRange& wide = kChEncodersRange;
    const bool narrower = (dates && (range.date_first > wide.date_first || range.date_last < wide.date_last)) ||
                          (times && (range.time_first > wide.time_first || range.time_last < wide.time_last));
    if (!narrower) return std::nullopt;
    return ChDateGuard(std::move(cols), range, rowbinary, std::move(what));
}

void ChDateGuard::refuse(const ChDateCol& col, int64_t day) const {
    const bool date = col.kind == Kind::Date32;
    const int64_t first = date ? range_.date_first : range_.time_first;
    const int64_t last = date ? range_.date_last : range_.time_last;
    throw Error::transfer(what_ + "." + col.name + ": the value " + date_text(day) +
                          " is outside what this ClickHouse server holds in " + (date ? "Date32" : "DateTime64") +
                          " (" + date_text(first) + " to " + date_text(last) +
                          "; servers from 26.x hold the years 1 to 9999), and the server would store another date "
                          "for it — filter those rows, cast the column to text in a source view, or upgrade the "
                          "server");
}

void ChDateGuard::check(std::string_view rows) const {
    if (rowbinary_) {
        check_rowbinary(rows);
    } else {
        check_text(rows);
    }
}

void ChDateGuard::check_rowbinary(std::string_view rows) const {
    const auto* p = reinterpret_cast<const unsigned char*>(rows.data());
    const size_t end = rows.size();
    size_t at = 0;
    while (at < end) {
        for (const ChDateCol& col : cols_) {
            if (col.layout.nullable) {
                if (at >= end) return;
                if (p[at++] == 1) continue;
            }
            if (col.kind == Kind::Date32) {
                if (end - at < 4) return;
                int32_t days;
                std::memcpy(&days, p + at, 4);
                if (days < range_.date_first || days > range_.date_last) refuse(col, days);
            } else if (col.kind == Kind::DateTime64) {
                if (end - at < 8) return;
                int64_t ticks;
                std::memcpy(&ticks, p + at, 8);
                const int64_t day = floor_div(ticks, col.ticks_per_day);
                if (day < range_.time_first || day > range_.time_last) refuse(col, day);
            }
            if (!wire::rowbinary::skip_value(p, end, at, {col.layout.width, false})) return;
        }
    }
}

void ChDateGuard::check_text(std::string_view rows) const {
    while (!rows.empty()) {
        const size_t lf = rows.find('\n');
        std::string_view line = rows.substr(0, lf);
        rows = lf == std::string_view::npos ? std::string_view() : rows.substr(lf + 1);
        for (size_t i = 0; i < cols_.size(); ++i) {
            const size_t tab = line.find('\t');
            const std::string_view field = line.substr(0, tab);
            const ChDateCol& col = cols_[i];
            if (col.kind != Kind::Other && field != "\\N") {
                const std::optional<int64_t> day = text_day(field);
                const bool date = col.kind == Kind::Date32;
                if (day && (*day < (date ? range_.date_first : range_.time_first) ||
                            *day > (date ? range_.date_last : range_.time_last)))
                    refuse(col, *day);
            }
            if (tab == std::string_view::npos) break;
            line.remove_prefix(tab + 1);
        }
    }
}

http::BodyProducer ch_dates_checked(http::BodyProducer body, std::shared_ptr<const ChDateGuard> guard) {
    return [body = std::move(body), guard = std::move(guard)](std::string& piece) {
        const bool more = body(piece);
        if (more) guard->check(piece);
        return more;
    };
}

}  // namespace quarry::sink
