#include "core/wire/codec/textrow.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/wire/codec/pgcopy.h"

namespace quarry::wire::textrow {
namespace {

std::string cells(LaneDialect d, std::initializer_list<std::string_view> row) {
    const TextEnc enc(d);
    std::string out;
    size_t i = 0;
    for (std::string_view c : row) enc.cell(i++, c, out);
    return out;
}

TEST(TextEnc, CellsPerMode) {
    using std::string_literals::operator""s;
    EXPECT_EQ(cells(LaneDialect::BinaryCopy, {"abc", ""}),
              "\0\0\0\x03"
              "abc"
              "\xff\xff\xff\xff"s);
    EXPECT_EQ(cells(LaneDialect::RowBinary, {"abc", ""}),
              "\0\x03"
              "abc"
              "\x01"s);
    EXPECT_EQ(cells(LaneDialect::RowBinary, {std::string(200, 'x')}).substr(0, 3), "\0\xc8\x01"s);
    EXPECT_EQ(cells(LaneDialect::MySqlText, {"abc", "", "a\tb\nc\\"}), "abc\t\\N\ta\\tb\\nc\\\\");
    EXPECT_EQ(cells(LaneDialect::MySqlText, {""}), "\\N");
    EXPECT_EQ(TextEnc(LaneDialect::MySqlText).mode(), TextEnc::Mode::Text);
    EXPECT_THROW(TextEnc{LaneDialect::PgText}, std::logic_error);
}

TEST(TextEnc, BinaryCopyLaneIsAWholeStream) {
    const TextEnc enc(LaneDialect::BinaryCopy);
    std::string out;
    enc.open(out);
    enc.begin_row(2, out);
    enc.cell(0, "x", out);
    enc.cell(1, "", out);
    enc.end_row(out);
    enc.close(out);
    std::string want;
    pgcopy::header(want);
    pgcopy::tuple_start(2, want);
    pgcopy::field("x", want);
    want.append("\xff\xff\xff\xff", 4);
    pgcopy::trailer(want);
    EXPECT_EQ(out, want);

    // The other modes frame a lane with nothing but the text lane's newline.
    for (const LaneDialect d : {LaneDialect::RowBinary, LaneDialect::MySqlText}) {
        const TextEnc other(d);
        std::string lane;
        other.open(lane);
        other.begin_row(1, lane);
        other.end_row(lane);
        other.close(lane);
        EXPECT_EQ(lane, d == LaneDialect::MySqlText ? "\n" : "");
    }
}

}  // namespace
}  // namespace quarry::wire::textrow
