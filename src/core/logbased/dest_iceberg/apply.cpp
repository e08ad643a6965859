/*
 * Turns one window of captured PostgreSQL changes, held as text cells, into the content of one
 * Iceberg commit: the keys to delete and a Parquet file of the final row images. Control runs from
 * the window's key check through loading the destination table, matching its columns to lanes,
 * resolving each key to a final state, rendering, and staging in the unit. Cell text is encoded as
 * binary COPY fields, which the Parquet encoder then reads. Parse failures travel as Unparsed
 * until the row encoder adds table and column. Nothing is staged until the whole window has
 * rendered.
 */
#include "core/logbased/dest_iceberg/apply.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "core/common/civil_date.h"
#include "core/common/error.h"
#include "core/logbased/resolve.h"
#include "core/logbased/rowtext.h"
#include "core/sink/iceberg/column_map.h"
#include "core/sink/iceberg/iceberg.h"
#include "core/wire/codec/bqparquet.h"
#include "core/wire/codec/pg_datetime.h"
#include "core/wire/codec/pgcopy.h"
#include "platform/hex.h"
#include "platform/utf8.h"

namespace quarry::logbased::dest_iceberg {
namespace {

namespace ice = sink::iceberg;
using Tag = Delivered::Tag;
using ice::TypeId;

// The PostgreSQL type ids the lanes know.
constexpr uint32_t kBool = 16, kName = 19, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25, kJson = 114, kFloat4 = 700,
                   kFloat8 = 701, kBpchar = 1042, kVarchar = 1043, kDate = 1082, kTimestamp = 1114, kTimestamptz = 1184,
                   kNumeric = 1700, kUuid = 2950, kJsonb = 3802;

// The cell encoders know neither table nor column, so they throw only the reason; encode_image
// catches it and names both. The widened flag is left at its default here, and encode_decimal sets
// it by throwing directly.
[[noreturn]] void unparsed(std::string why) { throw Unparsed{std::move(why)}; }

// Writes the low `bytes` bytes of `v`, most significant first, as one COPY field. `bytes` must be
// at most 8, the size of the buffer. Signed callers cast to unsigned first, which keeps the two's
// complement bits: 258 in 4 bytes becomes 00 00 01 02, and -1 becomes ff ff ff ff.
void put_be(uint64_t v, int bytes, std::string& out) {
    char be[8];
    for (int i = 0; i < bytes; ++i) be[i] = static_cast<char>(v >> (8 * (bytes - 1 - i)));
    wire::pgcopy::field(std::string_view(be, static_cast<size_t>(bytes)), out);
}

// Digits of exactly `n` characters at `at`, advancing it.
unsigned fixed_digits(std::string_view text, size_t& at, size_t n, std::string_view what) {
    // Checked before the loop so that the indexing below stays inside the text. `at` moves only
    // after all digits were read.
    if (at + n > text.size()) unparsed("a truncated " + std::string(what));
    unsigned v = 0;
    for (size_t i = 0; i < n; ++i) {
        const char c = text[at + i];
        if (c < '0' || c > '9') unparsed("a bad character in the " + std::string(what));
        // Callers ask for at most seven digits, the longest year, so the value stays below
        // 10,000,000 and fits an unsigned.
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    at += n;
    return v;
}

// Consumes one separator. The end of the text counts as a mismatch, so a cut-off value such as
// "2024-05" is refused here and not read past its end.
void expect(std::string_view text, size_t& at, char c, std::string_view what) {
    if (at >= text.size() || text[at] != c) unparsed("a malformed " + std::string(what));
    ++at;
}

// The days from 2000-01-01 of the date at the start of `text` (at least four
// year digits, "-MM-DD"), `at` past it. `bc`: the year is before Christ.
int64_t pg_days(std::string_view text, size_t& at, bool bc) {
    // The year's width varies, so its digits are counted first. The count starts at the beginning
    // of the text while the digits are read from `at`, so callers must pass `at` as 0.
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits < 4 || digits > 7) unparsed("a malformed date");
    const int64_t year = fixed_digits(text, at, digits, "date");
    expect(text, at, '-', "date");
    const unsigned month = fixed_digits(text, at, 2, "date");
    expect(text, at, '-', "date");
    const unsigned day = fixed_digits(text, at, 2, "date");
    if (month < 1 || month > 12 || day < 1 || day > 31 || year == 0) unparsed("a date out of range");
    // 1 BC is the year 0 of the arithmetic.
    const int64_t y = bc ? 1 - year : year;
    // Both dates go through the same calendar function, so its own epoch cancels out: 2000-01-02
    // gives 1 and 1999-12-31 gives -1. With `bc` set, the year 44 enters as -43.
    return days_from_civil(y, month, day) - days_from_civil(2000, 1, 1);
}

// Splits a " BC" suffix off.
bool cut_bc(std::string_view& text) {
    // The suffix has to go before the date is parsed, since the encoders refuse anything left over
    // at the end. The view is shortened in place and the result tells pg_days how to read the
    // year.
    if (text.ends_with(" BC")) {
        text.remove_suffix(3);
        return true;
    }
    return false;
}

// PostgreSQL prints infinite dates and timestamps as these words. Testing for them first gives a
// clear reason in place of the "malformed date" that pg_days would report.
void refuse_infinite(std::string_view text) {
    if (text == "infinity" || text == "-infinity") unparsed("an infinite value, which an Iceberg column can't hold");
}

void encode_date(std::string_view text, std::string& out) {
    refuse_infinite(text);
    const bool bc = cut_bc(text);
    size_t at = 0;
    const int64_t days = pg_days(text, at, bc);
    if (at != text.size()) unparsed("trailing characters after the date");
    // Iceberg counts days from 1970 in 32 bits, as the encoder shifts them.
    int32_t unix_days = 0;
    // The two range tests come first because the cast to 32 bits on the next line would otherwise
    // change a larger count. The converted value in `unix_days` is used only to learn whether the
    // shift to 1970, 10,957 days, still fits.
    if (days < std::numeric_limits<int32_t>::min() || days > std::numeric_limits<int32_t>::max() ||
        !wire::pg_date_unix_days32(static_cast<int32_t>(days), unix_days))
        unparsed("a date outside the range an Iceberg date holds");
    // The field carries the days from 2000, as PostgreSQL's binary date does, and not `unix_days`;
    // the encoder makes the shift itself.
    put_be(static_cast<uint32_t>(static_cast<int32_t>(days)), 4, out);
}

// Encodes the text as microseconds from 2000-01-01. The order of cutting matters: PostgreSQL puts
// BC after the offset, as in "0044-03-15 12:00:00+00 BC", so the suffix is removed first and the
// offset is then at the end of the text.
void encode_timestamp(std::string_view text, bool tz, std::string& out) {
    refuse_infinite(text);
    const bool bc = cut_bc(text);
    if (tz) {
        try {
            text = strip_utc_offset(text);
        } catch (const Error& e) {
            // An Error from the offset parser becomes Unparsed, so that encode_image can add the
            // table and column to it as for any other bad cell.
            unparsed(e.message());
        }
    }
    size_t at = 0;
    const int64_t days = pg_days(text, at, bc);
    expect(text, at, ' ', "timestamp");
    const unsigned h = fixed_digits(text, at, 2, "timestamp");
    expect(text, at, ':', "timestamp");
    const unsigned m = fixed_digits(text, at, 2, "timestamp");
    expect(text, at, ':', "timestamp");
    const unsigned s = fixed_digits(text, at, 2, "timestamp");
    // Hour 24 and second 60 pass because the arithmetic below carries them over: 24:00:00 adds a
    // full day of microseconds and lands on the next midnight.
    if (h > 24 || m > 59 || s > 60) unparsed("a time of day out of range");
    int64_t micros = 0;
    if (at < text.size() && text[at] == '.') {
        ++at;
        size_t n = 0;
        while (at + n < text.size() && text[at + n] >= '0' && text[at + n] <= '9') ++n;
        if (n == 0 || n > 6) unparsed("a malformed fraction of a second");
        micros = fixed_digits(text, at, n, "timestamp");
        // The fraction is scaled up to six digits: ".5" reads as 5 and is multiplied by ten five
        // times to give 500,000, while ".000005" has six digits already and stays 5.
        for (size_t i = n; i < 6; ++i) micros *= 10;
    }
    if (at != text.size()) unparsed("trailing characters after the timestamp");
    // Microseconds from 1970 in 64 bits, as Iceberg holds them: years far
    // past 294,000 overflow, and PostgreSQL's last years do not shift.
    int64_t total = 0, unix_micros = 0;
    // 01:02:03.5 gives 3,723,500,000. The clock is added forward even for days before 2000:
    // 1999-12-31 23:00:00 is day -1 plus 82,800,000,000 microseconds, which makes -3,600,000,000.
    const int64_t clock = ((int64_t{h} * 60 + m) * 60 + s) * 1'000'000 + micros;
    // Each step runs only if the one before it did not overflow, so a wrapped total is never
    // passed on. As with dates, `unix_micros` serves only as the range test and the field keeps
    // the count from 2000.
    if (__builtin_mul_overflow(days, kMicrosPerDay, &total) || __builtin_add_overflow(total, clock, &total) ||
        !wire::pg_timestamp_unix_micros(total, unix_micros))
        unparsed("a timestamp outside the range an Iceberg timestamp holds");
    put_be(static_cast<uint64_t>(total), 8, out);
}

// Packs the 32 hex digits into 16 bytes. The length test fixes the layout: the groups between
// dashes hold 8, 4, 4, 4 and 12 digits, all even, so a pair never straddles a dash and `text[i +
// 1]` stays in range, the last pair starting at 34.
void encode_uuid(std::string_view text, std::string& out) {
    if (text.size() != 36) unparsed("a uuid of " + std::to_string(text.size()) + " characters");
    char bytes[16];
    size_t b = 0;
    for (size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') unparsed("a malformed uuid");
            ++i;
            continue;
        }
        const int hi = platform::hex_value(text[i]), lo = platform::hex_value(text[i + 1]);
        // A dash anywhere but the four expected places also ends up here, since it has no hex
        // value.
        if (hi < 0 || lo < 0) unparsed("a bad hex digit in the uuid at position " + std::to_string(i));
        bytes[b++] = static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    wire::pgcopy::field(std::string_view(bytes, 16), out);
}

// Whether `text` is `word` (lower case) in any letter case.
bool same_word(std::string_view text, std::string_view word) noexcept {
    if (text.size() != word.size()) return false;
    // Setting bit 0x20 turns an ASCII capital into its small letter and leaves small letters
    // alone. This relies on `word` holding only lower-case letters, and the sizes were compared
    // first so both indexes are in range.
    for (size_t i = 0; i < word.size(); ++i)
        if ((text[i] | 0x20) != word[i]) return false;
    return true;
}

// NaN, Infinity and -Infinity, in any letter case.
bool special_float(std::string_view text, double& v) noexcept {
    // These words are matched before the number parser runs, because finite_float refuses every
    // non-finite result. `v` is written only when the answer is true.
    if (same_word(text, "nan")) {
        v = std::numeric_limits<double>::quiet_NaN();
    } else if (same_word(text, "infinity")) {
        v = std::numeric_limits<double>::infinity();
    } else if (text.starts_with('-') && same_word(text.substr(1), "infinity")) {
        v = -std::numeric_limits<double>::infinity();
    } else {
        return false;
    }
    return true;
}

// A finite decimal text read straight into the column's width: a real read
// as a double first could round twice.
template <class F>
F finite_float(std::string_view text) {
    F v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Leftover characters are tested before the range, so "1e999x" is reported as not a number
    // while "1e999" is out of range. from_chars takes no leading plus sign, so "+1.5" is refused
    // here as well.
    if (text.empty() || end != text.data() + text.size()) unparsed("not a number");
    // The range is that of F: "1e40" fails for a real column but is accepted for a double one.
    if (ec == std::errc::result_out_of_range) unparsed("a number outside the column type's range");
    // from_chars also reads "nan(…)", "inf" and the like.
    if (ec != std::errc{} || !std::isfinite(v)) unparsed("not a number");
    return v;
}

void encode_float(std::string_view text, bool four, std::string& out) {
    double special = 0;
    const bool is_special = special_float(text, special);
    if (four) {
        const float f = is_special ? static_cast<float>(special) : finite_float<float>(text);
        uint32_t bits = 0;
        // Copying the bytes keeps the exact IEEE bit pattern, NaN and infinities included, which
        // put_be then orders from the most significant byte.
        std::memcpy(&bits, &f, 4);
        put_be(bits, 4, out);
    } else {
        const double v = is_special ? special : finite_float<double>(text);
        uint64_t bits = 0;
        std::memcpy(&bits, &v, 8);
        put_be(bits, 8, out);
    }
}

// A decimal text as the field of a decimal(precision, scale) column: more
// integer digits than the field holds, or a fraction it would cut, is
// refused rather than written as another number (the source's column may
// have been widened since the table was made).
void encode_decimal(std::string_view text, const Delivered& lane, std::string& out) {
    // Separates the digits that count from those that don't: the sign, leading zeros and trailing
    // zeros of the fraction take no room in the column. "-0123.40" leaves "123" and "4".
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    const size_t point = digits.find('.');
    std::string_view whole = digits.substr(0, point);
    std::string_view fraction = point == std::string_view::npos ? std::string_view{} : digits.substr(point + 1);
    while (!whole.empty() && whole.front() == '0') whole.remove_prefix(1);
    while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
    try {
        // Parsing comes before the digit count so that text which is no number is reported as a
        // plain bad cell. Counting first could blame it on a widened column and ask for a reload.
        wire::pgcopy::numeric_field_from_str(text, out);
    } catch (const Error& e) {
        unparsed(e.message());
    }
    const size_t scale = lane.s, precision = lane.p;
    // The whole part must fit in precision minus scale. For decimal(5, 2), "123.40" needs 3 + 2 =
    // 5 and fits, "1234.5" needs 4 + 2 = 6 and is refused, and "1.234" is refused for its third
    // decimal. The `true` marks the value as too wide, which makes encode_image ask for a reload.
    if (fraction.size() > scale || whole.size() + scale > precision)
        throw Unparsed{"a number of more digits than decimal(" + std::to_string(precision) + ", " +
                           std::to_string(scale) + ") holds",
                       true};
}

// "\x" and pairs of hex digits in either case, as PostgreSQL writes bytea.
void encode_bytes(std::string_view text, std::string& out) {
    if (!text.starts_with("\\x")) unparsed("a bytea value without the \\x prefix");
    const std::string_view hex = text.substr(2);
    // An odd count would leave the last byte half filled. A bare "\x" passes and yields an empty
    // field, which is distinct from null.
    if (hex.size() % 2 != 0) unparsed("bad hex: odd number of digits");
    std::string bytes(hex.size() / 2, '\0');
    for (size_t i = 0; i < hex.size(); ++i) {
        const int v = platform::hex_value(hex[i]);
        if (v < 0)
            unparsed("bad hex: invalid character '" + platform::utf8_lossy(hex.substr(i, 1)) + "' at position " +
                     std::to_string(i));
        // An even position stores the high half of a byte and the odd one after it adds the low
        // half: "4a" first stores 0x40, then 0x4a.
        bytes[i / 2] = static_cast<char>(i % 2 == 0 ? v << 4 : (static_cast<unsigned char>(bytes[i / 2]) | v));
    }
    wire::pgcopy::field(bytes, out);
}

bool is_int(uint32_t oid) noexcept { return oid == kInt2 || oid == kInt4 || oid == kInt8; }
// These types share the text lane as values, but not all of them can be keys: key_kind_known
// admits only text and varchar from this group.
bool is_text(uint32_t oid) noexcept {
    return oid == kText || oid == kVarchar || oid == kBpchar || oid == kName || oid == kJson || oid == kJsonb;
}

// Unlike drift, this does not ask for a reload: lane_of refuses the type whatever the destination
// column is, so loading the table afresh would end in the same error.
Error no_lane(std::string_view table, std::string_view column, uint32_t oid) {
    return Error::invalid_input("log_based: column '" + std::string(column) + "' of " + std::string(table) +
                                " (type oid " + std::to_string(oid) +
                                ") can't ride the iceberg parquet lane — cast it in a view, or leave it out of the "
                                "table followed into Iceberg");
}

// Marks the error as asking for a reload, because the destination's columns no longer suit the
// source and rebuilding the table is the remedy named in the message.
Error drift(std::string_view table, std::string_view column, std::string_view why) {
    return Error::invalid_input("log_based: iceberg table " + std::string(table) + ": column '" + std::string(column) +
                                "' " + std::string(why) + " — schema drift; " + refit_reload(table))
        .asking_reload();
}

}  // namespace

std::string refit_reload(std::string_view qualified) {
    return "drop table " + std::string(qualified) +
           " in the catalog (its state goes with it) and re-run to load it afresh";
}

Error bad_cell(std::string_view table, std::string_view column, std::string_view why) {
    return Error::transfer("log_based: " + std::string(table) + ": column '" + std::string(column) +
                           "': a value that does not parse on its iceberg lane (" + std::string(why) + ")");
}

// Reads both integer keys and the cells of integer columns. The sign is taken off first and the
// magnitude read unsigned, so a second sign as in "--5" is refused. Empty text, a lone sign,
// trailing characters and values outside 64 bits all give no value.
std::optional<int64_t> parse_int_key(std::string_view text) noexcept {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (negative) {
        if (v > kMax + 1) return std::nullopt;
        // The smallest value, -9223372036854775808, has a magnitude one above the largest positive
        // one, so it can't be made by negating a signed number and is returned as a constant.
        return v == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
    }
    if (v > kMax) return std::nullopt;
    return static_cast<int64_t>(v);
}

// Picks the encoding from the source type and insists that the destination column has the matching
// Iceberg type, with a mismatch reported as drift. The lane returned here steers both encode_cell
// and the Parquet encoder, so the two must agree on the width and form of each field.
Delivered lane_of(std::string_view table, std::string_view column, uint32_t oid, const ice::Type& field) {
    const auto want = [&](TypeId id, Delivered lane) {
        if (field.id != id)
            throw drift(table, column,
                        "is " + ice::type_text(field) + " in the destination but the source's type needs " +
                            ice::type_text(ice::Type::of(id)));
        return lane;
    };
    // Every integer width goes to a Long column, so even an int2 cell is written as eight bytes,
    // which is what encode_cell does for this lane.
    if (is_int(oid)) return want(TypeId::Long, Delivered::integer(8));
    if (is_text(oid)) return want(TypeId::String, Delivered::of(Tag::Text));
    switch (oid) {
        case kBool: return want(TypeId::Boolean, Delivered::of(Tag::Bool));
        case kFloat4: return want(TypeId::Float, Delivered::of(Tag::Float32));
        case kFloat8: return want(TypeId::Double, Delivered::of(Tag::Float64));
        case kDate: return want(TypeId::Date, Delivered::of(Tag::Date));
        case kTimestamp: return want(TypeId::Timestamp, Delivered::datetime(false));
        case kTimestamptz: return want(TypeId::Timestamptz, Delivered::datetime(true));
        case kUuid: return want(TypeId::String, Delivered::of(Tag::Uuid));
        case kNumeric:
            if (field.id != TypeId::Decimal)
                throw drift(table, column,
                            "is " + ice::type_text(field) +
                                " in the destination, which can't hold every numeric value exactly");
            // Precision and scale come from the destination, not the source. A source column
            // widened later therefore passes here and is noticed only when encode_decimal meets a
            // value that no longer fits.
            return Delivered::decimal(static_cast<uint16_t>(field.precision), static_cast<uint16_t>(field.scale));
        default: throw no_lane(table, column, oid);
    }
}

// Appends one non-null cell to `out` in the form its lane expects, or throws Unparsed. Nulls are
// handled by encode_image before this call. The lane decides the form; `oid` is consulted only to
// tell whether a timestamp carries an offset to strip.
void encode_cell(std::string_view text, uint32_t oid, const Delivered& lane, std::string& out) {
    switch (lane.tag) {
        case Tag::Int: {
            const std::optional<int64_t> v = parse_int_key(text);
            if (!v) unparsed("not an integer");
            put_be(static_cast<uint64_t>(*v), 8, out);
            return;
        }
        case Tag::Bool:
            if (text == "t" || text == "true") {
                wire::pgcopy::field(std::string_view("\x01", 1), out);
            } else if (text == "f" || text == "false") {
                // The explicit length is needed because a view built from the literal alone would
                // stop at the zero byte and be empty.
                wire::pgcopy::field(std::string_view("\x00", 1), out);
            } else {
                unparsed("a boolean other than t, true, f or false");
            }
            return;
        case Tag::Float32:
        case Tag::Float64: encode_float(text, lane.tag == Tag::Float32, out); return;
        case Tag::Decimal: encode_decimal(text, lane, out); return;
        case Tag::Date: encode_date(text, out); return;
        case Tag::DateTime: encode_timestamp(text, oid == kTimestamptz, out); return;
        case Tag::Uuid: encode_uuid(text, out); return;
        case Tag::Bytes: encode_bytes(text, out); return;
        // jsonb's binary form: the version byte 1, then the text.
        case Tag::Json: wire::pgcopy::field("\x01" + std::string(text), out); return;
        case Tag::Text: wire::pgcopy::field(text, out); return;
    }
}

// The number of key columns is judged first, since the type message names just one column. An
// empty `key_types` is reported as type 0.
Error key_refusal(std::span<const std::string> key_columns, std::span<const uint32_t> key_types) {
    if (key_columns.size() != 1) {
        std::string joined;
        for (const auto& c : key_columns) joined += (joined.empty() ? "" : ", ") + c;
        return Error::invalid_input("iceberg log_based needs a single-column primary key — the source PK is (" +
                                    joined + ")");
    }
    const uint32_t oid = key_types.empty() ? 0 : key_types[0];
    return Error::invalid_input("log_based: primary key '" + key_columns[0] + "' has type oid " + std::to_string(oid) +
                                " — iceberg equality deletes support integer, text/varchar and uuid keys");
}

// These are the types render_keys can turn into delete keys: integers as numbers, the others as
// text. Adding a type here means that function and lane_of must handle it too.
bool key_kind_known(uint32_t oid) noexcept { return is_int(oid) || oid == kText || oid == kVarchar || oid == kUuid; }

namespace {

// The member's key column, by which an Iceberg replica is keyed.
struct KeyColumn {
    size_t index = 0;
    bool integer = false;  // else text, varchar or uuid
};

// Running this before anything else touches the keys is what lets later code read element 0 of a
// key without asking how many columns it has. A missing type id becomes 0, which key_kind_known
// refuses.
KeyColumn key_column_of(const Layout& layout) {
    if (layout.key_idx.size() != 1) throw key_refusal(layout.key_columns, {});
    const size_t index = layout.key_idx[0];
    const uint32_t oid = index < layout.type_ids.size() ? layout.type_ids[index] : 0;
    if (!key_kind_known(oid)) throw key_refusal(layout.key_columns, std::span(&oid, 1));
    return {index, is_int(oid)};
}

// The member table as the catalog holds it now: still the table the run
// bound, and unpartitioned.
ice::TableMetadata load_member(IceUnit& unit, const std::string& bare, const platform::CancelToken& cancel) {
    // A table that is absent here is an error and not a reason to create one, because the
    // watermark says that earlier changes were already applied to it.
    std::optional<ice::TableMetadata> loaded = unit.conn().load_table(bare, cancel);
    if (!loaded)
        throw Error::transfer("log_based: iceberg table '" + bare +
                              "' has a watermark but is GONE — dropped mid-run? The next run re-bootstraps with a "
                              "full load");
    // The name alone doesn't prove identity: a table dropped and made again under the same name
    // has another uuid.
    unit.uuids().check(bare, loaded->table_uuid);
    if (!loaded->default_spec().fields.empty())
        throw Error::invalid_input("log_based: iceberg table '" + bare +
                                   "' is partitioned — change capture writes unpartitioned tables only");
    return std::move(*loaded);
}

// Each column's lane and Iceberg field id, in the layout's order.
struct ColumnLanes {
    std::vector<Delivered> lanes;
    std::vector<int32_t> ids;
};

// The lanes of `layout`'s columns in `schema`; other columns are schema
// drift. `shown`: the table with its namespace.
ColumnLanes lanes_of(const std::string& shown, const Layout& layout, const ice::Schema& schema) {
    const size_t width = layout.columns.size();
    // With equal counts and distinct names, finding each source column by name below also proves
    // that the destination has no extra one. The order of the columns may differ.
    if (schema.fields.size() != width)
        throw Error::invalid_input("log_based: iceberg table " + shown + " has " +
                                   std::to_string(schema.fields.size()) + " columns, the source " +
                                   std::to_string(width) + " — schema drift; " + refit_reload(shown))
            .asking_reload();
    ColumnLanes out;
    for (size_t i = 0; i < width; ++i) {
        const ice::NestedField* field = schema.field_named(layout.columns[i]);
        if (field == nullptr) throw drift(shown, layout.columns[i], "is missing from the destination");
        const uint32_t oid = i < layout.type_ids.size() ? layout.type_ids[i] : 0;
        out.lanes.push_back(lane_of(shown, layout.columns[i], oid, field->type));
        // Iceberg matches the columns of a data file by field id, so the ids are kept beside the
        // lanes and must stay in the same order as the layout's columns.
        out.ids.push_back(field->id);
    }
    return out;
}

// What rendering a window needs of its member table, settled once per
// window before its loops.
struct WindowPlan {
    std::string bare;   // the table's name in its namespace
    std::string shown;  // with its namespace
    // Only a reference, so the table window that owns the layout has to outlive the plan.
    const Layout& layout;
    KeyColumn key;
    ColumnLanes columns;
};

// One final state per key; the images that still miss unchanged TOAST
// values read them back from the source, and a key the source no longer
// has ends deleted rather than written with values it never had.
resolve::Resolved resolve_part(const TableWindow<Collapsed>& part, std::string_view source_table,
                               const resolve::Source* source, const platform::CancelToken& cancel) {
    // The source is needed only when an image is incomplete, so a window without such rows works
    // with a null `source`. The refetch edits `resolved` in place.
    resolve::Resolved resolved = resolve::resolve_window(part);
    if (resolve::has_partial(resolved)) {
        if (source == nullptr) throw Error::invalid_input("log_based: iceberg needs a Postgres source in this release");
        source->refetch_masked(resolved, *part.layout, source_table, cancel);
    }
    return resolved;
}

// Calls `add` with the key text of every key the window touched: each final
// state's, then each bare delete's.
template <class F>
void for_each_key(const resolve::Resolved& resolved, F&& add) {
    // Reading element 0 is enough because key_column_of has refused keys of more than one column.
    // The two sets together cover keys that end with an image and keys that end deleted.
    for (const auto& [key, fin] : resolved.finals) add(key.at(0));
    for (const Key* key : resolved.bare_deletes) add(key->at(0));
}

// Every key the window touched, to delete: its final image (if any) comes
// back. A truncating window drops every earlier file: no key is left to
// delete.
void render_keys(const WindowPlan& plan, const resolve::Resolved& resolved, ice::CdcWindow& window) {
    if (window.truncate) return;
    if (plan.key.integer) {
        for_each_key(resolved, [&](std::string_view text) {
            const std::optional<int64_t> v = parse_int_key(text);
            // One unreadable key fails the whole window; skipping it would leave its old row in
            // the table.
            if (!v) throw bad_cell(plan.bare, plan.layout.columns[plan.key.index], "a key that is not an integer");
            window.int_keys.push_back(*v);
        });
    } else {
        for_each_key(resolved, [&](std::string_view text) {
            // Text, varchar and uuid keys all pass through here as text, matching the String
            // columns that lane_of gives them.
            if (!platform::is_valid_utf8(text)) throw Error::transfer("log_based: non-UTF8 key value");
            window.text_keys.emplace_back(text);
        });
    }
}

// Uses the same test as render_data_file for which states have an image, so the count can serve as
// the number of rows the encoder must report.
uint64_t count_images(const resolve::Resolved& resolved) {
    uint64_t images = 0;
    for (const auto& [key, fin] : resolved.finals)
        if (resolve::image_of(fin) != nullptr) ++images;
    return images;
}

Error parquet_error(const std::string& bare, const Error& e) {
    return Error::transfer("log_based: " + bare + ": the window's parquet file: " + e.message());
}

// One final image as a binary COPY tuple, each cell on its column's lane.
void encode_image(const WindowPlan& plan, const Cells& cells, std::string& copy) {
    const size_t width = plan.layout.columns.size();
    // The loop below indexes the cells, type ids and lanes by the same position, so an image of
    // another width can't be matched to columns.
    if (cells.size() != width)
        throw Error::transfer("internal: " + plan.bare + ": a row image of " + std::to_string(cells.size()) +
                              " cells for " + std::to_string(width) + " columns");
    wire::pgcopy::tuple_start(static_cast<int16_t>(width), copy);
    for (size_t i = 0; i < width; ++i) {
        const wire::pgoutput::Cell& cell = cells[i];
        if (std::holds_alternative<wire::pgoutput::NullCell>(cell)) {
            // In binary COPY a field length of -1 means null and no bytes follow it. An empty
            // string has length 0 instead.
            copy.append("\xff\xff\xff\xff", 4);
            continue;
        }
        const auto* value = std::get_if<wire::SharedBytes>(&cell);
        // A cell that is neither null nor bytes is an unchanged TOAST value, for which there is
        // nothing to write.
        if (value == nullptr) throw unchanged_cell_error();
        try {
            encode_cell(value->text(), plan.layout.type_ids[i], plan.columns.lanes[i], copy);
        } catch (const Unparsed& u) {
            // Both cases name the column and reason, but only a value too wide for its decimal
            // asks for a reload; text that can't be parsed would fail again after one. The
            // half-written tuple in `copy` is never pushed, since the exception ends the
            // rendering.
            const Error bad = bad_cell(plan.bare, plan.layout.columns[i], u.why);
            if (!u.widened) throw bad;
            throw Error::transfer(bad.message() + " — the source's column was widened since the table was made; " +
                                  refit_reload(plan.shown))
                .asking_reload();
        }
    }
}

// The window's Parquet data file, fed a binary COPY stream a megabyte of
// fields at a time, so the window is held once as its images and once in
// the encoder's columns, never a third time as one COPY stream.
class DataFile {
public:
    // The COPY header must be the first thing in the buffer, so it is written here before any
    // tuple. The order of use is then copy and filled for each row, and finish once.
    explicit DataFile(const WindowPlan& plan) : bare_(plan.bare) {
        try {
            encoder_.emplace(wire::ParquetEncoder::new_ext(plan.layout.columns, plan.columns.lanes, std::nullopt,
                                                           plan.columns.ids, std::nullopt, RowGroupSize::Mib24,
                                                           ice::kParquetTarget));
        } catch (const Error& e) {
            throw parquet_error(bare_, e);
        }
        // Room for 1,310,720 bytes: the push threshold of 1,048,576 plus a quarter, so that the
        // tuple which crosses the threshold often fits without the buffer growing.
        copy_.reserve(kPushAt + (kPushAt >> 2));
        wire::pgcopy::header(copy_);
    }

    // Where the next tuple goes; `filled` after it hands a full buffer on.
    std::string& copy() { return copy_; }
    void filled() {
        // Checked between tuples, so a chunk ends on a whole row. A single large row can make the
        // buffer exceed the threshold, since nothing splits it.
        if (copy_.size() >= kPushAt) push();
    }

    // The file's bytes, once the encoder took all `rows`.
    std::string finish(uint64_t rows) {
        // The trailer goes out with the last rows, so this push happens however little the buffer
        // holds. The encoder can be closed only after it has received everything.
        wire::pgcopy::trailer(copy_);
        push();
        // Assigning a new string gives the buffer's memory back before the encoder finishes the
        // file, where clear would usually keep it.
        copy_ = std::string();
        try {
            (void)encoder_->finish_file();
        } catch (const Error& e) {
            throw parquet_error(bare_, e);
        }
        // Rows lost between COPY and Parquet would otherwise vanish silently, as their keys are
        // deleted by the same window.
        if (consumed_ != rows)
            throw Error::transfer("log_based: " + bare_ + ": the parquet encoder took " + std::to_string(consumed_) +
                                  " of " + std::to_string(rows) + " rows — bug");
        const std::vector<uint8_t> bytes = encoder_->out().take_all();
        return std::string(bytes.begin(), bytes.end());
    }

private:
    static constexpr size_t kPushAt = size_t{1} << 20;

    void push() {
        try {
            // The encoder's return value is added up as rows taken, which finish compares with the
            // expected number.
            consumed_ += encoder_->push({reinterpret_cast<const uint8_t*>(copy_.data()), copy_.size()});
        } catch (const Error& e) {
            throw parquet_error(bare_, e);
        }
        copy_.clear();
    }

    // Refers to the string inside the plan, which must outlive this object.
    const std::string& bare_;
    std::optional<wire::ParquetEncoder> encoder_;
    std::string copy_;
    uint64_t consumed_ = 0;
};

// The window's `images` final images as one Parquet data file.
std::string render_data_file(const WindowPlan& plan, const resolve::Resolved& resolved, uint64_t images) {
    DataFile file(plan);
    for (const auto& [key, fin] : resolved.finals) {
        const Cells* cells = resolve::image_of(fin);
        if (cells == nullptr) continue;
        // An image can be present and still lack values, so the state's kind is checked as well
        // before its cells are encoded.
        if (std::holds_alternative<resolve::Partial>(fin))
            throw Error::transfer("log_based: " + plan.bare + ": unchanged-TOAST cell survived the refetch — bug");
        encode_image(plan, *cells, file.copy());
        file.filled();
    }
    return file.finish(images);
}

// The window as one commit's content: the keys to delete and the data file
// of the final images. None when it changes nothing: only the watermark
// moves. Every value is encoded before anything is stored.
std::optional<ice::CdcWindow> render_window(const WindowPlan& plan, const resolve::Resolved& resolved, bool truncate,
                                            uint64_t position) {
    ice::CdcWindow window;
    window.lsn = position;
    window.truncate = truncate;
    // Keys come before images, so a bad key fails the window before the costlier Parquet work.
    // With two keys ending in images and one bare delete, the result holds three keys to delete
    // and a file of two rows.
    render_keys(plan, resolved, window);
    const uint64_t images = count_images(resolved);
    if (images > 0) {
        window.data = render_data_file(plan, resolved, images);
        // Without images a window still counts if it has keys to delete or a truncation; `data` is
        // then never assigned.
        window.rows = images;
    } else if (window.int_keys.empty() && window.text_keys.empty() && !window.truncate) {
        return std::nullopt;
    }
    return window;
}

// Stages the rendered window in the unit, bound to the member table as it
// was loaded; the unit's close commits it.
void write_window(IceUnit& unit, std::string_view dest_table, ice::TableMetadata loaded, const WindowPlan& plan,
                  ice::CdcWindow window, const platform::CancelToken& cancel) {
    // The storage is worked out first because the next statement moves `loaded` away.
    ice::TableStorage storage = ice::storage_for(unit.conn(), loaded);
    ice::CdcBound bound{std::move(loaded),
                        unit.conn(),
                        plan.bare,
                        std::move(storage.s3),
                        std::move(storage.location),
                        std::move(storage.key_prefix),
                        plan.layout.columns,
                        plan.columns.lanes,
                        plan.columns.ids};
    unit.stage(dest_table, std::move(bound), plan.key.index, std::move(window), cancel);
}

}  // namespace

// Applies one member table's window to the unit and returns the event count with the watermark to
// record. The checks run from cheap to costly: cell format, key, destination table and column
// lanes are all settled before the source may be asked for missing values. Any failure throws, so
// no watermark is returned for a window that was not rendered and staged.
Applied apply_unit(IceUnit& unit, std::string_view dest_table, std::string_view source_id,
                   const TableWindow<Collapsed>* part, uint64_t position, bool binary, std::string_view source_table,
                   const resolve::Source* source, const platform::CancelToken& cancel) {
    const auto applied = [&](uint64_t events) {
        return Applied{events,
                       lease::Watermark::set(std::string(dest_table), std::string(source_id), position, events)};
    };
    // No changes for this table: the catalog is not read, yet the watermark still moves to
    // `position` with zero events.
    if (part == nullptr) return applied(0);
    if (binary)
        throw Error::transfer("internal: " + std::string(dest_table) +
                              ": a window of binary cells reached the iceberg apply, which takes text cells only");
    const Layout& layout = *part->layout;
    const KeyColumn key = key_column_of(layout);
    // The bare name is used for the catalog lookup and the qualified one for messages, so `shown`
    // must be built before `bare` is moved into the plan.
    std::string bare(short_name(dest_table));
    ice::TableMetadata loaded = load_member(unit, bare, cancel);
    std::string shown = unit.conn().namespace_name() + "." + bare;
    ColumnLanes columns = lanes_of(shown, layout, loaded.current_schema());
    const WindowPlan plan{std::move(bare), std::move(shown), layout, key, std::move(columns)};

    const resolve::Resolved resolved = resolve_part(*part, source_table, source, cancel);
    std::optional<ice::CdcWindow> window = render_window(plan, resolved, part->body.truncate, position);
    // `loaded` is given up only when there is something to stage. A window that cancels itself out
    // skips this, and its events are still counted in the result.
    if (window) write_window(unit, dest_table, std::move(loaded), plan, std::move(*window), cancel);
    return applied(part->body.events);
}

}  // namespace quarry::logbased::dest_iceberg
