#pragma once
// PostgreSQL binary COPY: the engine's common row form.
//
// Writers append to a caller-owned buffer and keep no state. The reading
// helpers below are shared by every transcoder that consumes the stream:
// the header check, the tuple step result, and the pass-through filter that
// joins the COPY results of several spans into one stream.
//
// Stream layout (big-endian): 11-byte signature, int32 flags, int32 header
// extension length and that many bytes; tuples of an int16 field count and
// fields of an int32 length (-1 = NULL) plus the bytes; the int16 -1 trailer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/error.h"
#include "core/wire/codec/byte_order.h"

namespace quarry::wire::pgcopy {

using i128 = __int128;

inline constexpr std::string_view kSignature{"PGCOPY\n\xff\r\n\0", 11};
inline constexpr size_t kHeaderLen = 19;

// Appends the 19-byte header: signature, flags 0, extension length 0.
void header(std::string& out);
// Appends a tuple's field count; exactly that many fields must follow.
void tuple_start(int16_t count, std::string& out);
// Appends one non-NULL field: its int32 length, then the bytes. A NULL field
// is the four bytes 0xFF 0xFF 0xFF 0xFF, written by the caller.
void field(std::string_view value, std::string& out);
// Appends the trailer, int16 -1.
void trailer(std::string& out);

// Appends a whole NUMERIC field (length word included) for a decimal text
// such as "-12.50"; refuses anything else with "malformed decimal '{}'" and
// then appends nothing.
void numeric_field_from_str(std::string_view text, std::string& out);

// A NUMERIC as a scaled integer: the value is `value` × 10^(−scale).
struct Scaled {
    i128 value;
    int32_t scale;
};

// The NUMERIC value bytes at their own display scale.
[[nodiscard]] Scaled numeric_to_scaled_i128_raw(std::string_view value);
// The NUMERIC value bytes at `scale`: truncated toward zero when the scale
// shrinks, refused as "numeric overflow" when the exact result does not fit.
[[nodiscard]] i128 numeric_to_scaled_i128(std::string_view value, int32_t scale);

// ---- Reading a binary COPY stream ----

// What a tuple reader found at the start of its input.
enum class TupleStatus : uint8_t {
    Row = 0,         // a whole tuple was consumed and its row written
    Trailer = 1,     // the trailer: the data ends here
    Incomplete = 2,  // the tuple is not all there yet; nothing was consumed or written
};

struct TupleStep {
    size_t consumed;
    TupleStatus status;
};

// The length of the header at the start of `bytes` (19 plus its extension),
// or none while fewer bytes than that are present. Refuses a wrong signature
// with "pg binary COPY: bad header" once 19 bytes are there.
[[nodiscard]] std::optional<size_t> header_length(std::string_view bytes);

// "pg binary COPY: tuple has {} fields, expected {}".
[[nodiscard]] Error field_count_mismatch(int16_t count, size_t expected);

// Reads the tuple at the start of `bytes` by the rules every transcoder
// shares and hands each field to `field(index, value, mark)`, `value` being
// none for NULL and `mark` the length `out` had when the tuple began. A
// tuple is taken whole or not at all: when it is incomplete, or a field
// length is below -1 (refused with `negative(length, index)`), `out` is cut
// back to `mark`.
template <class Field, class Negative>
[[nodiscard]] TupleStep walk_tuple(std::string_view bytes, size_t ncols, std::string& out, Field&& field,
                                   Negative&& negative) {
    if (bytes.size() < 2) return {0, TupleStatus::Incomplete};
    const auto count = static_cast<int16_t>(load_be16(bytes.data()));
    if (count == -1) return {2, TupleStatus::Trailer};
    if (count < 0 || static_cast<size_t>(count) != ncols) throw field_count_mismatch(count, ncols);
    const size_t mark = out.size();
    size_t off = 2;
    for (size_t i = 0; i < ncols; ++i) {
        if (bytes.size() - off < 4) {
            out.resize(mark);
            return {0, TupleStatus::Incomplete};
        }
        const auto len = static_cast<int32_t>(load_be32(bytes.data() + off));
        off += 4;
        if (len == -1) {
            field(i, std::optional<std::string_view>{}, mark);
            continue;
        }
        if (len < 0) {
            out.resize(mark);
            throw negative(len, i);
        }
        if (bytes.size() - off < static_cast<size_t>(len)) {
            out.resize(mark);
            return {0, TupleStatus::Incomplete};
        }
        field(i, std::optional<std::string_view>{bytes.substr(off, static_cast<size_t>(len))}, mark);
        off += static_cast<size_t>(len);
    }
    return {off, TupleStatus::Row};
}

// Pass-through of one span's binary COPY result into a lane that carries a
// single stream: the span's header and extension are dropped, everything
// else is forwarded except the last two bytes received so far, which are
// held back. When the span ends, the two held bytes are its trailer and are
// dropped with the filter; `complete` tells whether they were one.
//
// The last two bytes alone cannot tell: a NULL field's length word is
// FF FF FF FF, so a stream cut right after one also ends in FF FF. The
// filter therefore follows the tuple boundaries (field counts and lengths
// only; values are skipped) and knows where the trailer really stands.
class Reframer {
public:
    // Appends the forwarded bytes of `bytes` to `out`; never removes any.
    void push(std::string_view bytes, std::string& out);
    // The span ended cleanly: a whole header, no extension left to skip, the
    // trailer read where a tuple would start, and nothing after it.
    [[nodiscard]] bool complete() const noexcept;

private:
    // Follows the tuples through the bytes after the header.
    void walk(std::string_view bytes) noexcept;

    char header_[kHeaderLen] = {};
    uint64_t header_seen_ = 0;
    uint64_t extension_left_ = 0;
    char held_[2] = {};
    uint64_t held_count_ = 0;

    uint64_t value_left_ = 0;   // bytes of the current field's value still ahead
    uint32_t fields_left_ = 0;  // fields of the current tuple whose length word is still ahead
    char word_[4] = {};         // a count or length word split across pieces
    uint8_t word_len_ = 0;
    bool trailer_seen_ = false;
    bool malformed_ = false;  // bytes after the trailer, or a count or length below -1
};

}  // namespace quarry::wire::pgcopy
