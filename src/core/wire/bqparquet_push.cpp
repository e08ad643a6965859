// The input side of the Parquet lane encoder: binary COPY tuples decoded
// into the column buffers, the values the Parquet destinations cannot hold
// refused, and the running maximum of the cursor column.

#include <array>
#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "core/error.h"
#include "core/wire/bqparquet.h"
#include "core/wire/bqparquet_text.h"

namespace quarry::wire {

namespace {

using i128 = __int128;

constexpr size_t kCompactAfter = 1048576;
constexpr uint8_t kSignature[11] = {0x50, 0x47, 0x43, 0x4F, 0x50, 0x59, 0x0A, 0xFF, 0x0D, 0x0A, 0x00};
constexpr int32_t kDateShift = 10957;                     // days from 1970-01-01 to 2000-01-01
constexpr int64_t kTsShift = 946684800000000;             // microseconds likewise

int16_t be16(const uint8_t* p) { return static_cast<int16_t>(static_cast<uint16_t>(p[0] << 8 | p[1])); }
uint32_t be32u(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}
int32_t be32(const uint8_t* p) { return static_cast<int32_t>(be32u(p)); }
int64_t be64(const uint8_t* p) {
    return static_cast<int64_t>(static_cast<uint64_t>(be32u(p)) << 32 | be32u(p + 4));
}

// The refusals live out of line so that the decoding loop stays small.
[[noreturn, gnu::cold, gnu::noinline]] void unexpected(const char* detail) {
    throw Error::transfer(std::string("pg binary COPY: unexpected ") + detail);
}
[[noreturn, gnu::cold, gnu::noinline]] void unexpected_int_width(int32_t len) {
    throw Error::transfer("pg binary COPY: unexpected int width " + std::to_string(len));
}
[[noreturn, gnu::cold, gnu::noinline]] void malformed_numeric(const char* subject) {
    throw Error::transfer(std::string("pg binary COPY: malformed ") + subject + " field");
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

// Powers of ten up to 10^38, the largest that a signed 128-bit integer holds.
constexpr auto kPow10 = [] {
    std::array<i128, 39> t{};
    t[0] = 1;
    for (size_t i = 1; i < t.size(); ++i) t[i] = t[i - 1] * 10;
    return t;
}();

// m scaled by 10^e: a multiplication that must stay in range, or a division
// that truncates toward zero.
i128 scale_by(i128 m, int64_t e) {
    if (m == 0 || e == 0) return m;
    if (e < 0) {
        if (e < -38) return 0;
        const i128 d = kPow10[static_cast<size_t>(-e)];
        // Most values fit 64 bits, where the division is a single instruction.
        if (m >= INT64_MIN && m <= INT64_MAX && d <= INT64_MAX) {
            return static_cast<int64_t>(m) / static_cast<int64_t>(d);
        }
        return m / d;
    }
    constexpr i128 kMax = std::numeric_limits<i128>::max();
    if (e > 38) malformed_numeric("numeric overflow");
    const i128 f = kPow10[static_cast<size_t>(e)];
    if (m > kMax / f || m < -(kMax / f)) malformed_numeric("numeric overflow");
    return m * f;
}

// A binary NUMERIC as a signed 128-bit integer at the target scale: the
// digits at the value's own scale (dscale) first, then rescaled to the
// target, truncating extra fraction digits and refusing what does not fit.
//
// Decimal digits past dscale are dropped before they are accumulated, not
// after: the last base-10000 digit pads the fraction with up to three zeros,
// and counting them first would refuse 38-digit values that fit (a
// numeric(38,10) of 28 integer digits carries 40 digits in its groups).
i128 numeric_to_scaled_i128(const uint8_t* p, int32_t len, int32_t target) {
    if (len < 8) malformed_numeric("numeric");
    const auto ndigits = static_cast<uint16_t>(be16(p));
    const int16_t weight = be16(p + 2);
    const auto sign = static_cast<uint16_t>(be16(p + 4));
    const auto dscale = static_cast<uint16_t>(be16(p + 6));
    if (sign == 0xC000) malformed_numeric("numeric NaN");
    if (sign == 0xD000 || sign == 0xF000) malformed_numeric("numeric Infinity");
    if (sign != 0x0000 && sign != 0x4000) malformed_numeric("numeric sign");
    if (len < 8 + 2 * static_cast<int32_t>(ndigits)) malformed_numeric("numeric digits");
    constexpr i128 kMax = std::numeric_limits<i128>::max();
    auto digit = [&](int i) {
        const auto d = static_cast<uint16_t>(be16(p + 8 + 2 * i));
        // A base-10000 digit of 10000 or more is no NUMERIC PostgreSQL writes.
        if (d >= 10000) malformed_numeric("numeric digits");
        return d;
    };
    i128 m = 0;
    if (ndigits > 0) {
        // The decimal exponent of the last digit's units, relative to dscale.
        const int64_t e = static_cast<int64_t>(dscale) + 4 * (static_cast<int64_t>(weight) - ndigits + 1);
        // Decimal digits kept: all of them, or those up to dscale.
        const int64_t keep = std::max<int64_t>(0, 4 * static_cast<int64_t>(ndigits) + std::min<int64_t>(e, 0));
        const int whole = static_cast<int>(keep / 4);
        const int part = static_cast<int>(keep % 4);
        uint64_t small = 0;
        int i = 0;
        // Up to four base-10000 digits fit 64 bits.
        for (; i < whole && i < 4; ++i) small = small * 10000 + digit(i);
        m = small;
        for (; i < whole; ++i) {
            const uint16_t d = digit(i);
            if (m > (kMax - d) / 10000) malformed_numeric("numeric overflow");
            m = m * 10000 + d;
        }
        if (part > 0) {
            static constexpr int kDiv[4] = {1, 1000, 100, 10};
            const int d = digit(whole) / kDiv[part];
            const i128 f = kPow10[static_cast<size_t>(part)];
            if (m > (kMax - d) / f) malformed_numeric("numeric overflow");
            m = m * f + d;
        }
        for (int k = whole + (part > 0 ? 1 : 0); k < ndigits; ++k) (void)digit(k);
        if (e > 0) m = scale_by(m, e);
    }
    if (sign == 0x4000) m = -m;
    return scale_by(m, static_cast<int64_t>(target) - dscale);
}

void put_be128(std::vector<uint8_t>& out, i128 v) {
    const auto u = static_cast<unsigned __int128>(v);
    const uint64_t words[2] = {__builtin_bswap64(static_cast<uint64_t>(u >> 64)),
                               __builtin_bswap64(static_cast<uint64_t>(u))};
    const auto* b = reinterpret_cast<const uint8_t*>(words);
    out.insert(out.end(), b, b + 16);
}

// An optional sign and at least one digit, nothing else, within 128 bits.
std::optional<i128> read_i128(std::string_view t) {
    size_t i = 0;
    bool neg = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        neg = t[0] == '-';
        i = 1;
    }
    if (i == t.size()) return std::nullopt;
    constexpr i128 kMax = std::numeric_limits<i128>::max();
    i128 v = 0;
    for (; i < t.size(); ++i) {
        const char c = t[i];
        if (c < '0' || c > '9') return std::nullopt;
        const int d = c - '0';
        // Accumulate negatively so that the most negative value fits too.
        if (v < (-kMax - 1 + d) / 10) return std::nullopt;
        v = v * 10 - d;
    }
    if (!neg) {
        if (v == -kMax - 1) return std::nullopt;
        v = -v;
    }
    return v;
}

size_t render_i128(char* buf, i128 v) {
    char tmp[48];
    int n = 0;
    const bool neg = v < 0;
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
        if (k == 4 || k == 6 || k == 8 || k == 10) *out++ = '-';
        *out++ = kHex[p[k] >> 4];
        *out++ = kHex[p[k] & 0x0F];
    }
    b.offsets.push_back(b.data.size());
}

}  // namespace

uint64_t ParquetEncoder::push(std::span<const uint8_t> bytes) {
    if (consumed_ == pending_.size()) {
        pending_.clear();
        consumed_ = 0;
    } else if (consumed_ > kCompactAfter) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(consumed_));
        consumed_ = 0;
    }
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    if (trailer_seen_) return 0;

    if (!header_done_) {
        const size_t avail = pending_.size() - consumed_;
        if (avail < 19) return 0;
        const uint8_t* h = pending_.data() + consumed_;
        if (std::memcmp(h, kSignature, sizeof kSignature) != 0) throw Error::transfer("pg binary COPY: bad header");
        const uint64_t ext = be32u(h + 15);
        if (avail < 19 + ext) return 0;
        consumed_ += 19 + ext;
        header_done_ = true;
    }

    const auto ncols = kinds_.size();
    const uint64_t threshold = row_group_bytes(row_group_);
    uint64_t count = 0;
    for (;;) {
        const size_t avail = pending_.size() - consumed_;
        if (avail < 2) break;
        const uint8_t* p = pending_.data() + consumed_;
        const int16_t nf = be16(p);
        if (nf == -1) {
            consumed_ += 2;
            trailer_seen_ = true;
            break;
        }
        if (nf < 0 || static_cast<size_t>(nf) != ncols) {
            throw Error::transfer("pg binary COPY: tuple has " + std::to_string(nf) + " fields, expected " +
                                  std::to_string(ncols));
        }
        // Only a complete tuple is decoded: walk its lengths first.
        size_t off = 2;
        bool complete = true;
        for (size_t i = 0; i < ncols; ++i) {
            if (avail - off < 4) {
                complete = false;
                break;
            }
            const int32_t len = be32(p + off);
            off += 4;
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
        decode_tuple(p + 2);
        consumed_ += off;
        ++count;
        if (staged_bytes_ >= threshold) flush_row_group();
    }
    return count;
}

void ParquetEncoder::decode_tuple(const uint8_t* p) {
    for (size_t i = 0; i < kinds_.size(); ++i) {
        const int32_t len = be32(p);
        p += 4;
        decode_field(i, p, len);
        if (len > 0) p += len;
    }
}

// Inlined into the tuple loop: one call frame per tuple, not per field.
[[gnu::always_inline]] inline void ParquetEncoder::decode_field(size_t i, const uint8_t* p, int32_t len) {
    using Tag = Delivered::Tag;
    if (len == -1) {
        if (key_ && key_->key_col == i) {
            null_merge_key();
        }
        def_levels_[i].push_back(0);
        staged_bytes_ += 2;
        return;
    }
    ColBuf& col = cols_[i];
    uint64_t counted = 0;
    switch (kinds_[i].tag) {
        case Tag::Int: {
            int64_t v = 0;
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
            std::get<ColBuf::Float32>(col.buf).values.push_back(std::bit_cast<float>(be32u(p)));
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
            put_be128(d.values, numeric_to_scaled_i128(p, len, d.scale));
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
    def_levels_[i].push_back(1);
    staged_bytes_ += 2 + counted;
    if (cursor_ && cursor_->col == i) update_watermark(i, p, len);
}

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
            const i128 v = numeric_to_scaled_i128(p, len, kind.s);
            const size_t n = render_scaled(buf, v, kind.s);
            (void)offer_watermark({buf, n}, kind.s == 0 && numeric ? std::optional<i128>(v) : std::nullopt);
            return;
        }
        case Tag::Date:
        case Tag::DateTime: {
            const bool date = kind.tag == Tag::Date;
            if (len != (date ? 4 : 8)) unexpected(date ? "cursor date" : "cursor ts");
            const int64_t raw = date ? static_cast<int64_t>(be32(p)) + kDateShift : be64(p) + kTsShift;
            // Within the four-digit years the texts sort like the counts: the
            // largest count is rendered when the watermark is read.
            const int64_t day = date ? raw : (raw >= 0 ? raw / 86400000000 : (raw + 1) / 86400000000 - 1);
            if (day >= kFourDigitFirstDay && day <= kFourDigitLastDay) {
                if (!max_raw_ || raw > *max_raw_) max_raw_ = raw;
                return;
            }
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
    if (numeric && !as_int) as_int = read_i128(text);
    if (!watermark_) {
        watermark_.emplace(text);
        wm_int_ = numeric ? as_int : std::nullopt;
        return true;
    }
    if (numeric) {
        if (wm_int_) {
            if (!as_int || *wm_int_ >= *as_int) return false;
            watermark_->assign(text);
            wm_int_ = as_int;
            return true;
        }
        if (as_int) {
            watermark_->assign(text);
            wm_int_ = as_int;
            return true;
        }
    }
    if (std::string_view(*watermark_) >= text) return false;
    watermark_->assign(text);
    return true;
}

}  // namespace quarry::wire
