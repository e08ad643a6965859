#include "core/source/csv_rows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/error.h"
#include "error_text.h"

namespace quarry::source::csvfile {
namespace {

using testing::invalid_input_message;

// The header as a reader sees it when `bytes` arrive in pieces of `piece` bytes.
std::vector<std::string> header_of(const std::string& bytes, size_t piece) {
    HeaderReader reader("d/t.csv");
    for (size_t at = 0; at < bytes.size(); at += piece)
        if (auto h = reader.feed(std::string_view(bytes).substr(at, piece))) return *h;
    return reader.end();
}

TEST(CsvRows, TheHeaderIsTheFirstRecordWithinItsLimit) {
    EXPECT_EQ(header_of("id,name\n1,x\n", 3), (std::vector<std::string>{"id", "name"}));
    EXPECT_EQ(header_of("id", 1), (std::vector<std::string>{"id"}));  // no line end
    EXPECT_EQ(header_of("\n\r\nid,\"a\nb\"\n", 2), (std::vector<std::string>{"id", "a\nb"}));
    for (const std::string empty : {"", "\n\n\r\n"})
        EXPECT_EQ(invalid_input_message([&] { (void)header_of(empty, 4); }),
                  "'d/t.csv' is empty — row 1 must hold the column names");
    // In pieces of 16384 bytes: 70,000 bytes complete in the fifth piece
    // (81,920 bytes in), which also first passes the limit, so they are a
    // header; 100,000 bytes are still open there and are refused.
    const std::string wide(70'000, 'a');
    EXPECT_EQ(header_of(wide + "\n1\n", 16384), std::vector<std::string>{wide});
    EXPECT_EQ(invalid_input_message([&] { (void)header_of(std::string(100'000, 'a') + "\n", 16384); }),
              "'d/t.csv': header row exceeds 65536 bytes");
    EXPECT_EQ(invalid_input_message([&] { (void)header_of("a,\xff\n", 8); }).substr(0, 27),
              "csv header is not UTF-8: in");
}

struct Written {
    std::vector<std::string> bufs;
    uint64_t rows = 0;
    [[nodiscard]] std::string all() const {
        std::string out;
        for (const auto& b : bufs) out += b;
        return out;
    }
};

Written write(const std::string& file, std::vector<std::string> columns, LaneDialect dialect, size_t piece = 7,
              uint64_t chunk = 1 << 20) {
    Written w;
    RowWriter writer("d/t.csv", std::move(columns), dialect, chunk, [&](std::string b) { w.bufs.push_back(b); });
    for (size_t at = 0; at < file.size(); at += piece) writer.feed(std::string_view(file).substr(at, piece));
    w.rows = writer.finish();
    return w;
}

TEST(CsvRows, RecordsBecomeTextRowsInEachLaneForm) {
    // A short record pads with NULL; an empty field is NULL; quoted line
    // breaks, doubled quotes, tabs, backslashes and bytes outside UTF-8 pass as they are.
    const std::string file = "a,b,c\r\n1,2\n\n1,,3\n\"x\ny\",\"q\"\"q\",\"t\tb\\\xff\"";
    const Written text = write(file, {"a", "b", "c"}, LaneDialect::MySqlText);
    EXPECT_EQ(text.rows, 3U);
    EXPECT_EQ(text.all(), "1\t2\t\\N\n1\t\\N\t3\nx\\ny\tq\"q\tt\\tb\\\\\xff\n");

    const Written copy = write("a,b\n1,\n", {"a", "b"}, LaneDialect::BinaryCopy);
    ASSERT_EQ(copy.bufs.size(), 1U);
    EXPECT_EQ(copy.bufs[0], std::string("PGCOPY\n\xff\r\n\0", 11) + std::string(8, '\0') + std::string("\0\2", 2) +
                                std::string("\0\0\0\1"
                                            "1",
                                            5) +
                                "\xff\xff\xff\xff" + "\xff\xff");

    const Written rb = write("a,b\n1,\n", {"a", "b"}, LaneDialect::RowBinary);
    EXPECT_EQ(rb.all(), std::string("\0\1"
                                    "1\1",
                                    4));

    // Header only: one 21-byte buffer on binary COPY, nothing on the others.
    EXPECT_EQ(write("a,b\n", {"a", "b"}, LaneDialect::BinaryCopy).all().size(), 21U);
    for (const LaneDialect d : {LaneDialect::RowBinary, LaneDialect::MySqlText}) {
        const Written w = write("a,b", {"a", "b"}, d);
        EXPECT_TRUE(w.bufs.empty());
        EXPECT_EQ(w.rows, 0U);
    }
}

TEST(CsvRows, BuffersGoOutBetweenWholeRowsOnceTheyReachTheChunk) {
    std::string file = "a\n";
    for (int i = 0; i < 100; ++i) file += std::string(95, static_cast<char>('a' + i % 26)) + "\n";
    const Written w = write(file, {"a"}, LaneDialect::BinaryCopy, 333, 1000);
    EXPECT_EQ(w.rows, 100U);
    ASSERT_GT(w.bufs.size(), 5U);
    for (size_t i = 0; i + 1 < w.bufs.size(); ++i) {
        EXPECT_GE(w.bufs[i].size(), 1000U);
        EXPECT_LT(w.bufs[i].size(), 1000U + 2 + 4 + 95);  // the row that crossed is the last one in
        EXPECT_EQ(w.bufs[i].starts_with("PGCOPY"), i == 0);
    }
    EXPECT_TRUE(w.bufs.back().ends_with("\xff\xff"));
    EXPECT_EQ(w.all().size(), 19U + 100U * (2 + 4 + 95) + 2U);
}

TEST(CsvRows, ALongRecordOrAChangedHeaderIsRefused) {
    const auto refusal = [](const std::string& file) {
        return invalid_input_message([&] { (void)write(file, {"a", "b"}, LaneDialect::MySqlText, 1); });
    };
    const std::string tail =
        " fields but the header has 2 — fix the file (short rows pad with NULLs; a long row is refused, it would "
        "drop data)";
    EXPECT_EQ(refusal("a,b\n1,2,3\n"), "'d/t.csv' record 2 (header counted, blank lines not) has 3" + tail);
    EXPECT_EQ(refusal("a,b\n\n1,2,3\n"), "'d/t.csv' record 2 (header counted, blank lines not) has 3" + tail);
    EXPECT_EQ(refusal("a,b\nx,y\n\n1,2,3"), "'d/t.csv' record 3 (header counted, blank lines not) has 3" + tail);
    // The header is held to the probed names: the same names load (spacing
    // and a generated name included), any other header is refused.
    EXPECT_EQ(write(" a ,\n1,2\n", {"a", "col_2"}, LaneDialect::MySqlText).rows, 1U);
    for (const auto& [file, now] : std::vector<std::pair<std::string, std::string>>{
             {"b,a\n1,2\n", "b,a"}, {"a,b,c\n", "a,b,c"}, {"a\n1\n", "a"}, {"", "empty"}, {"\n\n", "empty"}})
        EXPECT_EQ(refusal(file),
                  "'d/t.csv' changed since it was probed (header now " + now + ") — run the transfer again");
}

}  // namespace
}  // namespace quarry::source::csvfile
