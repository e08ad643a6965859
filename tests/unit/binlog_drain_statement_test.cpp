// Statement classes and TRUNCATE targets of QUERY events.

#include "core/logbased/binlog_statement.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quarry::logbased::mysource {
namespace {

// Feeds SQL text to the functions that tell what a logged statement does: its verb, the savepoint
// or truncated table it names, whether it writes rows, and which names it mentions. Each test
// walks its own inputs and shares no state with the others, so they can run in any order. Checks
// use EXPECT and print the statement, so one failing row neither hides the rest nor stays
// anonymous. A server version can be passed along to decide which executable comments count;
// without one, the versioned comments tried here are read as statements.
TEST(BinlogStatement, QueryVerbs) {
    struct Case {
        const char* statement;
        QueryVerb verb;
    };
    // Near misses sit beside the real forms because verbs match as whole words: "Beginning" is no
    // BEGIN, and "ROLLBACK TOWARDS" stays a plain rollback since TO must stand alone. The XA forms
    // are Other because their first word is XA. Empty text and a comment that never closes also
    // give Other.
    const Case cases[] = {
        {"BEGIN", QueryVerb::Begin},
        {"begin work", QueryVerb::Begin},
        {"Beginning", QueryVerb::Other},
        {"COMMIT", QueryVerb::Commit},
        {"XA COMMIT 'x'", QueryVerb::Other},
        {"SAVEPOINT s", QueryVerb::Savepoint},
        {"ROLLBACK", QueryVerb::Rollback},
        {"rollback work and no chain", QueryVerb::Rollback},
        {"ROLLBACK RELEASE", QueryVerb::Rollback},
        {"ROLLBACK TO `s`", QueryVerb::RollbackTo},
        {"ROLLBACK WORK TO SAVEPOINT s", QueryVerb::RollbackTo},
        {"ROLLBACK TOWARDS", QueryVerb::Rollback},
        {"XA ROLLBACK 'x'", QueryVerb::Other},
        {"RELEASE SAVEPOINT s", QueryVerb::Other},
        {"ALTER TABLE t ADD c INT", QueryVerb::Ddl},
        {"DROP VIEW v", QueryVerb::Ddl},
        {"CREATE USER u", QueryVerb::Ddl},
        {"rename table a to b", QueryVerb::Ddl},
        {"TRUNCATE t", QueryVerb::Ddl},
        {"INSERT INTO t VALUES (1)", QueryVerb::Other},
        {"", QueryVerb::Other},
        // What a tool puts before a statement hides nothing.
        {"/* app */ TRUNCATE t", QueryVerb::Ddl},
        {"-- x\nALTER TABLE t ADD c INT", QueryVerb::Ddl},
        {"# note\r\n  COMMIT", QueryVerb::Commit},
        {"/*!40101 TRUNCATE t */", QueryVerb::Ddl},
        {"/*M!100100 ALTER TABLE t ADD c INT*/", QueryVerb::Ddl},
        {"/* a */ /* b */BEGIN", QueryVerb::Begin},
        // "--" without white space after it is an operator, not a comment.
        {"--1\nALTER TABLE t", QueryVerb::Other},
        {"/* never closed ALTER TABLE t", QueryVerb::Other},
        {"# Dummy event replacing event type 160 that slave cannot handle.", QueryVerb::Other},
    };
    for (const Case& c : cases) EXPECT_EQ(query_verb(c.statement), c.verb) << c.statement;
}

TEST(BinlogStatement, SavepointNames) {
    struct Case {
        const char* statement;
        // Empty when the statement neither sets a savepoint nor rolls back to one, or when it
        // gives no readable name.
        std::optional<std::string> name;
    };
    // In "ROLLBACK TO `a`b`" the name runs to the last backtick; stopping at the next one would
    // give "a". A trailing semicolon is not part of the name, and RELEASE SAVEPOINT yields nothing
    // although it carries one.
    const Case cases[] = {
        {"SAVEPOINT `sp`", "sp"},
        {"savepoint sp", "sp"},
        {"ROLLBACK TO `sp`", "sp"},
        {"ROLLBACK WORK TO SAVEPOINT sp;", "sp"},
        {"ROLLBACK TO \"s p\"", "s p"},
        // Doubled quotes stand for one; MySQL writes a ROLLBACK TO's name undoubled.
        {"SAVEPOINT `a``b`", "a`b"},
        {"ROLLBACK TO `a`b`", "a`b"},
        {"SAVEPOINT `ünï`", "ünï"},
        {"/* app */ ROLLBACK TO x", "x"},
        {"ROLLBACK", std::nullopt},
        {"SAVEPOINT", std::nullopt},
        {"SAVEPOINT `", std::nullopt},
        {"RELEASE SAVEPOINT sp", std::nullopt},
        {"COMMIT", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(savepoint_name(c.statement), c.name) << c.statement;
}

TEST(BinlogStatement, StartsWithWord) {
    struct Case {
        const char* text;
        bool begins;
    };
    // A word goes on through letters, digits and underscores, including letters beyond ASCII such
    // as é, and ends at a semicolon, at white space or with the text. The bytes e2 80 83 are an em
    // space, so they end it too. A hex escape in a literal swallows every hex digit after it, so
    // take care when changing the character that follows one.
    const Case cases[] = {
        {"BEGIN;", true},         {"Begin", true},   {"begin work", true}, {"begin_work", false},
        {"BEGIN2", false},        {"BEGINé", false}, {"beg", false},       {"begin\xe2\x80\x83x", true},
        {"begin\xc3", true},  // a broken sequence is no letter
        {"be\xc3\xa9gin", false},
    };
    // The word is given in lower case while the text may use either case.
    for (const Case& c : cases) EXPECT_EQ(starts_with_word(c.text, "begin"), c.begins) << c.text;
}

TEST(BinlogStatement, TruncateTargets) {
    struct Case {
        const char* statement;
        // Schema and table joined by a dot, without quotes; empty when no table can be read.
        std::optional<std::string> target;
    };
    // "TRUNCATE tablets" guards the optional TABLE keyword: matched as a mere prefix, it would
    // leave "ts" as the name. In the last row the name must stop at the closing comment mark even
    // with no space before it.
    const Case cases[] = {
        {"truncate orders", "shop.orders"},
        {"TRUNCATE TABLE `shop`.`orders`;", "shop.orders"},
        {"TRUNCATE \"orders\"", "shop.orders"},
        {"TRUNCATE tablets", "shop.tablets"},
        {"TRUNCATE other.t", "other.t"},
        {"  TRUNCATE\tTABLE\n orders ", "shop.orders"},
        {"TRUNCATE", std::nullopt},
        {"TRUNCATE TABLE", std::nullopt},
        {"TRUNCATE TABLE ;", std::nullopt},
        {"DELETE FROM orders", std::nullopt},
        {"/* app */ TRUNCATE t", "shop.t"},
        {"-- x\nTRUNCATE TABLE t", "shop.t"},
        {"/*!40101 TRUNCATE t */", "shop.t"},
        {"/*!40101 TRUNCATE t*/", "shop.t"},
    };
    // "shop" is the default schema, used only where the statement names none: "other.t" keeps its
    // own.
    for (const Case& c : cases) EXPECT_EQ(truncate_target(c.statement, "shop"), c.target) << c.statement;
}

TEST(BinlogStatement, ExecutableCommentsRunByVersion) {
    // The result is optional and is dereferenced unchecked here, which holds only because both
    // strings contain a version; "unknown" below yields none.
    const Gate maria = *gate_of("10.11.6-MariaDB-log");
    const Gate mysql = *gate_of("8.0.36");
    // Two digits each for minor and patch: 10.11.6 gives 10 * 10000 + 11 * 100 + 6 = 101106, the
    // same form as the number in an executable comment.
    EXPECT_EQ(maria.version, 101106u);
    EXPECT_TRUE(maria.mariadb);
    EXPECT_EQ(mysql.version, 80036u);
    EXPECT_FALSE(mysql.mariadb);
    EXPECT_FALSE(gate_of("unknown").has_value());
    struct Case {
        const char* statement;
        Gate gate;
        QueryVerb verb;
    };
    // The bound is inclusive: 101106 runs on a 10.11.6 server and 101107 does not. A comment
    // without a number runs whatever the version.
    const Case cases[] = {
        {"/*!40101 TRUNCATE t */", maria, QueryVerb::Ddl},
        {"/*!101106 TRUNCATE t */", maria, QueryVerb::Ddl},
        // A gate the server did not pass is a comment: the statement is what follows it.
        {"/*!101107 TRUNCATE t */", maria, QueryVerb::Other},
        {"/*!999999 TRUNCATE t */ COMMIT", maria, QueryVerb::Commit},
        {"/*!90000 ALTER TABLE t ADD c INT */", mysql, QueryVerb::Other},
        {"/*M!100100 ALTER TABLE t ADD c INT*/", maria, QueryVerb::Ddl},
        {"/*M!100100 ALTER TABLE t ADD c INT*/", mysql, QueryVerb::Other},
        {"/*! TRUNCATE t */", mysql, QueryVerb::Ddl},
    };
    for (const Case& c : cases) EXPECT_EQ(query_verb(c.statement, c.gate), c.verb) << c.statement;
    // The target has to follow the same gate as the verb, or a statement the server skipped would
    // still name a table to empty.
    EXPECT_EQ(truncate_target("/*!999999 TRUNCATE t */", "shop", maria), std::nullopt);
}

TEST(BinlogStatement, RowWritesAndTheNamesTheyUse) {
    // The last statement opens with WITH, so its verb has to be found past the common table
    // expression, whose inner SELECT does not decide the answer.
    for (const char* s : {"INSERT INTO t VALUES (1)", "update t set v = 1", "DELETE FROM t", "REPLACE t SET a = 1",
                          "LOAD DATA INFILE 'f' INTO TABLE t", "/* app */ insert t values (1)",
                          "WITH c AS (SELECT 1) UPDATE t, c SET t.v = 1"})
        EXPECT_TRUE(writes_rows(s)) << s;
    // "inserted" shows that the verb must be a whole word here too.
    for (const char* s : {"SELECT 1", "SET @a = 1", "COMMIT", "inserted", "ALTER TABLE t ADD c INT"})
        EXPECT_FALSE(writes_rows(s)) << s;

    using Names = std::vector<std::pair<std::string, std::string>>;
    // The result is deliberately wider than the real tables: keywords, columns and even the number
    // 1 appear, each with an empty schema. A dotted name gives both parts alone and then the pair,
    // so `sh``op`.t1 adds three entries. The string 'not.a' and the commented t9 add none. Order
    // counts, since vectors are compared element by element. In the second statement, spaces
    // around the dot still join x and y, and neither the doubled nor the escaped quote ends the
    // string.
    EXPECT_EQ(named_tables("UPDATE `sh``op`.t1 SET v = 'not.a' WHERE id = 1 -- t9\n"), (Names{{"", "UPDATE"},
                                                                                              {"", "sh`op"},
                                                                                              {"", "t1"},
                                                                                              {"sh`op", "t1"},
                                                                                              {"", "SET"},
                                                                                              {"", "v"},
                                                                                              {"", "WHERE"},
                                                                                              {"", "id"},
                                                                                              {"", "1"}}));
    // Executable comments count whatever their version; a string holds no name.
    EXPECT_EQ(named_tables("DELETE /*!50000 FROM */ x . \"y\" WHERE s = 'it''s \\' t'"),
              (Names{{"", "DELETE"}, {"", "FROM"}, {"", "x"}, {"", "y"}, {"x", "y"}, {"", "WHERE"}, {"", "s"}}));
}

}  // namespace
}  // namespace quarry::logbased::mysource
