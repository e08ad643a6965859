// The names a run derives from a PostgreSQL destination table fit in the
// database's encoding: the property checked over tables of characters that
// take fewer, as many or more bytes there than in UTF-8, mixed.
#include "core/sink/pg/names.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/naming.h"

namespace quarry::sink::postgres {
namespace {

using naming::Artifact;

struct Char {
    std::string_view utf8;
    uint8_t width;  // bytes in the database's encoding
};

// EUC_TW: ASCII, a plane-1 character (two bytes there, three in UTF-8) and a
// plane-2 one (four there); LATIN1's é takes one byte, two in UTF-8.
constexpr Char kA{"a", 1}, kPlane1{"中", 2}, kPlane2{"乂", 4}, kLatin{"é", 1};

struct Name {
    std::string text;
    std::vector<uint8_t> widths;
};

Name name_of(const std::vector<Char>& chars) {
    Name n;
    for (const Char& c : chars) {
        n.text += c.utf8;
        n.widths.push_back(c.width);
    }
    return n;
}

std::string repeat(std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

// The bytes `derived` takes in the database: its prefix of `table`'s
// characters as their widths say, each byte after it one (ASCII).
size_t server_bytes(const Name& table, std::string_view derived) {
    size_t at = 0;
    size_t bytes = 0;
    for (const uint8_t width : table.widths) {
        const auto lead = static_cast<unsigned char>(table.text[at]);
        const size_t len = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
        if (derived.substr(0, at + len) != std::string_view(table.text).substr(0, at + len)) break;
        at += len;
        bytes += width;
    }
    return bytes + (derived.size() - at);
}

TEST(PgKeptName, EveryDerivedNameFitsInTheDatabasesEncoding) {
    std::mt19937 rng(7);
    const Char alphabet[] = {kA, kPlane1, kPlane2, kLatin};
    const std::string token = "_0s44we8rkhsi3v9";
    for (int round = 0; round < 2000; ++round) {
        std::vector<Char> chars;
        size_t bytes = 0;
        // A table the database keeps whole: at most 63 bytes there.
        for (;;) {
            const Char& c = alphabet[rng() % 4];
            if (bytes + c.width > 63 || rng() % 40 == 0) break;
            chars.push_back(c);
            bytes += c.width;
        }
        const Name table = name_of(chars);
        const PgKeptName kept(table.text, table.widths, 63);
        for (const Artifact kind : {Artifact::Staging, Artifact::Lock}) {
            const std::string derived = naming::artifact_ident_tok(table.text, kind, kept.derived_limit(), token);
            EXPECT_LE(server_bytes(table, derived), 63u) << derived;
            EXPECT_TRUE(derived.ends_with(naming::artifact_suffix(kind))) << derived;
        }
        const std::string key = kept.with_label("_pkey");
        EXPECT_LE(server_bytes(table, key), 63u) << key;
    }
}

TEST(PgKeptName, LimitsAndKeyNames) {
    const auto kept = [](const std::vector<Char>& chars, size_t keeps = 63) {
        Name n = name_of(chars);
        return PgKeptName(std::move(n.text), std::move(n.widths), keeps);
    };
    const auto times = [](size_t n, Char c) { return std::vector<Char>(n, c); };
    // No character wider than in UTF-8: the names stay as they were.
    EXPECT_EQ(kept(times(40, kLatin)).derived_limit(), 63u);
    EXPECT_EQ(kept(times(20, kPlane1)).derived_limit(), 63u);
    // Fifteen characters of one byte more each.
    EXPECT_EQ(kept(times(15, kPlane2)).derived_limit(), 48u);
    // Four wide characters, then four narrow ones: the whole name takes as
    // many bytes as in UTF-8, but a name derived from its first four takes
    // four more.
    std::vector<Char> mixed = times(4, kPlane2);
    mixed.insert(mixed.end(), 4, kPlane1);
    EXPECT_EQ(kept(mixed).derived_limit(), 59u);
    // A server that keeps fewer bytes.
    EXPECT_EQ(kept({kA}, 31).derived_limit(), 31u);

    // Cut as the server cuts it: 58 bytes there leave room for "_pkey".
    std::vector<Char> cut = times(15, kPlane2);
    cut.push_back(kA);
    EXPECT_EQ(kept(cut).with_label("_pkey"), repeat("乂", 14) + "_pkey");
    EXPECT_EQ(kept(times(40, kLatin)).with_label("_pkey1"), repeat("é", 40) + "_pkey1");
}

}  // namespace
}  // namespace quarry::sink::postgres
