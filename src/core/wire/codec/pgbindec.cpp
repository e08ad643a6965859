#include "core/wire/codec/pgbindec.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "core/common/civil_date.h"
#include "core/common/civil_text.h"
#include "core/common/error.h"
#include "core/wire/codec/byte_order.h"
#include "core/wire/codec/decimal_digits.h"
#include "core/wire/codec/hex_text.h"
#include "core/wire/codec/numeric_view.h"
#include "core/wire/codec/pg_datetime.h"
#include "core/wire/codec/shortest_float.h"

namespace quarry::wire::pgbindec {
namespace {

Error truncated(uint32_t oid) {
    return Error::transfer("pgoutput binary: truncated value for type OID " + std::to_string(oid));
}

// Seconds west of UTC as PostgreSQL prints a zone: "+05:30", "-08", "+00".
void render_zone(int32_t west, std::string& out) {
    int64_t secs = west;
    if (secs <= 0) {
        out.push_back('+');
        secs = -secs;
    } else {
        out.push_back('-');
    }
    const int64_t minutes = secs / 60 % 60;
    const int64_t seconds = secs % 60;
    append_2digits(secs / 3600, out);
    if (minutes != 0 || seconds != 0) {
        out.push_back(':');
        append_2digits(minutes, out);
    }
    if (seconds != 0) {
        out.push_back(':');
        append_2digits(seconds, out);
    }
}

void render_numeric(std::string_view value, std::string& out) {
    if (value.size() < 8) throw truncated(1700);
    const NumericView n = NumericView::parse(value.data());
    if (value.size() != 8 + 2 * size_t{n.ndigits}) throw truncated(1700);
    switch (n.sign) {
        case kNumericNaN: out += "NaN"; return;
        case kNumericPinf: out += "Infinity"; return;
        case kNumericNinf: out += "-Infinity"; return;
        case kNumericNeg: out.push_back('-'); break;
        case kNumericPos: break;
        default: {
            char word[7] = {'0', 'x'};
            for (int i = 0; i < 4; ++i) word[2 + i] = platform::kHexLower[(n.sign >> (12 - 4 * i)) & 15];
            throw Error::transfer("pgoutput binary: numeric sign word " + std::string(word, 6));
        }
    }
    if (const auto bad = n.first_bad_digit()) {
        throw Error::transfer("pgoutput binary: numeric digit " + std::to_string(*bad) + " is not below 10000");
    }
    append_integer_part(n, out);
    append_fraction(n, n.dscale & 0x3FFF, out);
}

void render_jsonb(std::string_view value, std::string& out) {
    if (value.empty() || value[0] != 1) {
        const std::string shown =
            value.empty() ? "None" : "Some(" + std::to_string(static_cast<unsigned char>(value[0])) + ")";
        throw Error::transfer("pgoutput binary: jsonb version " + shown + " (only 1 is known)");
    }
    out.append(value.substr(1));
}

}  // namespace

void push_int(int16_t v, std::string& out) { append_decimal(v, out); }
void push_int(int32_t v, std::string& out) { append_decimal(v, out); }
void push_int(int64_t v, std::string& out) { append_decimal(v, out); }

void push_float(FloatWidth width, double value, std::string& out) {
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value > 0 ? "Infinity" : "-Infinity";
        return;
    }
    if (std::signbit(value)) out.push_back('-');
    const ShortestDecimal d =
        width == FloatWidth::Single ? shortest_decimal(static_cast<float>(value)) : shortest_decimal(value);
    if (d.ndigits == 1 && d.digits[0] == '0') {
        out.push_back('0');
        return;
    }
    const int e = d.exp10;
    // PostgreSQL switches to the exponent form where printf's %g does with
    // FLT_DIG or DBL_DIG digits: from 10^6 for float4, from 10^15 for float8.
    const int fixed_max = width == FloatWidth::Single ? 5 : 14;
    if (e < -4 || e > fixed_max) {
        out.push_back(d.digits[0]);
        if (d.ndigits > 1) {
            out.push_back('.');
            out.append(d.digits + 1, static_cast<size_t>(d.ndigits - 1));
        }
        out.push_back('e');
        out.push_back(e < 0 ? '-' : '+');
        append_2digits(e < 0 ? -e : e, out);
    } else if (e < 0) {
        out += "0.";
        out.append(static_cast<size_t>(-e - 1), '0');
        out.append(d.digits, static_cast<size_t>(d.ndigits));
    } else {
        const int whole = e + 1;
        if (d.ndigits <= whole) {
            out.append(d.digits, static_cast<size_t>(d.ndigits));
            out.append(static_cast<size_t>(whole - d.ndigits), '0');
        } else {
            out.append(d.digits, static_cast<size_t>(whole));
            out.push_back('.');
            out.append(d.digits + whole, static_cast<size_t>(d.ndigits - whole));
        }
    }
}

bool push_date(int64_t days, std::string& out) {
    const CivilDate c = civil_from_days(days + kPgEpochDays);
    const bool bc = c.year <= 0;
    char buf[kMaxYearText + 6];
    char* p = put_year(buf, static_cast<uint64_t>(bc ? 1 - c.year : c.year));
    p = put_month_day(p, c.month, c.day);
    out.append(buf, p);
    return bc;
}

void date(int32_t days, std::string& out) {
    if (pg_infinite(days)) {
        out += days < 0 ? "-infinity" : "infinity";
    } else if (push_date(days, out)) {
        out += " BC";
    }
}

void time(int64_t micros, std::string& out) {
    const int64_t frac = micros % 1000000;
    char buf[kMaxClockText + 7];
    char* p = put_clock(buf, micros / 1000000);
    p = put_fraction(p, static_cast<uint32_t>(frac < 0 ? -frac : frac), true);
    out.append(buf, p);
}

void timestamp(int64_t micros, bool with_zone, std::string& out) {
    if (pg_infinite(micros)) {
        out += micros < 0 ? "-infinity" : "infinity";
        return;
    }
    const DayAndTime dt = split_micros(micros);
    const bool bc = push_date(dt.days, out);
    out.push_back(' ');
    time(dt.micros_of_day, out);
    if (with_zone) out += "+00";
    if (bc) out += " BC";
}

void render(uint32_t oid, std::string_view value, std::string& out) {
    const char* p = value.data();
    const auto need = [&](size_t n) {
        if (value.size() != n) throw truncated(oid);
    };
    switch (oid) {
        case 16:  // bool
            if (value.empty()) throw truncated(oid);
            out.push_back(p[0] != 0 ? 't' : 'f');
            return;
        case 17:  // bytea
            out += "\\x";
            platform::append_hex(value, platform::kHexLower, out);
            return;
        case 18:
        case 19:
        case 25:
        case 114:
        case 142:
        case 705:
        case 1042:
        case 1043: out.append(value); return;
        case 20:
            need(8);
            push_int(static_cast<int64_t>(load_be64(p)), out);
            return;
        case 21:
            need(2);
            push_int(static_cast<int16_t>(load_be16(p)), out);
            return;
        case 23:
            need(4);
            push_int(static_cast<int32_t>(load_be32(p)), out);
            return;
        case 26:
        case 28:
        case 29:  // oid, xid, cid
            need(4);
            append_decimal(load_be32(p), out);
            return;
        case 700: {
            need(4);
            const uint32_t bits = load_be32(p);
            float f;
            std::memcpy(&f, &bits, 4);
            push_float(FloatWidth::Single, f, out);
            return;
        }
        case 701: {
            need(8);
            const uint64_t bits = load_be64(p);
            double d;
            std::memcpy(&d, &bits, 8);
            push_float(FloatWidth::Double, d, out);
            return;
        }
        case 1082:
            need(4);
            date(static_cast<int32_t>(load_be32(p)), out);
            return;
        case 1083:
            need(8);
            time(static_cast<int64_t>(load_be64(p)), out);
            return;
        case 1114:
        case 1184:
            need(8);
            timestamp(static_cast<int64_t>(load_be64(p)), oid == 1184, out);
            return;
        case 1266:  // timetz: time of day, then the zone in seconds west of UTC
            need(12);
            time(static_cast<int64_t>(load_be64(p)), out);
            render_zone(static_cast<int32_t>(load_be32(p + 8)), out);
            return;
        case 1700: render_numeric(value, out); return;
        case 2950:
            need(16);
            append_uuid(p, out);
            return;
        case 3802: render_jsonb(value, out); return;
        case 1560:
        case 1562: {  // bit, varbit: the length in bits, then the bits from the highest down
            if (value.size() < 4) throw truncated(oid);
            const uint32_t bits = load_be32(p);
            if (value.size() - 4 != (uint64_t{bits} + 7) / 8) throw truncated(oid);
            for (uint32_t i = 0; i < bits; ++i)
                out.push_back((static_cast<unsigned char>(p[4 + i / 8]) >> (7 - i % 8) & 1) != 0 ? '1' : '0');
            return;
        }
        default:
            throw Error::transfer("pgoutput binary: no text renderer for type OID " + std::to_string(oid) +
                                  " yet — unset QUARRY_PG_BINARY to stream this table in text mode");
    }
}

bool renders(uint32_t oid) noexcept {
    switch (oid) {
        case 16:
        case 17:
        case 18:
        case 19:
        case 20:
        case 21:
        case 23:
        case 25:
        case 26:
        case 28:
        case 29:
        case 114:
        case 142:
        case 700:
        case 701:
        case 705:
        case 1042:
        case 1043:
        case 1082:
        case 1083:
        case 1114:
        case 1184:
        case 1266:
        case 1560:
        case 1562:
        case 1700:
        case 2950:
        case 3802: return true;
        default: return false;
    }
}

}  // namespace quarry::wire::pgbindec
