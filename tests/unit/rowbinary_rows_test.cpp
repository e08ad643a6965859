// Whole RowBinary rows found by widths, markers and lengths alone.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/wire/codec/leb128.h"
#include "core/wire/codec/rowbinary_rows.h"

namespace quarry::wire::rowbinary {
namespace {

// (Int32, Nullable(String), Nullable(Float64), String)
const std::vector<RowCol> kLayout{{4, false}, {0, true}, {8, true}, {0, false}};

std::string row(uint32_t id, const std::string* text, bool with_float, const std::string& tail) {
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((id >> (8 * i)) & 0xFF));
    if (text == nullptr) {
        out.push_back('\x01');
    } else {
        out.push_back('\x00');
        append_leb128(out, text->size());
        out += *text;
    }
    out.push_back(with_float ? '\x00' : '\x01');
    if (with_float) out.append(8, '\x7f');
    append_leb128(out, tail.size());
    out += tail;
    return out;
}

TEST(RowBinaryRows, WholeRowsOfAStream) {
    const std::string long_text(200, 'x');  // its length is C8 01
    const std::string short_text = "ab";
    std::vector<std::string> rows = {row(1, &long_text, true, ""), row(2, nullptr, false, "t"),
                                     row(3, &short_text, false, std::string(300, 'y')), row(4, nullptr, true, "")};
    std::string all;
    std::vector<size_t> ends;
    for (const std::string& r : rows) {
        all += r;
        ends.push_back(all.size());
    }
    EXPECT_EQ(count_rows(all, kLayout), (WholeRows{4, all.size()}));
    // Every cut: the complete rows before it, and nothing of the partial one.
    for (size_t cut = 0; cut <= all.size(); ++cut) {
        uint64_t whole = 0;
        size_t bytes = 0;
        for (const size_t e : ends) {
            if (e <= cut) {
                ++whole;
                bytes = e;
            }
        }
        EXPECT_EQ(count_rows(std::string_view(all).substr(0, cut), kLayout), (WholeRows{whole, bytes})) << cut;
    }
    // Fed a byte at a time, carrying the partial row as a reader does: the same rows.
    std::string pending;
    uint64_t counted = 0;
    std::string passed;
    for (const char c : all) {
        pending.push_back(c);
        const WholeRows got = count_rows(pending, kLayout);
        counted += got.rows;
        passed += pending.substr(0, got.bytes);
        pending.erase(0, got.bytes);
    }
    EXPECT_EQ(counted, 4u);
    EXPECT_EQ(passed, all);
    EXPECT_TRUE(pending.empty());
}

TEST(RowBinaryRows, LengthsPastTheEndOrTooLongAreIncomplete) {
    const std::vector<RowCol> text{{0, false}};
    // A tenth length byte with its high bit set never ends the length.
    EXPECT_EQ(count_rows(std::string(10, '\x80') + "abc", text), (WholeRows{0, 0}));
    // Nine continued bytes and a last one: a length too large for the bytes there.
    EXPECT_EQ(count_rows(std::string(9, '\xff') + std::string(1, '\x01') + "abc", text), (WholeRows{0, 0}));
    EXPECT_EQ(count_rows(std::string("\x03"
                                     "ab",
                                     3),
                         text),
              (WholeRows{0, 0}));
    EXPECT_EQ(count_rows(std::string("\x00\x02"
                                     "ab",
                                     4),
                         text),
              (WholeRows{2, 4}));
    // A fixed value ending exactly at the end completes its row.
    const std::vector<RowCol> fixed{{8, true}};
    EXPECT_EQ(count_rows(std::string("\x01\x00"
                                     "1234567",
                                     9),
                         fixed),
              (WholeRows{1, 1}));
    EXPECT_EQ(count_rows(std::string("\x01\x00"
                                     "12345678",
                                     10),
                         fixed),
              (WholeRows{2, 10}));
}

TEST(RowBinaryRows, WidthsOfTheDeliveredTypes) {
    EXPECT_EQ(row_width(Delivered::integer(2)), 2);
    EXPECT_EQ(row_width(Delivered::integer(8, true)), 8);
    EXPECT_EQ(row_width(Delivered::of(Delivered::Tag::Float32)), 4);
    EXPECT_EQ(row_width(Delivered::decimal(9, 2)), 4);
    EXPECT_EQ(row_width(Delivered::decimal(10, 2)), 8);
    EXPECT_EQ(row_width(Delivered::decimal(0, 0)), 8);
    EXPECT_EQ(row_width(Delivered::decimal(38, 10)), 16);
    EXPECT_EQ(row_width(Delivered::decimal(40, 10)), 32);
    EXPECT_EQ(row_width(Delivered::of(Delivered::Tag::Date)), 4);
    EXPECT_EQ(row_width(Delivered::datetime(true)), 8);
    EXPECT_EQ(row_width(Delivered::of(Delivered::Tag::Uuid)), 16);
    EXPECT_EQ(row_width(Delivered::of(Delivered::Tag::Bool)), 1);
    EXPECT_EQ(row_width(Delivered::of(Delivered::Tag::Text)), 0);
    EXPECT_EQ(row_width(Delivered::of(Delivered::Tag::Bytes)), 0);
}

}  // namespace
}  // namespace quarry::wire::rowbinary
