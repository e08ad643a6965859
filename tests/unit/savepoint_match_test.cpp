// Savepoint names matched as the source server matches them. The pairs for
// MariaDB 10.11 are the server's own answers (SAVEPOINT `a`; ROLLBACK TO
// SAVEPOINT `b` succeeds or fails with error 1305), asked of mariadbd
// 10.11.19.

#include "core/logbased/savepoint_match.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quarry::logbased::mysource {
namespace {

constexpr Gate kMaria1011{101119, true};
constexpr Gate kMaria1011Other{101102, true};
constexpr Gate kMaria118{110802, true};
constexpr Gate kMaria106{100619, true};
constexpr Gate kMySql80{80036, false};

const char* text(NameMatch m) {
    switch (m) {
        case NameMatch::Same: return "same";
        case NameMatch::Different: return "different";
        case NameMatch::Unknown: return "unknown";
    }
    return "?";
}

TEST(SavepointMatch, NamesAsTheServerComparesThem) {
    struct Case {
        const char* a;
        const char* b;
        Gate gate;
        NameMatch match;
    };
    using enum NameMatch;
    const Case cases[] = {
        // ASCII: letter case only, on any server.
        {"a", "a", kMaria1011, Same},
        {"sp", "SP", kMaria1011, Same},
        {"sp", "SP", kMaria118, Same},
        {"sp", "SP", kMySql80, Same},
        {"a", "b", kMySql80, Different},
        {"a`b", "A`B", kMaria1011, Same},
        // Trailing spaces count; so does every other character.
        {"e", "e ", kMaria1011, Different},
        {" e", "e", kMaria1011, Different},
        {"e\t", "e", kMaria1011, Different},
        // Letter case and accents beyond ASCII, one character for one.
        {"\u03a9 x", "\u03c9 x", kMaria1011, Same},          // Ω x, ω x
        {"e", "\u00e9", kMaria1011, Same},                    // é
        {"e", "\u00c9", kMaria1011, Same},                    // É
        {"\u00c5", "A", kMaria1011, Same},                    // Å
        {"\u00e5", "a", kMaria1011, Same},                    // å
        {"\u00df", "s", kMaria1011, Same},                    // ß
        {"\u00df", "ss", kMaria1011, Different},              // no expansion
        {"\u1e9e", "\u00df", kMaria1011, Different},          // ẞ
        {"\u0131", "i", kMaria1011, Same},                    // dotless ı
        {"\u0130", "i", kMaria1011, Same},                    // İ
        {"\u017f", "S", kMaria1011, Same},                    // long s
        {"\u00c6", "\u00e6", kMaria1011, Same},               // Æ æ
        {"\u00e6", "ae", kMaria1011, Different},
        {"\u01c5", "\u01c6", kMaria1011, Same},               // ǅ ǆ
        {"\u00b5", "\u03bc", kMaria1011, Same},               // micro sign, mu
        {"K", "\u212a", kMaria1011, Different},               // Kelvin sign
        {"\u00d8", "O", kMaria1011, Different},               // Ø
        {"\u0141", "L", kMaria1011, Different},               // Ł
        {"\u0110", "D", kMaria1011, Different},               // Đ
        {"\uff45", "e", kMaria1011, Different},               // full-width e
        {"e\u0301", "\u00e9", kMaria1011, Different},         // combining acute: two characters
        {"\u0301", "", kMaria1011, Different},
        {"\u03a9", "\u03a9\u03a9", kMaria1011, Different},
        // Another patch of 10.11 compares alike.
        {"\u03a9 x", "\u03c9 x", kMaria1011Other, Same},
        // What the server never writes in a name cannot be told.
        {"\U0001f600", "\U0001f601", kMaria1011, Unknown},
        {"a\U0001f600", "A\U0001f600", kMaria1011, Unknown},
        {"\xc3", "A", kMaria1011, Unknown},                   // cut short
        {"\xc1\x81", "A", kMaria1011, Unknown},               // overlong
        {"\xe0\x81\x81", "A", kMaria1011, Unknown},           // overlong
        {"\xed\xa0\x80", "\xed\xa0\x81", kMaria1011, Unknown},  // surrogates
        {"\xc3\xa9\x80", "e", kMaria1011, Unknown},
        // The same bytes are the same savepoint anywhere.
        {"\U0001f600", "\U0001f600", kMaria1011, Same},
        {"\u00e9", "\u00e9", kMaria118, Same},
        // Another server's rules beyond ASCII are not known here.
        {"\u03a9 x", "\u03c9 x", kMaria118, Unknown},
        {"e", "\u00e9", kMaria106, Unknown},
        {"e", "\u00e9", kMySql80, Unknown},
        {"\u00df", "ss", kMySql80, Unknown},
        {"\u03a9", "a", kMaria118, Unknown},
        {"\u00e9", "\u00e8", kMySql80, Unknown},
        {"e", "\u00e9", Gate{}, Unknown},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(text(savepoint_names_match(c.a, c.b, c.gate)), text(c.match))
            << c.a << " | " << c.b << " | " << c.gate.version;
        EXPECT_STREQ(text(savepoint_names_match(c.b, c.a, c.gate)), text(c.match))
            << c.b << " | " << c.a << " | " << c.gate.version;
    }
}

TEST(SavepointMatch, ARollbackReturnsToTheLatestSavepointThatIsSurelyItsOwn) {
    using Set = std::vector<std::pair<std::string, size_t>>;
    using Kind = SavepointPick::Kind;
    struct Case {
        const char* name;
        Set set;
        const char* rollback_to;
        Gate gate;
        Kind kind;
        size_t index = 0;
    };
    const Set greek = {{"a", 0}, {"\u03a9 x", 1}, {"b", 2}};
    const Case cases[] = {
        {"another letter case", greek, "\u03c9 x", kMaria1011, Kind::Found, 1},
        {"another letter case, unknown server", greek, "\u03c9 x", kMaria118, Kind::Undecided},
        // A later name that may be the same savepoint held other changes.
        {"the same name, unknown server", greek, "\u03a9 x", kMaria118, Kind::Undecided},
        {"ascii, unknown server", greek, "A", kMaria118, Kind::Undecided},
        {"ascii after the others", greek, "B", kMaria118, Kind::Found, 2},
        {"ascii", greek, "A", kMaria1011, Kind::Found, 0},
        {"none", greek, "c", kMaria1011, Kind::None},
        {"none set", {}, "a", kMaria1011, Kind::None},
        // What the later ones may be held as many changes: it matters not
        // which, and those after the latest stay.
        {"may be later, same changes", {{"a", 1}, {"\u03a9", 1}, {"\u03c9", 1}, {"b", 2}}, "A", kMaria118,
         Kind::Found, 2},
        {"only maybe, same changes", {{"\u03a9", 1}, {"\u03c9", 1}}, "\u00e9", kMaria118, Kind::Undecided},
        // The latest surely the same wins over older ones kept.
        {"set again", {{"e", 1}, {"\u00e9", 2}}, "E", kMaria1011, Kind::Found, 1},
        {"kept apart", {{"\u00df", 1}, {"ss", 2}}, "\u00df", kMaria1011, Kind::Found, 0},
        {"trailing space kept apart", {{"e", 1}, {"e ", 2}}, "e", kMaria1011, Kind::Found, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SavepointPick pick = pick_savepoint(c.set, c.rollback_to, c.gate);
        EXPECT_EQ(pick.kind, c.kind);
        if (c.kind == Kind::Found) {
            EXPECT_EQ(pick.index, c.index);
        }
    }
}

TEST(SavepointMatch, TheReasonNamesWhatIsKnownAndTheSource) {
    EXPECT_EQ(unknown_match_reason(kMaria118),
              "beyond ASCII letter case, savepoint names are matched here as MariaDB 10.11 matches them, and this "
              "source is MariaDB 11.8.2");
    EXPECT_EQ(unknown_match_reason(kMySql80),
              "beyond ASCII letter case, savepoint names are matched here as MariaDB 10.11 matches them, and this "
              "source is MySQL 8.0.36");
    EXPECT_EQ(unknown_match_reason(kMaria1011),
              "beyond ASCII letter case, savepoint names are matched here only in characters of the Basic "
              "Multilingual Plane written as UTF-8, as MariaDB 10.11 writes them");
}

}  // namespace
}  // namespace quarry::logbased::mysource
