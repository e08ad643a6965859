// The input side of the Parquet lane encoder: binary COPY tuples decoded
// into the column buffers, the values the Parquet destinations cannot hold
// refused, and the running maximum of the cursor column.

#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>

#include "core/common/civil_date.h"
#include "core/common/error.h"
#include "core/common/plan.h"
#include "core/wire/codec/bqparquet.h"
#include "core/wire/codec/bqparquet_text.h"
#include "core/wire/codec/byte_order.h"
#include "core/wire/codec/hex_text.h"
#include "core/wire/codec/parquet_mapping.h"
#include "core/wire/codec/pg_datetime.h"
#include "core/wire/codec/pgbindec.h"
#include "core/wire/codec/pgcopy.h"
#include "core/wire/codec/pow10.h"
#include "platform/copy_bytes.h"

namespace quarry::wire {

namespace {

using i128 = __int128;

constexpr size_t kCompactAfter = 1048576;
constexpr size_t kBatchRows = 1024;
constexpr size_t kBatchFields = 16384;
constexpr size_t kFetchAhead = 1024;

const char* chars(const uint8_t* p) { return reinterpret_cast<const char*>(p); }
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
// `dest`: the destination, as ParquetTarget names it.
[[noreturn, gnu::cold, gnu::noinline]] void infinite(const char* what, std::string_view dest) {
    throw Error::transfer(std::string(what) + " 'infinity' has no " + std::string(dest) +
                          " representation — cast or filter it in a source view");
}
[[noreturn, gnu::cold, gnu::noinline]] void too_many_digits(std::string_view column, int32_t precision,
                                                            int32_t scale) {
    throw Error::transfer("column " + std::string(column) + ": a numeric value of more digits than decimal(" +
                          std::to_string(precision) + ", " + std::to_string(scale) +
                          ") holds — cast it in a source view to a numeric of that precision");
}

// A PostgreSQL date or timestamp counted from 1970 instead, as Parquet holds
// it; the infinities, and counts that the shift would take out of range, are
// refused.
int32_t unix_date(int32_t pg, std::string_view dest) {
    if (pg_infinite(pg)) infinite("date", dest);
    int32_t days;
    if (!pg_date_unix_days32(pg, days)) unexpected("timestamp range");
    return days;
}
int64_t unix_timestamp(int64_t pg, std::string_view dest) {
    if (pg_infinite(pg)) infinite("timestamp", dest);
    int64_t micros;
    if (!pg_timestamp_unix_micros(pg, micros)) unexpected("timestamp range");
    return micros;
}

// A NUMERIC field at the target scale.
i128 numeric_at(const uint8_t* p, int32_t len, int32_t scale) {
    return pgcopy::numeric_to_scaled_i128(std::string_view(chars(p), static_cast<size_t>(len)), scale);
}

// V as 16 bytes of big-endian two's complement.
void put_be128(uint8_t* out, i128 v) {
    const auto u = static_cast<unsigned __int128>(v);
    const uint64_t words[2] = {__builtin_bswap64(static_cast<uint64_t>(u >> 64)),
                               __builtin_bswap64(static_cast<uint64_t>(u))};
    std::memcpy(out, words, 16);
}

size_t render_i128(char* buf, i128 v) {
    char tmp[48];
    int n = 0;
    const bool neg = v < 0;
    auto u =
        neg ? static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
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

}  // namespace

void ParquetEncoder::prepare_decoding() {
    using Tag = Delivered::Tag;
    counting_.clear();
    for (const auto& kind : kinds_) {
        Counting k;
        switch (kind.tag) {
            case Tag::Int:
            case Tag::Float64:
            case Tag::Date:
            case Tag::DateTime: k.fixed = 8; break;
            case Tag::Float32: k.fixed = 4; break;
            case Tag::Decimal: k.fixed = 48; break;
            case Tag::Bool: k.fixed = 1; break;
            case Tag::Uuid: k.fixed = 84; break;
            case Tag::Json: k.json = true; [[fallthrough]];
            case Tag::Text:
            case Tag::Bytes:
                k.fixed = 48;
                k.len_mask = ~uint32_t{0};
                break;
        }
        k.fixed += 2;
        counting_.push_back(k);
    }
    // Batches of up to 1,024 tuples, fewer for wide tables, so that a
    // batch's field positions stay a few hundred KiB.
    batch_rows_ = std::clamp<size_t>(kBatchFields / std::max<size_t>(kinds_.size(), 1), 1, kBatchRows);
    fields_.assign(kinds_.size() * batch_rows_, nullptr);
}

uint64_t ParquetEncoder::push(std::span<const uint8_t> bytes) {
    if (consumed_ == pending_.size()) {
        pending_.clear();
        consumed_ = 0;
    } else if (consumed_ > kCompactAfter) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(consumed_));
        consumed_ = 0;
    }
    std::span<const uint8_t> rest = bytes;
    auto keep = [&](size_t n) {
        pending_.insert(pending_.end(), rest.begin(), rest.begin() + static_cast<ptrdiff_t>(n));
        rest = rest.subspan(n);
    };
    if (trailer_seen_) {
        keep(rest.size());
        return 0;
    }
    if (!header_done_) {
        keep(rest.size());
        const auto header =
            pgcopy::header_length(std::string_view(chars(pending_.data() + consumed_), pending_.size() - consumed_));
        if (!header) return 0;
        consumed_ += *header;
        header_done_ = true;
    }

    // The stream is decoded where it lies: only a tuple split between two
    // calls is put together in pending_, from as many of the new bytes as it
    // lacks, so that the bulk of the bytes is not copied first.
    uint64_t count = 0;
    for (;;) {
        count += decode_from(pending_, consumed_);
        if (trailer_seen_ || consumed_ == pending_.size() || rest.empty()) break;
        const size_t lacking = std::min(rest.size(), missing_bytes());
        if (lacking == 0) break;
        keep(lacking);
    }
    if (!trailer_seen_ && consumed_ == pending_.size()) {
        pending_.clear();
        consumed_ = 0;
        size_t pos = 0;
        count += decode_from(rest, pos);
        rest = rest.subspan(pos);
    }
    keep(rest.size());
    return count;
}

// The bytes that the tuple at consumed_ still lacks before it can be read
// further: the rest of its field count, of a length word or of a value.
// None when it is complete, or when the scan refuses it or it is the trailer.
size_t ParquetEncoder::missing_bytes() const {
    const uint8_t* t = pending_.data() + consumed_;
    const size_t avail = pending_.size() - consumed_;
    if (avail < 2) return 2 - avail;
    const int16_t nf = be16(t);
    if (nf < 0 || static_cast<size_t>(nf) != kinds_.size()) return 0;
    size_t off = 2;
    for (size_t i = 0; i < kinds_.size(); ++i) {
        if (avail - off < 4) return 4 - (avail - off);
        const int32_t len = be32(t + off);
        off += 4;
        if (len < -1) return 0;
        if (len > 0) {
            if (avail - off < static_cast<size_t>(len)) return static_cast<size_t>(len) - (avail - off);
            off += static_cast<size_t>(len);
        }
    }
    return 0;
}

// Decodes the complete tuples of `src` from `pos` on, advancing `pos` past
// them (and past the trailer, when it comes), and writes a row group
// whenever the staged bytes reach the threshold; returns the tuple count.
uint64_t ParquetEncoder::decode_from(std::span<const uint8_t> src, size_t& pos) {
    const uint64_t threshold = row_group_bytes(row_group_);
    uint64_t count = 0;
    for (;;) {
        const Scanned batch = scan_batch(src, pos, threshold);
        if (batch.rows == 0) {
            // No complete tuple: the trailer, or the rest has not arrived.
            if (src.size() - pos >= 2 && be16(src.data() + pos) == -1) {
                pos += 2;
                trailer_seen_ = true;
            }
            break;
        }
        decode_batch(batch.rows);
        hand_over();
        pos = batch.end;
        staged_bytes_ = batch.staged;
        count += batch.rows;
        if (staged_bytes_ >= threshold) flush_row_group();
    }
    return count;
}

// Walks the complete tuples of `src` from `from` on and notes where their
// fields are, up to a batch of them. The batch ends early after the tuple that
// brings the staged bytes to the threshold, so that the row group is cut
// exactly there, and before a tuple that is refused: the tuples ahead of it
// are decoded first, and the next scan refuses it as its first.
ParquetEncoder::Scanned ParquetEncoder::scan_batch(std::span<const uint8_t> src, size_t from, uint64_t threshold) {
    const size_t ncols = kinds_.size();
    const uint8_t* const base = src.data();
    const size_t size = src.size();
    const Counting* const counting = counting_.data();
    const uint8_t** const fields = fields_.data();
    const size_t stride = batch_rows_;
    Scanned s{0, from, staged_bytes_};
    size_t fetched = from;
    while (s.rows < batch_rows_) {
        const size_t avail = size - s.end;
        if (avail < 2) break;
        const uint8_t* tuple = base + s.end;
        // The stream is read once, front to back, and each length says
        // where the next is: fetching every cache line some way ahead keeps
        // the walk from waiting on memory at every tuple.
        for (const size_t ahead = std::min(s.end + kFetchAhead, size); fetched < ahead; fetched += 64) {
            __builtin_prefetch(base + fetched);
        }
        const int16_t nf = be16(tuple);
        if (nf == -1) break;
        if (nf < 0 || static_cast<size_t>(nf) != ncols) {
            if (s.rows > 0) break;
            throw pgcopy::field_count_mismatch(nf, ncols);
        }
        size_t off = 2;
        uint64_t counted = 0;
        bool complete = true;
        const uint8_t** field = fields + s.rows;  // column 0's entry for this tuple
        for (size_t i = 0; i < ncols; ++i, field += stride) {
            if (avail - off < 4) {
                complete = false;
                break;
            }
            const int32_t len = be32(tuple + off);
            *field = tuple + off;
            off += 4;
            if (len < 0) {
                if (len == -1) {
                    counted += 2;
                    continue;
                }
                if (s.rows > 0) return s;
                throw Error::transfer("pg binary COPY: corrupt field length " + std::to_string(len));
            }
            if (avail - off < static_cast<size_t>(len)) {
                complete = false;
                break;
            }
            const Counting& k = counting[i];
            counted += k.fixed + (static_cast<uint32_t>(len) & k.len_mask);
            if (k.json && len > 0 && tuple[off] == 1) --counted;
            off += static_cast<size_t>(len);
        }
        if (!complete) break;
        s.end += off;
        s.staged += counted;
        ++s.rows;
        if (s.staged >= threshold) break;
    }
    return s;
}

// Decodes the scanned batch column by column. A refusal is still the one
// that decoding tuple by tuple would meet first, the earliest row and within
// it the earliest column: once a column fails at some row, the columns after
// it are decoded only up to that row, and a failure of theirs there wins.
void ParquetEncoder::decode_batch(size_t rows) {
    std::exception_ptr first;
    size_t limit = rows;
    for (size_t i = 0; i < kinds_.size() && limit > 0; ++i) {
        try {
            decode_column(i, limit);
        } catch (...) {
            first = std::current_exception();
            limit = failed_row_;
        }
    }
    if (first) std::rethrow_exception(first);
}

// Runs `put(p, len)` for each non-NULL field of column i in the batch's
// first `rows` tuples, appends the definition levels and keeps the
// watermark; a refused field leaves its row in failed_row_.
template <class Put>
void ParquetEncoder::decode_fields(size_t i, size_t rows, Put&& put) {
    const uint8_t* const* field = fields_.data() + i * batch_rows_;
    auto& defs = def_levels_[i];
    const size_t at = defs.size();
    defs.resize(at + rows);
    int16_t* level = defs.data() + at;
    const bool key = key_ && key_->key_col == i;
    const bool cursor = cursor_ && cursor_->col == i;
    size_t r = 0;
    try {
        for (; r < rows; ++r) {
            const int32_t len = be32(field[r]);
            const uint8_t* p = field[r] + 4;
            if (len < 0) {
                if (key) null_merge_key();
                level[r] = 0;
                continue;
            }
            put(p, len);
            level[r] = 1;
            if (cursor) update_watermark(i, p, len);
        }
    } catch (...) {
        failed_row_ = r;
        throw;
    }
}

namespace {

// Appends to a column's value list through a raw pointer: grown by the
// batch's row count up front, cut back to the values written at the end.
template <class T>
class Appender {
public:
    Appender(ColBuf::List<T>& v, size_t most) : v_(v), at_(v.size()) { v_.resize(at_ + most); }
    ~Appender() { v_.resize(at_); }
    Appender(const Appender&) = delete;
    Appender& operator=(const Appender&) = delete;

    void push(T x) noexcept { v_[at_++] = x; }
    // Room for n more elements, to be filled by the caller.
    [[nodiscard]] T* take(size_t n) noexcept {
        T* p = v_.data() + at_;
        at_ += n;
        return p;
    }

private:
    ColBuf::List<T>& v_;
    size_t at_;
};

// The byte length of the non-NULL fields among the first `rows`.
size_t payload_bytes(const uint8_t* const* field, size_t rows) {
    size_t total = 0;
    for (size_t r = 0; r < rows; ++r) {
        const int32_t len = be32(field[r]);
        if (len > 0) total += static_cast<size_t>(len);
    }
    return total;
}

}  // namespace

void ParquetEncoder::decode_column(size_t i, size_t rows) {
    using Tag = Delivered::Tag;
    ColBuf& col = cols_[i];
    switch (kinds_[i].tag) {
        case Tag::Int: {
            Appender out(std::get<ColBuf::Int>(col.buf).values, rows);
            decode_fields(i, rows, [&](const uint8_t* p, int32_t len) {
                if (len == 8) out.push(be64(p));
                else if (len == 4) out.push(be32(p));
                else if (len == 2) out.push(be16(p));
                else unexpected_int_width(len);
            });
            return;
        }
        case Tag::Float32: {
            Appender out(std::get<ColBuf::Float32>(col.buf).values, rows);
            decode_fields(i, rows, [&](const uint8_t* p, int32_t len) {
                if (len != 4) unexpected("float4");
                out.push(std::bit_cast<float>(load_be32(chars(p))));
            });
            return;
        }
        case Tag::Float64: {
            Appender out(std::get<ColBuf::Float64>(col.buf).values, rows);
            decode_fields(i, rows, [&](const uint8_t* p, int32_t len) {
                if (len != 8) unexpected("float8");
                out.push(std::bit_cast<double>(be64(p)));
            });
            return;
        }
        case Tag::Decimal: {
            const auto [precision, scale] = parquet_decimal(kinds_[i]);
            // Sixteen bytes hold every value of up to 38 digits; a narrower
            // form would wrap a value past its precision, which is refused.
            const i128 bound = target_.decimals == DecimalStore::Narrowest ? kPow10[precision] : 0;
            const auto value = [&, scale](const uint8_t* p, int32_t len) {
                const i128 v = numeric_at(p, len, scale);
                if (bound != 0 && (v >= bound || v <= -bound)) too_many_digits(names_[i], precision, scale);
                return v;
            };
            if (auto* d32 = std::get_if<ColBuf::Decimal32>(&col.buf)) {
                Appender out(d32->values, rows);
                decode_fields(i, rows,
                              [&](const uint8_t* p, int32_t len) { out.push(static_cast<int32_t>(value(p, len))); });
            } else if (auto* d64 = std::get_if<ColBuf::Decimal64>(&col.buf)) {
                Appender out(d64->values, rows);
                decode_fields(i, rows,
                              [&](const uint8_t* p, int32_t len) { out.push(static_cast<int64_t>(value(p, len))); });
            } else {
                auto& d = std::get<ColBuf::Decimal>(col.buf);
                const auto width = static_cast<size_t>(d.width);
                Appender out(d.values, width * rows);
                decode_fields(i, rows, [&](const uint8_t* p, int32_t len) {
                    uint8_t be[16];
                    put_be128(be, value(p, len));
                    std::memcpy(out.take(width), be + 16 - width, width);
                });
            }
            return;
        }
        case Tag::Bool: {
            Appender out(std::get<ColBuf::Bool>(col.buf).values, rows);
            decode_fields(i, rows, [&](const uint8_t* p, int32_t len) { out.push(len > 0 ? p[0] : 0); });
            return;
        }
        case Tag::Date: {
            Appender out(std::get<ColBuf::Date>(col.buf).values, rows);
            decode_fields(i, rows, [&](const uint8_t* p, int32_t len) {
                if (len != 4) unexpected("date");
                out.push(unix_date(be32(p), target_.name));
            });
            return;
        }
        case Tag::DateTime: {
            Appender out(std::get<ColBuf::Timestamp>(col.buf).values, rows);
            decode_fields(i, rows, [&](const uint8_t* p, int32_t len) {
                if (len != 8) unexpected("timestamp");
                out.push(unix_timestamp(be64(p), target_.name));
            });
            return;
        }
        case Tag::Uuid: {
            auto& b = std::get<ColBuf::Bytes>(col.buf);
            uint64_t end = b.offsets.back();
            Appender data(b.data, kUuidTextLen * rows);
            Appender offsets(b.offsets, rows);
            decode_fields(i, rows, [&](const uint8_t* p, int32_t len) {
                if (len != 16) unexpected("uuid");
                put_uuid(chars(p), reinterpret_cast<char*>(data.take(kUuidTextLen)));
                offsets.push(end += kUuidTextLen);
            });
            return;
        }
        case Tag::Json:
        case Tag::Text:
        case Tag::Bytes: {
            auto& b = std::get<ColBuf::Bytes>(col.buf);
            if (kinds_[i].time_micros) {
                // PostgreSQL's text form of the time of day: "HH:MM:SS.ffffff"
                // at the longest.
                constexpr size_t kTimeTextMax = 15;
                uint64_t end = b.offsets.back();
                Appender data(b.data, kTimeTextMax * rows);
                Appender offsets(b.offsets, rows);
                std::string text;
                decode_fields(i, rows, [&](const uint8_t* p, int32_t len) {
                    if (len != 8) unexpected("time");
                    text.clear();
                    pgbindec::time(be64(p), text);
                    if (text.size() > kTimeTextMax) unexpected("time of day");
                    platform::copy_bytes(data.take(text.size()), reinterpret_cast<const uint8_t*>(text.data()),
                                         text.size());
                    offsets.push(end += text.size());
                });
                return;
            }
            const bool json = kinds_[i].tag == Tag::Json;
            uint64_t end = b.offsets.back();
            Appender data(b.data, payload_bytes(fields_.data() + i * batch_rows_, rows));
            Appender offsets(b.offsets, rows);
            decode_fields(i, rows, [&](const uint8_t* p, int32_t len) {
                // jsonb arrives behind its version byte 1; json as it is.
                const size_t skip = json && len > 0 && p[0] == 1 ? 1 : 0;
                const size_t n = static_cast<size_t>(len) - skip;
                platform::copy_bytes(data.take(n), p + skip, n);
                offsets.push(end += n);
            });
            return;
        }
    }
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
            const i128 v = numeric_at(p, len, kind.s);
            const size_t n = render_scaled(buf, v, kind.s);
            (void)offer_watermark({buf, n}, kind.s == 0 && numeric ? std::optional<i128>(v) : std::nullopt);
            return;
        }
        case Tag::Date:
        case Tag::DateTime: {
            const bool date = kind.tag == Tag::Date;
            if (len != (date ? 4 : 8)) unexpected(date ? "cursor date" : "cursor ts");
            // The value itself was decoded first, which refused what does not shift.
            const int64_t raw = date ? pg_date_unix_days(be32(p)) : be64(p) + kPgEpochMicros;
            // Within the four-digit years the texts sort like the counts: the
            // largest count is rendered when the watermark is read.
            const int64_t day = date ? raw : floor_days(raw);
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
    if (numeric && !as_int) as_int = parse_watermark_int(text);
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
