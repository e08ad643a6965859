// SHOW GRANTS lines as MariaDB 10.11 and MySQL 8 print them, read into what a
// login holds on a database and on a table: the levels, database patterns,
// roles' grants, column grants (which hold for no table), partial revokes,
// and lines that grant no table privilege at all.
#include "core/common/my_grants.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarry {
namespace {

MyGrants of(std::vector<std::string> lines) { return MyGrants::parse(lines); }

TEST(MyGrants, LevelsAsMariaDbPrintsThem) {
    const MyGrants g = of({
        "GRANT USAGE ON *.* TO `u`@`%` IDENTIFIED BY PASSWORD '*7B9EBEED26AA52ED10C0F549FA863F13C39E0209'",
        "GRANT SELECT, CREATE TEMPORARY TABLES ON `shop`.* TO `u`@`%`",
        "GRANT UPDATE ON `shop`.`_quarry_state` TO `u`@`%`",
        "GRANT INSERT (`a`, `b`), DELETE ON `shop`.`t` TO `u`@`%`",
    });
    EXPECT_TRUE(g.on_database("SELECT", "shop"));
    EXPECT_TRUE(g.on_database("CREATE TEMPORARY TABLES", "shop"));
    EXPECT_FALSE(g.on_database("SELECT", "shop2"));
    EXPECT_FALSE(g.on_database("USAGE", "shop"));
    EXPECT_FALSE(g.on_database("UPDATE", "shop"));
    EXPECT_TRUE(g.on_table("UPDATE", "shop", "_quarry_state"));
    EXPECT_FALSE(g.on_table("UPDATE", "shop", "t"));
    EXPECT_FALSE(g.on_table("UPDATE", "other", "_quarry_state"));
    // A column grant holds for its columns only; the other item of its line holds.
    EXPECT_FALSE(g.on_table("INSERT", "shop", "t"));
    EXPECT_TRUE(g.on_table("DELETE", "shop", "t"));
}

TEST(MyGrants, AllPrivilegesGlobalAndOnADatabase) {
    const MyGrants global = of({"GRANT ALL PRIVILEGES ON *.* TO `root`@`localhost` WITH GRANT OPTION"});
    EXPECT_TRUE(global.on_database("ALTER", "anything"));
    EXPECT_TRUE(global.on_database("CREATE TEMPORARY TABLES", "x"));
    const MyGrants db = of({"GRANT ALL ON `d`.* TO 'u'@'%'"});
    EXPECT_TRUE(db.on_database("DROP", "d"));
    EXPECT_FALSE(db.on_database("DROP", "e"));
}

TEST(MyGrants, DatabasePatternsMatchAsTheServerMatchesThem) {
    const MyGrants g = of({"GRANT SELECT ON `shop\\_%`.* TO `u`@`%`", "GRANT INSERT ON `a_c`.* TO `u`@`%`"});
    EXPECT_TRUE(g.on_database("SELECT", "shop_eu"));
    EXPECT_TRUE(g.on_database("SELECT", "shop_"));
    EXPECT_FALSE(g.on_database("SELECT", "shopX"));  // the escaped _ is itself
    EXPECT_TRUE(g.on_database("INSERT", "abc"));      // a plain _ is any one character
    EXPECT_FALSE(g.on_database("INSERT", "abbc"));
    EXPECT_TRUE(my_grant_pattern_matches("%", ""));
    EXPECT_TRUE(my_grant_pattern_matches("a%b%c", "aXbYbc"));
    EXPECT_FALSE(my_grant_pattern_matches("a%b", "aXbc"));
    EXPECT_TRUE(my_grant_pattern_matches("d\\%", "d%"));
    EXPECT_FALSE(my_grant_pattern_matches("d\\%", "dx"));
}

TEST(MyGrants, OfOneGranteesDatabaseGrantsOnlyTheFirstThatMatchesHolds) {
    // As MariaDB lists them: the more specific pattern first, and the server
    // takes that one alone; another grantee's (a role's) adds to it.
    const MyGrants g = of({
        "GRANT INSERT ON `pat1`.* TO `pu`@`%`",
        "GRANT SELECT ON `pat%`.* TO `pu`@`%`",
        "GRANT UPDATE ON `pat%`.* TO `r`",
    });
    EXPECT_TRUE(g.on_database("INSERT", "pat1"));
    EXPECT_FALSE(g.on_database("SELECT", "pat1"));
    EXPECT_TRUE(g.on_database("SELECT", "pat2"));
    EXPECT_FALSE(g.on_database("INSERT", "pat2"));
    EXPECT_TRUE(g.on_database("UPDATE", "pat1"));
    ASSERT_NE(g.database_line("`pu`@`%`", "pat2"), nullptr);
    EXPECT_EQ(g.database_line("`pu`@`%`", "pat2")->database, "pat%");
    EXPECT_EQ(g.database_line("`pu`@`%`", "pat1")->database, "pat1");
    EXPECT_EQ(g.database_line("`r`", "pat1")->database, "pat%");
    EXPECT_EQ(g.database_line("`other`@`%`", "pat1"), nullptr);
}

TEST(MyGrants, RolesOfMariaDbAreTheirOwnLines) {
    // MariaDB's SHOW GRANTS with a role enabled: the role line itself grants
    // nothing; the role's grants follow as lines of their own.
    const MyGrants g = of({
        "GRANT `r2` TO `u2`@`%`",
        "GRANT SELECT ON `d1`.* TO `u2`@`%`",
        "GRANT `r3` TO `r2`",
        "GRANT CREATE, DROP ON `d1`.* TO `r2`",
        "GRANT UPDATE ON `d1`.* TO `r3`",
        "GRANT SELECT ON `d1`.`s2` TO PUBLIC",
        "SET DEFAULT ROLE `r2` FOR `u2`@`%`",
    });
    for (const char* p : {"SELECT", "CREATE", "DROP", "UPDATE"}) EXPECT_TRUE(g.on_database(p, "d1")) << p;
    EXPECT_FALSE(g.on_database("INSERT", "d1"));
    EXPECT_EQ(g.lines().size(), 4U);
}

TEST(MyGrants, MySqlLinesRevokesAndWhatGrantsNoTable) {
    const MyGrants g = of({
        "GRANT SELECT, INSERT, UPDATE ON *.* TO `u`@`%`",
        "GRANT BACKUP_ADMIN,BINLOG_ADMIN ON *.* TO `u`@`%`",
        "REVOKE INSERT ON `mysql`.* FROM `u`@`%`",
        "GRANT `r1`@`%` TO `u`@`%`",
        "GRANT EXECUTE ON PROCEDURE `d`.`p` TO `u`@`%`",
        "GRANT PROXY ON ''@'%' TO 'root'@'localhost' WITH GRANT OPTION",
        "GRANT DELETE ON `procedure`.* TO `u`@`%`",
    });
    EXPECT_TRUE(g.on_database("INSERT", "shop"));
    EXPECT_FALSE(g.on_database("INSERT", "mysql"));
    EXPECT_TRUE(g.on_database("SELECT", "mysql"));
    EXPECT_TRUE(g.on_database("BINLOG_ADMIN", "x"));
    EXPECT_FALSE(g.on_database("EXECUTE", "d"));
    EXPECT_TRUE(g.on_database("DELETE", "procedure"));  // a database of that name is a database
    EXPECT_FALSE(g.on_database("DELETE", "d"));
}

TEST(MyGrants, QuotedNamesKeepTheirBackticksAndDots) {
    const MyGrants g = of({"GRANT UPDATE ON `we``ird.db`.`t.1` TO `u`@`%`"});
    ASSERT_EQ(g.lines().size(), 1U);
    EXPECT_EQ(g.lines()[0].database, "we`ird.db");
    EXPECT_EQ(g.lines()[0].table, "t.1");
    EXPECT_TRUE(g.on_table("UPDATE", "we`ird.db", "t.1"));
}

}  // namespace
}  // namespace quarry
