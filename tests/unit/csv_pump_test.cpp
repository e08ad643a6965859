/*
 * Feeds CSV text to CsvPump whole, byte by byte and in random pieces, and expects the same records
 * each time. The helpers follow the pump's order of calls: feed a piece, take records until none
 * is complete, and only after the last piece ask again with at_end set, which releases a record
 * that has no line end. The last test drives CsvReader directly, with buffers small enough to stop
 * it in the middle of a record.
 */
#include "core/source/csv_pump.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace quarry::source::csvfile {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Copies each record into strings before asking for the next, so the rows do not depend on what
// the pump does with its buffers afterwards.
void take_all(CsvPump& pump, bool at_end, Rows& rows) {
    while (auto rec = pump.next_record(at_end)) {
        std::vector<std::string> row;
        for (size_t i = 0; i < rec->size(); ++i) row.emplace_back(rec->field(i));
        rows.push_back(std::move(row));
    }
}

// The records of `data` fed in pieces of the given lengths (the rest in one).
Rows read_in(std::string_view data, const std::vector<size_t>& cuts) {
    CsvPump pump;
    Rows rows;
    size_t at = 0;
    for (size_t n : cuts) {
        // A cut may reach past the end of the data; it is shortened to what is left.
        n = std::min(n, data.size() - at);
        pump.feed(data.substr(at, n));
        at += n;
        take_all(pump, false, rows);
    }
    // The rest may be empty, as it is after bytewise cuts, so the pump is also fed an empty piece.
    pump.feed(data.substr(at));
    take_all(pump, false, rows);
    // Must come after the last feed: at_end says that no more bytes follow, so an open field or
    // quote ends here.
    take_all(pump, true, rows);
    return rows;
}

Rows read_whole(std::string_view data) { return read_in(data, {}); }

Rows read_bytewise(std::string_view data) { return read_in(data, std::vector<size_t>(data.size(), 1)); }

struct Case {
    const char* what;
    std::string data;
    Rows want;
};

// The cases fix these rules: a blank line gives no record, but a quoted empty field gives one; a
// quote opens quoting only as the first byte of a field; text after the closing quote is appended
// as it stands, later quotes included; a byte order mark is dropped only when complete and at the
// very start.
TEST(CsvPump, ReadsTheDialectAndTheCommonReadingOfWhatLiesOutsideIt) {
    const std::vector<Case> cases = {
        {"plain", "a,b,c\n1,2,3\n", {{"a", "b", "c"}, {"1", "2", "3"}}},
        {"crlf", "a,b\r\n1,2\r\n", {{"a", "b"}, {"1", "2"}}},
        {"bare cr", "a,b\r1,2\r", {{"a", "b"}, {"1", "2"}}},
        {"mixed terminators", "a\rb\nc\r\nd", {{"a"}, {"b"}, {"c"}, {"d"}}},
        {"no final terminator", "a,b\n1,2", {{"a", "b"}, {"1", "2"}}},
        {"blank lines skipped", "\n\r\n\ra\n\n\r\nb\n\n", {{"a"}, {"b"}}},
        {"empty input", "", {}},
        {"only line breaks", "\r\n\n\r", {}},
        {"empty fields", ",\n,,\na,", {{"", ""}, {"", "", ""}, {"a", ""}}},
        {"quoted empty field is a record", "\"\"\n", {{""}}},
        {"quoted comma", "\"a,b\",c\n", {{"a,b", "c"}}},
        {"doubled quotes", "\"say \"\"hi\"\"\",x\n", {{"say \"hi\"", "x"}}},
        {"only a doubled quote", "\"\"\"\"\n", {{"\""}}},
        {"embedded LF", "\"line1\nline2\",z\n", {{"line1\nline2", "z"}}},
        {"embedded CRLF kept", "\"a\r\nb\"\r\nc\r\n", {{"a\r\nb"}, {"c"}}},
        {"embedded blank line", "\"a\n\nb\"\n", {{"a\n\nb"}}},
        {"ragged rows", "a,b,c\n1\n1,2,3,4\n", {{"a", "b", "c"}, {"1"}, {"1", "2", "3", "4"}}},
        {"spaces kept", " a , b \n", {{" a ", " b "}}},
        {"space before a quote is data", " \"a\",b\n", {{" \"a\"", "b"}}},
        {"text after closing quote", "\"ab\"cd,e\n", {{"abcd", "e"}}},
        {"quote after the closing quote's text", "\"ab\"c\"d,e\n", {{"abc\"d", "e"}}},
        {"space after closing quote", "\"a\" ,b\n", {{"a ", "b"}}},
        {"quote inside unquoted field", "a\"b,c\"\n", {{"a\"b", "c\""}}},
        {"unterminated quote at the end", "x\n\"ab\ncd", {{"x"}, {"ab\ncd"}}},
        {"quote open at the end after a comma", "a,\"", {{"a", ""}}},
        {"utf-8 bom dropped", "\xEF\xBB\xBFid,name\n1,x\n", {{"id", "name"}, {"1", "x"}}},
        {"bom-like bytes later are data", "a\n\xEF\xBB\xBF\n", {{"a"}, {"\xEF\xBB\xBF"}}},
        {"partial bom is data", "\xEF\xBB,x", {{"\xEF\xBB", "x"}}},
        {"nul and high bytes", std::string("a\0b,\xFF\n", 6), {{std::string("a\0b", 3), "\xFF"}}},
        {"long unquoted run",
         std::string(100, 'x') + "," + std::string(33, 'y'),
         {{std::string(100, 'x'), std::string(33, 'y')}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read_whole(c.data), c.want) << c.what;
        // One byte at a time, every CR LF, doubled quote and byte order mark is split between two
        // feeds.
        EXPECT_EQ(read_bytewise(c.data), c.want) << c.what << " (one byte at a time)";
    }
}

TEST(CsvPump, ARecordSplitAcrossChunksComesOutOnceWhenItCompletes) {
    CsvPump pump;
    pump.feed("id,na");
    // The header's second name is still open, so nothing comes out, not even the finished first
    // field.
    EXPECT_FALSE(pump.next_record(false));
    pump.feed("me\n1,");
    auto rec = pump.next_record(false);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->size(), 2U);
    EXPECT_EQ(rec->field(1), "name");
    // The bytes "1," stay in the pump as the start of the next record; the next feed adds to them.
    EXPECT_FALSE(pump.next_record(false));
    pump.feed("x");
    EXPECT_FALSE(pump.next_record(false));  // no terminator yet: more may come
    rec = pump.next_record(true);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->field(0), "1");
    EXPECT_EQ(rec->field(1), "x");
    // The record released at the end comes out once; asking again gives none.
    EXPECT_FALSE(pump.next_record(true));
}

TEST(CsvPump, BuffersGrowByDoublingOnlyForWhatDoesNotFit) {
    CsvPump pump;
    EXPECT_EQ(pump.output_size(), 65536U);
    EXPECT_EQ(pump.ends_scratch_size(), 512U);
    const std::string big(200000, 'q');
    // The two fields need 200,004 bytes of output, so 65,536 doubles twice to 262,144.
    pump.feed("\"" + big + "\",tail\nx\n");
    auto rec = pump.next_record(false);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->field(0), big);
    EXPECT_EQ(rec->field(1), "tail");
    EXPECT_EQ(pump.output_size(), 262144U);
    rec = pump.next_record(false);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->field(0), "x");
    EXPECT_EQ(pump.output_size(), 262144U);  // kept, not shrunk

    std::string wide;
    for (int i = 0; i < 1000; ++i) wide += (i ? "," : "") + std::to_string(i);
    // The bytewise input has no line end, so its 1000 fields also pass through the release at the
    // end.
    for (const Rows& rows : {read_whole(wide + "\n"), read_bytewise(wide)}) {
        ASSERT_EQ(rows.size(), 1U);
        ASSERT_EQ(rows[0].size(), 1000U);
        EXPECT_EQ(rows[0][0], "0");
        EXPECT_EQ(rows[0][999], "999");
    }
    CsvPump widening;
    widening.feed(wide + "\n");
    ASSERT_TRUE(widening.next_record(false));
    // 1000 field ends do not fit in 512 places; one doubling is enough.
    EXPECT_EQ(widening.ends_scratch_size(), 1024U);
}

// Chunks cut at random places give the records of the whole: a quoted field,
// a CR LF or a doubled quote cut in two included.
TEST(CsvPump, RandomCutsGiveTheRecordsOfTheWhole) {
    std::mt19937_64 rng(82);
    // So few characters make quotes, commas and line breaks meet often in short inputs. The last
    // two bytes form one UTF-8 character but are drawn singly, so broken sequences occur as well.
    const std::string alphabet = "ab,\"\r\n \xC3\xA9";
    for (int round = 0; round < 400; ++round) {
        std::string data;
        const size_t len = rng() % 200;
        for (size_t i = 0; i < len; ++i) data += alphabet[rng() % alphabet.size()];
        const Rows whole = read_whole(data);
        std::vector<size_t> cuts;
        for (size_t left = data.size(); left > 0;) {
            const size_t n = 1 + rng() % 7;
            cuts.push_back(n);
            // The subtraction is capped because the last cut may exceed what is left, and an
            // unsigned count would wrap around.
            left -= std::min(n, left);
        }
        // There is no expected result of its own here: the whole reading is the measure, and the
        // fixed cases above say what that should be.
        EXPECT_EQ(read_in(data, cuts), whole) << data;
        EXPECT_EQ(read_bytewise(data), whole) << data;
    }
}

std::span<const char> bytes(std::string_view s) { return {s.data(), s.size()}; }

TEST(CsvReader, ReportsWhereEachStepStopped) {
    CsvReader reader;
    std::string out(4, '\0');
    // One place for two fields: the end of "abcdef" fills it, and the end of "g" has to wait.
    std::vector<size_t> ends(1);
    // Output full in the middle of a field; the ends count on across steps.
    CsvStep s = reader.step(bytes("abcdef,g\n"), out, ends);
    EXPECT_EQ(s.end, CsvStepEnd::OutputFull);
    EXPECT_EQ(s.consumed, 4U);
    EXPECT_EQ(s.written, 4U);
    std::string more(8, '\0');
    // The caller passes on what was not consumed: 4 bytes went in, so the input resumes at "ef".
    s = reader.step(bytes("ef,g\n"), more, ends);
    EXPECT_EQ(s.end, CsvStepEnd::EndsFull);  // the first end was taken, the last needs room
    // "ef", the comma and "g" are consumed. The line break is left, since taking it would need a
    // place for the last end.
    EXPECT_EQ(s.consumed, 4U);
    EXPECT_EQ(s.written, 3U);
    EXPECT_EQ(s.ends, 1U);
    // Ends count from the start of the record, not of the step: 4 bytes from the first step and 2
    // from this one.
    EXPECT_EQ(ends[0], 6U);
    std::vector<size_t> room(4);
    // The output goes on behind the 3 bytes already written, while the new list of ends is filled
    // from its first place.
    s = reader.step(bytes("\n"), std::span<char>(more).subspan(3), room);
    EXPECT_EQ(s.end, CsvStepEnd::Record);
    EXPECT_EQ(s.ends, 1U);
    // "abcdef" and "g" together make 7 bytes.
    EXPECT_EQ(room[0], 7U);
    EXPECT_EQ(reader.step(bytes(""), more, room).end, CsvStepEnd::End);
}

}  // namespace
}  // namespace quarry::source::csvfile
