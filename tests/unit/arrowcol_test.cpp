// The Arrow batch builder: COPY streams cut anywhere, framed CopyData input,
// validity bitmaps, every column kind, the refusals and the batch cutting.

#include "core/wire/codec/arrowcol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "copy_stream.h"
#include "core/common/error.h"

namespace quarry::wire::arrowcol {
namespace {

using testing::be16;
using testing::be32;
using testing::be64;
using testing::Cell;
using testing::copy_stream;
using testing::numeric;

// Reads element i of a packed little array by copying its bytes, so the buffer needs no alignment
// for T, which matters for the 16-byte decimals. There is no bounds check: the caller keeps i
// below the element count.
template <class T>
T at(const platform::ByteBuf& buf, size_t i) {
    T v;
    std::memcpy(&v, buf.data() + i * sizeof(T), sizeof(T));
    return v;
}

// A column without a bitmap has no nulls, so every row counts as valid. Otherwise row r is bit r %
// 8 of byte r / 8, lowest bit first: row 10 is bit 2 of byte 1.
bool valid(const FinishedCol& col, size_t r) {
    return !col.validity || ((col.validity->data()[r / 8] >> (r % 8)) & 1) != 0;
}

// The values buffer holds int32 offsets into bytes, one more than there are rows, so row r ends
// where row r + 1 begins and the last row needs no special case.
std::string text_at(const FinishedCol& col, size_t r) {
    const auto b = at<int32_t>(col.values, r);
    const auto e = at<int32_t>(col.values, r + 1);
    return {reinterpret_cast<const char*>(col.bytes.data()) + b, static_cast<size_t>(e - b)};
}

// Runs fn and returns the message of the Error it throws, checking the kind on the way. When
// nothing is thrown the returned text matches no expected message, so the caller's comparison
// fails. Exceptions of other types pass through.
std::string fail_text(auto&& fn) {
    try {
        fn();
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Transfer);
        return std::string(e.message());
    }
    return "no error";
}

// A summary of a batch that two equal decodings share.
std::string digest(const ArrowBatch& b) {
    std::string out = std::to_string(b.rows) + ":";
    for (const FinishedCol& c : b.columns) {
        out.append(reinterpret_cast<const char*>(c.values.data()), c.values.size());
        out.append(reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size());
        // Only the bytes that cover the rows are compared, rounded up: 150 rows take 19 bytes. The
        // dash keeps a column without a bitmap distinct from one whose bitmap marks every row
        // valid.
        out += c.validity ? std::string(reinterpret_cast<const char*>(c.validity->data()), (b.rows + 7) / 8) : "-";
    }
    return out;
}

// The order is fixed: mixed_rows builds its cells in it, and the tests pick columns by these
// positions.
const std::vector<ColumnKind> kMixed = {{Kind::Int16}, {Kind::Int32},          {Kind::Int64}, {Kind::Float64},
                                        {Kind::Bool},  {Kind::Decimal, 12, 2}, {Kind::Date},  {Kind::TimestampUtc},
                                        {Kind::Text},  {Kind::Binary}};

std::vector<std::vector<Cell>> mixed_rows(size_t n) {
    std::vector<std::vector<Cell>> rows;
    for (size_t i = 0; i < n; ++i) {
        const bool null = i % 7 == 3;
        // A row is null in all its columns when i % 7 is 3 and i is odd, as for 3, 17 and 31. Row
        // 10 meets only the first condition and keeps its values.
        auto v = [&](std::string s) { return null && i % 2 == 1 ? Cell() : Cell(std::move(s)); };
        rows.push_back({v(be16(static_cast<int16_t>(i))), v(be32(static_cast<int32_t>(i * 3))),
                        v(be64(static_cast<int64_t>(i) - 5)), v(testing::f8(i * 0.5)),
                        v(std::string(1, static_cast<char>(i % 3))), v(numeric(std::to_string(i) + ".25")),
                        v(be32(static_cast<int32_t>(i))), v(be64(static_cast<int64_t>(i) * 1000000)),
                        v(std::string(i % 5, 'x')), v(std::string(i % 4, '\0'))});
    }
    return rows;
}

// Checks each column against values worked out again from the row number, so the formulas here
// must change together with mixed_rows.
TEST(ArrowBatchBuilder, DecodesEveryKindWithEpochShiftsAndNulls) {
    const auto rows = mixed_rows(40);
    // With the largest possible byte target no batch is cut early, so seal returns all the rows at
    // once.
    BatchBuilder b(kMixed, INT64_MAX);
    b.push(copy_stream(rows));
    ASSERT_TRUE(b.input_complete());
    const ArrowBatch batch = b.seal();
    ASSERT_EQ(batch.rows, 40u);
    ASSERT_EQ(batch.columns.size(), kMixed.size());
    for (size_t i = 0; i < 40; ++i) {
        const bool null = i % 7 == 3 && i % 2 == 1;
        for (const FinishedCol& c : batch.columns) EXPECT_EQ(valid(c, i), !null) << i;
        if (null) continue;
        EXPECT_EQ(at<int16_t>(batch.columns[0].values, i), static_cast<int16_t>(i));
        EXPECT_EQ(at<int32_t>(batch.columns[1].values, i), static_cast<int32_t>(i * 3));
        EXPECT_EQ(at<int64_t>(batch.columns[2].values, i), static_cast<int64_t>(i) - 5);
        EXPECT_EQ(at<double>(batch.columns[3].values, i), i * 0.5);
        // Booleans are packed one bit per row, like validity. The input bytes are 0, 1 and 2, and
        // any byte but zero has to come out as true.
        EXPECT_EQ((batch.columns[4].values.data()[i / 8] >> (i % 8)) & 1, i % 3 != 0 ? 1 : 0);
        // Decimals are 16-byte integers scaled by the column's two decimal places: row 7 is sent
        // as 7.25 and stored as 725.
        EXPECT_EQ(static_cast<int64_t>(at<__int128>(batch.columns[5].values, i)), static_cast<int64_t>(i) * 100 + 25);
        // PostgreSQL counts dates from 2000-01-01 and Arrow from 1970-01-01, which lies 10957 days
        // earlier. The timestamps below shift by the same span in microseconds: 10957 * 86400 *
        // 1000000.
        EXPECT_EQ(at<int32_t>(batch.columns[6].values, i), static_cast<int32_t>(i) + 10957);
        EXPECT_EQ(at<int64_t>(batch.columns[7].values, i), static_cast<int64_t>(i) * 1000000 + 946684800000000);
        EXPECT_EQ(text_at(batch.columns[8], i), std::string(i % 5, 'x'));
        EXPECT_EQ(text_at(batch.columns[9], i), std::string(i % 4, '\0'));
    }
    EXPECT_EQ(b.rows_sealed(), 40u);
}

TEST(ArrowBatchBuilder, FirstNullCreatesBitmapKeepingEarlierRowsValid) {
    std::vector<std::vector<Cell>> rows;
    for (int i = 0; i < 12; ++i) rows.push_back({i == 10 ? Cell() : Cell(be32(i))});
    BatchBuilder b({{Kind::Int32}}, INT64_MAX);
    b.push(copy_stream(rows));
    const ArrowBatch batch = b.seal();
    ASSERT_TRUE(batch.columns[0].validity);
    // Rows 0 to 7 were added before the first null at row 10, so creating the bitmap has to mark
    // them valid afterwards.
    EXPECT_EQ(batch.columns[0].validity->data()[0], 0xFF);
    EXPECT_EQ(batch.columns[0].validity->data()[1] & 0x0F, 0x0B);  // rows 8, 9, 11 valid, 10 not

    BatchBuilder clean({{Kind::Int32}}, INT64_MAX);
    clean.push(copy_stream({{Cell(be32(1))}, {Cell(be32(2))}}));
    EXPECT_FALSE(clean.seal().columns[0].validity);
}

TEST(ArrowBatchBuilder, AnyCutsAndConsecutiveStreamsGiveTheSameBatch) {
    const auto rows = mixed_rows(150);
    const std::string one = copy_stream(rows);
    // The second copy brings its own header after the first one's trailer, so the builder must
    // accept a new stream there and go on filling the same batch, 300 rows in all.
    const std::string two = one + one;
    BatchBuilder whole(kMixed, INT64_MAX);
    whole.push(two);
    const std::string expect = digest(whole.seal());

    BatchBuilder bytewise(kMixed, INT64_MAX);
    // One byte per push puts a boundary inside every header, length and value longer than a byte,
    // so a partial item must survive between calls.
    for (char c : two) bytewise.push(std::string_view(&c, 1));
    EXPECT_TRUE(bytewise.input_complete());
    EXPECT_EQ(digest(bytewise.seal()), expect);

    // The fixed seed gives the same cuts on each run, so a failing round can be repeated.
    std::mt19937_64 rng(7);
    for (int round = 0; round < 20; ++round) {
        BatchBuilder cut(kMixed, INT64_MAX);
        size_t off = 0;
        while (off < two.size()) {
            const size_t n = std::min<size_t>(two.size() - off, 1 + rng() % 3000);
            cut.push(std::string_view(two).substr(off, n));
            off += n;
        }
        EXPECT_EQ(digest(cut.seal()), expect) << round;
    }
}

// CopyData messages around the given payload pieces.
std::string framed(const std::vector<std::string>& payloads, bool done = true) {
    std::string out;
    for (const std::string& p : payloads) {
        out += 'd';
        // The length counts its own four bytes but not the tag before it, hence payload size plus
        // 4.
        out += be32(static_cast<int32_t>(p.size() + 4));
        out += p;
    }
    if (done) out += std::string("c") + be32(4);
    return out;
}

TEST(ArrowBatchBuilder, FramedInputStopsAtControlAndAtRowsSplitAcrossMessages) {
    const auto rows = mixed_rows(100);
    const std::string stream = copy_stream(rows);
    BatchBuilder expect_b(kMixed, INT64_MAX);
    expect_b.push(stream);
    const std::string expect = digest(expect_b.seal());

    // The server's framing: one message per row (header with the first).
    {
        std::vector<std::string> msgs;
        // A binary COPY header takes 19 bytes: an 11-byte signature, 4 bytes of flags and a 4-byte
        // extension length, zero here.
        std::string hdr = stream.substr(0, 19);
        size_t off = 19;
        for (const auto& r : rows) {
            std::string t;
            testing::append_tuple(r, t);
            msgs.push_back((msgs.empty() ? hdr : "") + t);
            off += t.size();
        }
        msgs.push_back(stream.substr(off));  // trailer
        const std::string wire = framed(msgs);
        BatchBuilder b(kMixed, INT64_MAX);
        const auto* p = reinterpret_cast<const uint8_t*>(wire.data());
        // The builder sees the bytes from at to end. Whatever it did not consume is offered again
        // with one more byte, so each message arrives incomplete at first.
        size_t at = 0;
        size_t end = 1;
        for (;;) {
            const sink::FramedAnswer a = b.push_framed({p + at, end - at});
            at += a.consumed;
            if (a.next == sink::FramedAnswer::Next::Control) break;
            ASSERT_EQ(a.next, sink::FramedAnswer::Next::NeedMore);
            // Ends the test if the input runs out without a Control answer, instead of reading
            // past the buffer.
            ASSERT_LT(end, wire.size());
            ++end;
        }
        EXPECT_EQ(wire.size() - at, 5u);  // the CopyDone message
        EXPECT_TRUE(b.input_complete());
        EXPECT_EQ(digest(b.seal()), expect);
    }
    // Messages cut through a row: the builder stops at the row, names the
    // rest of the message, and the caller goes on without framing.
    {
        // Byte 37 of the first row lies inside its Float64 value: the field count takes 2 bytes
        // and the first three cells 6, 8 and 12, so the fourth cell spans bytes 28 to 40.
        const size_t cut = 19 + 37;
        const std::string wire = framed({stream.substr(0, cut), stream.substr(cut)});
        BatchBuilder b(kMixed, INT64_MAX);
        const auto* p = reinterpret_cast<const uint8_t*>(wire.data());
        const sink::FramedAnswer a = b.push_framed({p, wire.size()});
        ASSERT_EQ(a.next, sink::FramedAnswer::Next::PayloadLeft);
        const size_t first_end = 5 + cut;
        // What was consumed and what is left must meet exactly at the message's end, here 5 + 56 =
        // 61.
        ASSERT_EQ(a.consumed + a.left, first_end);
        b.push(std::string_view(wire).substr(a.consumed, a.left));
        // Skips the second message's tag and length, and stops before the CopyDone, since push
        // takes bare stream bytes.
        b.push(std::string_view(wire).substr(first_end + 5, stream.size() - cut));
        EXPECT_TRUE(b.input_complete());
        EXPECT_EQ(digest(b.seal()), expect);
    }
}

TEST(ArrowBatchBuilder, Refusals) {
    struct Case {
        std::vector<ColumnKind> kinds;
        std::string stream;
        std::string text;
    };
    const std::string hdr = copy_stream({}).substr(0, 19);
    // Builds a stream of one row with one field. The caller supplies the field's length prefix as
    // well, so a case can make it wrong.
    auto one = [&](std::string field) { return hdr + be16(1) + field + be16(-1); };
    // The date 2147472691 is the first whose shift by 10957 days leaves int32, reaching
    // 2147483648. The bad header has the full 19 bytes and differs only in the last byte of its
    // signature, so it is refused for its content, not its length.
    const std::vector<Case> cases = {
        {{{Kind::Date}},
         one(be32(4) + be32(INT32_MAX)),
         "date 'infinity' has no Arrow representation — cast or filter it in a source view"},
        {{{Kind::Date}},
         one(be32(4) + be32(INT32_MIN)),
         "date 'infinity' has no Arrow representation — cast or filter it in a source view"},
        {{{Kind::Date}}, one(be32(4) + be32(2147472691)), "pg binary COPY: unexpected date range"},
        {{{Kind::TimestampUtc}},
         one(be32(8) + be64(INT64_MAX)),
         "timestamp 'infinity' has no Arrow representation — cast or filter it in a source view"},
        {{{Kind::Int32}}, one(be32(8) + be64(1)), "pg binary COPY: unexpected int4 width 8"},
        {{{Kind::Float32}}, one(be32(8) + be64(1)), "pg binary COPY: unexpected float4"},
        {{{Kind::Int32}}, one(be32(-2)), "pg binary COPY: corrupt field length -2"},
        {{{Kind::Int32}, {Kind::Int32}}, one(be32(-1)), "pg binary COPY: tuple has 1 fields, expected 2"},
        {{{Kind::Int32}}, "PGCOPY\n\xff\r\n\1" + std::string(8, '\0'), "pg binary COPY: bad header"},
    };
    for (const Case& c : cases) {
        BatchBuilder b(c.kinds, INT64_MAX);
        EXPECT_EQ(fail_text([&] { b.push(c.stream); }), c.text);
    }
    BatchBuilder b({{Kind::Int32}}, INT64_MAX);
    // A length of 3 cannot even cover the length field itself, which takes 4 bytes.
    const std::string bad = std::string("d") + be32(3);
    EXPECT_EQ(fail_text([&] {
                  (void)b.push_framed({reinterpret_cast<const uint8_t*>(bad.data()), bad.size()});
              }),
              "copy_out: bad message length");
}

TEST(ArrowBatchBuilder, BatchesAreCutByBytesAndSealRestarts) {
    const auto rows = mixed_rows(20);
    BatchBuilder tiny(kMixed, 1);
    std::string stream = copy_stream(rows);
    // Holds back the two-byte trailer, so all rows are decoded while the stream is still open.
    tiny.push(std::string_view(stream).substr(0, stream.size() - 2));
    // Every row reached the one-byte target; the batch holds what one push decoded.
    const auto ready = tiny.take_ready();
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->rows, 20u);
    // Taking the batch empties the builder, so nothing is ready until more rows arrive.
    EXPECT_FALSE(tiny.take_ready());
    EXPECT_FALSE(tiny.input_complete());  // header without its trailer
    tiny.push(std::string_view(stream).substr(stream.size() - 2));
    EXPECT_TRUE(tiny.input_complete());

    BatchBuilder big(kMixed, INT64_MAX);
    big.push(stream);
    EXPECT_FALSE(big.take_ready());
    const ArrowBatch all = big.seal();
    EXPECT_EQ(all.rows, 20u);
    // Sealing again without new input is allowed and gives a batch of zero rows.
    const ArrowBatch empty = big.seal();
    EXPECT_EQ(empty.rows, 0u);
    EXPECT_EQ(at<int32_t>(empty.columns[8].values, 0), 0);  // offsets restart with one 0
    EXPECT_EQ(empty.columns[8].values.size(), 4u);
}

TEST(ArrowBatchBuilder, AppendedCellsMatchDecodedOnes) {
    BatchBuilder b({{Kind::Int64}, {Kind::Bool}, {Kind::Text}, {Kind::Date}}, INT64_MAX);
    for (int i = 0; i < 10; ++i) {
        // A default-made cell is a null. Cells go in column by column, and end_row then closes the
        // row.
        b.append_cell(0, i == 4 ? ArrowCell{} : ArrowCell{int64_t{i}});
        b.append_cell(1, ArrowCell{i % 2 == 0});
        b.append_cell(2, ArrowCell{std::string_view(i % 2 ? "ab" : "")});
        b.append_cell(3, ArrowCell{Days{i}});
        b.end_row();
    }
    const ArrowBatch batch = b.seal();
    EXPECT_EQ(batch.rows, 10u);
    EXPECT_FALSE(valid(batch.columns[0], 4));
    EXPECT_TRUE(valid(batch.columns[0], 5));
    EXPECT_EQ(at<int64_t>(batch.columns[0].values, 9), 9);
    EXPECT_EQ(text_at(batch.columns[2], 3), "ab");
    EXPECT_EQ(text_at(batch.columns[2], 4), "");
    // Even rows are true, so bits 0, 2, 4 and 6 are set in the first byte: 0x55.
    EXPECT_EQ(batch.columns[1].values.data()[0], 0x55);
}

}  // namespace
}  // namespace quarry::wire::arrowcol
