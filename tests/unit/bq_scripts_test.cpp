// The texts of a BigQuery change-capture unit: lease statements, state rows,
// the fenced and guarded scripts, grouping and packing.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/coord/lease.h"
#include "core/logbased/dest_bq/scripts.h"
#include "core/logbased/dest_bq/store.h"
#include "core/sink/bq/lease.h"
#include "core/sink/bq/state_table.h"

namespace quarry::logbased::dest_bq {
namespace {

namespace bq = sink::bigquery;

// Checks the SQL texts and the plain decisions behind a BigQuery change-capture unit, with no peer
// involved. Statements are gathered in groups by table, joined by their state rows, packed into
// scripts up to a size limit, checked for their closing semicolon and wrapped in a transaction
// that starts at the run's fence. Other tests cover how a failure is read as a lost claim, which
// names are refused, and when clustering is wanted. Generated SQL is compared as whole text, so a
// changed space or line break fails as well.
const std::string kFence = "`p.d._quarry_fence0123456789abcdef`";
const std::string kLease = "`p.d._quarry_lease`";
// The same token ends the name in kFence and is spelled out in the expected texts and error
// messages below, so they have to change together.
const std::string kToken = "0123456789abcdef";

TEST(BqScripts, GoldenTexts) {
    const std::vector<std::string> stmts = {"DELETE FROM `p.d.t` WHERE TRUE;", "INSERT INTO `p.d.t` VALUES (1);"};
    // The UPDATE touches one row only while the fence exists and is unclaimed. With any other
    // count the RAISE ends the script before the first data statement, so nothing is committed. As
    // a write, it also makes the transaction conflict with another one that changes the fence at
    // the same time.
    EXPECT_EQ(fenced_script(kFence, kToken, stmts),
              "BEGIN TRANSACTION;\n"
              "UPDATE `p.d._quarry_fence0123456789abcdef` SET n = n + 1 WHERE NOT claimed;\n"
              "IF @@row_count <> 1 THEN RAISE USING MESSAGE = 'quarry-lease-lost: run 0123456789abcdef no longer "
              "holds its tables'; END IF;\n"
              "DELETE FROM `p.d.t` WHERE TRUE;\n"
              "INSERT INTO `p.d.t` VALUES (1);\n"
              "COMMIT TRANSACTION;");

    // Past one script: the jobs of one session's transaction, the first
    // opening it behind the fence, the last committing it.
    const std::vector<std::vector<std::string>> packed = {{"DELETE FROM `p.d.a` WHERE TRUE;"},
                                                          {"DELETE FROM `p.d.b` WHERE TRUE;", "SELECT 1;"},
                                                          {"DELETE FROM `p.d.c` WHERE TRUE;"}};
    // The middle script has neither BEGIN nor COMMIT, so the three work only when run in order in
    // the same session. The fence is checked once, in the first, and covers the later ones through
    // the shared transaction.
    EXPECT_EQ(
        fenced_session_scripts(kFence, kToken, packed),
        (std::vector<std::string>{
            "BEGIN TRANSACTION;\n"
            "UPDATE `p.d._quarry_fence0123456789abcdef` SET n = n + 1 WHERE NOT claimed;\n"
            "IF @@row_count <> 1 THEN RAISE USING MESSAGE = 'quarry-lease-lost: run 0123456789abcdef no "
            "longer holds its tables'; END IF;\n"
            "DELETE FROM `p.d.a` WHERE TRUE;",
            "DELETE FROM `p.d.b` WHERE TRUE;\nSELECT 1;", "DELETE FROM `p.d.c` WHERE TRUE;\nCOMMIT TRANSACTION;"}));
    // A single pack gives the same text as fenced_script, with BEGIN and COMMIT in one script.
    EXPECT_EQ(fenced_session_scripts(kFence, kToken,
                                     std::vector<std::vector<std::string>>(packed.begin(), packed.begin() + 1)),
              std::vector<std::string>{fenced_script(kFence, kToken, packed[0])});

    // Keys sorted by their bytes and repeats dropped; K1 quotes each, K2
    // escapes the joined list.
    const std::vector<std::string> keys = {"d.b", "d.a", "o'k\\", "d.b"};
    // The DDL is guarded by an ASSERT instead of a transaction. Four keys with one repeat leave
    // three, and the count is compared with 3; counting the repeat would ask for a row that can't
    // exist. Claims must also last 30 seconds longer, which leaves the statement time to finish
    // while they hold.
    EXPECT_EQ(guarded_ddl_script(kFence, kLease, kToken, keys, 30, "DROP TABLE `p.d.x`;"),
              "ASSERT (SELECT COUNT(*) FROM `p.d._quarry_fence0123456789abcdef` WHERE NOT claimed) = 1\n"
              "AND (SELECT COUNT(*) FROM `p.d._quarry_lease` WHERE token = '0123456789abcdef' AND dest_key IN "
              "('d.a', 'd.b', 'o\\'k\\\\')\n"
              "AND NOT collected\n"
              "AND expires_at > TIMESTAMP_ADD(CURRENT_TIMESTAMP(), INTERVAL 30 SECOND)) = 3\n"
              "AS 'quarry-lease-lost: run 0123456789abcdef no longer holds d.a, d.b, o\\'k\\\\ with 30s to spare';\n"
              "DROP TABLE `p.d.x`;");

    const std::vector<std::string> open_keys = {"d.s.a", "it's"};
    // The script can run twice with the same result: the fence row is inserted only into an empty
    // fence table, and the token's old claims are deleted before the new ones go in. UNNEST([1])
    // supplies the single row that the WHERE then lets through or drops.
    EXPECT_EQ(bq::LeaseTable(kLease).open_script(kFence, kToken, open_keys, 60),
              "CREATE TABLE IF NOT EXISTS `p.d._quarry_fence0123456789abcdef` (claimed BOOL, n INT64);\n"
              "INSERT INTO `p.d._quarry_fence0123456789abcdef` (claimed, n) SELECT FALSE, 0 FROM UNNEST([1]) WHERE "
              "NOT EXISTS (SELECT 1 FROM `p.d._quarry_fence0123456789abcdef`);\n"
              "DELETE FROM `p.d._quarry_lease` WHERE token = '0123456789abcdef';\n"
              "INSERT INTO `p.d._quarry_lease` (dest_key, token, expires_at, collected) VALUES "
              "('d.s.a','0123456789abcdef', TIMESTAMP_ADD(CURRENT_TIMESTAMP(), INTERVAL 60 SECOND), FALSE), "
              "('it\\'s','0123456789abcdef', TIMESTAMP_ADD(CURRENT_TIMESTAMP(), INTERVAL 60 SECOND), FALSE);");
    // A collected claim is left out, so renewing can't bring back one that has already been taken
    // away.
    EXPECT_EQ(bq::LeaseTable(kLease).renew_sql(60, kToken),
              "UPDATE `p.d._quarry_lease` SET expires_at = TIMESTAMP_ADD(CURRENT_TIMESTAMP(), INTERVAL 60 SECOND) "
              "WHERE token = '0123456789abcdef' AND NOT collected");
    EXPECT_EQ(bq::LeaseTable(kLease).unclaimed_sql(kToken),
              "SELECT dest_key FROM `p.d._quarry_lease` WHERE token = '0123456789abcdef' AND NOT collected");

    // The watermark is written as quoted text and the row count as a number. In the source id both
    // the quote and the backslash are escaped; an unescaped one could end the literal early or
    // change what follows.
    EXPECT_EQ(state_insert_sql("`p.d._quarry_state`", "orders", "pg'src\\1", 123456789, 42),
              "INSERT INTO `p.d._quarry_state` (dest_table, source_id, cursor_col, watermark, mode, last_rows, "
              "synced_at) VALUES ('orders', 'pg\\'src\\\\1', '_lsn', '123456789', 'log_based', 42, "
              "CURRENT_TIMESTAMP());");
    EXPECT_EQ(state_clear_sql("`p.d._quarry_state`", "o'rders", "src"),
              "DELETE FROM `p.d._quarry_state` WHERE dest_table = 'o\\'rders' AND source_id = 'src';");
    // A bulk replace writes its barrier and its row in one statement, the
    // barrier a millisecond before the row; a text that is not UTF-8 is
    // replaced rather than failing the request.
    std::vector<bq::StateWrite> bulk = {
        {.dest_table = "orders", .source_id = "*", .mode = "replace-barrier", .before = true},
        {.dest_table = "orders",
         .source_id = "pg\xff",
         .cursor_col = "id",
         .watermark = "7",
         .mode = "replace",
         .last_rows = 3},
    };
    // One statement has one CURRENT_TIMESTAMP, so the barrier lies exactly 1000 microseconds
    // before the row; two statements would read two clocks. A cursor column or watermark that is
    // not set becomes NULL and an unset row count 0. The single byte ff turns into the three bytes
    // of the replacement character.
    EXPECT_EQ(bq::StateTable("`p.d._quarry_state`").insert_sql(bulk),
              "INSERT INTO `p.d._quarry_state` (dest_table, source_id, cursor_col, watermark, mode, last_rows, "
              "synced_at) VALUES ('orders', '*', NULL, NULL, 'replace-barrier', 0, TIMESTAMP_SUB(CURRENT_TIMESTAMP(), "
              "INTERVAL 1000 MICROSECOND)), ('orders', 'pg\xef\xbf\xbd', 'id', '7', 'replace', 3, "
              "CURRENT_TIMESTAMP());");
    EXPECT_EQ(clear_pending_sql("`p.d._quarry_cdc_pending`", "orders", "src"),
              "DELETE FROM `p.d._quarry_cdc_pending` WHERE dest_table = 'orders' AND source_id = 'src';");
}

TEST(BqScripts, GroupsPerBareName) {
    EXPECT_EQ(bare_name("shop.public.orders"), "orders");
    EXPECT_EQ(bare_name("orders"), "orders");

    Groups groups;
    // Both spellings of orders end in one group, which keeps the place of its first append and the
    // order of its statements. The empty append still makes a group for items, hence two groups.
    append(groups, bare_name("a.b.orders"), {"d1;"});
    append(groups, "items", {});
    append(groups, bare_name("orders"), {"d2;"});
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].statements, (std::vector<std::string>{"d1;", "d2;"}));

    // State statements go after their table's data; a table without data gets
    // a group at the end; empty groups are left out.
    const auto lists =
        close_groups({{"items", "s_items;"}, {"orders", "s_orders;"}, {"new", "s_new;"}, {"new2", "s_new2;"}}, groups);
    // The order comes from the groups, not from the state list: orders leads although its state
    // was given second. The items group holds no data, but its state statement fills it, so it
    // stays. The tables new and new2 follow in the order given.
    EXPECT_EQ(lists, (std::vector<std::vector<std::string>>{
                         {"d1;", "d2;", "s_orders;"}, {"s_items;"}, {"s_new;"}, {"s_new2;"}}));
    // With neither data nor state a group yields no list, so no script is made for it.
    EXPECT_TRUE(close_groups({}, Groups{{"empty", {}}}).empty());
}

TEST(BqScripts, PacksWholeGroups) {
    // Builds a group from statement lengths alone, since packing is judged by size and not by
    // text.
    const auto group = [](std::vector<size_t> sizes) {
        std::vector<std::string> g;
        for (size_t n : sizes) g.push_back(std::string(n, 'x'));
        return g;
    };
    // Turns the packed scripts back into lengths, so a failing case prints a few numbers instead
    // of thousands of letters.
    const auto shape = [](const std::vector<std::vector<std::string>>& scripts) {
        std::vector<std::vector<size_t>> out;
        for (const auto& s : scripts) {
            out.emplace_back();
            for (const auto& st : s) out.back().push_back(st.size());
        }
        return out;
    };
    struct Case {
        const char* name;
        std::vector<std::vector<size_t>> groups;
        std::vector<std::vector<size_t>> scripts;
    };
    // The first case adds up to 262144 and still fits; one more byte opens a second script. The
    // 300000 group is over the limit by itself and is passed on alone, not split or refused. In
    // the fourth case 200000 plus 40000 would fit, but the whole group makes 280000, so both of
    // its statements move on together.
    const std::vector<Case> cases = {
        {"exactly the limit", {{100000}, {100000}, {62144}}, {{100000, 100000, 62144}}},
        {"one byte more starts a second", {{100000}, {100000}, {62144}, {1}}, {{100000, 100000, 62144}, {1}}},
        {"a large group alone, the next after it", {{10}, {300000}, {20}}, {{10}, {300000}, {20}}},
        {"a group's statements stay together", {{200000}, {40000, 40000}}, {{200000}, {40000, 40000}}},
        {"nothing", {}, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::vector<std::string>> groups;
        for (const auto& g : c.groups) groups.push_back(group(g));
        EXPECT_EQ(shape(pack_whole_groups(std::move(groups), kScriptLimit)), c.scripts) << c.name;
    }
}

TEST(BqScripts, EveryStatementEndsInSemicolon) {
    // The full text is fixed because the check guards the commit: without a semicolon the last
    // statement would run into COMMIT TRANSACTION.
    const std::string head =
        "log_based: a BigQuery statement is missing its ';' and would swallow the COMMIT that "
        "follows it: ";
    struct Case {
        std::string statement;
        std::string shown;  // empty: passes
        // Kept apart from shown, because the empty statement fails too and has nothing to show.
        bool passes;
    };
    const std::string long_text(200, 'a');
    // The é takes bytes 120 and 121 in UTF-8, so a cut at 120 bytes would split it. The message
    // must stop at 119 to remain valid text.
    const std::string cut = std::string(119, 'b') + "\u00e9tail";
    // What counts is the last character after trailing blanks, including the wide space U+3000. A
    // semicolon inside a string literal does not end the statement.
    const std::vector<Case> cases = {
        {"SELECT 1;", "", true},
        {"SELECT 1; \n\t", "", true},
        {"SELECT 1;\u3000", "", true},
        {"SELECT 1", "SELECT 1", false},
        {"SELECT ';' AS x", "SELECT ';' AS x", false},
        {"", "", false},
        {long_text, long_text.substr(0, 120), false},
        {cut, std::string(119, 'b'), false},
    };
    for (const Case& c : cases) {
        // The statement under test sits second in the second script, so a check that looked only
        // at the first script or the first statement would miss it.
        const std::vector<std::vector<std::string>> scripts = {{"ok;"}, {"fine;", c.statement}};
        if (c.passes) {
            EXPECT_NO_THROW(check_terminated(scripts)) << c.statement;
            continue;
        }
        try {
            check_terminated(scripts);
            ADD_FAILURE() << c.statement;
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Transfer);
            EXPECT_EQ(e.message(), head + c.shown);
        }
    }
}

TEST(BqScripts, LostClaimsBecomeOneLockedError) {
    const std::vector<std::string> keys = {"d.s.a", "d.s.b"};
    const Error lost = lease::no_longer_holds(keys);
    struct Case {
        Error failure;
        bool lost;
    };
    // A failure counts as a lost claim when it is already a Locked error, or when it is a Transfer
    // error that says "Not found" and names the fence of this run's token. Another run's fence,
    // another table, a syntax error that mentions the fence, or another kind of error must pass
    // through unchanged, or a real fault would be reported as a lost lease.
    const std::vector<Case> cases = {
        {Error::locked(": this drain no longer holds the table"), true},
        {Error::transfer("Not found: Table p:d._quarry_fence0123456789abcdef was not found in location EU"), true},
        {Error::transfer("Not found: Table p:d._quarry_fencefedcba9876543210 was not found"), false},
        {Error::transfer("Not found: Table p:d.orders was not found"), false},
        {Error::transfer("_quarry_fence0123456789abcdef: Syntax error"), false},
        {Error::invalid_input("Not found _quarry_fence0123456789abcdef"), false},
    };
    for (const Case& c : cases) {
        const Error got = owned_failure(c.failure, keys, kToken);
        // A lost claim takes the shared wording with all keys of the run, whatever the first
        // failure said; otherwise kind and message must come back untouched.
        const Error& want = c.lost ? lost : c.failure;
        EXPECT_EQ(got.kind(), want.kind()) << c.failure.message();
        EXPECT_EQ(got.message(), want.message()) << c.failure.message();
    }
    // The message opens with the keys, joined by a comma and a blank and closed by a colon: 14
    // characters for these two.
    EXPECT_EQ(lost.message().substr(0, 14), "d.s.a, d.s.b: ");
}

TEST(BqStoreConnect, RefusesNamesThatCannotBeQuotedAndStaysClosedToUsers) {
    const platform::CancelToken cancel;
    // A backquote or backslash in the project or dataset never reaches a
    // backquoted full name: the store refuses it before any request.
    try {
        (void)BqStore::connect("bigquery://pro`j/ds?credentials=/nonexistent", 600, cancel);
        ADD_FAILURE() << "connected";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
        // The key file does not exist either, so this message also proves the order: the name is
        // refused before the credentials are read.
        EXPECT_NE(e.message().find("cannot be written inside a BigQuery quoted identifier"), std::string::npos)
            << e.message();
    }
    // In the path a backquote arrives percent-encoded and stays so.
    EXPECT_EQ(bq::parse_url("bigquery://proj/d`s").dataset.find('`'), std::string::npos);
    // The change-capture road into BigQuery builds its store: a missing
    // key file is the connection's own refusal.
    try {
        (void)ChangeStore::connect("bigquery://proj/ds?credentials=/nonexistent", cancel);
        ADD_FAILURE() << "connected";
    } catch (const Error& e) {
        // Two sides of one check: the URL scheme must lead to a store that is built in, and the
        // failure must come from reading the key file, whose path it names.
        EXPECT_EQ(e.message().find("not built"), std::string::npos) << e.message();
        EXPECT_NE(e.message().find("/nonexistent"), std::string::npos) << e.message();
    }
}

TEST(BqScripts, SwapAndLegacyScratchNames) {
    // The IF makes the swap repeatable. Once the scratch table has been renamed it is no longer
    // listed, so a second run skips both statements; without the test it would drop the new
    // target. The scratch name appears as a string literal in the lookup, with quote and backslash
    // escaped, and as a quoted identifier in the rename.
    EXPECT_EQ(swap_sql("`p.d`", "it's\\", "`p.d.it's\\`", "`p.d.t`", "t"),
              "IF (SELECT COUNT(*) FROM `p.d`.INFORMATION_SCHEMA.TABLES WHERE table_name = 'it\\'s\\\\') = 1 THEN\n"
              "DROP TABLE IF EXISTS `p.d.t`;\n"
              "ALTER TABLE `p.d.it's\\` RENAME TO `t`;\n"
              "END IF;");
    // The target goes through the one quoting rule of names: one that would
    // end the quoted name early is refused before any SQL is made of it.
    for (const std::string& bad : {std::string("t`; DROP SCHEMA d; --"), std::string("t\\"), std::string("t\n")}) {
        // A backquote, a trailing backslash and a line break are each refused by an exception, so
        // no SQL text is returned that a caller could run.
        try {
            (void)swap_sql("`p.d`", "s", "`p.d.s`", "`p.d.t`", bad);
            ADD_FAILURE() << bad;
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::InvalidInput) << e.message();
            EXPECT_NE(e.message().find("cannot be written inside a BigQuery quoted identifier"), std::string::npos)
                << e.message();
        }
    }
    // A short name: the token-less working names are the plain ones.
    EXPECT_EQ(legacy_scratch("t"), (std::vector<std::string>{"t__quarry_cdc", "t__quarry_cl"}));
    // A long one is shortened by the working-name rule: four names, sorted.
    const std::string long_name(1020, 'a');
    const auto names = legacy_scratch(long_name);
    ASSERT_EQ(names.size(), 4u);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    // The unshortened name stays in the list although it is over the bound.
    EXPECT_NE(std::find(names.begin(), names.end(), long_name + "__quarry_cl"), names.end());
    // Names within the bound were shortened, and the cut must spare the suffix, which marks them
    // as working tables.
    for (const auto& n : names)
        if (n.size() <= 1024) {
            EXPECT_TRUE(n.ends_with("__quarry_cdc") || n.ends_with("__quarry_cl")) << n;
        }
}

TEST(BqScripts, ClusteringIsWantedFromAMillionRowsWithAKey) {
    struct Case {
        std::optional<std::string> setting;
        uint64_t rows;
        size_t keys;
        bool want;
    };
    // A million rows is included and 999999 is not, and without a key the answer is no at any
    // size. Only the exact text "0" switches clustering off; "00", "false" and an empty setting
    // leave it on. Six keys still give yes, though BigQuery clusters by at most four columns, so
    // this answer does not settle which columns are used.
    const std::vector<Case> cases = {
        {std::nullopt, 1000000, 1, true}, {std::nullopt, 999999, 1, false}, {std::nullopt, 5000000, 0, false},
        {"0", 5000000, 2, false},         {"00", 5000000, 2, true},         {"false", 5000000, 2, true},
        {"", 5000000, 2, true},           {"1", 1000000, 6, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wants_cluster(c.setting, c.rows, c.keys), c.want) << c.setting.value_or("(unset)") << " " << c.rows;
}

}  // namespace
}  // namespace quarry::logbased::dest_bq
