// The GitHub API source's row encoders, byte for byte per lane form: binary
// COPY tuples, MySQL text lines, and the RowBinary rows the transcoder makes
// of the tuples.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/source/github_api/github_api.h"
#include "core/wire/codec/byte_order.h"
#include "core/wire/codec/pgcopy.h"
#include "core/wire/codec/rowbinary.h"
#include "error_text.h"
#include "platform/cancel.h"

namespace quarry::source::github_api {
namespace {

using Json = nlohmann::json;
using testing::transfer_message;
using Fields = std::vector<std::optional<std::string>>;

// The fields of the one tuple `encode_row` wrote; none for NULL.
Fields copy_fields(const std::string& name, const Json& obj) {
    // A lone tuple is written, with no stream header or trailer around it, so the walk below
    // starts at offset 0.
    std::string out;
    encode_row(entity(name), obj, out);
    EXPECT_GE(out.size(), 2u);
    // Binary COPY opens a tuple with a big-endian 16-bit field count, then gives each field a
    // 32-bit length and that many bytes. NULL columns count too, so the count must equal the
    // number of catalogue columns.
    const auto count = static_cast<int16_t>(wire::load_be16(out.data()));
    EXPECT_EQ(static_cast<size_t>(count), entity(name).cols.size());
    Fields fields;
    size_t at = 2;
    for (int16_t i = 0; i < count; ++i) {
        // The length is signed: NULL is sent as -1 (FF FF FF FF) with no bytes after it, so `at`
        // moves by 4 alone. An empty text has length 0 and stays a present, empty field.
        const auto len = static_cast<int32_t>(wire::load_be32(out.data() + at));
        at += 4;
        if (len < 0) {
            fields.emplace_back();
            continue;
        }
        fields.emplace_back(out.substr(at, static_cast<size_t>(len)));
        at += static_cast<size_t>(len);
    }
    // Landing exactly on the end proves that no stray byte or second tuple follows.
    EXPECT_EQ(at, out.size());
    return fields;
}

// The fields of the one line `encode_row_tsv` wrote, as written (escapes kept).
std::vector<std::string> tsv_fields(const std::string& name, const Json& obj) {
    std::string out;
    encode_row_tsv(entity(name), obj, out);
    EXPECT_TRUE(out.ends_with('\n'));
    std::vector<std::string> fields(1);
    // The bound stops one short, which keeps the closing newline out of the last field. Writing it
    // as `i + 1 < size` also avoids an unsigned wrap when nothing was written.
    for (size_t i = 0; i + 1 < out.size(); ++i) {
        // Splitting on a bare tab works because a tab inside a value is written as a backslash and
        // a t. One that leaked through unescaped would add a field and fail the count below.
        if (out[i] == '\t') fields.emplace_back();
        else fields.back() += out[i];
    }
    EXPECT_EQ(fields.size(), entity(name).cols.size());
    return fields;
}

// Finds the position by name, so the cases don't depend on column order. A miss records a failure
// without stopping the test and returns 0, which keeps the caller's index in range.
size_t col_index(const std::string& table, std::string_view col) {
    const auto& cols = entity(table).cols;
    for (size_t i = 0; i < cols.size(); ++i)
        if (cols[i].name == col) return i;
    ADD_FAILURE() << "no column " << col;
    return 0;
}

// An int8 as binary COPY carries it: eight bytes, high word first. The cast to unsigned comes
// before the shift so that negative values keep their two's complement bits; -5 gives seven FF
// bytes and FB.
std::string be64(int64_t v) {
    std::string s;
    wire::append_be32(s, static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32));
    wire::append_be32(s, static_cast<uint32_t>(static_cast<uint64_t>(v)));
    return s;
}

// An absent value, which compares unequal to a present but empty string.
const std::optional<std::string> kNull;

// One member of an issues object (or of the table named) set to a value,
// and the field it gives on both lanes.
struct FieldCase {
    std::string table;
    std::string column;
    // Holds the table's key as well as the member under test, since the MySQL text encoder throws
    // on a row without its key.
    Json object;
    // A jsonb field starts with the format's version byte, \x01, ahead of the JSON text. The text
    // line has no such byte.
    std::optional<std::string> copy;  // none: NULL
    // NULL is the two characters backslash and N here, which a text value cannot be taken for
    // because its own backslashes are doubled.
    std::string tsv;
};

TEST(GhApiRows, FieldsPerKind) {
    // Microseconds from 2000-01-01, PostgreSQL's epoch: (1714557600 - 946684800) * 1000000 =
    // 767872800000000, or 0x0002BA60517A0800. The explicit length is needed because the literal
    // begins with a zero byte.
    const std::string ts_bytes("\x00\x02\xba\x60\x51\x7a\x08\x00", 8);
    // Both lanes must agree on what is NULL, so each absent `copy` is paired with \N. They differ
    // on a NUL in plain text: COPY drops it, as PostgreSQL text cannot hold one, while the MySQL
    // line writes it as backslash and 0. In `raw` it is gone from both. The 1969 case lies half a
    // second before 1970, -500000 microseconds, and is then moved back by the 946684800 seconds
    // between 1970 and 2000.
    const std::vector<FieldCase> cases = {
        // Time stamps: UTC and an offset give one instant.
        {"issues",
         "created_at",
         {{"id", 1}, {"created_at", "2024-05-01T10:00:00Z"}},
         ts_bytes,
         "2024-05-01 10:00:00.000000"},
        {"issues",
         "created_at",
         {{"id", 1}, {"created_at", "2024-05-01T12:00:00+02:00"}},
         ts_bytes,
         "2024-05-01 10:00:00.000000"},
        {"issues",
         "created_at",
         {{"id", 1}, {"created_at", "1969-12-31T23:59:59.5Z"}},
         be64(-500000 - 946684800000000),
         "1969-12-31 23:59:59.500000"},
        {"issues", "created_at", {{"id", 1}, {"created_at", 1714557600}}, kNull, "\\N"},
        {"issues", "closed_at", {{"id", 1}, {"closed_at", nullptr}}, kNull, "\\N"},
        {"issues", "body", {{"id", 1}}, kNull, "\\N"},
        // Integers: only JSON integers in the signed range.
        {"issues", "comments", {{"id", 1}, {"comments", 3}}, be64(3), "3"},
        {"issues", "comments", {{"id", 1}, {"comments", -5}}, be64(-5), "-5"},
        {"issues", "comments", {{"id", 1}, {"comments", 3.0}}, kNull, "\\N"},
        {"issues", "comments", {{"id", 1}, {"comments", Json::parse("18446744073709551615")}}, kNull, "\\N"},
        {"issues", "comments", {{"id", 1}, {"comments", "123"}}, kNull, "\\N"},
        // Text: numbers are not text; NUL, tabs and newlines.
        {"issues", "title", {{"id", 1}, {"title", 42}}, kNull, "\\N"},
        {"issues", "title", {{"id", 1}, {"title", std::string("a\0b", 3)}}, std::string("ab"), "a\\0b"},
        {"issues", "title", {{"id", 1}, {"title", "a\tb\nc\\"}}, std::string("a\tb\nc\\"), "a\\tb\\nc\\\\"},
        {"issues", "author", {{"id", 1}, {"user", {{"login", "octo"}}}}, std::string("octo"), "octo"},
        {"issues", "author", {{"id", 1}, {"user", "octo"}}, kNull, "\\N"},
        // JSON members: [] is kept, null is NULL.
        {"issues", "labels", {{"id", 1}, {"labels", Json::array()}}, std::string("\x01[]"), "[]"},
        {"issues", "labels", {{"id", 1}, {"labels", nullptr}}, kNull, "\\N"},
        // Booleans: only JSON booleans.
        {"releases", "prerelease", {{"id", 1}, {"prerelease", true}}, std::string("\x01"), "1"},
        {"releases", "draft", {{"id", 1}, {"draft", false}}, std::string("\x00", 1), "0"},
        {"releases", "prerelease", {{"id", 1}, {"prerelease", "true"}}, kNull, "\\N"},
        // Issue numbers from the URL's last segment.
        {"issue_comments", "issue_number", {{"id", 1}, {"issue_url", "https://x/repos/o/r/issues/42"}}, be64(42), "42"},
        {"issue_comments", "issue_number", {{"id", 1}, {"issue_url", "https://x/repos/o/r/issues/"}}, kNull, "\\N"},
        {"issue_comments", "issue_number", {{"id", 1}, {"issue_url", "42"}}, be64(42), "42"},
        {"issue_comments", "issue_number", {{"id", 1}, {"issue_url", "+42"}}, be64(42), "42"},
        {"issue_comments", "issue_number", {{"id", 1}, {"issue_url", "-7"}}, be64(-7), "-7"},
        {"issue_comments", "issue_number", {{"id", 1}, {"issue_url", "4a"}}, kNull, "\\N"},
        {"issue_comments", "issue_number", {{"id", 1}, {"issue_url", "+-5"}}, kNull, "\\N"},
        {"issue_comments", "issue_number", {{"id", 1}, {"issue_url", "/-"}}, kNull, "\\N"},
        {"issue_comments", "issue_number", {{"id", 1}, {"issue_url", "/99999999999999999999"}}, kNull, "\\N"},
        // raw: the members in key order, NUL escapes gone, never NULL.
        {"tags",
         "raw",
         {{"name", "v1"}, {"b", 1}, {"a", 2}},
         std::string("\x01{\"a\":2,\"b\":1,\"name\":\"v1\"}"),
         "{\"a\":2,\"b\":1,\"name\":\"v1\"}"},
        {"tags",
         "raw",
         {{"name", std::string("v\0"
                               "1",
                               3)}},
         std::string("\x01{\"name\":\"v1\"}"),
         "{\"name\":\"v1\"}"},
    };
    for (const FieldCase& c : cases) {
        SCOPED_TRACE(c.table + "." + c.column + " of " + c.object.dump());
        // One index serves both lanes because both write the columns in catalogue order.
        const size_t i = col_index(c.table, c.column);
        EXPECT_EQ(copy_fields(c.table, c.object)[i], c.copy);
        EXPECT_EQ(tsv_fields(c.table, c.object)[i], c.tsv);
    }
}

TEST(GhApiRows, TimestampsThatAreNotRfc3339FailTheRow) {
    // A wrong JSON type, such as a number, becomes NULL, but a string that can't be read as a time
    // throws. The empty string counts as such a string and not as a missing value.
    for (const std::string text : {"", "2024-05-01", "2024-05-01 10:00"}) {
        const Json obj = {{"id", 1}, {"created_at", text}};
        // The parser's reason follows this prefix and is left uncompared; the table and column are
        // not part of the message.
        const std::string want_prefix = "github+api timestamp '" + text + "': ";
        std::string out;
        EXPECT_TRUE(transfer_message([&] { encode_row(entity("issues"), obj, out); }).starts_with(want_prefix));
        EXPECT_TRUE(transfer_message([&] { encode_row_tsv(entity("issues"), obj, out); }).starts_with(want_prefix));
    }
}

TEST(GhApiRows, MissingKeysAreNullOnCopyAndRefusedOnMysqlText) {
    struct Case {
        std::string table;
        Json object;
        std::string column;
    };
    // The key is lost in four ways: absent, of the wrong type, null, and behind a parent that is
    // not an object. The string "1" is not converted to an integer key.
    const std::vector<Case> cases = {
        {"issues", {{"number", 1}}, "id"},
        {"issues", {{"id", "1"}}, "id"},
        {"branches", {{"name", nullptr}}, "name"},
        {"stargazers", {{"user", "octo"}, {"starred_at", "2024-05-01T10:00:00Z"}}, "user_id"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.object.dump());
        // On this lane the encoder must not throw: the key goes out as an ordinary NULL field, for
        // the receiving table's own constraint to judge.
        const Fields f = copy_fields(c.table, c.object);
        EXPECT_EQ(f[col_index(c.table, c.column)], kNull);
        std::string out;
        EXPECT_EQ(transfer_message([&] { encode_row_tsv(entity(c.table), c.object, out); }),
                  "github+api " + c.table + ": object missing its key field '" + c.column +
                      "' — refusing to load a coerced key");
    }
    // A stargazer whose user is not an object has neither id nor login.
    const Fields f = copy_fields("stargazers", {{"user", "octo"}});
    EXPECT_EQ(f[col_index("stargazers", "user_login")], kNull);
}

TEST(GhApiRows, WholeLines) {
    // Covers a null parent (`user`, so the author is \N), a zero that must stay 0 and not turn
    // into NULL, a six-digit fraction kept whole, a time without one padded to .000000, and a body
    // ending in a real CR and LF.
    const Json issue = {{"id", 7},
                        {"number", 3},
                        {"title", "t"},
                        {"state", "open"},
                        {"user", nullptr},
                        {"labels", {{{"name", "bug"}}}},
                        {"comments", 0},
                        {"created_at", "2024-05-01T10:00:00.123456Z"},
                        {"updated_at", "2024-05-01T10:00:00Z"},
                        {"closed_at", nullptr},
                        {"body", "line\r\n"}};
    std::string out;
    encode_row_tsv(entity("issues"), issue, out);
    // raw's own escapes have their backslashes doubled on the line.
    std::string raw = issue.dump();
    // The dump already spells CR LF as four characters, and line escaping doubles each backslash,
    // making six. One replacement is enough since no other value here holds an escape. The `body`
    // column is escaped once, from the real control characters.
    raw.replace(raw.find(R"(\r\n)"), 4, R"(\\r\\n)");
    EXPECT_EQ(out,
              "7\t3\tt\topen\t\\N\t[{\"name\":\"bug\"}]\t0\t2024-05-01 10:00:00.123456\t"
              "2024-05-01 10:00:00.000000\t\\N\tline\\r\\n\t" +
                  raw + "\n");
}

TEST(GhApiRows, StripJsonNulLeavesEscapedBackslashesAlone) {
    // The input is serialized JSON, so what counts is whether the backslash before u0000 is itself
    // escaped. A blind search would cut the fourth case down to {"a":"\"}, where the remaining
    // backslash escapes the closing quote and the string never ends.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"a":"plain"})", R"({"a":"plain"})"},
        {R"({"a":"x\u0000y"})", R"({"a":"xy"})"},
        {R"({"a":"\u0000\u0000"})", R"({"a":""})"},
        // A literal backslash followed by the text u0000.
        {R"({"a":"\\u0000"})", R"({"a":"\\u0000"})"},
        // A literal backslash, then a real NUL.
        {R"({"a":"\\\u0000"})", R"({"a":"\\"})"},
        {R"({"a":"\"\u0000"})", R"({"a":"\""})"},
    };
    for (const auto& [in, want] : cases) {
        SCOPED_TRACE(in);
        const std::string got = strip_json_nul(in);
        EXPECT_EQ(got, want);
        // As `got` equals `want`, this also checks that the expected texts are valid JSON.
        EXPECT_TRUE(Json::accept(got));
    }
    // What the JSON writer makes of a text holding the look-alike.
    const Json look_alike = {{"a", "\\u0000"}};
    EXPECT_EQ(Json::parse(strip_json_nul(look_alike.dump())), look_alike);
}

// Unsigned LEB128, the length prefix of a RowBinary string: seven bits a byte, lowest first, with
// the high bit set while more follow. 300 gives AC 02. The loop tests at the end so that 0 still
// writes one byte.
std::string leb(size_t n) {
    std::string s;
    do {
        auto b = static_cast<uint8_t>(n & 0x7f);
        n >>= 7;
        if (n != 0) b |= 0x80;
        s += static_cast<char>(b);
    } while (n != 0);
    return s;
}

// RowBinary integers are little-endian, the reverse of `be64`: 7 is 07 and then seven zero bytes.
std::string le64(int64_t v) {
    std::string s;
    wire::append_le64(s, static_cast<uint64_t>(v));
    return s;
}

TEST(GhApiRows, RowBinaryOfEachColumnType) {
    GithubApiSource src("acme", "widgets", std::nullopt, http::client_idle(90), "https://api.github.com");
    TablePlan plan = src.probe("releases", platform::CancelToken());
    const auto cols = rowbinary_columns(plan);
    using Tag = wire::rowbinary::RbKind::Tag;
    const std::vector<Tag> want = {Tag::Fixed, Tag::String,    Tag::String,    Tag::String, Tag::Bool,
                                   Tag::Bool,  Tag::Timestamp, Tag::Timestamp, Tag::Jsonb};
    // Stops the test on a mismatch, because the loop indexes `want` by the size of `cols`.
    ASSERT_EQ(cols.size(), want.size());
    for (size_t i = 0; i < cols.size(); ++i) {
        EXPECT_EQ(cols[i].kind.tag, want[i]) << i;
        // The key column is nullable as well, so by default every column is preceded by a marker
        // byte.
        EXPECT_TRUE(cols[i].nullable);
    }
    // A destination that cleared a flag gets that column without its marker.
    plan.columns[0].nullable = false;
    const auto adjusted = rowbinary_columns(plan);
    EXPECT_FALSE(adjusted[0].nullable);

    // Leaves out the second timestamp, gives `name` as null and puts a NUL in the tag, so the row
    // has both kinds of missing value and a text whose length shrinks on the way.
    const Json release = {{"id", 7},
                          {"tag_name", std::string("v\0"
                                                   "1",
                                                   3)},
                          {"name", nullptr},
                          {"author", {{"login", "a"}}},
                          {"draft", false},
                          {"prerelease", true},
                          {"created_at", "2024-05-01T10:00:00Z"}};
    // The transcoder reads a whole COPY stream, so the tuple needs the header before it and the
    // trailer after it.
    std::string stream;
    wire::pgcopy::header(stream);
    encode_row(entity("releases"), release, stream);
    wire::pgcopy::trailer(stream);
    // The columns must be those of `adjusted`: with `cols` the id would get a zero marker in front
    // and every later byte would shift by one.
    wire::rowbinary::Transcoder tc(adjusted);
    std::string out;
    tc.push(stream, out);
    // NULs are stripped from `raw` too, so its expected text is the dump of a copy with the tag
    // already cut to v1.
    Json clean = release;
    clean["tag_name"] = "v1";
    const std::string raw = clean.dump();
    // A marker of 0 means a value follows and 1 means NULL with nothing after it. The id has no
    // marker; v1 is 00 02 and its two bytes; the null name is a lone 01; false and true are 00 00
    // and 00 01. The time is now counted from 1970, not 2000, and the jsonb version byte has given
    // way to a length.
    const std::string expected = le64(7) + std::string("\0", 1) + leb(2) + "v1" + "\x01" + std::string("\0", 1) +
                                 leb(1) + "a" + std::string("\0\0", 2) + std::string("\0\x01", 2) +
                                 std::string("\0", 1) + le64(1714557600000000) + "\x01" + std::string("\0", 1) +
                                 leb(raw.size()) + raw;
    EXPECT_EQ(out, expected);

    // The kind is chosen by `udt`, and an unknown name throws instead of falling back to a string
    // column.
    plan.columns[0].udt = "point";
    EXPECT_EQ(transfer_message([&] { (void)rowbinary_columns(plan); }), "github+api: no RowBinary type for point");
}

}  // namespace
}  // namespace quarry::source::github_api
