/*
 * Decodes the bodies of MySQL row-based binlog events into row tuples whose cells are text. The
 * parse_ functions read an event's fixed layout through R, a bounds-checked reader whose position
 * is the only state a decode carries forward. Rows cannot be decoded alone: parse_table_map yields
 * the columns' type codes and metadata, complete adds signedness, binary flags and labels from the
 * catalog, and read_rows then walks the images with that map. read_row uses the bitmaps to decide
 * which cells hold bytes and hands those to decode_cell or skip_cell, which must consume exactly
 * the cell's stored size, since nothing in the body marks where the next cell starts.
 */
#include "core/wire/my/mybinlog.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/common/civil_date.h"
#include "core/common/civil_text.h"
#include "core/wire/codec/decimal_digits.h"
#include "core/wire/codec/pgmytsv.h"
#include "platform/hex.h"
#include "platform/utf8.h"

namespace quarry::wire::mybinlog {

namespace {

// The shared exit for damaged or unreadable input in this decoder: it throws, so callers need no
// error return and code after a call can rely on the check.
[[noreturn]] void fail(std::string_view inner) { throw Error::transfer("mysql binlog: " + std::string(inner)); }

[[noreturn]] void unsupported(uint8_t code) {
    const char hex[] = {'0', 'x', platform::kHexLower[code >> 4], platform::kHexLower[code & 15], 0};
    fail(std::string("unsupported column type ") + hex);
}

// Used for schema, table, column and file names and for statements, where invalid UTF-8 is
// replaced. Cell values do not go through it, because put_bytes must keep their bytes unchanged.
std::string lossy(std::span<const uint8_t> bytes) {
    return platform::utf8_lossy({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

// Little-endian integer of up to 8 bytes: {0x01, 0x02} gives 0x0201. An empty span gives 0.
// Lengths, ids and plain integers use this order; the packed temporal types and decimals use be.
uint64_t le(std::span<const uint8_t> b) noexcept {
    uint64_t v = 0;
    for (size_t i = b.size(); i-- > 0;) v = (v << 8) | b[i];
    return v;
}

// Big-endian counterpart: {0x01, 0x02} gives 0x0102.
uint64_t be(std::span<const uint8_t> b) noexcept {
    uint64_t v = 0;
    for (uint8_t c : b) v = (v << 8) | c;
    return v;
}

// Bytes needed for n bits, rounded up: 8 bits take 1 byte, 9 take 2. Adding 7 before dividing
// could wrap for a huge count read from the body, so the remainder is tested instead.
size_t bitmap_bytes(uint64_t n) noexcept { return static_cast<size_t>(n / 8 + (n % 8 != 0 ? 1 : 0)); }

// Bit j with the lowest bit of each byte first, so bit 9 is the second lowest of byte 1. A
// position past the end of the map reads as unset instead of reading out of bounds.
bool bit(std::span<const uint8_t> map, size_t j) noexcept {
    return j / 8 < map.size() && ((map[j / 8] >> (j % 8)) & 1) != 0;
}

// `width`: a binary column's fixed byte length; the log drops trailing zero
// bytes of BINARY(n) values, which the column itself always holds.
void put_bytes(const ColDef& col, std::span<const uint8_t> bytes, std::string& out, size_t width = 0) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (col.binary) {
        // Raw bytes would be misread by a COPY and could not be told from text
        // by the MySQL apply: both read this bytea form.
        out += "\\x";
        platform::append_hex(text, platform::kHexLower, out);
        // Two hex digits per missing byte: a 4-byte column whose log holds 61 62 becomes
        // \x61620000. The default width of 0 adds no padding, which suits the variable-length
        // types.
        if (width > bytes.size()) out.append(2 * (width - bytes.size()), '0');
    } else {
        out.append(text);
    }
}

// The non-finite spellings are written here, so push_float receives finite numbers only. `single`
// tells it that the value came from a 4-byte float.
void put_float(double v, bool single, std::string& out) {
    if (std::isnan(v)) {
        out += "NaN";
    } else if (std::isinf(v)) {
        out += v > 0 ? "inf" : "-inf";
    } else {
        pgmytsv::push_float(v, single, out);
    }
}

void put_clock_parts(std::string& out, unsigned h, unsigned m, unsigned s) {
    char buf[9];
    char* p = put_2digits(buf, h);
    *p++ = ':';
    p = put_2digits(p, m);
    *p++ = ':';
    p = put_2digits(p, s);
    out.append(buf, p);
}

// The buffer takes the longest year text plus the six characters of "-MM-DD". Zero months and days
// are written as they stand, which zero dates kept as text depend on.
void put_date(std::string& out, uint64_t year, unsigned month, unsigned day) {
    char buf[kMaxYearText + 6];
    char* p = put_year(buf, year);
    p = put_month_day(p, month, day);
    out.append(buf, p);
}

// Stored bytes of r leftover decimal digits.
constexpr std::array<size_t, 10> kDigBytes = {0, 1, 1, 2, 2, 3, 3, 4, 4, 4};

// The integer and fraction digits are stored separately, 9 digits to 4 big-endian bytes, with
// leftover digits in a shorter group at the outer ends. The top bit is flipped, and a negative
// value has its bytes inverted. With precision 5 and scale 2, the bytes 7F 84 D2 have the top bit
// clear, so the value is negative; flipping it gives FF 84 D2, inverting gives 00 7B 2D, and the
// text is -123.45.
void decode_newdecimal(R& r, const ColDef& col, std::string& out) {
    const unsigned p = col.meta >> 8;
    const unsigned s = col.meta & 0xff;
    // Precision 0 stores no bytes at all; a scale above the precision is a
    // damaged map. Neither can be read, so both are refused as unsupported.
    if (p == 0 || s > p) unsupported(col.type_code);
    const unsigned i = p - s;
    const size_t size = (i / 9 + s / 9) * 4 + kDigBytes[i % 9] + kDigBytes[s % 9];
    const auto stored = r.take(size);
    // Precision is one byte, so at most 255 digits are stored; these take no more than 115 bytes
    // and fit here. The copy is needed because the sign handling changes bytes, while the body is
    // borrowed and const.
    std::array<uint8_t, 128> b{};
    std::memcpy(b.data(), stored.data(), size);
    // The sign has to be read before the flip on the next line. Precision is at least 1 here, so
    // b[0] is a stored byte.
    const bool negative = (b[0] & 0x80) == 0;
    b[0] ^= 0x80;
    if (negative)
        for (size_t k = 0; k < size; ++k) b[k] = static_cast<uint8_t>(~b[k]);
    if (negative) out.push_back('-');
    size_t at = 0;
    bool printed = false;
    // Prints one integer group. Leading zero groups are dropped and the first non-zero group is
    // written without padding, but later ones need their full width: groups 1 and 5 give
    // 1000000005, not 15.
    const auto group = [&](size_t width, unsigned digits) {
        const uint64_t v = be({b.data() + at, width});
        at += width;
        if (printed) {
            push_padded(out, v, digits);
        } else if (v != 0) {
            append_decimal(v, out);
            printed = true;
        }
    };
    if (i % 9 > 0) group(kDigBytes[i % 9], i % 9);
    for (unsigned g = 0; g < i / 9; ++g) group(4, 9);
    // All integer groups were zero, or there were none because the scale equals the precision; the
    // text still needs a digit before the point.
    if (!printed) out.push_back('0');
    if (s > 0) {
        out.push_back('.');
        for (unsigned g = 0; g < s / 9; ++g) {
            push_padded(out, be({b.data() + at, 4}), 9);
            at += 4;
        }
        if (s % 9 > 0) push_padded(out, be({b.data() + at, kDigBytes[s % 9]}), s % 9);
    }
}

// Rebuilds one signed number, with hours, minutes and seconds above the low 24 bits and
// microseconds within them, whatever precision was stored. The sign is taken from that whole
// number, so a time less than a second below zero keeps its minus.
void decode_time2(R& r, uint16_t fsp, std::string& out) {
    const auto i = static_cast<int64_t>(be(r.take(3)));
    constexpr int64_t k24 = int64_t{1} << 24;
    int64_t packed = 0;
    // The three bytes are stored with 0x800000 added so that they sort as unsigned; removing it
    // gives the signed whole part.
    int64_t n = i - 0x800000;
    switch (fsp) {
        case 0: packed = n * k24; break;
        case 1:
        case 2: {
            int64_t frac = r.u8();
            // A negative time is stored as one borrowed number, so its whole part is one too low
            // and its fraction counts up from there. The bytes 7F FF FF FF with fsp 2 give n = -1
            // and frac = 255; they become 0 and -1, so packed is -10000 and the text is
            // -00:00:00.01.
            if (n < 0 && frac != 0) {
                n += 1;
                frac -= 256;
            }
            packed = n * k24 + frac * 10000;
            break;
        }
        case 3:
        case 4: {
            auto frac = static_cast<int64_t>(be(r.take(2)));
            // The same borrow as for the one-byte fraction, with a range of 65536 for two bytes.
            // The unit is a ten-thousandth of a second, hence the factor 100.
            if (n < 0 && frac != 0) {
                n += 1;
                frac -= 65536;
            }
            packed = n * k24 + frac * 100;
            break;
        }
        // Here all six bytes form one offset number, so a single subtraction restores the sign and
        // no borrow has to be undone.
        default: packed = i * k24 + static_cast<int64_t>(be(r.take(3))) - 0x800000000000; break;
    }
    const uint64_t a = packed < 0 ? static_cast<uint64_t>(-packed) : static_cast<uint64_t>(packed);
    const uint64_t hms = a >> 24;
    // Hours take 10 bits above 6 bits each of minutes and seconds. They can pass 99, so such
    // values are written in full below instead of through the two-digit writer.
    const auto hour = static_cast<unsigned>((hms >> 12) % 1024);
    if (packed < 0) out.push_back('-');
    if (hour <= 99) {
        char buf[2];
        out.append(buf, put_2digits(buf, hour));
    } else {
        append_decimal(hour, out);
    }
    out.push_back(':');
    char buf[5];
    char* p = put_2digits(buf, static_cast<unsigned>((hms >> 6) % 64));
    *p++ = ':';
    p = put_2digits(p, static_cast<unsigned>(hms % 64));
    out.append(buf, p);
    push_frac(out, static_cast<uint32_t>(a % k24), fsp);
}

// A zero date of a column that reads them as NULL: false, or the refusal of
// that NULL.
bool zero_date_null(const ColDef& col, std::string text) {
    if (col.null_refused) throw ZeroDateCell{0, std::move(text), {}};
    return false;
}

// MySQL stores its zero timestamp as second 0 of the epoch, which no other
// timestamp can be (the type starts one second later).
bool put_timestamp(std::string& out, int64_t seconds, uint32_t micros, const ColDef& col) {
    if (seconds != 0 || micros != 0) {
        fmt_epoch(out, seconds, micros);
        return true;
    }
    if (col.zero_dates_null) return zero_date_null(col, "0000-00-00 00:00:00");
    out += "0000-00-00 00:00:00+00";
    return true;
}

// The index takes one byte when `pack` is 1 and two bytes for any other value.
void decode_enum(R& r, const ColDef& col, unsigned pack, std::string& out) {
    render_enum(col.labels, pack == 1 ? r.u8() : r.u16le(), out);
}

void decode_set(R& r, const ColDef& col, unsigned pack, std::string& out) {
    const auto bytes = r.take(std::max(pack, 1u));
    // All `pack` bytes are consumed to keep the reader aligned, but at most the first 8 count, as
    // the mask is 64 bits wide.
    render_set(col.labels, le(bytes.first(std::min<size_t>(bytes.size(), 8))), out);
}

}  // namespace

uint8_t R::u8() {
    if (pos >= data.size()) fail("truncated u8");
    return data[pos++];
}

std::span<const uint8_t> R::take(size_t n) {
    // Compares against what is left rather than computing pos + n, which could wrap for a huge
    // length read from the body. This relies on pos never passing data.size(), so code that sets
    // pos directly must check first. The returned span borrows the body.
    if (n > data.size() - pos) fail("truncated slice");
    const auto s = data.subspan(pos, n);
    pos += n;
    return s;
}

uint16_t R::u16le() { return static_cast<uint16_t>(le(take(2))); }
uint32_t R::u32le() { return static_cast<uint32_t>(le(take(4))); }

// A length-encoded integer: the first byte is either the value itself or a marker for 2, 3 or 8
// following bytes. FC 2C 01 gives 300. The remaining first bytes, 0xFB and 0xFF included, are
// returned as plain values.
uint64_t R::lenenc() {
    const uint8_t b = u8();
    switch (b) {
        case 0xFC: return le(take(2));
        case 0xFD: return le(take(3));
        case 0xFE: return le(take(8));
        default: return b;
    }
}

std::pair<std::string, std::string> parse_query(std::span<const uint8_t> body) {
    R r{body};
    (void)r.take(8);  // thread id, execution time
    // The schema's length comes well before its text: the error code and the variable-length
    // status block lie between, so it is kept until they are passed.
    const uint8_t schema_len = r.u8();
    (void)r.take(2);  // error code
    const uint16_t status_len = r.u16le();
    (void)r.take(status_len);
    std::string schema = lossy(r.take(schema_len));
    (void)r.u8();
    // The byte skipped above ends the schema name and is not covered by its length. The statement
    // has no length of its own and runs to the end of the body.
    return {std::move(schema), lossy(body.subspan(r.pos))};
}

std::pair<uint64_t, std::string> parse_rotate(std::span<const uint8_t> body) {
    R r{body};
    const uint64_t position = le(r.take(8));
    return {position, lossy(body.subspan(r.pos))};
}

// Reads the sections in stored order: ids and names, one type byte per column, the packed
// metadata, the null bitmap, then optional fields. The catalog's flags and labels stay at their
// defaults until complete fills them.
TableMap parse_table_map(std::span<const uint8_t> body) {
    R r{body};
    TableMap map;
    map.table_id = le(r.take(6));
    (void)r.take(2);  // flags
    const uint8_t schema_len = r.u8();
    map.schema = lossy(r.take(schema_len));
    (void)r.u8();
    const uint8_t table_len = r.u8();
    map.table = lossy(r.take(table_len));
    (void)r.u8();
    const uint64_t n = r.lenenc();
    // The type codes bound the count by the body's length before anything is sized by it.
    const auto types = r.take(static_cast<size_t>(std::min<uint64_t>(n, std::numeric_limits<size_t>::max())));
    const uint64_t meta_len = r.lenenc();
    // The metadata gets its own reader, so a column that asks for too much fails instead of
    // running into the null bitmap. How many bytes a column takes depends on its type, so a wrong
    // case below would shift the metadata of each later column.
    R meta{r.take(static_cast<size_t>(std::min<uint64_t>(meta_len, std::numeric_limits<size_t>::max())))};
    const auto nulls = r.take(bitmap_bytes(n));
    map.cols.resize(types.size());
    for (size_t j = 0; j < types.size(); ++j) {
        ColDef& c = map.cols[j];
        c.type_code = types[j];
        switch (c.type_code) {
            case 4:
            case 5:
            case 17:
            case 18:
            case 19:
            case 245:
            case 249:
            case 250:
            case 251:
            case 252:
            case 255:
                if (meta.left() < 1) fail("meta underflow");
                c.meta = meta.u8();
                break;
            case 0:
            case 16:
            case 246:
            case 247:
            case 248:
            case 254:
                if (meta.left() < 2) fail("meta underflow");
                // Read high byte first, so that the first stored byte lands in meta >> 8. For type
                // 246, the bytes 0A 02 become 0x0A02: precision 10, scale 2.
                c.meta = static_cast<uint16_t>(be(meta.take(2)));
                break;
            case 15:
            case 253:
                if (meta.left() < 2) fail("meta underflow");
                // This pair is one little-endian number, the column's maximum byte length, which
                // decode_cell compares with 255.
                c.meta = meta.u16le();
                break;
            // The other types store no metadata, so nothing is read and meta stays 0.
            default: break;
        }
        c.nullable = bit(nulls, j);
    }
    // Optional metadata: (type, length, value) fields; type 4 holds the
    // column names. A map without them, or with fields this reader does not
    // know, is read as before.
    try {
        while (r.left() > 0) {
            const uint8_t type = r.u8();
            const uint64_t len = r.lenenc();
            // The field is taken whole before its type is looked at, so unknown fields are stepped
            // over. A length beyond the body is cut to what is left.
            R field{r.take(static_cast<size_t>(std::min<uint64_t>(len, r.left())))};
            if (type != 4) continue;
            std::vector<std::string> names;
            while (field.left() > 0) names.push_back(lossy(field.take(static_cast<size_t>(field.lenenc()))));
            // Names are matched to columns by position, so a list of another length is ignored
            // rather than assigned to the wrong columns.
            if (names.size() == map.cols.size()) map.names = std::move(names);
        }
    } catch (const Error&) {
        // By now the columns are fully read; damage in the optional part costs the names and
        // leaves the map usable.
        map.names.clear();
    }
    return map;
}

// A column the schema has no entry for becomes signed, non-binary and without labels. Without
// labels, a later SET cell or non-zero ENUM index is refused. The zero-date flags are not touched
// here.
void complete(TableMap& map, const TableSchema& schema) {
    for (size_t j = 0; j < map.cols.size(); ++j) {
        ColDef& c = map.cols[j];
        c.is_unsigned = j < schema.is_unsigned.size() && schema.is_unsigned[j];
        c.binary = j < schema.binary.size() && schema.binary[j];
        c.labels = j < schema.labels.size() ? schema.labels[j] : nullptr;
    }
}

// Compares the positions both sides have; a difference in column count is not reported. Entries
// with code 0 expect nothing and pass.
std::optional<std::pair<size_t, std::string>> map_mismatch(const TableMap& map, const TableSchema& schema) {
    for (size_t j = 0; j < map.cols.size() && j < schema.map_types.size(); ++j) {
        const MapType& want = schema.map_types[j];
        const ColDef& got = map.cols[j];
        if (want.code == 0) continue;
        uint8_t code = got.type_code;
        uint16_t meta = got.meta;
        if (code == 254) {
            // A CHAR's real type and length share its two metadata bytes.
            const unsigned h = meta >> 8;
            const unsigned l = meta & 0xff;
            // Bits 0x30 of the high byte are set for lengths below 256; a longer length stores its
            // two extra bits there, inverted. For 0xCEFC, h is 0xCE and l is 252: the bits are 0,
            // so 0x30 << 4 adds 768 and the length is 1020, while 0xCE | 0x30 restores type 254.
            // decode_cell undoes the packing in the same way, so the two must agree.
            if ((h & 0x30) != 0x30) {
                meta = static_cast<uint16_t>(l + (((h & 0x30) ^ 0x30) << 4));
                code = static_cast<uint8_t>(h | 0x30);
            } else {
                code = static_cast<uint8_t>(h);
                meta = static_cast<uint16_t>(l);
            }
            // For these two types the low byte is a storage size, not a length, so it is cleared
            // before the comparison.
            if (code == 247 || code == 248) meta = 0;
        }
        // The alias is compared with the code as logged, not the unpacked one. Expected metadata
        // that is absent matches whatever the map carries.
        const bool same = (code == want.code && (!want.meta || meta == *want.meta)) ||
                          (want.alias != 0 && got.type_code == want.alias);
        if (!same)
            return std::pair{
                j, "type code " + std::to_string(got.type_code) + " with metadata " + std::to_string(got.meta)};
    }
    return std::nullopt;
}

// Reads the event header and the column bitmaps once, then decodes images until the body ends, as
// the event carries no row count. `map` must be the completed map of the same table, because the
// images carry no types.
uint64_t read_rows(std::span<const uint8_t> body, uint8_t type_code, const TableMap& map, const RowSink& row,
                   std::span<const uint8_t> before_cols, bool* whole) {
    enum class Kind { Insert, Update, Delete };
    Kind kind{};
    bool v2 = false;
    switch (type_code) {
        case 23:
        case 30: kind = Kind::Insert; break;
        case 24:
        case 31: kind = Kind::Update; break;
        case 25:
        case 32: kind = Kind::Delete; break;
        default: fail("not a rows event");
    }
    v2 = type_code >= 30;
    R r{body};
    const uint64_t table_id = le(r.take(6));
    (void)r.take(2);  // flags
    if (v2) {
        if (body.size() < 10) fail("truncated slice");
        const uint16_t extra = r.u16le();
        // The extra block's length includes its own two bytes, which start at offset 8; so 2 means
        // nothing follows and the position stays at 10. The size check comes first because pos is
        // set directly here and must stay within the body.
        if (extra > 1) {
            if (body.size() < 8 + size_t{extra}) fail("truncated slice");
            r.pos = 8 + size_t{extra};
        }
    }
    const uint64_t n = r.lenenc();
    // The count sizes the bitmaps and indexes the map's columns, so it is checked before either
    // use. Fewer columns than the map has are accepted, but `whole` is then false.
    if (n == 0 || n > map.cols.size())
        fail("rows event declares " + std::to_string(n) + " columns but its table map declares " +
             std::to_string(map.cols.size()) + " — the event does not belong to that map, or the frame is damaged");
    const auto cols = std::span<const ColDef>(map.cols);
    const auto first = r.take(bitmap_bytes(n));
    // An update has one bitmap for its before images and one for its after images, since the two
    // may carry different columns.
    const auto second = kind == Kind::Update ? r.take(bitmap_bytes(n)) : std::span<const uint8_t>{};
    if (whole != nullptr) {
        const auto full = [n](std::span<const uint8_t> present) {
            for (size_t j = 0; j < n; ++j)
                if (!bit(present, j)) return false;
            return true;
        };
        *whole = n == map.cols.size() && full(first) && (kind != Kind::Update || full(second));
    }
    if (!before_cols.empty() && before_cols.size() != map.cols.size()) fail("before_cols does not match the map");
    while (r.pos < body.size()) {
        const size_t start = r.pos;
        switch (kind) {
            case Kind::Insert: row(std::nullopt, read_row(r, cols, first, n)); break;
            case Kind::Delete: row(read_row(r, cols, first, n, before_cols), std::nullopt); break;
            case Kind::Update: {
                // Kept in a local because the before image comes first in the body: as two
                // arguments of one call, the images could be read in either order. Only the before
                // image is narrowed by before_cols.
                Tuple before = read_row(r, cols, first, n, before_cols);
                row(std::move(before), read_row(r, cols, second, n));
                break;
            }
        }
        // An image whose bitmap marks no column present takes no null bitmap and no cells, so the
        // loop would not advance.
        if (r.pos == start)
            fail(
                "rows event stopped consuming bytes with data still left — a row that reads nothing would "
                "repeat for ever, so the frame is refused as damaged");
    }
    return table_id;
}

// Produces one cell per column: Unchanged when the image lacks it or `read` passes over it, Null,
// or Value with a range in the shared text. A refused zero date does not stop the loop, so the
// reader ends after the row and the exception can carry the whole tuple.
Tuple read_row(R& r, std::span<const ColDef> cols, std::span<const uint8_t> present, size_t n,
               std::span<const uint8_t> read) {
    n = std::min(n, cols.size());
    size_t count = 0;
    for (size_t j = 0; j < n; ++j) count += bit(present, j) ? 1 : 0;
    // The null bitmap has a bit per present column, not per table column. With columns 0 and 2
    // present out of three, column 2 is bit 1.
    const auto nulls = r.take(bitmap_bytes(count));
    // The cells and the text of a row are rendered into this thread's
    // scratch buffers and copied once into one block of their exact size; a
    // buffer grown by a large row is let go afterwards.
    constexpr size_t kScratchKept = size_t{1} << 20;
    thread_local std::string scratch;
    thread_local std::vector<CellSpan> scratch_cells;
    // Their addresses taken once: each use of a thread_local in a shared
    // module is a call to find it.
    std::string& buf = scratch;
    std::vector<CellSpan>& cells = scratch_cells;
    buf.clear();
    // Clears what the previous row on this thread left behind.
    cells.assign(n, CellSpan{});
    size_t k = 0;
    std::optional<ZeroDateCell> refused;
    for (size_t j = 0; j < n; ++j) {
        CellSpan& cell = cells[j];
        if (!bit(present, j)) {
            cell.kind = CellKind::Unchanged;
            continue;
        }
        // k moves on for each present column, whatever becomes of the cell; otherwise later
        // columns would test the wrong bit. This test precedes skipping and decoding because a
        // null cell has no stored bytes.
        if (bit(nulls, k++)) {
            cell.kind = CellKind::Null;
            continue;
        }
        if (j < read.size() && read[j] == 0) {
            skip_cell(r, cols[j]);
            cell.kind = CellKind::Unchanged;
            continue;
        }
        const size_t start = buf.size();
        bool value = false;
        try {
            value = decode_cell(r, cols[j], buf);
        } catch (ZeroDateCell& zero) {
            // The rest of the row is read too: the refusal names its key.
            if (!refused) {
                refused = std::move(zero);
                refused->column = j;
            }
        }
        if (!value) {
            cell.kind = CellKind::Null;
            continue;
        }
        cell.kind = CellKind::Value;
        cell.start = static_cast<uint32_t>(start);
        cell.len = static_cast<uint32_t>(buf.size() - start);
    }
    // Must come before the scratch buffer is released, since the cells are offsets into it.
    Tuple row = Tuple::packed(cells, {reinterpret_cast<const uint8_t*>(buf.data()), buf.size()});
    if (buf.capacity() > kScratchKept) std::string().swap(buf);
    if (refused) {
        refused->row = std::move(row);
        throw std::move(*refused);
    }
    return row;
}

// The type code and metadata decide how many bytes are taken, and skip_cell repeats those sizes
// for the types it handles itself. A change to a stored size here has to be made there too.
bool decode_cell(R& r, const ColDef& col, std::string& out) {
    switch (col.type_code) {
        case 1: {
            const uint8_t v = r.u8();
            col.is_unsigned ? append_decimal(v, out) : append_decimal(static_cast<int8_t>(v), out);
            return true;
        }
        case 2: {
            const uint16_t v = r.u16le();
            col.is_unsigned ? append_decimal(v, out) : append_decimal(static_cast<int16_t>(v), out);
            return true;
        }
        case 9: {
            const auto v = static_cast<uint32_t>(le(r.take(3)));
            if (col.is_unsigned) {
                append_decimal(v, out);
            } else {
                // Moves the 24-bit sign bit to the top of 32 bits and shifts back arithmetically:
                // 0xFFFFFF becomes 0xFFFFFF00 and then -1.
                append_decimal(static_cast<int32_t>(v << 8) >> 8, out);
            }
            return true;
        }
        case 3: {
            const uint32_t v = r.u32le();
            col.is_unsigned ? append_decimal(v, out) : append_decimal(static_cast<int32_t>(v), out);
            return true;
        }
        case 8: {
            const uint64_t v = le(r.take(8));
            col.is_unsigned ? append_decimal(v, out) : append_decimal(static_cast<int64_t>(v), out);
            return true;
        }
        case 4: put_float(std::bit_cast<float>(r.u32le()), true, out); return true;
        case 5: put_float(std::bit_cast<double>(le(r.take(8))), false, out); return true;
        case 246: decode_newdecimal(r, col, out); return true;
        case 13: {
            const uint8_t v = r.u8();
            // The byte counts years from 1900, so 124 is 2024; 0 is kept apart as the year 0000
            // and is not 1900.
            if (v == 0) {
                out += "0000";
            } else {
                append_decimal(1900 + unsigned{v}, out);
            }
            return true;
        }
        case 10: {
            // Day in the low 5 bits, month in the next 4, year above. The bytes 6F D0 0F give
            // 0xFD06F, which is year 2024, month 3, day 15.
            const auto v = static_cast<uint32_t>(le(r.take(3)));
            if (col.zero_dates_null && mysql_zero_in_date((v >> 5) & 15, v & 31)) {
                // Built in a separate string because `out` must gain nothing when the cell reads
                // as NULL.
                std::string text;
                put_date(text, v >> 9, (v >> 5) & 15, v & 31);
                return zero_date_null(col, std::move(text));
            }
            put_date(out, v >> 9, (v >> 5) & 15, v & 31);
            return true;
        }
        case 7: return put_timestamp(out, r.u32le(), 0, col);
        case 17: {
            // This type stores its seconds big-endian, unlike type 7 above, and a fraction follows
            // whose size depends on the metadata.
            const auto secs = static_cast<int32_t>(static_cast<uint32_t>(be(r.take(4))));
            return put_timestamp(out, secs, read_frac(r, col.meta), col);
        }
        case 18: {
            const uint64_t v = be(r.take(5));
            // Year and month share 17 bits as year * 13 + month: 26315 is 2024 * 13 + 3. The mask
            // drops the top bit of the five bytes. Below lie 5 bits each of day and hour and 6
            // each of minute and second.
            const uint64_t ym = (v >> 22) & 0x1FFFF;
            // Read before the zero-date test, so that the fraction's bytes are consumed even when
            // that test throws.
            const uint32_t micros = read_frac(r, col.meta);
            const auto month = static_cast<unsigned>(ym % 13);
            const auto day = static_cast<unsigned>((v >> 17) & 31);
            const size_t start = out.size();
            put_date(out, ym / 13, month, day);
            out.push_back(' ');
            put_clock_parts(out, static_cast<unsigned>((v >> 12) & 31), static_cast<unsigned>((v >> 6) & 63),
                            static_cast<unsigned>(v & 63));
            push_frac(out, micros, col.meta);
            if (col.zero_dates_null && mysql_zero_in_date(month, day)) {
                std::string text = out.substr(start);
                // Takes the rendered text back out, since a NULL must leave `out` as it was.
                out.resize(start);
                return zero_date_null(col, std::move(text));
            }
            return true;
        }
        case 19: decode_time2(r, col.meta, out); return true;
        case 15:
        case 253: {
            // The size of the length prefix follows the column's maximum length, not this value's:
            // a short value in a column of more than 255 bytes still has a two-byte prefix.
            const size_t len = col.meta > 255 ? r.u16le() : r.u8();
            put_bytes(col, r.take(len), out);
            return true;
        }
        case 254: {
            const unsigned h = col.meta >> 8;
            const unsigned l = col.meta & 0xff;
            unsigned max_len = l;
            unsigned real = h;
            // The high byte may carry length bits, as in map_mismatch, so it has to be unpacked
            // before the real type is tested. ENUM and SET cells arrive under this code too, with
            // their storage size in the low byte.
            if ((h & 0x30) != 0x30) {
                max_len = l + (((h & 0x30) ^ 0x30) << 4);
                real = h | 0x30;
            }
            if (real == 247) {
                decode_enum(r, col, l, out);
            } else if (real == 248) {
                decode_set(r, col, l, out);
            } else {
                const size_t len = max_len < 256 ? r.u8() : r.u16le();
                // max_len lets put_bytes restore trailing zero bytes of a binary column; text
                // columns ignore it.
                put_bytes(col, r.take(len), out, max_len);
            }
            return true;
        }
        case 247: decode_enum(r, col, col.meta & 0xff, out); return true;
        case 248: decode_set(r, col, col.meta & 0xff, out); return true;
        case 245:
        case 249:
        case 250:
        case 251:
        case 252:
        case 255: {
            // The metadata is the size of the length prefix; a value outside 1 to 3 is read as 4.
            const size_t width = col.meta >= 1 && col.meta <= 3 ? col.meta : 4;
            const auto len = static_cast<size_t>(le(r.take(width)));
            put_bytes(col, r.take(len), out);
            return true;
        }
        case 16: {
            // Whole bytes are in the low half, and a non-zero high half means one partly used byte
            // more: 0x0201 takes 1 + 1 = 2 bytes. At least one byte is read.
            const size_t len = std::max<size_t>((col.meta & 0xff) + (col.meta >= 256 ? 1 : 0), 1);
            put_bytes(col, r.take(len), out);
            return true;
        }
        case 6: return true;
        default: unsupported(col.type_code);
    }
}

// Date and timestamp cells are passed over by size, so a zero date in an unread column does not
// raise ZeroDateCell.
void skip_cell(R& r, const ColDef& col) {
    switch (col.type_code) {
        case 1:
        case 13: (void)r.take(1); return;
        case 2: (void)r.take(2); return;
        case 9: (void)r.take(3); return;
        case 3:
        case 4: (void)r.take(4); return;
        case 8:
        case 5: (void)r.take(8); return;
        case 246: {
            const unsigned p = col.meta >> 8;
            const unsigned s = col.meta & 0xff;
            // The same refusal as in decode_newdecimal; without it, a scale above the precision
            // would wrap p - s to a huge number.
            if (p == 0 || s > p) unsupported(col.type_code);
            const unsigned i = p - s;
            (void)r.take((i / 9 + s / 9) * 4 + kDigBytes[i % 9] + kDigBytes[s % 9]);
            return;
        }
        case 15:
        case 253: {
            const size_t len = col.meta > 255 ? r.u16le() : r.u8();
            (void)r.take(len);
            return;
        }
        case 245:
        case 249:
        case 250:
        case 251:
        case 252:
        case 255: {
            const size_t width = col.meta >= 1 && col.meta <= 3 ? col.meta : 4;
            (void)r.take(static_cast<size_t>(le(r.take(width))));
            return;
        }
        case 10: (void)r.take(3); return;
        case 7: (void)r.take(4); return;
        case 17:
            (void)r.take(4);
            (void)read_frac(r, col.meta);
            return;
        case 18:
            (void)r.take(5);
            (void)read_frac(r, col.meta);
            return;
        default: break;
    }
    // Enums, sets and the rest: read as they are read for their text.
    thread_local std::string scratch;
    // This buffer is separate from the one in read_row, which holds the text of the row's earlier
    // cells while this runs. The text written here is discarded.
    scratch.clear();
    (void)decode_cell(r, col, scratch);
}

// Indexes start at 1, so with labels a and b, index 2 writes b. Index 0 writes nothing, leaving an
// empty value rather than NULL, and needs no labels.
void render_enum(const Labels& labels, uint64_t index, std::string& out) {
    if (index == 0) return;
    if (!labels || index > labels->size())
        fail("ENUM index " + std::to_string(index) +
             " has no matching label in the source catalog — the column definition changed while the stream was "
             "running, or the schema could not be read. Refusing to write the raw index.");
    out += (*labels)[index - 1];
}

// Bit i selects member i, joined in declaration order: 5 with members a, b and c writes "a,c", and
// 0 writes nothing. Labels are required even for 0.
void render_set(const Labels& labels, uint64_t bits, std::string& out) {
    if (!labels || labels->empty())
        fail(
            "SET column has no members in the source catalog — refusing to write the raw bitmask, which is not "
            "what the bulk load writes");
    const size_t c = labels->size();
    // The c < 64 test also guards the shift, which is undefined for 64 or more. With 64 members
    // each bit has a member and there is nothing to check.
    if (c < 64 && (bits >> c) != 0)
        fail("SET bitmask " + std::to_string(bits) + " carries bits outside the " + std::to_string(c) +
             " declared members — the column definition changed while the stream was running");
    bool first = true;
    for (size_t i = 0; i < c && i < 64; ++i) {
        if (((bits >> i) & 1) == 0) continue;
        if (!first) out.push_back(',');
        out += (*labels)[i];
        first = false;
    }
}

// Returns microseconds whatever the precision: one byte holds hundredths, two hold
// ten-thousandths, three hold microseconds. With fsp 2, byte 25 gives 250000. skip_cell calls this
// just for the bytes it consumes.
uint32_t read_frac(R& r, uint16_t fsp) {
    switch (fsp) {
        case 0: return 0;
        case 1:
        case 2: return uint32_t{r.u8()} * 10000;
        case 3:
        case 4: return static_cast<uint32_t>(be(r.take(2))) * 100;
        default: return static_cast<uint32_t>(be(r.take(3)));
    }
}

// Restores the leading zeros a number loses: 5 in 9 digits is 000000005. Decimal groups and
// fractions would change value without them.
void push_padded(std::string& out, uint64_t value, unsigned digits) {
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
    const auto len = static_cast<unsigned>(end - buf);
    // A value wider than its field (only a damaged event holds one) is
    // written whole rather than cut.
    if (len < digits) out.append(digits - len, '0');
    out.append(buf, end);
}

void push_frac(std::string& out, uint32_t micros, uint16_t fsp) {
    if (fsp == 0) return;
    const unsigned n = std::min<unsigned>(fsp, 6);
    uint32_t scale = 1;
    // Drops the digits beyond the precision: with fsp 3 the scale is 1000, so 123456 is written as
    // .123. Precisions above 6 are held at 6.
    for (unsigned k = n; k < 6; ++k) scale *= 10;
    out.push_back('.');
    push_padded(out, micros / scale, n);
}

void fmt_epoch(std::string& out, int64_t seconds, uint32_t micros) {
    // Rounds toward the earlier day, where plain division would round toward zero. Second -1 gives
    // day -1 and a time of day of 86399, which is 1969-12-31 23:59:59; -86400 gives day -1 and 0.
    const int64_t days = seconds >= 0 ? seconds / 86400 : (seconds + 1) / 86400 - 1;
    const int64_t tod = seconds - days * 86400;
    const CivilDate c = civil_from_days(days);
    put_date(out, static_cast<uint64_t>(c.year), c.month, c.day);
    out.push_back(' ');
    put_clock_parts(out, static_cast<unsigned>(tod / 3600), static_cast<unsigned>(tod / 60 % 60),
                    static_cast<unsigned>(tod % 60));
    if (micros != 0) {
        out.push_back('.');
        push_padded(out, micros, 6);
    }
    out += "+00";
}

// Builds the error and leaves throwing it to the caller. The code chooses only the explanation;
// one without a case here is still refused, as an unknown event type.
Error unhandled(uint8_t type_code) {
    std::string_view reason = "unknown event type";
    switch (type_code) {
        case 6:
        case 8:
        case 10:
        case 11:
        case 12:
        case 17:
        case 18: reason = "LOAD DATA statement-based events — set binlog_format=ROW"; break;
        case 26: reason = "INCIDENT: the master reports it LOST events — this stream has a hole"; break;
        case 38:
            reason =
                "XA PREPARE outside the group of a MariaDB XA transaction: two-phase XA transactions are followed "
                "from MariaDB sources only";
            break;
        case 39: reason = "partial JSON update rows (MySQL 8) — set binlog_row_value_options=''"; break;
        case 20:
        case 21:
        case 22: reason = "pre-GA rows events from a pre-5.1.16 master"; break;
        default:
            if (type_code >= 165 && type_code <= 171)
                reason = "compressed query/rows events (MariaDB) — set log_bin_compress=OFF";
            break;
    }
    return Error::transfer("mysql binlog: log_based: binlog event type " + std::to_string(type_code) +
                           " not handled (" + std::string(reason) +
                           "). Refusing rather than skipping it — a skipped event is silent data loss. Please "
                           "report this event code.");
}

}  // namespace quarry::wire::mybinlog
