#include "core/common/naming.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <random>
#include <set>
#include <string>

namespace quarry::naming {
namespace {

const std::string kTok = "_0s44we8rkhsi3v9";  // a token as token_at builds it

TEST(RunToken, Layout) {
    EXPECT_EQ(token_at(RunKind::Replace, "postgres://h:5432/db", 1700000000, 123456789), kTok);
    EXPECT_EQ(token_at(RunKind::Append, "postgres://h:5432/db", 1700000000, 36 * 36 * 36 * 36 + 5), "_0s44we8akhs0005");
    EXPECT_EQ(token_at(RunKind::LogBased, "postgres://h:5432/db", 2176782335, 0), "_0zzzzzzlkhs0000");
    // Seconds wrap at 36^7; a clock before the epoch gives seven zeros.
    EXPECT_EQ(token_at(RunKind::Replace, "x", 36LL * 36 * 36 * 36 * 36 * 36 * 36 + 1, 0).substr(1, 7), "0000001");
    EXPECT_EQ(token_at(RunKind::Replace, "x", -5, 0).substr(1, 7), "0000000");
    EXPECT_EQ(sequence_base(4242, 0), 4242u);
    EXPECT_EQ(sequence_base(1, 3), 1u + 3u * 2654435769ULL);
    EXPECT_EQ(sequence_base(0, 1ULL << 40), (1ULL << 40) * 2654435769ULL);  // wraps
}

TEST(RunToken, Base36) {
    EXPECT_EQ(base36(0, 4), "0000");
    EXPECT_EQ(base36(35, 1), "z");
    EXPECT_EQ(base36(36, 3), "010");
    EXPECT_EQ(base36(46656, 3), "000");                   // modulo 36^3
    EXPECT_EQ(base36(UINT64_MAX, 9).substr(0, 2), "00");  // at most seven digits written
}

TEST(RunToken, MintedTokens) {
    std::set<std::string> seen;
    std::string prev;
    for (RunKind kind : {RunKind::Replace, RunKind::Append, RunKind::LogBased}) {
        const RunId run = RunId::mint_token(kind, "mysql://h:3306/app");
        const std::string& t = run.token;
        ASSERT_EQ(t.size(), 16u);
        EXPECT_FALSE(run.parent);
        EXPECT_EQ(t[0], '_');
        EXPECT_EQ(t[1], '0');  // true until 2038-12-24
        EXPECT_EQ(t[8], run_kind_letter(kind));
        for (char c : t.substr(1)) EXPECT_TRUE(std::isdigit(c) || std::islower(c)) << t;
        if (!prev.empty()) {
            EXPECT_EQ(t.substr(9, 3), prev.substr(9, 3));  // same source, same hash
            // Consecutive mints take consecutive sequence numbers.
            auto seq = [](const std::string& s) { return std::stoull(s.substr(12), nullptr, 36); };
            EXPECT_EQ(seq(t), (seq(prev) + 1) % (36 * 36 * 36 * 36));
        }
        seen.insert(t);
        prev = t;
    }
    EXPECT_EQ(seen.size(), 3u);
}

// A process forked after its parent minted mints tokens of its own: children
// forked together and starting in the same second must never share a token
// with each other or with their parent.
TEST(RunToken, ForkedChildrenMintTheirOwnTokens) {
    const std::string source = "postgres://h:5432/db";
    (void)RunId::mint_token(RunKind::Replace, source);  // the parent has minted before it forks
    std::set<std::string> seen;
    std::vector<pid_t> children;
    std::vector<int> reads;
    for (int i = 0; i < 4; ++i) {
        std::array<int, 2> fds{};
        ASSERT_EQ(::pipe(fds.data()), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const std::string token = RunId::mint_token(RunKind::Replace, source).token;
            const bool ok = ::write(fds[1], token.data(), token.size()) == static_cast<ssize_t>(token.size());
            ::_exit(ok ? 0 : 1);
        }
        ::close(fds[1]);
        children.push_back(pid);
        reads.push_back(fds[0]);
    }
    for (size_t i = 0; i < children.size(); ++i) {
        std::string token(16, '\0');
        EXPECT_EQ(::read(reads[i], token.data(), token.size()), 16);
        ::close(reads[i]);
        int status = 0;
        ASSERT_EQ(::waitpid(children[i], &status, 0), children[i]);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        seen.insert(token);
    }
    seen.insert(RunId::mint_token(RunKind::Replace, source).token);
    EXPECT_EQ(seen.size(), children.size() + 1);
}

TEST(RunToken, ParsePeer) {
    const auto peer = parse_peer("orders" + kTok + "__quarry_staging", Artifact::Staging);
    ASSERT_TRUE(peer);
    EXPECT_EQ(*peer, (PeerRun{"khs", kTok, 1700000000, RunKind::Replace}));
    // Upper-case seconds read as the same number; a "+" is taken as a sign.
    auto upper = parse_peer("t_0S44WE8akhsi3v9__quarry_lock", Artifact::Lock);
    ASSERT_TRUE(upper);
    EXPECT_EQ(upper->started, 1700000000u);
    EXPECT_EQ(upper->kind, RunKind::Append);
    auto plus = parse_peer("_+00000zlabcdefg__quarry_cl", Artifact::Cl);
    ASSERT_TRUE(plus);
    EXPECT_EQ(plus->started, 35u);
    EXPECT_EQ(plus->hash, "abc");
    // A token exactly filling the name before the suffix.
    EXPECT_TRUE(parse_peer(kTok + "__quarry_cdc", Artifact::Cdc));

    const std::string refused[] = {
        "orders" + kTok + "__quarry_old",                // another kind's suffix
        kTok.substr(1) + "__quarry_staging",             // 15 bytes before the suffix
        "ordersx0s44we8rkhsi3v9__quarry_staging",        // no "_"
        "orders_0s44we8Rkhsi3v9__quarry_staging",        // upper-case kind letter
        "orders_0s44we8xkhsi3v9__quarry_staging",        // unknown kind letter
        "orders_0s4-we8rkhsi3v9__quarry_staging",        // not base 36
        "orders_0s44we8rkhs\xC3\xA9v9__quarry_staging",  // part of a multi-byte character
    };
    for (const auto& name : refused) EXPECT_FALSE(parse_peer(name, Artifact::Staging)) << name;
}

TEST(WorkingNames, Forms) {
    // Full form.
    EXPECT_EQ(artifact_ident_tok("orders", Artifact::Staging, 63, kTok), "orders" + kTok + "__quarry_staging");
    EXPECT_EQ(artifact_ident_tok("orders", Artifact::Staging, 63, kTok).size(), 38u);
    EXPECT_EQ(artifact_ident_run("orders", Artifact::Lock, 64, RunId{kTok, std::nullopt}),
              "orders" + kTok + "__quarry_lock");
    // 31 bytes fit under PostgreSQL; 32 are cut to 22 plus the digest.
    const std::string t31(31, 'x');
    EXPECT_EQ(artifact_match(t31, Artifact::Staging, 63).first, t31);
    const std::string t40(40, 'x');
    const auto [head, suffix] = artifact_match(t40, Artifact::Staging, 63);
    EXPECT_EQ(head, std::string(22, 'x') + "_c59b27d2");
    EXPECT_EQ(suffix, "__quarry_staging");
    EXPECT_EQ(artifact_ident_tok(t40, Artifact::Staging, 63, kTok).size(), 63u);
    // MySQL keeps 23 bytes.
    EXPECT_EQ(artifact_match(t40, Artifact::Staging, 64).first.substr(0, 24), std::string(23, 'x') + "_");
    // A two-byte character across bytes 22 and 23 is not split: 62 bytes.
    const std::string split = std::string(21, 'a') + "\xC3\xA9" + std::string(20, 'b');
    const std::string name = artifact_ident_tok(split, Artifact::Staging, 63, kTok);
    EXPECT_EQ(name.size(), 62u);
    EXPECT_EQ(name.substr(0, 22), std::string(21, 'a') + "_");
    // Tables sharing their first 22 bytes get different heads.
    EXPECT_NE(artifact_match(t40 + "1", Artifact::Staging, 63).first,
              artifact_match(t40 + "2", Artifact::Staging, 63).first);
    // Token-less form: base + suffix, shortened past the limit.
    EXPECT_EQ(artifact_ident("orders", Artifact::Old, 63), "orders__quarry_old");
    const std::string legacy = artifact_ident(std::string(60, 'y'), Artifact::Old, 63);
    EXPECT_EQ(legacy.size(), 63u);
    EXPECT_EQ(legacy.substr(0, 43), std::string(42, 'y') + "_");
    // A limit smaller than the suffix leaves only the digest.
    EXPECT_EQ(artifact_match("orders", Artifact::Staging, 20).first.size(), 9u);
}

// Whatever the table name, every working name fits the limit, keeps a
// whole-character prefix of the table, ends in token + suffix and reads back.
TEST(WorkingNames, PropertyShortenedNamesFitAndStayValid) {
    std::mt19937 rng(20240611);
    const char* alphabet[] = {"a", "Z", "_", "0", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "."};
    const size_t limits[] = {63, 64, 1024, 45};
    auto valid_utf8_prefix = [](const std::string& head, const std::string& table) {
        // The kept prefix must end on a character boundary of the table.
        return head.size() <= table.size() && table.compare(0, head.size(), head) == 0 &&
               (head.size() == table.size() || (static_cast<unsigned char>(table[head.size()]) & 0xc0) != 0x80);
    };
    for (int iter = 0; iter < 3000; ++iter) {
        std::string table;
        const int chars = static_cast<int>(rng() % 400);
        for (int i = 0; i < chars; ++i) table += alphabet[rng() % std::size(alphabet)];
        const size_t limit = limits[rng() % std::size(limits)];
        const auto kind = static_cast<Artifact>(rng() % 8);
        const std::string suffix(artifact_suffix(kind));
        const RunId run{"_0abcdefr123wxyz", std::string("_0abcdefa123wxy0")};
        const std::string name = artifact_ident_run(table, kind, limit, run);
        SCOPED_TRACE(table);
        ASSERT_LE(name.size(), limit);
        ASSERT_GE(name.size(), suffix.size() + 16);
        ASSERT_EQ(name.substr(name.size() - suffix.size() - 16), run.token + suffix);
        const auto [head, sfx] = artifact_match(table, kind, limit);
        ASSERT_EQ(name, head + run.token + std::string(sfx));
        if (head == table) {
            ASSERT_LE(table.size() + 16 + suffix.size(), limit);
        } else {
            const std::string kept = head.substr(0, head.size() - 9);
            ASSERT_TRUE(valid_utf8_prefix(kept, table));
            const size_t keep = limit - suffix.size() - 16 - 9;
            ASSERT_LE(kept.size(), keep);
            // The prefix is the longest that fits: one more character would not.
            if (kept.size() < table.size()) {
                size_t next = kept.size() + 1;
                while (next < table.size() && (static_cast<unsigned char>(table[next]) & 0xc0) == 0x80) ++next;
                ASSERT_GT(next, keep);
            }
        }
        EXPECT_EQ(classify(name, table, kind, limit, run).kind, ArtifactClass::Kind::Own);
        const std::string legacy = artifact_ident(table, kind, limit);
        ASSERT_LE(legacy.size(), limit);
        if (legacy != table + suffix) {
            EXPECT_TRUE(valid_utf8_prefix(legacy.substr(0, legacy.size() - suffix.size() - 9), table));
        }
    }
}

TEST(WorkingNames, Classify) {
    using K = ArtifactClass::Kind;
    const RunId run{"_0s44we8rkhsaaaa", std::string("_0s44we8akhsbbbb")};
    const std::string other = "_0s44we9akhscccc";
    struct Case {
        std::string name;
        K kind;
    };
    const std::string t = "orders", s = "__quarry_new";
    const Case cases[] = {
        {t + s, K::Legacy},
        {t + run.token + s, K::Own},
        {t + *run.parent + s, K::Parent},
        {t + other + s, K::Peer},
        {t + "x" + other + s, K::NotOurs},         // one byte longer
        {t.substr(1) + other + s, K::NotOurs},     // one byte shorter
        {"orderz" + other + s, K::NotOurs},        // another table
        {t + "_0s44we9qkhscccc" + s, K::NotOurs},  // kind letter not r, a or l
        {t + other + "__quarry_old", K::NotOurs},  // another kind
    };
    for (const auto& c : cases) {
        const ArtifactClass got = classify(c.name, t, Artifact::New, 63, run);
        EXPECT_EQ(got.kind, c.kind) << c.name;
        EXPECT_EQ(got.peer.has_value(), c.kind == K::Peer) << c.name;
    }
    const auto peer = classify(t + other + s, t, Artifact::New, 63, run).peer;
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->token, other);
    // A run without parent sees its parent's objects as a peer's.
    EXPECT_EQ(classify(t + *run.parent + s, t, Artifact::New, 63, RunId{run.token, std::nullopt}).kind, K::Peer);
    // Shortened names classify by their head.
    const std::string long_table(50, 'q');
    EXPECT_EQ(
        classify(artifact_ident_tok(long_table, Artifact::New, 63, other), long_table, Artifact::New, 63, run).kind,
        K::Peer);
    EXPECT_EQ(classify(artifact_ident(long_table, Artifact::New, 63), long_table, Artifact::New, 63, run).kind,
              K::Legacy);
}

TEST(WorkingNames, IsArtifact) {
    for (const char* name :
         {"_quarry_state", "_quarry_lease", "_quarry_cdc_pending", "_quarry_fence_", "_quarry_fence__0abc",
          "__quarry_cl", "t__quarry_cdc_del", "orders_0s44we8rkhsi3v9__quarry_staging", "x__quarry_old",
          "x__quarry_new", "x__quarry_cdc", "x__quarry_lock"})
        EXPECT_TRUE(is_artifact(name)) << name;
    for (const char* name : {"orders__current", "_quarry_fence", "_quarry_states", "orders", "_quarry_lease_",
                             "x__quarry_staging_", "", "__QUARRY_CL"})
        EXPECT_FALSE(is_artifact(name)) << name;
}

TEST(ShownName, AnyNameMakesAShortMessageOfWholeCharacters) {
    const std::string e = "\xc3\xa9";  // é, two bytes
    std::string a_then_e = "a";
    for (int i = 0; i < 100; ++i) a_then_e += e;
    std::string e31 = "a";
    for (int i = 0; i < 31; ++i) e31 += e;
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {std::string(128, 'x'), std::string(128, 'x')},
        {std::string(129, 'x'), std::string(64, 'x') + "\u2026"},
        // The 64th byte would split a character: the character goes whole.
        {a_then_e, e31 + "\u2026"},
    };
    for (const auto& [name, shown] : cases) EXPECT_EQ(shown_name(name), shown) << name.size();
}

TEST(WorkingNames, SqlExclusion) {
    const std::string pg = sql_exclusion("c.relname", false);
    EXPECT_EQ(pg,
              " AND c.relname NOT LIKE '%\\_\\_quarry\\_staging'"
              " AND c.relname NOT LIKE '%\\_\\_quarry\\_old'"
              " AND c.relname NOT LIKE '%\\_\\_quarry\\_new'"
              " AND c.relname NOT LIKE '%\\_\\_quarry\\_cl'"
              " AND c.relname NOT LIKE '%\\_\\_quarry\\_cdc\\_del'"
              " AND c.relname NOT LIKE '%\\_\\_quarry\\_cdc'"
              " AND c.relname NOT LIKE '%\\_\\_quarry\\_lock'"
              " AND c.relname <> '_quarry_state'"
              " AND c.relname <> '_quarry_cdc_pending'"
              " AND c.relname <> '_quarry_lease'"
              " AND c.relname NOT LIKE '\\_quarry\\_fence\\_%'");
    const std::string my = sql_exclusion("TABLE_NAME", true);
    EXPECT_EQ(my.substr(0, 62), " AND TABLE_NAME NOT LIKE '%|_|_quarry|_staging' ESCAPE '|' AND");
    EXPECT_NE(my.find(" AND TABLE_NAME NOT LIKE '%|_|_quarry|_cdc|_del' ESCAPE '|'"), std::string::npos);
    EXPECT_TRUE(my.ends_with(" AND TABLE_NAME NOT LIKE '|_quarry|_fence|_%' ESCAPE '|'"));
    EXPECT_EQ(my.find("current"), std::string::npos);
    EXPECT_EQ(pg.find("current"), std::string::npos);
}

}  // namespace
}  // namespace quarry::naming
