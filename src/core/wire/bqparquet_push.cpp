// The input side of the Parquet lane encoder: binary COPY tuples decoded
// into the column buffers, the values the Parquet destinations cannot hold
// refused, and the running maximum of the cursor column.

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "core/error.h"
#include "core/pipeline/knobs.h"
#include "core/plan.h"
#include "core/wire/bqparquet.h"
#include "core/wire/bqparquet_text.h"
#include "core/wire/byte_order.h"
#include "core/wire/civil_date.h"
#include "core/wire/pgcopy.h"

namespace quarry::wire {

namespace {

using i128 = __int128;

// Bytes already decoded stay at the front of pending_ until more than this many have gathered, so
// that the unread tail is not moved on every push.
constexpr size_t kCompactAfter = 1048576;
// Added to PostgreSQL's day count, which starts at 2000-01-01; the date buffer and the watermark
// both hold the shifted count. kTsShift does the same for microseconds.
constexpr auto kDateShift = static_cast<int32_t>(kPgEpochDays);
constexpr int64_t kTsShift = kPgEpochMicros;

const char* chars(const uint8_t* p) { return reinterpret_cast<const char*>(p); }
// The signed casts matter to the callers: a field count of 0xFFFF has to read as -1, the trailer,
// and a length of 0xFFFFFFFF as -1, a NULL.
int16_t be16(const uint8_t* p) { return static_cast<int16_t>(load_be16(chars(p))); }
int32_t be32(const uint8_t* p) { return static_cast<int32_t>(load_be32(chars(p))); }
int64_t be64(const uint8_t* p) { return static_cast<int64_t>(load_be64(chars(p))); }

// The refusals live out of line so that the decoding loop stays small.
[[noreturn, gnu::cold, gnu::noinline]] void unexpected(const char* detail) {
    throw Error::transfer(std::string("pg binary COPY: unexpected ") + detail);
}
[[noreturn, gnu::cold, gnu::noinline]] void unexpected_int_width(int32_t len) {
    throw Error::transfer("pg binary COPY: unexpected int width " + std::to_string(len));
}
[[noreturn, gnu::cold, gnu::noinline]] void null_merge_key() {
    throw Error::transfer("merge key column contains NULL — a merge key must identify its row");
}
[[noreturn, gnu::cold, gnu::noinline]] void infinite_date() {
    throw Error::transfer("date 'infinity' has no BigQuery representation — cast or filter it in a source view");
}
[[noreturn, gnu::cold, gnu::noinline]] void infinite_timestamp() {
    throw Error::transfer(
        "timestamp 'infinity' has no BigQuery representation — cast or filter it in a source view");
}

// A NUMERIC field at the target scale.
i128 numeric_at(const uint8_t* p, int32_t len, int32_t scale) {
    return pgcopy::numeric_to_scaled_i128(std::string_view(chars(p), static_cast<size_t>(len)), scale);
}

// Appends 16 bytes of two's complement, highest byte first, the order Parquet wants for
// fixed-length decimals: the high word goes first and each word is byte-swapped. 1 becomes fifteen
// 00 bytes and 01, -1 becomes sixteen FF bytes.
void put_be128(std::vector<uint8_t>& out, i128 v) {
    const auto u = static_cast<unsigned __int128>(v);
    const uint64_t words[2] = {__builtin_bswap64(static_cast<uint64_t>(u >> 64)),
                               __builtin_bswap64(static_cast<uint64_t>(u))};
    const auto* b = reinterpret_cast<const uint8_t*>(words);
    out.insert(out.end(), b, b + 16);
}

// Writes the decimal text without a terminator and returns its length. The digits come out lowest
// first into `tmp` and are copied back in reverse; the do-while makes zero yield one digit.
size_t render_i128(char* buf, i128 v) {
    char tmp[48];
    int n = 0;
    const bool neg = v < 0;
    // Negated as unsigned, because the lowest 128-bit value has no positive counterpart in the
    // signed type.
    auto u = neg ? static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
    do {
        tmp[n++] = static_cast<char>('0' + static_cast<int>(u % 10));
        u /= 10;
    } while (u != 0);
    size_t len = 0;
    if (neg) buf[len++] = '-';
    while (n > 0) buf[len++] = tmp[--n];
    return len;
}

// The decimal text of V at scale s: 12345 at scale 2 is 123.45, 5 at scale
// 3 is 0.005.
size_t render_scaled(char* buf, i128 v, int32_t s) {
    if (s <= 0) return render_i128(buf, v);
    char digits[48];
    const size_t n = render_i128(digits, v < 0 ? -v : v);  // |V| < 2^127
    size_t len = 0;
    if (v < 0) buf[len++] = '-';
    // At least one digit must stand before the point, so short values are padded to s + 1 digits.
    // For -5 at scale 2, n is 1, width 3, pad 2 and int_digits 1, which gives -0.05.
    const size_t width = std::max(n, static_cast<size_t>(s) + 1);
    const size_t pad = width - n;
    const size_t int_digits = width - static_cast<size_t>(s);
    for (size_t i = 0; i < width; ++i) {
        if (i == int_digits) buf[len++] = '.';
        buf[len++] = i < pad ? '0' : digits[i - pad];
    }
    return len;
}

// The 36-character text of 16 UUID bytes, in their order.
void append_uuid_text(ColBuf::Bytes& b, const uint8_t* p) {
    static constexpr char kHex[] = "0123456789abcdef";
    const size_t at = b.data.size();
    b.data.resize(at + 36);
    auto* out = reinterpret_cast<char*>(b.data.data() + at);
    for (int k = 0; k < 16; ++k) {
        // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping: 32 hex digits and 4
        // dashes fill the 36 bytes reserved above.
        if (k == 4 || k == 6 || k == 8 || k == 10) *out++ = '-';
        *out++ = kHex[p[k] >> 4];
        *out++ = kHex[p[k] & 0x0F];
    }
    // The offset pushed is the end of the value, so it must follow the growth of `data`.
    b.offsets.push_back(b.data.size());
}

}  // namespace

// Takes the stream in pieces cut anywhere: a header or tuple that is not complete yet waits in
// pending_ for the next call. Returns the number of tuples decoded by this call, which may be 0
// although bytes were taken in.
uint64_t ParquetEncoder::push(std::span<const uint8_t> bytes) {
    if (consumed_ == pending_.size()) {
        pending_.clear();
        consumed_ = 0;
    } else if (consumed_ > kCompactAfter) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(consumed_));
        consumed_ = 0;
    }
    // May move the storage, so pointers into pending_ are taken only after this and never kept
    // across calls.
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    if (trailer_seen_) return 0;

    if (!header_done_) {
        const auto header = pgcopy::header_length(
            std::string_view(chars(pending_.data() + consumed_), pending_.size() - consumed_));
        if (!header) return 0;
        consumed_ += *header;
        header_done_ = true;
    }

    const auto ncols = kinds_.size();
    // Compared with staged_bytes_, the running weight of the buffered values that decode_field
    // adds up.
    const uint64_t threshold = pipeline::row_group_bytes(row_group_);
    uint64_t count = 0;
    for (;;) {
        const size_t avail = pending_.size() - consumed_;
        if (avail < 2) break;
        const uint8_t* p = pending_.data() + consumed_;
        const int16_t nf = be16(p);
        // A field count of -1 is the end marker of binary COPY. Later calls return 0 without
        // decoding anything.
        if (nf == -1) {
            consumed_ += 2;
            trailer_seen_ = true;
            break;
        }
        if (nf < 0 || static_cast<size_t>(nf) != ncols) throw pgcopy::field_count_mismatch(nf, ncols);
        // Only a complete tuple is decoded: walk its lengths first.
        size_t off = 2;
        bool complete = true;
        for (size_t i = 0; i < ncols; ++i) {
            // The subtraction cannot wrap: `off` starts at 2, which is known to be available, and
            // moves only over bytes already found present.
            if (avail - off < 4) {
                complete = false;
                break;
            }
            const int32_t len = be32(p + off);
            off += 4;
            // -1 marks a NULL, which like an empty value has no bytes after its length; anything
            // lower cannot be a length.
            if (len < -1) throw Error::transfer("pg binary COPY: corrupt field length " + std::to_string(len));
            if (len > 0) {
                if (avail - off < static_cast<size_t>(len)) {
                    complete = false;
                    break;
                }
                off += static_cast<size_t>(len);
            }
        }
        if (!complete) break;
        // decode_tuple reads the lengths again without checking bounds and relies on the walk
        // above. The 2 skips the field count.
        decode_tuple(p + 2);
        consumed_ += off;
        ++count;
        // Tested between tuples only, when every column has taken the same number of rows. One
        // push can therefore cut several row groups.
        if (staged_bytes_ >= threshold) flush_row_group();
    }
    return count;
}

void ParquetEncoder::decode_tuple(const uint8_t* p) {
    for (size_t i = 0; i < kinds_.size(); ++i) {
        const int32_t len = be32(p);
        p += 4;
        decode_field(i, p, len);
        // A NULL's length of -1 must not move the pointer back.
        if (len > 0) p += len;
    }
}

// Inlined into the tuple loop: one call frame per tuple, not per field.
[[gnu::always_inline]] inline void ParquetEncoder::decode_field(size_t i, const uint8_t* p, int32_t len) {
    using Tag = Delivered::Tag;
    // A NULL leaves only a definition level of 0 and no entry in the value buffer, as Parquet
    // stores present values alone. It returns before the cursor step, so a NULL never affects the
    // watermark.
    if (len == -1) {
        if (key_ && key_->key_col == i) {
            null_merge_key();
        }
        def_levels_[i].push_back(0);
        staged_bytes_ += 2;
        return;
    }
    ColBuf& col = cols_[i];
    // The value's weight toward the row group threshold, not its stored size: a decimal appends 16
    // bytes but counts 48, and a UUID counts its 36 characters plus 48.
    uint64_t counted = 0;
    switch (kinds_[i].tag) {
        case Tag::Int: {
            int64_t v = 0;
            // Widths 2, 4 and 8 are sign-extended into one 64-bit buffer; the writer's column type
            // does not matter here.
            if (len == 2) v = be16(p);
            else if (len == 4) v = be32(p);
            else if (len == 8) v = be64(p);
            else unexpected_int_width(len);
            std::get<ColBuf::Int>(col.buf).values.push_back(v);
            counted = 8;
            break;
        }
        case Tag::Float32: {
            if (len != 4) unexpected("float4");
            std::get<ColBuf::Float32>(col.buf).values.push_back(std::bit_cast<float>(load_be32(chars(p))));
            counted = 4;
            break;
        }
        case Tag::Float64: {
            if (len != 8) unexpected("float8");
            std::get<ColBuf::Float64>(col.buf).values.push_back(std::bit_cast<double>(be64(p)));
            counted = 8;
            break;
        }
        case Tag::Decimal: {
            auto& d = std::get<ColBuf::Decimal>(col.buf);
            put_be128(d.values, numeric_at(p, len, d.scale));
            counted = 48;
            break;
        }
        case Tag::Bool:
            std::get<ColBuf::Bool>(col.buf).values.push_back(len > 0 ? p[0] : 0);
            counted = 1;
            break;
        case Tag::Date: {
            if (len != 4) unexpected("date");
            const int32_t day = be32(p);
            // PostgreSQL sends infinity and -infinity as the two extremes of the type. They are
            // tested before the shift, since the lowest value plus a positive shift does not
            // overflow and would pass as a real date.
            if (day == INT32_MAX || day == INT32_MIN) infinite_date();
            int32_t shifted = 0;
            if (__builtin_add_overflow(day, kDateShift, &shifted)) unexpected("timestamp range");
            std::get<ColBuf::Date>(col.buf).values.push_back(shifted);
            counted = 8;
            break;
        }
        case Tag::DateTime: {
            if (len != 8) unexpected("timestamp");
            const int64_t us = be64(p);
            // The same order as for dates: the extremes stand for the infinities and have to be
            // caught before the shift hides the lower one.
            if (us == INT64_MAX || us == INT64_MIN) infinite_timestamp();
            int64_t shifted = 0;
            if (__builtin_add_overflow(us, kTsShift, &shifted)) unexpected("timestamp range");
            std::get<ColBuf::Timestamp>(col.buf).values.push_back(shifted);
            counted = 8;
            break;
        }
        case Tag::Uuid: {
            if (len != 16) unexpected("uuid");
            append_uuid_text(std::get<ColBuf::Bytes>(col.buf), p);
            counted = 84;
            break;
        }
        case Tag::Json: {
            auto& b = std::get<ColBuf::Bytes>(col.buf);
            // jsonb arrives behind its version byte 1; json as it is.
            const bool jsonb = len > 0 && p[0] == 1;
            // JSON text cannot begin with byte 1, so the first byte tells the two forms apart.
            // Dropping it is also why jsonb counts 47: a field of 8 bytes stores 7 and weighs 7 +
            // 48 = 55.
            const uint8_t* from = jsonb ? p + 1 : p;
            b.data.insert(b.data.end(), from, p + len);
            b.offsets.push_back(b.data.size());
            counted = static_cast<uint64_t>(len) + (jsonb ? 47 : 48);
            break;
        }
        case Tag::Text:
        case Tag::Bytes: {
            auto& b = std::get<ColBuf::Bytes>(col.buf);
            b.data.insert(b.data.end(), p, p + len);
            b.offsets.push_back(b.data.size());
            counted = static_cast<uint64_t>(len) + 48;
            break;
        }
    }
    // Reached only once the value is stored, so each level of 1 has its entry in the value buffer.
    def_levels_[i].push_back(1);
    staged_bytes_ += 2 + counted;
    if (cursor_ && cursor_->col == i) update_watermark(i, p, len);
}

// Keeps the maximum in two places: max_raw_ for values that compare as counts, and watermark_,
// through offer_watermark, for those that must be rendered at once. watermark() brings the two
// together.
void ParquetEncoder::update_watermark(size_t i, const uint8_t* p, int32_t len) {
    using Tag = Delivered::Tag;
    const Delivered& kind = kinds_[i];
    const bool numeric = cursor_->numeric;
    char buf[kMaxTsText > 48 ? kMaxTsText : 48];
    switch (kind.tag) {
        case Tag::Int: {
            int64_t v = 0;
            if (len == 2) v = be16(p);
            else if (len == 4) v = be32(p);
            else if (len == 8) v = be64(p);
            else unexpected("cursor int");
            if (numeric) {
                // Integers compare as integers: the text waits for the reader.
                if (!max_raw_ || v > *max_raw_) max_raw_ = v;
                return;
            }
            char* end = std::to_chars(buf, buf + sizeof buf, v).ptr;
            (void)offer_watermark({buf, static_cast<size_t>(end - buf)}, std::nullopt);
            return;
        }
        case Tag::Decimal: {
            const i128 v = numeric_at(p, len, kind.s);
            const size_t n = render_scaled(buf, v, kind.s);
            (void)offer_watermark({buf, n}, kind.s == 0 && numeric ? std::optional<i128>(v) : std::nullopt);
            return;
        }
        case Tag::Date:
        case Tag::DateTime: {
            const bool date = kind.tag == Tag::Date;
            if (len != (date ? 4 : 8)) unexpected(date ? "cursor date" : "cursor ts");
            // Neither sum can overflow: the date is widened to 64 bits first, and decode_field has
            // already checked the same timestamp addition for this field.
            const int64_t raw = date ? static_cast<int64_t>(be32(p)) + kDateShift : be64(p) + kTsShift;
            // Within the four-digit years the texts sort like the counts: the
            // largest count is rendered when the watermark is read.
            const int64_t day = date ? raw : (raw >= 0 ? raw / 86400000000 : (raw + 1) / 86400000000 - 1);
            if (day >= kFourDigitFirstDay && day <= kFourDigitLastDay) {
                if (!max_raw_ || raw > *max_raw_) max_raw_ = raw;
                return;
            }
            // Outside the four-digit years the text order can differ from the order of the counts,
            // so such a value is rendered now and compared as text.
            const size_t n = date ? render_date_to(buf, raw) : render_ts_to(buf, raw, kind.utc);
            (void)offer_watermark({buf, n}, std::nullopt);
            return;
        }
        default:
            throw Error::invalid_input("cursor column type " + delivered_debug(kind) +
                                       " isn't supported on the binary lane");
    }
}

std::optional<std::string> ParquetEncoder::watermark() const {
    // No count was kept, so watermark_ is the whole answer; it is empty when no cursor value has
    // been offered.
    if (!max_raw_) return watermark_;
    using Tag = Delivered::Tag;
    const Delivered& kind = kinds_[cursor_->col];
    char buf[kMaxTsText > 24 ? kMaxTsText : 24];
    size_t n = 0;
    if (kind.tag == Tag::Int) {
        n = static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, *max_raw_).ptr - buf);
    } else if (kind.tag == Tag::Date) {
        n = render_date_to(buf, *max_raw_);
    } else {
        // Only Int, Date and DateTime ever set max_raw_, so this branch is DateTime.
        n = render_ts_to(buf, *max_raw_, kind.utc);
    }
    const std::string_view text(buf, n);
    // The values rendered as they came (out of the four-digit years) and the
    // kept maximum compare as texts, as every date and timestamp does.
    if (watermark_ && std::string_view(*watermark_) >= text) return watermark_;
    return std::string(text);
}

// The larger of the current watermark and `text`, the current one on a tie:
// integers by value when the cursor is numeric and they read as integers,
// otherwise the texts byte by byte.
bool ParquetEncoder::offer_watermark(std::string_view text, std::optional<i128> as_int) {
    const bool numeric = cursor_->numeric;
    if (numeric && !as_int) as_int = parse_watermark_int(text);
    if (!watermark_) {
        watermark_.emplace(text);
        // wm_int_ is the integer that watermark_ reads as, or none; the two must change together.
        wm_int_ = numeric ? as_int : std::nullopt;
        return true;
    }
    if (numeric) {
        if (wm_int_) {
            // Once an integer is held, a text that does not read as one cannot replace it. With 9
            // held, 10 wins by value although its text sorts lower.
            if (!as_int || *wm_int_ >= *as_int) return false;
            watermark_->assign(text);
            wm_int_ = as_int;
            return true;
        }
        // The held text is no integer but the new one is: the integer takes over whatever the byte
        // order says.
        if (as_int) {
            watermark_->assign(text);
            wm_int_ = as_int;
            return true;
        }
    }
    if (std::string_view(*watermark_) >= text) return false;
    // wm_int_ needs no update: this point is reached only when the cursor is not numeric or when
    // neither text reads as an integer, and it is empty in both cases.
    watermark_->assign(text);
    return true;
}

}  // namespace quarry::wire
