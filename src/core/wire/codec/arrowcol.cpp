/*
 * Turns PostgreSQL binary COPY bytes, or cells already decoded, into growing Arrow buffers, one
 * set per column. push and push_framed find tuple bounds differently but share stage_tuple,
 * decode_staged and decode_col; append_cell writes to the same column buffers directly. Values,
 * offsets and validity bits are all placed by rows_, which therefore moves on only after the
 * columns have their cells for the row. Staged positions refer to the buffer being read, so a call
 * that stages tuples decodes them before it returns. take_ready and seal move the buffers out and
 * restart the columns at row 0.
 */
#include "core/wire/codec/arrowcol.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>
#include <utility>

#include "core/common/error.h"
#include "core/wire/codec/byte_order.h"
#include "core/wire/codec/pg_datetime.h"
#include "core/wire/codec/pgcopy.h"

namespace quarry::wire::arrowcol {

namespace {

// Upper limit for one column's initial budget and for each refilled buffer, so a large target or a
// huge batch does not reserve more than 32 MiB per buffer up front.
constexpr uint64_t kColumnBudgetCap = uint64_t{32} << 20;
constexpr size_t kCarryStart = 64 << 10;
constexpr size_t kFirstChunk = 16 << 10;
constexpr size_t kMaxChunk = size_t{64} << 20;
constexpr uint64_t kMinRefill = 4096;
// Text and binary offsets are int32, so one batch can hold at most this many value bytes per
// column.
constexpr int64_t kMaxVarlen = std::numeric_limits<int32_t>::max();

Error unexpected(const std::string& subject) { return Error::transfer("pg binary COPY: unexpected " + subject); }

// Bytes per row in the values buffer. For text and binary that is one int32 offset; bit columns
// give 0 because a row takes less than a byte, so callers handle Bits before they divide by or
// grow with this width.
size_t width_of(Layout layout) noexcept {
    switch (layout) {
        case Layout::I16: return 2;
        case Layout::I32:
        case Layout::F32: return 4;
        case Layout::I64:
        case Layout::F64: return 8;
        case Layout::I128: return 16;
        case Layout::Bits: return 0;
        case Layout::Text:
        case Layout::Binary: return 4;
    }
    return 8;
}

bool varlen(Layout layout) noexcept { return layout == Layout::Text || layout == Layout::Binary; }

}  // namespace

Layout layout_of(Kind kind) noexcept {
    switch (kind) {
        case Kind::Int16: return Layout::I16;
        case Kind::Int32:
        case Kind::Date: return Layout::I32;
        case Kind::Int64:
        case Kind::TimestampUtc:
        case Kind::Timestamp: return Layout::I64;
        case Kind::Float32: return Layout::F32;
        case Kind::Float64: return Layout::F64;
        case Kind::Bool: return Layout::Bits;
        case Kind::Decimal: return Layout::I128;
        case Kind::Text: return Layout::Text;
        case Kind::Binary: return Layout::Binary;
    }
    return Layout::Text;
}

// Splits the target evenly over the columns to size the first buffers: a 64 MiB target over 4
// columns gives each a 16 MiB budget. These are reservations only; the batch may outgrow them.
BatchBuilder::BatchBuilder(std::vector<ColumnKind> kinds, uint64_t target) : target_(target) {
    const uint64_t ncols = kinds.empty() ? 1 : kinds.size();
    const uint64_t budget = std::min(target / ncols, kColumnBudgetCap);
    cols_.reserve(kinds.size());
    for (const ColumnKind& k : kinds) {
        ColB col{k, layout_of(k.kind), std::nullopt, {}, {}};
        if (col.layout == Layout::Bits) {
            col.values.reserve(budget / 8 + 1);
        } else if (varlen(col.layout)) {
            // Reserves offsets as if a value averaged 16 bytes, at 4 bytes per offset.
            col.values.reserve((budget / 16 + 1) * 4);
            // Row r spans offset r to offset r + 1, so the list needs a leading 0 before the first
            // row. fresh_buffers does the same for later batches.
            col.values.append_value<int32_t>(0);
            // With more columns than target bytes the budget is 0, and nothing is reserved for
            // value bytes.
            if (kinds.size() <= target) col.bytes.reserve(budget);
        } else {
            col.values.reserve(budget / width_of(col.layout) * width_of(col.layout) + 16);
        }
        cols_.push_back(std::move(col));
    }
    carry_.reserve(kCarryStart);
    stage_pos_.assign(cols_.size() * kStage, 0);
    stage_len_.assign(cols_.size() * kStage, 0);
}

// Finishes the carried header or tuple first, then walks the rest of the input in place and
// carries whatever incomplete tail remains. Empty input leaves a non-empty carry as it was.
void BatchBuilder::push(std::string_view in) {
    if (!carry_.empty()) {
        size_t chunk = kFirstChunk;
        size_t off = 0;  // input bytes already moved into the carry
        for (;;) {
            if (off == in.size()) return;
            const size_t before = carry_.size();
            const size_t take = std::min(chunk, in.size() - off);
            // Each retry walks the carried tuple again from its start, so the doubling chunks keep
            // the number of rescans small for a very large tuple, while a small one copies at most
            // 16 KiB.
            chunk = std::min(chunk * 2, kMaxChunk);
            carry_.append(in.data() + off, take);
            off += take;
            const size_t used = walk(carry_);
            // `before` counts the carried bytes ahead of this chunk; once the walk has passed
            // them, the rest of the input can be read without copying. With 10 bytes carried, a
            // first chunk of 100 and 40 consumed, off becomes 0 + (40 - 10) = 30, and the unused
            // 70 bytes of the chunk are read again from the input.
            if (used >= before) {
                // The carried tuple is complete: go on in place, right after
                // what the walk consumed.
                off = off - take + (used - before);
                carry_.clear();
                break;
            }
            carry_.erase(0, used);
        }
        in.remove_prefix(off);
    }
    const size_t used = walk(in);
    carry_.append(in.data() + used, in.size() - used);
}

// Records position and length of each field without decoding. The caller has checked that the
// 2-byte field count lies before `end`. staged_ rises only when the whole tuple is present, so the
// slots of an incomplete one are simply overwritten by the next attempt.
std::optional<size_t> BatchBuilder::stage_tuple(std::string_view in, size_t at, size_t end) {
    const size_t ncols = cols_.size();
    size_t p = at + 2;
    for (size_t c = 0; c < ncols; ++c) {
        // p never passes `end`, so the subtraction cannot wrap; comparing the remainder also
        // avoids adding an input length to a position.
        if (end - p < 4) return std::nullopt;
        const auto len = static_cast<int32_t>(load_be32(in.data() + p));
        p += 4;
        // -1 marks NULL and 0 an empty value; both take no payload bytes. Lower values are refused
        // here, so decode_col can treat any length other than -1 as non-negative.
        if (len < -1) throw Error::transfer("pg binary COPY: corrupt field length " + std::to_string(len));
        // Slots are grouped by column, so decode_col reads a contiguous run: tuple 5 of column 2
        // sits at 2 * 64 + 5 = 133.
        stage_pos_[c * kStage + staged_] = p;
        stage_len_[c * kStage + staged_] = len;
        if (len > 0) {
            if (end - p < static_cast<size_t>(len)) return std::nullopt;
            p += static_cast<size_t>(len);
        }
    }
    ++staged_;
    return p;
}

// Consumes whole headers, tuples and trailers from `in` and returns how many bytes they took; the
// caller keeps the rest.
size_t BatchBuilder::walk(std::string_view in) {
    size_t off = 0;
    const size_t end = in.size();
    for (;;) {
        if (!header_seen_) {
            const std::optional<size_t> header = pgcopy::header_length(in.substr(off));
            if (!header) break;
            off += *header;
            header_seen_ = true;
        }
        if (end - off < 2) break;
        const auto count = static_cast<int16_t>(load_be16(in.data() + off));
        // A field count of -1 is the stream's trailer. Clearing header_seen_ makes the loop expect
        // a new header, which lets another stream follow directly, and it is also what
        // input_complete checks.
        if (count == -1) {
            decode_staged(in.data());
            header_seen_ = false;
            off += 2;
            continue;
        }
        if (count < 0 || static_cast<size_t>(count) != cols_.size()) {
            throw pgcopy::field_count_mismatch(count, cols_.size());
        }
        const std::optional<size_t> next = stage_tuple(in, off, end);
        if (!next) break;
        off = *next;
        if (staged_ == kStage) decode_staged(in.data());
    }
    // The positions are offsets into `in`, which the caller may release or, for the carry, erase
    // and reallocate after this returns, so a partly filled stage must be decoded now.
    decode_staged(in.data());
    return off;
}

// Walks protocol messages and the tuples inside them in one loop. A tuple must lie within a single
// message's payload to be decoded here; one that runs past its message is handed back as
// PayloadLeft.
sink::FramedAnswer BatchBuilder::push_framed(std::span<const uint8_t> frames) {
    // The carried bytes come before this input in the stream, so decoding frames now would start
    // in the middle of a tuple.
    if (!carry_.empty()) throw Error::transfer("pg binary COPY: framed input while a tuple is carried");
    const std::string_view in(reinterpret_cast<const char*>(frames.data()), frames.size());
    const size_t size = in.size();
    size_t off = 0;
    sink::FramedAnswer answer;
    // Every normal exit goes through here, so staged rows are decoded while `frames` is still
    // valid. On PayloadLeft the remaining payload becomes the caller's and msg_left_ is cleared,
    // so the next call starts at a message header. On NeedMore msg_left_ stays, and the next
    // call's first byte continues the open message.
    auto stop = [&](sink::FramedAnswer::Next next) {
        decode_staged(in.data());
        answer.consumed = off;
        answer.next = next;
        if (next == sink::FramedAnswer::Next::PayloadLeft) {
            answer.left = msg_left_;
            msg_left_ = 0;
        }
        return answer;
    };
    for (;;) {
        if (msg_left_ == 0) {
            // A message starts with a type byte and a 4-byte length. Neither is consumed until all
            // 5 bytes are there.
            if (size - off < 5) return stop(sink::FramedAnswer::Next::NeedMore);
            if (in[off] != 'd') return stop(sink::FramedAnswer::Next::Control);
            const uint32_t len = load_be32(in.data() + off + 1);
            // The length counts its own 4 bytes: 104 means 100 payload bytes, and 4 an empty
            // payload, after which the loop goes straight to the next message.
            if (len < 4) throw Error::transfer("copy_out: bad message length");
            msg_left_ = len - 4;
            off += 5;
            continue;
        }
        // The open message's payload, as far as the buffer holds it.
        const bool whole = msg_left_ <= size - off;
        const size_t end = whole ? off + static_cast<size_t>(msg_left_) : size;
        // Decides what an incomplete item means: if the whole payload is in the buffer, more bytes
        // of this message cannot complete it, otherwise further input may.
        const auto ended = whole ? sink::FramedAnswer::Next::PayloadLeft : sink::FramedAnswer::Next::NeedMore;
        size_t at = off;
        if (!header_seen_) {
            const std::optional<size_t> header = pgcopy::header_length(in.substr(off, end - off));
            if (!header) return stop(ended);
            at += *header;
            header_seen_ = true;
        } else if (end - off < 2) {
            return stop(ended);
        } else {
            const auto count = static_cast<int16_t>(load_be16(in.data() + off));
            if (count == -1) {
                decode_staged(in.data());
                header_seen_ = false;
                at += 2;
            } else {
                if (count < 0 || static_cast<size_t>(count) != cols_.size())
                    throw pgcopy::field_count_mismatch(count, cols_.size());
                const std::optional<size_t> next = stage_tuple(in, off, end);
                if (!next) return stop(ended);
                at = *next;
                if (staged_ == kStage) decode_staged(in.data());
            }
        }
        msg_left_ -= at - off;
        off = at;
    }
}

// Decodes the staged tuples column by column. rows_ must rise after the loop, since decode_col
// takes it as the row number of the first staged tuple.
void BatchBuilder::decode_staged(const char* base) {
    if (staged_ == 0) return;
    for (size_t c = 0; c < cols_.size(); ++c) decode_col(c, base);
    rows_ += staged_;
    staged_ = 0;
}

// Sets the validity of `row`; rows must come in order and once each, because a new byte is added
// only when row is a multiple of 8. No bitmap exists until the column's first NULL.
void BatchBuilder::mark(ColB& col, uint64_t row, bool valid) {
    if (col.validity) {
        if (row % 8 == 0) col.validity->push_byte(0);
        if (valid) col.validity->data()[row / 8] |= static_cast<uint8_t>(1u << (row % 8));
        return;
    }
    if (valid) return;
    // First NULL: all earlier rows held values, so their bits are filled in as set. For row 10
    // that is one 0xFF byte for rows 0 to 7, then (1 << 2) - 1 = 3, which sets rows 8 and 9 and
    // leaves row 10 clear.
    platform::ByteBuf bits(std::max<size_t>(row / 8 + 1, 64));
    std::memset(bits.grow(row / 8), 0xFF, row / 8);
    bits.push_byte(static_cast<uint8_t>((1u << (row % 8)) - 1));
    col.validity.emplace(std::move(bits));
}

void BatchBuilder::decode_col(size_t c, const char* base) {
    ColB& col = cols_[c];
    const size_t* pos = &stage_pos_[c * kStage];
    const int32_t* len = &stage_len_[c * kStage];
    const uint64_t first = rows_;
    // Shared loop for fixed-width kinds. It grows the buffer once for all staged rows, so `out`
    // stays valid throughout, and a NULL gets zero bytes to keep later rows at row * width. Any
    // other length than `width`, 0 included, is refused before `put` reads the field.
    auto fixed = [&](size_t width, const char* subject, auto&& put) {
        uint8_t* out = col.values.grow(width * staged_);
        for (size_t t = 0; t < staged_; ++t) {
            const int32_t n = len[t];
            if (n == -1) {
                std::memset(out + t * width, 0, width);
                mark(col, first + t, false);
                continue;
            }
            if (static_cast<size_t>(n) != width) {
                // Only the subjects starting with 'i', the integer types, add the received width
                // to the message.
                throw unexpected(std::string(subject) + (subject[0] == 'i' ? " width " + std::to_string(n) : ""));
            }
            put(out + t * width, base + pos[t]);
            mark(col, first + t, true);
        }
    };
    switch (col.kind.kind) {
        case Kind::Int16:
            fixed(2, "int2", [](uint8_t* o, const char* p) {
                const uint16_t v = load_be16(p);
                std::memcpy(o, &v, 2);
            });
            return;
        case Kind::Int32:
            fixed(4, "int4", [](uint8_t* o, const char* p) {
                const uint32_t v = load_be32(p);
                std::memcpy(o, &v, 4);
            });
            return;
        case Kind::Int64:
            fixed(8, "int8", [](uint8_t* o, const char* p) {
                const uint64_t v = load_be64(p);
                std::memcpy(o, &v, 8);
            });
            return;
        case Kind::Float32:
            fixed(4, "float4", [](uint8_t* o, const char* p) {
                const uint32_t v = load_be32(p);
                std::memcpy(o, &v, 4);
            });
            return;
        case Kind::Float64:
            fixed(8, "float8", [](uint8_t* o, const char* p) {
                const uint64_t v = load_be64(p);
                std::memcpy(o, &v, 8);
            });
            return;
        case Kind::Date:
            fixed(4, "date", [](uint8_t* o, const char* p) {
                const auto v = static_cast<int32_t>(load_be32(p));
                // Infinity is tested before the conversion so that it gets its own message instead
                // of the general range error.
                if (pg_infinite(v)) {
                    throw Error::transfer(
                        "date 'infinity' has no Arrow representation — cast or filter it in a source view");
                }
                int32_t days = 0;
                if (!pg_date_unix_days32(v, days)) throw unexpected("date range");
                std::memcpy(o, &days, 4);
            });
            return;
        case Kind::TimestampUtc:
        case Kind::Timestamp:
            fixed(8, "timestamp", [](uint8_t* o, const char* p) {
                const auto v = static_cast<int64_t>(load_be64(p));
                if (pg_infinite(v)) {
                    throw Error::transfer(
                        "timestamp 'infinity' has no Arrow representation — cast or filter it in a source view");
                }
                int64_t micros = 0;
                if (!pg_timestamp_unix_micros(v, micros)) throw unexpected("timestamp range");
                std::memcpy(o, &micros, 8);
            });
            return;
        case Kind::Bool: {
            for (size_t t = 0; t < staged_; ++t) {
                const uint64_t r = first + t;
                // Eight rows share a byte, added as zero at the first of them, NULL or not; false
                // and NULL rows then need no write.
                if (r % 8 == 0) col.values.push_byte(0);
                const int32_t n = len[t];
                if (n == -1) {
                    mark(col, r, false);
                    continue;
                }
                // The length test keeps an empty field from reading a byte that is not its own;
                // such a field becomes false.
                if (n > 0 && base[pos[t]] != 0) col.values.data()[r / 8] |= static_cast<uint8_t>(1u << (r % 8));
                mark(col, r, true);
            }
            return;
        }
        case Kind::Decimal: {
            // A negative scale is treated as 0.
            const int32_t scale = std::max<int32_t>(col.kind.scale, 0);
            uint8_t* out = col.values.grow(16 * staged_);
            for (size_t t = 0; t < staged_; ++t) {
                const int32_t n = len[t];
                pgcopy::i128 v = 0;
                if (n != -1) {
                    v = pgcopy::numeric_to_scaled_i128(std::string_view(base + pos[t], static_cast<size_t>(n)), scale);
                }
                std::memcpy(out + 16 * t, &v, 16);
                // NULL rows have stored a 0 above, so the 16-byte slots stay aligned with the
                // rows.
                mark(col, first + t, n != -1);
            }
            return;
        }
        case Kind::Text:
        case Kind::Binary: {
            // One end offset per row; the start is the previous row's end. Value bytes go to a
            // separate buffer, so appending them does not move `offs`. The rows "ab", NULL, "cde"
            // in a new batch give the offsets 0, 2, 2, 5.
            uint8_t* offs = col.values.grow(4 * staged_);
            for (size_t t = 0; t < staged_; ++t) {
                const int32_t n = len[t];
                if (n > 0) col.bytes.append(base + pos[t], static_cast<size_t>(n));
                if (col.bytes.size() > static_cast<size_t>(kMaxVarlen)) {
                    throw unexpected("varlen column past i32 offsets in one batch");
                }
                const auto end = static_cast<int32_t>(col.bytes.size());
                std::memcpy(offs + 4 * t, &end, 4);
                mark(col, first + t, n != -1);
            }
            return;
        }
    }
}

// Writes into row rows_, which end_row advances. Each column needs exactly one cell per row, or
// its offsets and bits fall out of step with the other columns.
void BatchBuilder::append_cell(size_t col_index, const ArrowCell& cell) {
    ColB& col = cols_[col_index];
    const uint64_t r = rows_;
    if (std::holds_alternative<std::monostate>(cell)) {
        switch (col.layout) {
            case Layout::Bits:
                if (r % 8 == 0) col.values.push_byte(0);
                break;
            case Layout::Text:
            // Repeating the current end makes the NULL an empty range.
            case Layout::Binary: col.values.append_value(static_cast<int32_t>(col.bytes.size())); break;
            default: std::memset(col.values.grow(width_of(col.layout)), 0, width_of(col.layout)); break;
        }
        mark(col, r, false);
        return;
    }
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            // NULL has returned above; this empty branch exists because the visitor is compiled
            // for every alternative, and monostate has no value to append.
            if constexpr (std::is_same_v<T, std::monostate>) {
            } else if constexpr (std::is_same_v<T, bool>) {
                if (r % 8 == 0) col.values.push_byte(0);
                if (v) col.values.data()[r / 8] |= static_cast<uint8_t>(1u << (r % 8));
            } else if constexpr (std::is_same_v<T, Days> || std::is_same_v<T, Micros>) {
                col.values.append_value(v.v);
            } else if constexpr (std::is_same_v<T, std::string_view> || std::is_same_v<T, BinaryCell>) {
                const std::string_view bytes = [&] {
                    if constexpr (std::is_same_v<T, BinaryCell>) {
                        return v.v;
                    } else {
                        return v;
                    }
                }();
                col.bytes.append(bytes.data(), bytes.size());
                if (col.bytes.size() > static_cast<size_t>(kMaxVarlen)) {
                    throw unexpected("varlen column past i32 offsets in one batch");
                }
                col.values.append_value(static_cast<int32_t>(col.bytes.size()));
            } else {
                col.values.append_value(v);
            }
        },
        cell);
    mark(col, r, true);
}

// Counts values, offsets and value bytes, but not the validity bitmaps, so it is slightly below
// the real size when there are NULLs.
uint64_t BatchBuilder::batch_size() const noexcept {
    uint64_t total = 0;
    for (const ColB& col : cols_) total += col.values.size() + col.bytes.size();
    return total;
}

std::optional<ArrowBatch> BatchBuilder::take_ready() {
    // The row check is needed because text and binary columns count 4 bytes for their leading
    // offset even when empty, which could reach a tiny target without any rows.
    if (rows_ == 0 || batch_size() < target_) return std::nullopt;
    return seal();
}

// Sizes the next batch's buffers from the last one plus an eighth, kept between 4 KiB and 32 MiB:
// 8000 used bytes give 9000, while 100 give 4096. Without `used` the minimum applies.
void BatchBuilder::fresh_buffers(ColB& col, const FinishedCol* used) {
    auto sized = [](size_t bytes) {
        return static_cast<size_t>(std::clamp<uint64_t>(uint64_t{bytes} / 8 * 9, kMinRefill, kColumnBudgetCap));
    };
    col.values = platform::ByteBuf(sized(used ? used->values.size() : 0));
    col.validity.reset();
    if (varlen(col.layout)) {
        col.bytes = platform::ByteBuf(sized(used ? used->bytes.size() : 0));
        col.values.append_value<int32_t>(0);
    }
}

// Call it only between rows: a row with some cells appended but no end_row would leave its bytes
// in the batch without being counted in batch.rows.
ArrowBatch BatchBuilder::seal() {
    ArrowBatch batch;
    batch.rows = rows_;
    batch.columns.reserve(cols_.size());
    // Checks all columns before anything is moved or reset, so a refusal leaves the builder's rows
    // and buffers as they were.
    for (ColB& col : cols_) {
        if (col.bytes.size() > static_cast<size_t>(kMaxVarlen)) {
            throw unexpected("varlen column past i32 offsets in one batch");
        }
    }
    sealed_ += rows_;
    rows_ = 0;
    for (ColB& col : cols_) {
        FinishedCol done{col.layout, std::move(col.validity), std::move(col.values), std::move(col.bytes)};
        // The sizes come from `done`, since the column's own buffers have just been moved from and
        // must be replaced before the next row.
        fresh_buffers(col, &done);
        batch.columns.push_back(std::move(done));
    }
    return batch;
}

}  // namespace quarry::wire::arrowcol
