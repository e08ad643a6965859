// The shared wording of a lock wait that ran out: what a message may show of
// another session's statement, and how the holders are listed.
#include "core/sink/lock_wait.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarry::sink::lock_wait {
namespace {

TEST(LockWait, AStatementIsShownOnOneLineCutShortAndNeverWithAPassword) {
    EXPECT_EQ(statement_shown("SELECT *\n\tFROM  t\r\n  WHERE id = 1  "), "`SELECT * FROM t WHERE id = 1`");
    for (const char* secret : {"ALTER USER app PASSWORD 'hunter2'", "SET PASSWORD = PASSWORD('hunter2')",
                               "CREATE USER app IDENTIFIED BY 'hunter2'", "grant all on *.* to x identified by 'y'"}) {
        EXPECT_EQ(statement_shown(secret), "a statement not shown here (it mentions a password)") << secret;
    }
    // Cut at 120 bytes, never inside a character.
    const std::string long_text = std::string(119, 'x') + "é and more";
    EXPECT_EQ(statement_shown(long_text), "`" + std::string(119, 'x') + "…`");
}

TEST(LockWait, HoldersAreListedWithWhatIsKnownOfThem) {
    const std::vector<Holder> holders = {
        {"id 12", {{"user ", "app"}, {"host ", ""}, {"", "Sleep for 3 s"}}, ""},
        {"pid 7", {}, "SELECT 1"},
    };
    EXPECT_EQ(holders_text(holders), "id 12 (user app, Sleep for 3 s); pid 7, running `SELECT 1`");
    EXPECT_EQ(holders_text({}), "");
}

TEST(LockWait, TheFailureSaysWhatTheRunLeft) {
    const Error nobody = exhausted("swap", "`d`.`t`", 3, "5s", "");
    EXPECT_EQ(nobody.kind(), ErrorKind::Locked);
    EXPECT_EQ(nobody.message(),
              "swap: `d`.`t` stayed locked by another session through 3 tries of 5s each (no session holds it any "
              "more). Nothing was published; the destination is as it was. End or commit that session, then run "
              "again.");
    EXPECT_EQ(exhausted("drop the old table", "`d`.`o`", 3, "1s", "id 4", "The new rows are in place.").message(),
              "drop the old table: `d`.`o` stayed locked by another session through 3 tries of 1s each — id 4. The "
              "new rows are in place.");
}

}  // namespace
}  // namespace quarry::sink::lock_wait
