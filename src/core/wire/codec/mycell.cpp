#include "core/wire/codec/mycell.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "core/common/civil_date.h"
#include "core/common/dialect.h"
#include "core/wire/codec/byte_order.h"
#include "core/wire/codec/decimal_digits.h"
#include "core/wire/codec/leb128.h"
#include "core/wire/codec/mytsv.h"
#include "core/wire/codec/pg_datetime.h"
#include "core/wire/codec/pgcopy.h"
#include "core/wire/codec/pgmytsv.h"
#include "platform/utf8.h"

namespace quarry::wire::mycell {
namespace {

using RbTag = rowbinary::RbKind::Tag;
using rowbinary::RbKind;
using Tag = Delivered::Tag;

// The integer, float and date families every chooser shares.
enum class Family : uint8_t {
    Tiny,
    Small,
    Year,
    Int,
    Big,
    Float,
    Double,
    Decimal,
    Date,
    DateTime,
    Timestamp,
    Text,
    Json,
    Bytes,
    Refused
};

Family family_of(std::string_view t) noexcept {
    if (t == "tinyint") return Family::Tiny;
    if (t == "smallint") return Family::Small;
    if (t == "year") return Family::Year;
    if (t == "int" || t == "mediumint") return Family::Int;
    if (t == "bigint") return Family::Big;
    if (t == "float") return Family::Float;
    if (t == "double") return Family::Double;
    if (t == "decimal") return Family::Decimal;
    if (t == "date") return Family::Date;
    if (t == "datetime") return Family::DateTime;
    if (t == "timestamp") return Family::Timestamp;
    if (t == "json") return Family::Json;
    static constexpr std::string_view kText[] = {"char",     "varchar", "tinytext", "text", "mediumtext",
                                                 "longtext", "enum",    "set",      "time"};
    for (std::string_view k : kText)
        if (t == k) return Family::Text;
    static constexpr std::string_view kBytes[] = {"binary",     "varbinary", "tinyblob", "blob",
                                                  "mediumblob", "longblob",  "bit"};
    for (std::string_view k : kBytes)
        if (t == k) return Family::Bytes;
    return Family::Refused;
}

bool is_unsigned(const ColumnPlan& c) noexcept { return c.native && c.native->find("unsigned") != std::string::npos; }

Error unsupported(const ColumnPlan& c) {
    return Error::invalid_input("mysql type '" + c.udt + "' is not supported yet");
}

Error width_err(size_t col, size_t got, size_t want) {
    return Error::transfer("column " + std::to_string(col) + ": width " + std::to_string(got) +
                           " != " + std::to_string(want));
}

Error malformed_decimal(std::string_view text) {
    return Error::transfer("malformed decimal '" + platform::utf8_lossy(text) + "'");
}

Error null_in_non_nullable(size_t col) { return Error::transfer("NULL in non-nullable column " + std::to_string(col)); }

const uint8_t* bytes_of(std::string_view s) noexcept { return reinterpret_cast<const uint8_t*>(s.data()); }

uint16_t le16(std::string_view s) noexcept { return static_cast<uint16_t>(bytes_of(s)[0] | bytes_of(s)[1] << 8); }
uint32_t le32(std::string_view s) noexcept {
    uint32_t v;
    std::memcpy(&v, s.data(), 4);
    return v;  // the engine runs on little-endian hosts only, as the RowBinary lane does
}
uint64_t le64(std::string_view s) noexcept {
    uint64_t v;
    std::memcpy(&v, s.data(), 8);
    return v;
}

void append_be64(std::string& out, uint64_t v) {
    append_be32(out, static_cast<uint32_t>(v >> 32));
    append_be32(out, static_cast<uint32_t>(v));
}

// A date cell of at least the date part, or none.
struct Ymd {
    int64_t year;
    unsigned month, day;
};
std::optional<Ymd> ymd_of(std::string_view cell) noexcept {
    if (cell.size() < 4) return std::nullopt;
    return Ymd{le16(cell), static_cast<unsigned char>(cell[2]), static_cast<unsigned char>(cell[3])};
}

Error off_calendar(const Ymd& d) {
    std::string text;
    pgmytsv::push_date(d.year, d.month, d.day, text);
    return Error::transfer("mysql date " + text +
                           " is not a calendar date (the server's ALLOW_INVALID_DATES kept it) and has no value on "
                           "this lane — fix the row, or cast the column to text in a source view");
}

// A fixed-width field: the cell's width is checked, then its bytes go out
// reversed into a field of `width` bytes, sign- or zero-extended.
void pg_int(std::string_view cell, size_t col, size_t cell_width, size_t field_width, bool sign, std::string& out) {
    if (cell.size() != cell_width) throw width_err(col, cell.size(), cell_width);
    const bool negative = sign && (static_cast<unsigned char>(cell[cell_width - 1]) & 0x80);
    append_be32(out, static_cast<uint32_t>(field_width));
    const char fill = negative ? '\xff' : '\0';
    for (size_t i = field_width; i > cell_width; --i) out.push_back(fill);
    for (size_t i = cell_width; i > 0; --i) out.push_back(cell[i - 1]);
}

void put_time_part(std::string_view cell, std::string& out) {
    // `cell` holds at least 7 bytes.
    append_2digits(static_cast<unsigned char>(cell[4]), out);
    out.push_back(':');
    append_2digits(static_cast<unsigned char>(cell[5]), out);
    out.push_back(':');
    append_2digits(static_cast<unsigned char>(cell[6]), out);
}

}  // namespace

Error bad_int() { return Error::transfer("mysql binary numeric: unexpected width"); }

Chosen<RbKind> my_rb(const ColumnPlan& c) {
    const bool u = is_unsigned(c);
    switch (family_of(c.udt)) {
        case Family::Tiny: return {RbKind::fixed(1), Delivered::integer(1, u)};
        case Family::Small: return {RbKind::fixed(2), Delivered::integer(2, u)};
        case Family::Year: return {RbKind::fixed(2), Delivered::integer(2, true)};
        case Family::Int: return {RbKind::fixed(4), Delivered::integer(4, u)};
        case Family::Big: return {RbKind::fixed(8), Delivered::integer(8, u)};
        case Family::Float: return {RbKind::fixed(4), Delivered::of(Tag::Float32)};
        case Family::Double: return {RbKind::fixed(8), Delivered::of(Tag::Float64)};
        case Family::Decimal:
            if (c.p && c.s && *c.p >= 0 && *c.p <= 38 && *c.s >= 0) {
                const uint8_t width = *c.p <= 9 ? 4 : *c.p <= 18 ? 8 : 16;
                return {RbKind::decimal(width, *c.s),
                        Delivered::decimal(static_cast<uint16_t>(*c.p), static_cast<uint16_t>(*c.s))};
            }
            return {RbKind::of(RbTag::String), Delivered::of(Tag::Text)};
        case Family::Date: return {RbKind::of(RbTag::Date), Delivered::of(Tag::Date)};
        case Family::DateTime: return {RbKind::of(RbTag::Timestamp), Delivered::datetime(false)};
        case Family::Timestamp: return {RbKind::of(RbTag::Timestamp), Delivered::datetime(true)};
        case Family::Text:
        case Family::Json: return {RbKind::of(RbTag::String), Delivered::of(Tag::Text)};
        case Family::Bytes: return {RbKind::of(RbTag::String), Delivered::of(Tag::Bytes)};
        case Family::Refused: break;
    }
    throw unsupported(c);
}

Chosen<PgKind> my_pg(const ColumnPlan& c) {
    const bool u = is_unsigned(c);
    switch (family_of(c.udt)) {
        case Family::Tiny: return {u ? PgKind::TinyIntUnsigned : PgKind::TinyInt, Delivered::integer(2)};
        case Family::Small:
            return u ? Chosen<PgKind>{PgKind::SmallIntUnsigned, Delivered::integer(4)}
                     : Chosen<PgKind>{PgKind::SmallInt, Delivered::integer(2)};
        case Family::Year: return {PgKind::Year, Delivered::integer(2)};
        case Family::Int:
            return u ? Chosen<PgKind>{PgKind::IntUnsigned, Delivered::integer(8)}
                     : Chosen<PgKind>{PgKind::Int, Delivered::integer(4)};
        case Family::Big:
            return u ? Chosen<PgKind>{PgKind::BigIntUnsigned, Delivered::decimal(20, 0)}
                     : Chosen<PgKind>{PgKind::BigInt, Delivered::integer(8)};
        case Family::Float: return {PgKind::Float, Delivered::of(Tag::Float32)};
        case Family::Double: return {PgKind::Double, Delivered::of(Tag::Float64)};
        case Family::Decimal:
            if (c.p && c.s && *c.p >= 0 && *c.s >= 0) {
                return {PgKind::Decimal, Delivered::decimal(static_cast<uint16_t>(*c.p), static_cast<uint16_t>(*c.s))};
            }
            return {PgKind::Decimal, Delivered::decimal(0, 0)};
        case Family::Date: return {PgKind::Date, Delivered::of(Tag::Date)};
        case Family::DateTime: return {PgKind::DateTime, Delivered::datetime(false)};
        case Family::Timestamp: return {PgKind::Timestamp, Delivered::datetime(true)};
        case Family::Text: return {PgKind::Text, Delivered::of(Tag::Text)};
        case Family::Json: return {PgKind::Json, Delivered::of(Tag::Json)};
        case Family::Bytes: return {PgKind::Bytes, Delivered::of(Tag::Bytes)};
        case Family::Refused: break;
    }
    throw unsupported(c);
}

Chosen<ArKind> my_ar(const ColumnPlan& c) {
    using A = ArKind::Tag;
    const bool u = is_unsigned(c);
    auto k = [](A tag) { return ArKind{tag, 0}; };
    switch (family_of(c.udt)) {
        case Family::Tiny: return {k(u ? A::TinyIntUnsigned : A::TinyInt), Delivered::integer(2)};
        case Family::Small:
            return u ? Chosen<ArKind>{k(A::SmallIntUnsigned), Delivered::integer(4)}
                     : Chosen<ArKind>{k(A::SmallInt), Delivered::integer(2)};
        case Family::Year: return {k(A::Year), Delivered::integer(2)};
        case Family::Int:
            return u ? Chosen<ArKind>{k(A::IntUnsigned), Delivered::integer(8)}
                     : Chosen<ArKind>{k(A::Int), Delivered::integer(4)};
        case Family::Big:
            return u ? Chosen<ArKind>{k(A::BigIntUnsigned), Delivered::decimal(20, 0)}
                     : Chosen<ArKind>{k(A::BigInt), Delivered::integer(8)};
        case Family::Float: return {k(A::Float), Delivered::of(Tag::Float32)};
        case Family::Double: return {k(A::Double), Delivered::of(Tag::Float64)};
        case Family::Decimal:
            if (c.p && c.s && *c.p >= 0) {
                const int32_t scale = *c.s < 0 ? 0 : *c.s;
                return {ArKind{A::Decimal, scale},
                        Delivered::decimal(static_cast<uint16_t>(*c.p), static_cast<uint16_t>(scale))};
            }
            return {k(A::Text), Delivered::decimal(0, 0)};
        case Family::Date: return {k(A::Date), Delivered::of(Tag::Date)};
        case Family::DateTime: return {k(A::DateTime), Delivered::datetime(false)};
        case Family::Timestamp: return {k(A::DateTime), Delivered::datetime(true)};
        case Family::Text: return {k(A::Text), Delivered::of(Tag::Text)};
        case Family::Json: return {k(A::Text), Delivered::of(Tag::Json)};
        case Family::Bytes: return {k(A::Bytes), Delivered::of(Tag::Bytes)};
        case Family::Refused: break;
    }
    throw unsupported(c);
}

TsvKind my_tsv(const ColumnPlan& c) {
    using T = TsvKind::Tag;
    const bool u = is_unsigned(c);
    auto integer = [u](uint8_t w) { return TsvKind{T::Int, u, w}; };
    switch (family_of(c.udt)) {
        case Family::Tiny: return integer(1);
        case Family::Small: return integer(2);
        case Family::Year: return {T::Year, true, 2};
        case Family::Int: return integer(4);
        case Family::Big: return integer(8);
        case Family::Float: return {T::Float, false, 0};
        case Family::Double: return {T::Double, false, 0};
        case Family::Date: return {T::Date, false, 0};
        case Family::DateTime:
        case Family::Timestamp: return {T::DateTime, false, 0};
        default: break;
    }
    if (dialect::mysql::is_binary_udt(c.udt)) return {T::Bytes, false, 0};
    return {T::Text, false, 0};
}

int fixed_width(ArKind::Tag tag) noexcept {
    using A = ArKind::Tag;
    switch (tag) {
        case A::TinyInt:
        case A::TinyIntUnsigned: return 1;
        case A::SmallInt:
        case A::SmallIntUnsigned:
        case A::Year: return 2;
        case A::Int:
        case A::IntUnsigned:
        case A::Float: return 4;
        case A::BigInt:
        case A::BigIntUnsigned:
        case A::Double: return 8;
        case A::Date:
        case A::DateTime: return -1;
        case A::Decimal:
        case A::Text:
        case A::Bytes: return 0;
    }
    return 0;
}

__int128 dec_bytes_to_scaled_i128(std::string_view text, uint32_t scale) {
    using I = __int128;
    constexpr I kMax = ~(I{1} << 127);
    std::string_view rest = text;
    bool negative = false;
    if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    const size_t point = rest.find('.');
    const std::string_view whole = rest.substr(0, point);
    const std::string_view frac = point == std::string_view::npos ? std::string_view{} : rest.substr(point + 1);
    I value = 0;
    auto push = [&](char c) {
        if (c < '0' || c > '9') throw malformed_decimal(text);
        const int d = c - '0';
        if (value > (kMax - d) / 10) throw malformed_decimal(text);
        value = value * 10 + d;
    };
    for (char c : whole) push(c);
    for (uint32_t i = 0; i < scale; ++i) push(i < frac.size() ? frac[i] : '0');
    for (size_t i = scale; i < frac.size(); ++i) {
        // Never rounded: a digit the scale cannot hold would change the value.
        if (frac[i] != '0') throw malformed_decimal(text);
    }
    return negative ? -value : value;
}

bool is_zero_date(std::string_view cell) noexcept {
    if (cell.empty()) return true;
    const std::optional<Ymd> d = ymd_of(cell);
    return d && mysql_zero_in_date(d->month, d->day);
}

std::string zero_date_text(std::string_view cell, bool with_time) {
    std::string text;
    try {
        tsv_write({with_time ? TsvKind::Tag::DateTime : TsvKind::Tag::Date}, cell, text);
    } catch (const Error&) {
        text = "0000-00-00";
    }
    return text;
}

int32_t bin_date_days(std::string_view cell) {
    const std::optional<Ymd> d = ymd_of(cell);
    if (!d) throw Error::transfer("malformed/zero binary DATE");
    if (!is_calendar_date(d->year, d->month, d->day)) throw off_calendar(*d);
    return static_cast<int32_t>(days_from_civil(d->year, d->month, d->day));
}

int64_t bin_datetime_micros(std::string_view cell) {
    const std::optional<Ymd> d = ymd_of(cell);
    const size_t n = cell.size();
    if (!d || (n != 4 && n != 7 && n != 11)) throw Error::transfer("malformed/zero binary DATETIME");
    if (!is_calendar_date(d->year, d->month, d->day)) throw off_calendar(*d);
    int64_t seconds = days_from_civil(d->year, d->month, d->day) * 86400;
    if (n >= 7) {
        seconds += int64_t{static_cast<unsigned char>(cell[4])} * 3600 +
                   int64_t{static_cast<unsigned char>(cell[5])} * 60 + static_cast<unsigned char>(cell[6]);
    }
    const int64_t micros = n >= 11 ? int64_t{le32(cell.substr(7))} : 0;
    return seconds * 1000000 + micros;
}

void write_date(std::string_view cell, std::string& out) {
    if (cell.empty()) {
        out += "0000-00-00";
        return;
    }
    const std::optional<Ymd> d = ymd_of(cell);
    if (!d) throw Error::transfer("malformed binary DATE");
    pgmytsv::push_date(d->year % 10000, d->month % 100, d->day % 100, out);
}

void encode_value(Cell cell, size_t col, const rowbinary::RbColumn& kind, std::string& out) {
    const RbKind& k = kind.kind;
    // A zero date has no RowBinary value: it travels as NULL.
    if (cell && (k.tag == RbTag::Date || k.tag == RbTag::Timestamp) && is_zero_date(*cell)) cell.reset();
    if (!cell) {
        if (!kind.nullable) {
            if (kind.name.empty()) throw null_in_non_nullable(col);
            throw Error::transfer("column " + kind.name +
                                  " holds a NULL, but its ClickHouse column is not Nullable (the cursor and the "
                                  "sorting key's columns never are) — filter those rows in a source view, or choose a "
                                  "cursor and order_by without NULLs");
        }
        out.push_back('\x01');
        return;
    }
    if (kind.nullable) out.push_back('\x00');
    const std::string_view v = *cell;
    switch (k.tag) {
        case RbTag::Fixed:
            if (v.size() != k.width) throw width_err(col, v.size(), k.width);
            out.append(v);  // both little-endian
            return;
        case RbTag::Decimal: {
            const __int128 scaled = dec_bytes_to_scaled_i128(v, static_cast<uint32_t>(k.scale));
            char buf[16];
            std::memcpy(buf, &scaled, 16);
            out.append(buf, k.width);
            return;
        }
        case RbTag::Date: append_le32(out, static_cast<uint32_t>(bin_date_days(v))); return;
        case RbTag::Timestamp: append_le64(out, static_cast<uint64_t>(bin_datetime_micros(v))); return;
        case RbTag::String:
            append_leb128(out, v.size());
            out.append(v);
            return;
        case RbTag::Bool:
        case RbTag::NumericDouble:
        case RbTag::Jsonb:
        case RbTag::Uuid: break;
    }
    throw Error::transfer("column " + std::to_string(col) + ": no MySQL encoding for this RowBinary kind");
}

void encode_pg(Cell cell, size_t col, PgKind kind, std::string& out) {
    const bool date_kind = kind == PgKind::Date || kind == PgKind::DateTime || kind == PgKind::Timestamp;
    // A zero date has no value here: it travels as NULL.
    if (!cell || (date_kind && is_zero_date(*cell))) {
        append_be32(out, 0xFFFFFFFFu);
        return;
    }
    const std::string_view v = *cell;
    switch (kind) {
        case PgKind::TinyInt: pg_int(v, col, 1, 2, true, out); return;
        case PgKind::TinyIntUnsigned: pg_int(v, col, 1, 2, false, out); return;
        case PgKind::SmallInt:
        case PgKind::Year: pg_int(v, col, 2, 2, true, out); return;
        case PgKind::SmallIntUnsigned: pg_int(v, col, 2, 4, false, out); return;
        case PgKind::Int:
        case PgKind::Float: pg_int(v, col, 4, 4, true, out); return;
        case PgKind::IntUnsigned: pg_int(v, col, 4, 8, false, out); return;
        case PgKind::BigInt:
        case PgKind::Double: pg_int(v, col, 8, 8, true, out); return;
        case PgKind::BigIntUnsigned: {
            if (v.size() != 8) throw width_err(col, v.size(), 8);
            char buf[24];
            const auto res = std::to_chars(buf, buf + sizeof buf, le64(v));
            pgcopy::numeric_field_from_str(std::string_view(buf, static_cast<size_t>(res.ptr - buf)), out);
            return;
        }
        case PgKind::Decimal:
            if (!platform::is_valid_utf8(v)) {
                throw Error::transfer("column " + std::to_string(col) + ": decimal not ascii");
            }
            pgcopy::numeric_field_from_str(v, out);
            return;
        case PgKind::Date:
            append_be32(out, 4);
            append_be32(out, static_cast<uint32_t>(bin_date_days(v) - static_cast<int32_t>(kPgEpochDays)));
            return;
        case PgKind::DateTime:
        case PgKind::Timestamp:
            append_be32(out, 8);
            append_be64(out, static_cast<uint64_t>(bin_datetime_micros(v) - kPgEpochMicros));
            return;
        case PgKind::Text:
        case PgKind::Bytes: pgcopy::field(v, out); return;
        case PgKind::Json:
            append_be32(out, static_cast<uint32_t>(v.size() + 1));
            out.push_back('\x01');  // jsonb version
            out.append(v);
            return;
    }
}

void tsv_write(TsvKind kind, std::string_view cell, std::string& out) {
    using T = TsvKind::Tag;
    switch (kind.tag) {
        case T::Int: {
            const size_t w = kind.width;
            if (cell.size() < w || ((w == 4 || w == 8) && cell.size() != w) || (w != 1 && w != 2 && w != 4 && w != 8)) {
                throw bad_int();
            }
            const auto* b = bytes_of(cell);
            if (kind.is_unsigned) {
                switch (w) {
                    case 1: append_decimal(unsigned{b[0]}, out); return;
                    case 2: append_decimal(unsigned{le16(cell)}, out); return;
                    case 4: append_decimal(le32(cell), out); return;
                    default: append_decimal(le64(cell), out); return;
                }
            }
            switch (w) {
                case 1: append_decimal(int{static_cast<int8_t>(b[0])}, out); return;
                case 2: append_decimal(int{static_cast<int16_t>(le16(cell))}, out); return;
                case 4: append_decimal(static_cast<int32_t>(le32(cell)), out); return;
                default: append_decimal(static_cast<int64_t>(le64(cell)), out); return;
            }
        }
        case T::Float:
        case T::Double: {
            const bool single = kind.tag == T::Float;
            if (cell.size() != (single ? 4u : 8u)) throw bad_int();
            double value;
            if (single) {
                float f;
                std::memcpy(&f, cell.data(), 4);
                value = f;
            } else {
                std::memcpy(&value, cell.data(), 8);
            }
            if (std::isnan(value)) {
                out += "NaN";
            } else if (std::isinf(value)) {
                out += value < 0 ? "-inf" : "inf";
            } else {
                pgmytsv::push_float(value, single, out);
            }
            return;
        }
        case T::Text:
        case T::Bytes: mytsv::tsv_escape(cell, out); return;
        case T::Date: write_date(cell, out); return;
        case T::DateTime: {
            if (cell.empty()) {
                out += "0000-00-00 00:00:00";
                return;
            }
            const size_t n = cell.size();
            if (n != 4 && n != 7 && n != 11) throw Error::transfer("malformed binary DATETIME");
            write_date(cell, out);
            out.push_back(' ');
            if (n >= 7) {
                put_time_part(cell, out);
            } else {
                out += "00:00:00";
            }
            if (n >= 11) {
                const uint32_t micros = le32(cell.substr(7));
                if (micros != 0) {
                    char buf[7];
                    uint32_t m = micros;
                    for (int i = 6; i >= 1; --i) {
                        buf[i] = static_cast<char>('0' + m % 10);
                        m /= 10;
                    }
                    buf[0] = '.';
                    out.append(buf, 7);
                }
            }
            return;
        }
        case T::Year: {
            if (cell.size() != 2) throw bad_int();
            const unsigned y = le16(cell);
            append_2digits(y / 100, out);
            append_2digits(y % 100, out);
            return;
        }
    }
}

}  // namespace quarry::wire::mycell
