/*
 * Turns PostgreSQL binary COPY tuples into the tab-separated lines that MySQL's LOAD DATA reads.
 * my_tsv_type first maps a PostgreSQL type name to a MyType, or to none when the column cannot
 * travel. Transcoder::push then hands its input to the carry together with try_tuple_at, which
 * lets pgcopy::walk_tuple split the tuple and sends each non-NULL field to render_value. NaN,
 * infinities, years outside 1000..9999 and numerics too large for DECIMAL(65,30) are thrown as
 * transfer errors that name the column. All text is appended straight to the caller's buffer, so a
 * value's checks run either before it is written or on the text just appended.
 */
#include "core/wire/codec/pgmytsv.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/common/civil_date.h"
#include "core/common/civil_text.h"
#include "core/wire/codec/byte_order.h"
#include "core/wire/codec/decimal_digits.h"
#include "core/wire/codec/hex_text.h"
#include "core/wire/codec/mytsv.h"
#include "core/wire/codec/numeric_view.h"
#include "core/wire/codec/pg_datetime.h"
#include "core/wire/codec/shortest_float.h"

namespace quarry::wire::pgmytsv {
namespace {

Error malformed(std::string_view subject, std::string_view column) {
    return Error::transfer("pg binary COPY: malformed " + std::string(subject) + " field in column " +
                           std::string(column));
}

// Shared by the float and numeric paths, so both give the same advice for a value without a MySQL
// counterpart.
Error not_finite(std::string_view column) {
    const std::string c(column);
    return Error::transfer("column " + c +
                           " holds NaN or Infinity, which MySQL cannot store — filter or cast it at the "
                           "source (e.g. NULLIF(" +
                           c + ", 'NaN'))");
}

// Takes the year as 64 bits because an infinite timestamp decodes to a year of six digits, which
// the message then prints.
Error year_out_of_range(std::string_view column, int64_t year) {
    return Error::transfer("column " + std::string(column) + ": date/timestamp year " + std::to_string(year) +
                           " is outside MySQL's 1000..9999 range (Postgres ±infinity lands here too) "
                           "— cast or filter it at the source");
}

// Whether the decimal text from `start` on fits DECIMAL(65,30) exactly;
// fraction digits past the 30th must be zeros, and are cut, so that the
// server never rounds.
bool fit_unconstrained(std::string& out, size_t start) {
    // Only the text from `start` on belongs to this value; what precedes it in `out` is earlier
    // fields and rows.
    std::string_view text = std::string_view(out).substr(start);
    if (!text.empty() && text.front() == '-') text.remove_prefix(1);
    const size_t point = text.find('.');
    // Without a point, `point` is npos and substr takes the whole text. Leading zeros do not count
    // towards the limit, but one digit stays, so "0.5" has a whole part of length 1.
    std::string_view whole = text.substr(0, point);
    while (whole.size() > 1 && whole.front() == '0') whole.remove_prefix(1);
    // 65 - 30 leaves 35 digits before the point.
    if (whole.size() > kUnconstrainedPrecision - kUnconstrainedScale) return false;
    if (point == std::string_view::npos) return true;
    const std::string_view frac = text.substr(point + 1);
    if (frac.size() <= kUnconstrainedScale) return true;
    // A nonzero digit past the 30th place would have to be rounded away, so the value is refused
    // instead.
    if (frac.substr(kUnconstrainedScale).find_first_not_of('0') != std::string_view::npos) return false;
    // The fraction ends the buffer, so shortening `out` removes exactly the surplus zeros: with 32
    // fraction digits, the last 2 go.
    out.resize(out.size() - (frac.size() - kUnconstrainedScale));
    return true;
}

// The range check comes before push_date, which relies on it: that function casts the year to
// unsigned and expects one MySQL accepts.
void checked_date(std::string_view column, int64_t days_since_1970, std::string& out) {
    const CivilDate c = civil_from_days(days_since_1970);
    if (c.year < 1000 || c.year > 9999) throw year_out_of_range(column, c.year);
    push_date(c.year, c.month, c.day, out);
}

// Appends one non-NULL value and nothing around it; try_tuple_at writes the separators. Each
// fixed-size type checks the field length before it loads bytes, since the length comes from the
// stream and the loads read a fixed number of bytes.
void render_value(const MyColumn& col, std::string_view value, std::string& out) {
    const char* p = value.data();
    switch (col.type) {
        case MyType::Integer:
            // The width comes from the field, not from the declared type, so int2, int4 and int8
            // share one MyType. The cast to the signed type of the same width restores the sign:
            // the bytes FF FE load as 65534 and print as -2.
            switch (value.size()) {
                case 2: append_decimal(static_cast<int16_t>(load_be16(p)), out); return;
                case 4: append_decimal(static_cast<int32_t>(load_be32(p)), out); return;
                case 8: append_decimal(static_cast<int64_t>(load_be64(p)), out); return;
                default: throw malformed("int width " + std::to_string(value.size()), col.name);
            }
        case MyType::Float4:
        case MyType::Float8: {
            const bool single = col.type == MyType::Float4;
            if (value.size() != (single ? 4u : 8u)) throw malformed(single ? "float4" : "float8", col.name);
            double d;
            // A float4 widens to double without loss; `single` still tells push_float to look for
            // the shortest digits of a float, so 0.1 does not come out with the extra digits of
            // its double.
            if (single) {
                const uint32_t bits = load_be32(p);
                float f;
                std::memcpy(&f, &bits, 4);
                d = f;
            } else {
                const uint64_t bits = load_be64(p);
                std::memcpy(&d, &bits, 8);
            }
            // push_float lays out finite values only, so this check has to come first.
            if (!std::isfinite(d)) throw not_finite(col.name);
            push_float(d, single, out);
            return;
        }
        case MyType::Bool: out.push_back(!value.empty() && p[0] == 1 ? '1' : '0'); return;
        case MyType::Date:
            // An infinite date needs no case of its own: it decodes to a year far outside the
            // range and checked_date refuses it.
            if (value.size() != 4) throw malformed("date", col.name);
            checked_date(col.name, pg_date_unix_days(static_cast<int32_t>(load_be32(p))), out);
            return;
        case MyType::Timestamp: {
            if (value.size() != 8) throw malformed("timestamp", col.name);
            int64_t micros;
            const auto raw = static_cast<int64_t>(load_be64(p));
            // Moving the epoch from 2000 to 1970 adds to the count, so only values near the top of
            // the 64-bit range can fail here.
            if (!pg_timestamp_unix_micros(raw, micros)) {
                // Only PostgreSQL's +infinity lies that far out: its year, as -infinity gets its own.
                throw year_out_of_range(col.name, civil_from_days(raw / kMicrosPerDay + kPgEpochDays).year);
            }
            const DayAndTime dt = split_micros(micros);
            // The date is appended first, and refused there if out of range; the clock part
            // follows from its own buffer with the separating space in front.
            checked_date(col.name, dt.days, out);
            char buf[16];  // " HH:MM:SS.ffffff" of a time of day
            buf[0] = ' ';
            char* q = put_clock(buf + 1, dt.micros_of_day / 1000000);
            q = put_fraction(q, static_cast<uint32_t>(dt.micros_of_day % 1000000), false);
            out.append(buf, q);
            return;
        }
        case MyType::Decimal: render_numeric(col.name, value, out); return;
        case MyType::Numeric: {
            // Remembers where this value begins, because fit_unconstrained examines and may
            // shorten the text after it is written.
            const size_t start = out.size();
            render_numeric(col.name, value, out);
            if (!fit_unconstrained(out, start)) {
                throw Error::transfer("column " + col.name +
                                      ": unconstrained NUMERIC value does not fit DECIMAL(65,30), the destination "
                                      "column's type (35 digits before the point, 30 after) — cast it in a source "
                                      "view (e.g. ::numeric(65,20))");
            }
            return;
        }
        case MyType::Text:
        // Escaping keeps a tab or line break inside the value apart from those that separate
        // fields and rows.
        case MyType::Bytea: mytsv::tsv_escape(value, out); return;
        case MyType::Jsonb:
            // Binary jsonb starts with a version byte, 1 here, followed by the JSON text; only the
            // text is sent on.
            if (value.empty() || value[0] != 1) throw malformed("jsonb version", col.name);
            mytsv::tsv_escape(value.substr(1), out);
            return;
        case MyType::Uuid:
            if (value.size() != 16) throw malformed("uuid", col.name);
            append_uuid(p, out);
            return;
    }
}

}  // namespace

// The shortest digits D (n of them) of a finite value = D × 10^k, laid out
// with kk = n + k: plain up to `fixed_max` integer digits, "0.000ddd" down
// to `frac_min`, otherwise with an exponent.
void push_float(double value, bool single, std::string& out) {
    // The largest float's shortest text, 3.4028235e38, reads as a double above
    // it, and MySQL reads a FLOAT's text as a double and refuses that as out
    // of range; the float's exact double reads back as the same float.
    if (single && std::fabs(value) == static_cast<double>(std::numeric_limits<float>::max())) single = false;
    // signbit rather than a comparison with 0, so that negative zero keeps its sign and becomes
    // "-0.0".
    if (std::signbit(value)) out.push_back('-');
    const ShortestDecimal d = single ? shortest_decimal(static_cast<float>(value)) : shortest_decimal(value);
    if (d.ndigits == 1 && d.digits[0] == '0') {
        out += "0.0";
        return;
    }
    const int fixed_max = single ? 13 : 16;
    const int frac_min = single ? -6 : -5;
    const int n = d.ndigits;
    // kk is the place of the decimal point counted from the first digit, and k the number of zeros
    // to add after the last. For 1200 the digits are "12" and exp10 is 3, so kk = 4 and k = 2.
    const int kk = d.exp10 + 1;
    const int k = kk - n;
    const auto digits = std::string_view(d.digits, static_cast<size_t>(n));
    // Whole numbers: 1200 becomes "12", two zeros and ".0".
    if (k >= 0 && kk <= fixed_max) {
        out.append(digits);
        out.append(static_cast<size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= fixed_max) {
        // The point falls inside the digits: 12.5 has digits "125" and kk = 2, giving "12" and "5"
        // around it.
        out.append(digits.substr(0, static_cast<size_t>(kk)));
        out.push_back('.');
        out.append(digits.substr(static_cast<size_t>(kk)));
    } else if (kk > frac_min && kk <= 0) {
        // Below 1, -kk zeros follow the point: 0.00125 has digits "125" and kk = -2, giving
        // "0.00125".
        out += "0.";
        out.append(static_cast<size_t>(-kk), '0');
        out.append(digits);
    } else {
        // One digit stands before the point, so the exponent is kk - 1: 1.5e-7 has digits "15" and
        // kk = -6. A single digit gets no point, as in "1e21".
        out.push_back(digits[0]);
        if (n > 1) {
            out.push_back('.');
            out.append(digits.substr(1));
        }
        out.push_back('e');
        append_decimal(kk - 1, out);
    }
}

std::optional<MyType> my_tsv_type(std::string_view udt, std::optional<int32_t> p, std::optional<int32_t> s) {
    if (udt == "int2" || udt == "int4" || udt == "int8") return MyType::Integer;
    if (udt == "float4") return MyType::Float4;
    if (udt == "float8") return MyType::Float8;
    if (udt == "bool") return MyType::Bool;
    if (udt == "date") return MyType::Date;
    if (udt == "timestamp" || udt == "timestamptz") return MyType::Timestamp;
    if (udt == "numeric") {
        // Without a precision the values are unbounded, so each is checked against DECIMAL(65,30)
        // as it is written.
        if (!p) return MyType::Numeric;
        const int32_t scale = s.value_or(0);
        // MySQL's DECIMAL needs a scale of 0 to 30 that does not exceed the precision;
        // numeric(2,5) and negative scales therefore give none.
        if (scale >= 0 && scale <= 30 && scale <= *p && *p <= 65) return MyType::Decimal;
        return std::nullopt;
    }
    if (udt == "text" || udt == "name" || udt == "json" || udt == "varchar" || udt == "bpchar") {
        return MyType::Text;
    }
    if (udt == "jsonb") return MyType::Jsonb;
    if (udt == "uuid") return MyType::Uuid;
    if (udt == "bytea") return MyType::Bytea;
    return std::nullopt;
}

// All checks run before the first append, so a refused value adds nothing to `out`.
void render_numeric(std::string_view column, std::string_view value, std::string& out) {
    if (value.size() < 8) throw malformed("numeric header", column);
    const NumericView n = NumericView::parse(value.data());
    // The header takes 8 bytes and each base-10000 digit 2, so three digits need 14 bytes;
    // append_integer_part and append_fraction read them through the view without knowing the
    // field's length.
    if (value.size() < 8 + 2 * size_t{n.ndigits}) throw malformed("numeric digits", column);
    // The remaining sign codes mark NaN and the infinities, which have no digits to print.
    if (n.sign != kNumericPos && n.sign != kNumericNeg) throw not_finite(column);
    if (n.first_bad_digit()) throw malformed("numeric digit", column);
    if (n.sign == kNumericNeg) out.push_back('-');
    append_integer_part(n, out);
    append_fraction(n, n.dscale, out);
}

void push_date(int64_t year, unsigned month, unsigned day, std::string& out) {
    // The 6 extra bytes hold "-MM-DD".
    char buf[kMaxYearText + 6];
    char* p = put_year(buf, static_cast<uint64_t>(year));
    p = put_month_day(p, month, day);
    out.append(buf, p);
}

Error bad(std::string_view column) { return malformed("timestamp range", column); }

pgcopy::TupleStep try_tuple_at(std::span<const MyColumn> cols, std::string_view bytes, std::string& out) {
    const pgcopy::TupleStep step = pgcopy::walk_tuple(
        bytes, cols.size(), out,
        [&](size_t i, std::optional<std::string_view> value, size_t) {
            // The tab goes before every field but the first, NULL or not, so a line keeps its
            // column positions.
            if (i > 0) out.push_back('\t');
            if (value) {
                render_value(cols[i], *value, out);
            } else {
                // Written past the escaping on purpose: a bare \N is LOAD DATA's NULL.
                out += "\\N";
            }
        },
        [&](int32_t len, size_t i) {
            return Error::transfer("pg binary COPY: negative field length " + std::to_string(len) + " in column " +
                                   cols[i].name);
        });
    // Only a whole tuple ends its line. For an incomplete one walk_tuple has already cut `out`
    // back, and a line feed would add an empty row; the trailer writes nothing either.
    if (step.status == pgcopy::TupleStatus::Row) out.push_back('\n');
    return step;
}

// A tuple split between pieces reports 0 bytes consumed and leaves `out` unchanged, so it can be
// tried again from its start once more bytes are there.
void Transcoder::push(std::string_view bytes, std::string& out) {
    carry_.push(bytes, out, [this](std::string_view at, std::string& o) { return try_tuple_at(columns_, at, o); });
}

}  // namespace quarry::wire::pgmytsv
