// The one-clause check of outside clauses in the three dialects.

#include "core/common/sql_clause.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quarry::sql_clause {
namespace {

TEST(SqlClause, ByDialect) {
    using D = Dialect;
    struct Case {
        std::string clause;
        D dialect;
        std::optional<std::string> hazard;
    };
    const Case cases[] = {
        {"toDate(created_at)", D::ClickHouse, std::nullopt},
        {"(a, intHash32(b))", D::ClickHouse, std::nullopt},
        {"concat('a;b', `x;y`, \"c--d\")", D::ClickHouse, std::nullopt},
        {"'it\\'s; fine'", D::ClickHouse, std::nullopt},  // a backslash escape keeps the quote inside
        {"'it''s'", D::ClickHouse, std::nullopt},
        {"`we\\`ird;`", D::ClickHouse, std::nullopt},
        {"a; DROP TABLE t", D::ClickHouse, "';'"},
        {"a -- rest", D::ClickHouse, "a comment"},
        {"a /* x */", D::ClickHouse, "a comment"},
        {"a # x", D::ClickHouse, "a comment"},
        {"'open", D::ClickHouse, "an unterminated quoted text"},
        {"'a\\'", D::ClickHouse, "an unterminated quoted text"},
        {"`a", D::ClickHouse, "an unterminated quoted text"},
        {"f(a", D::ClickHouse, "unbalanced parentheses"},
        {"a) , (b", D::ClickHouse, "unbalanced parentheses"},
        // The same bytes read as PostgreSQL and MySQL read them.
        {"'a\\'", D::Postgres, std::nullopt},  // no escapes in a standard string
        {"E'a\\'; b'", D::Postgres, std::nullopt},
        {"$t$ ; $t$", D::Postgres, std::nullopt},
        {"a # b", D::Postgres, std::nullopt},
        {"a # b", D::MySql, "a comment"},
        {"`we\\`ird`", D::MySql, "an unterminated quoted text"},  // MySQL names take no escapes
        {"`we``ird`", D::MySql, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto got = hazard(c.clause, c.dialect);
        EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.hazard) << c.clause;
    }
}

}  // namespace
}  // namespace quarry::sql_clause
