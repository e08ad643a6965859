/*
 * Turns PostgreSQL binary COPY tuples into ClickHouse RowBinary rows. rb_type chooses a kind for
 * each column; Transcoder::push passes its input to the carry with try_tuple_at, which writes the
 * null flags and calls transcode_field. That function writes length-prefixed strings itself and
 * leaves the fixed-size kinds to put_fixed, which turns big-endian input into the little-endian
 * bytes RowBinary uses. Numbers that do not fit, lost decimal places and infinite dates are
 * refused rather than changed. On a refusal or an incomplete tuple the output returns to its
 * length before that tuple.
 */
#include "core/wire/codec/rowbinary.h"

#include "core/wire/codec/rowbinary_put.h"

#include <charconv>
#include <cstring>

#include "core/wire/codec/byte_order.h"
#include "core/wire/codec/leb128.h"
#include "core/wire/codec/pg_datetime.h"
#include "core/wire/codec/pow10.h"

namespace quarry::wire::rowbinary {
namespace {

using Tag = RbKind::Tag;

// Names no column, since put_fixed's helpers do not know it; try_tuple_at adds the name when it
// catches the error.
Error malformed(std::string_view subject) {
    return Error::transfer("pg binary COPY: malformed " + std::string(subject) + " field");
}

// The dates and times ClickHouse holds exactly: 0001-01-01 to 9999-12-31,
// as days and as microseconds since 1970-01-01.
constexpr int32_t kFirstDay = -719162;
constexpr int32_t kLastDay = 2932896;
// The first day times the 86400000000 microseconds of a day: -719162 × 86400000000.
constexpr int64_t kFirstMicro = -62135596800000000;
// The last microsecond of the last day: (2932896 + 1) × 86400000000 - 1.
constexpr int64_t kLastMicro = 253402300799999999;

Error out_of_range(std::string_view subject) {
    return Error::transfer("a " + std::string(subject) +
                           " before year 1 or after year 9999 has no ClickHouse value — filter those rows, or cast "
                           "the column to text in a source view");
}

// Writes the n bytes in opposite order and returns the end of what it wrote; the two ranges must
// not overlap.
char* put_reversed(char* out, const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = p[n - 1 - i];
    return out + n;
}

// The same for 8 bytes, as one load and one store. The value is stored in the host's byte order,
// so this matches put_reversed only on a little-endian host, as do the other memcpy writes of
// numbers here.
char* put_reversed64(char* out, const char* p) {
    const uint64_t v = load_be64(p);
    std::memcpy(out, &v, 8);
    return out + 8;
}

// The double nearest to value × 10^(−scale), as ClickHouse reads the
// decimal text of the same number: a Float64 column gets the same value
// whether a row arrives here or as text.
double nearest_double(const pgcopy::Scaled& n) {
    // The text is built backwards from the end of the buffer. The longest is a sign, 39 digits,
    // 'e' and an 11-character exponent, 52 bytes in all.
    char buf[64];
    char* end = buf + sizeof buf;
    char* p = end;
    const bool negative = n.value < 0;
    // The magnitude as unsigned, so that the smallest value negates too.
    auto mag = negative ? static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(n.value)
                        : static_cast<unsigned __int128>(n.value);
    char exp[16];
    // The scale is widened before it is negated, so the smallest int32 cannot overflow. A value of
    // 1250 at scale 2 becomes "1250e-2", which reads as 12.5.
    const auto e = std::to_chars(exp, exp + sizeof exp, -int64_t{n.scale});
    const size_t exp_len = static_cast<size_t>(e.ptr - exp);
    p -= exp_len;
    std::memcpy(p, exp, exp_len);
    *--p = 'e';
    // A do loop, so that zero still yields one digit.
    do {
        *--p = static_cast<char>('0' + static_cast<int>(mag % 10));
        mag /= 10;
    } while (mag != 0);
    if (negative) *--p = '-';
    double d = 0;
    const auto r = std::from_chars(p, end, d);
    if (r.ec == std::errc::result_out_of_range && n.scale > 0) return negative ? -0.0 : 0.0;  // below the least double
    if (r.ec != std::errc()) throw malformed("numeric");
    return d;
}

// The value read at its own scale brought to `scale`, as
// numeric_to_scaled_i128 does: truncated toward zero when the scale shrinks,
// refused when the exact result does not fit.
pgcopy::i128 at_scale(const pgcopy::Scaled& raw, int32_t scale) {
    // 64 bits, because the difference of two int32 scales may not fit in 32.
    const int64_t shift = int64_t{scale} - raw.scale;
    if (shift == 0 || raw.value == 0) return raw.value;
    // Division truncates toward zero: 12345 at scale 3 becomes 1234 at scale 2. From 10^39 on the
    // divisor exceeds every 128-bit value, so the result is 0 and the table is not read past its
    // end.
    if (shift < 0) return -shift >= kPow10Count ? 0 : raw.value / kPow10[-shift];
    pgcopy::i128 out;
    if (shift >= kPow10Count || __builtin_mul_overflow(raw.value, kPow10[shift], &out)) {
        throw malformed("numeric overflow");
    }
    return out;
}

}  // namespace

// Names must match exactly; a type not listed gives none, and so does a numeric with a precision
// above 38, the most a 16-byte decimal holds.
std::optional<RbKind> rb_type(std::string_view udt, std::optional<int32_t> p, std::optional<int32_t> s) {
    if (udt == "int2") return RbKind::fixed(2);
    if (udt == "int4" || udt == "float4") return RbKind::fixed(4);
    if (udt == "int8" || udt == "float8") return RbKind::fixed(8);
    if (udt == "bool") return RbKind::of(Tag::Bool);
    if (udt == "date") return RbKind::of(Tag::Date);
    if (udt == "timestamp" || udt == "timestamptz") return RbKind::of(Tag::Timestamp);
    if (udt == "numeric") {
        // With no declared precision or scale there is no fixed decimal to aim for, so the value
        // travels as a double.
        if (!p) return RbKind::of(Tag::NumericDouble);
        if (*p > 38) return std::nullopt;
        if (!s) return RbKind::of(Tag::NumericDouble);
        // The narrowest signed integer that holds p digits: 9 fit in 4 bytes, 18 in 8 and 38 in
        // 16. A negative scale counts as 0.
        const uint8_t width = *p < 10 ? 4 : *p < 19 ? 8 : 16;
        return RbKind::decimal(width, *s > 0 ? *s : 0);
    }
    if (udt == "text" || udt == "name" || udt == "json" || udt == "varchar" || udt == "bpchar") {
        return RbKind::of(Tag::String);
    }
    if (udt == "jsonb") return RbKind::of(Tag::Jsonb);
    if (udt == "uuid") return RbKind::of(Tag::Uuid);
    return std::nullopt;
}

// Writes one value at `out` and returns the position after it. The caller provides the room;
// nothing is checked against it here. String and Jsonb have no fixed size and end in the throw at
// the bottom.
char* put_fixed(const RbColumn& col, std::string_view value, char* out) {
    const char* p = value.data();
    switch (col.kind.tag) {
        case Tag::Fixed:
            // The length in the stream must equal the column's width, since RowBinary carries no
            // length for these values and a wrong one would shift everything after it.
            if (value.size() != col.kind.width) {
                throw Error::transfer("field width " + std::to_string(value.size()) +
                                      " != " + std::to_string(col.kind.width));
            }
            // Integers and floats share this path because only the byte order changes, not the
            // bits. The common widths use one load and store; int2 takes the byte loop.
            switch (value.size()) {
                case 8: return put_reversed64(out, p);
                case 4: {
                    const uint32_t v = load_be32(p);
                    std::memcpy(out, &v, 4);
                    return out + 4;
                }
                default: return put_reversed(out, p, value.size());
            }
        case Tag::Bool:
            if (value.empty()) throw malformed("bool");
            *out = p[0];
            return out + 1;
        case Tag::Date: {
            if (value.size() != 4) throw malformed("date");
            const auto d = static_cast<int32_t>(load_be32(p));
            // Tested before the range so that infinity gets its own message instead of the one
            // about years.
            if (pg_infinite(d)) {
                throw Error::transfer(
                    "pg binary COPY: date 'infinity' has no ClickHouse Date32 value — cast the column "
                    "to text in a source view, or filter those rows");
            }
            int32_t days;
            // The shift to 1970 can overflow 32 bits; `days` is read only if it succeeded.
            if (!pg_date_unix_days32(d, days) || days < kFirstDay || days > kLastDay) throw out_of_range("date");
            const auto le = static_cast<uint32_t>(days);
            std::memcpy(out, &le, 4);
            return out + 4;
        }
        case Tag::Timestamp: {
            if (value.size() != 8) throw malformed("timestamp");
            const auto t = static_cast<int64_t>(load_be64(p));
            if (pg_infinite(t)) {
                throw Error::transfer(
                    "pg binary COPY: timestamp 'infinity' has no ClickHouse DateTime64 value — cast "
                    "the column to text in a source view, or filter those rows");
            }
            int64_t micros;
            // Same order as for dates: `micros` counts only after a successful shift. It is
            // written as a plain microsecond count, so the column has to count in microseconds
            // too.
            if (!pg_timestamp_unix_micros(t, micros) || micros < kFirstMicro || micros > kLastMicro)
                throw out_of_range("timestamp");
            std::memcpy(out, &micros, 8);
            return out + 8;
        }
        case Tag::Decimal: {
            // Read once: the value at its own scale, then at the column's.
            const pgcopy::Scaled raw = pgcopy::numeric_to_scaled_i128_raw(value);
            const pgcopy::i128 v = at_scale(raw, col.kind.scale);
            // Fewer places than the value has would cut digits off.
            if (raw.scale > col.kind.scale) {
                pgcopy::i128 rest = raw.value;
                bool cut = false;
                // Looks at the digits that at_scale dropped, lowest first. From scale 3 to 2,
                // 12340 passes as 1234, while 12345 stops at its 5 and is refused. The loop also
                // ends once nothing is left, so a huge scale difference costs at most 39 rounds.
                for (int32_t d = raw.scale - col.kind.scale; d > 0 && rest != 0 && !cut; --d) {
                    cut = rest % 10 != 0;
                    rest /= 10;
                }
                if (cut) {
                    throw Error::transfer("a numeric with more decimal places than the column's scale " +
                                          std::to_string(col.kind.scale) +
                                          " would lose digits — widen the destination column's scale, or round the "
                                          "value in a source view");
                }
            }
            // A value wider than the column would silently lose its high bytes.
            const bool fits = col.kind.width == 16 || (col.kind.width == 8 && v >= INT64_MIN && v <= INT64_MAX) ||
                              (col.kind.width == 4 && v >= INT32_MIN && v <= INT32_MAX);
            if (!fits) throw malformed("numeric overflow");
            // Sizes known to the compiler: a copy of a size only known at run
            // time becomes a string move, slow for a few bytes.
            switch (col.kind.width) {
                // Copies the low bytes of the 128-bit value; they hold the whole number, sign
                // included, because the range check above has passed.
                case 4: std::memcpy(out, &v, 4); return out + 4;
                case 8: std::memcpy(out, &v, 8); return out + 8;
                default: std::memcpy(out, &v, 16); return out + 16;
            }
        }
        case Tag::NumericDouble: {
            const pgcopy::Scaled raw = pgcopy::numeric_to_scaled_i128_raw(value);
            const double d = nearest_double(raw);
            std::memcpy(out, &d, 8);
            return out + 8;
        }
        case Tag::Uuid:
            if (value.size() != 16) throw malformed("uuid");
            // ClickHouse stores a UUID as two 64-bit halves, high half first, each little-endian;
            // the halves are therefore reversed separately and keep their order.
            out = put_reversed64(out, p);
            return put_reversed64(out, p + 8);
        case Tag::String:
        case Tag::Jsonb: break;
    }
    throw Error::transfer("column " + col.name + ": a String value has no fixed size");
}

void transcode_field(const RbColumn& col, std::string_view value, std::string& out) {
    switch (col.kind.tag) {
        case Tag::String:
            // RowBinary strings are a LEB128 byte count and the raw bytes, with no escaping.
            append_leb128(out, value.size());
            out.append(value);
            return;
        case Tag::Jsonb:
            if (value.empty() || value[0] != 1) throw malformed("jsonb version");
            // The version byte is left out of the count as well as the text; the check above
            // ensures there is one, so the subtraction cannot wrap.
            append_leb128(out, value.size() - 1);
            out.append(value.substr(1));
            return;
        default: {
            char buf[kFixedRoom];
            // put_fixed returns the end of the value, so the difference is its size and only those
            // bytes are appended. If it throws, `out` has not been touched.
            out.append(buf, static_cast<size_t>(put_fixed(col, value, buf) - buf));
            return;
        }
    }
}

pgcopy::TupleStep try_tuple_at(std::span<const RbColumn> cols, std::string_view bytes, std::string& out) {
    return pgcopy::walk_tuple(
        bytes, cols.size(), out,
        [&](size_t i, std::optional<std::string_view> value, size_t mark) {
            const RbColumn& col = cols[i];
            if (!value) {
                // The NULL flag byte exists only for Nullable columns, so a NULL elsewhere cannot
                // be expressed. The row is cut back to `mark` first, and the throw lies outside
                // the try below, so the column is named once.
                if (!col.nullable) {
                    out.resize(mark);
                    throw Error::transfer("column " + col.name +
                                          " holds a NULL, but its ClickHouse column is not Nullable (the cursor and "
                                          "the sorting key's columns never are) — filter those rows in a source "
                                          "view, or choose a cursor and order_by without NULLs");
                }
                // A NULL is the flag 1 alone, with no value bytes after it; a present value gets
                // the flag 0 and then its bytes.
                out.push_back('\x01');
                return;
            }
            if (col.nullable) out.push_back('\x00');
            try {
                transcode_field(col, *value, out);
            } catch (const Error& e) {
                // Earlier columns of this row are already in `out`, so the whole row is removed,
                // not just the failed field.
                out.resize(mark);
                throw Error::transfer("column " + col.name + ": " + e.message());
            }
        },
        [](int32_t len, size_t) {
            return Error::transfer("pg binary COPY: negative field length " + std::to_string(len));
        });
}

// Rows are appended only for whole tuples; one cut off by the end of a piece consumes nothing and
// is read again from its field count when more input is there.
void Transcoder::push(std::string_view bytes, std::string& out) {
    carry_.push(bytes, out, [this](std::string_view at, std::string& o) { return try_tuple_at(columns_, at, o); });
}

}  // namespace quarry::wire::rowbinary
