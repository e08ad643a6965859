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
        {"a // rest", D::ClickHouse, "a comment"},
        // Heredocs hide what they hold, as the server reads them.
        {"concat($t$;--'$t$, x)", D::ClickHouse, std::nullopt},
        {"$$ ; $$", D::ClickHouse, std::nullopt},
        {"$1$ ) $1$", D::ClickHouse, std::nullopt},  // a tag of word characters, digits first too
        {"$t$ ; $t$; x", D::ClickHouse, "';'"},
        {"$t$'$t$ -- '", D::ClickHouse, "a comment"},  // the quote is inside the heredoc
        {"$t$'$t$ /* '", D::ClickHouse, "a comment"},
        {"f($a$)$a$)", D::ClickHouse, std::nullopt},
        // A "$" inside a word is part of the word: no heredoc opens there.
        {"a$t$'$t$ -- '", D::ClickHouse, std::nullopt},
        {"a$t$ ; $t$", D::ClickHouse, "';'"},
        // After a number a token starts: the heredoc opens.
        {"1$t$'$t$ -- '", D::ClickHouse, "a comment"},
        {"x.1$t$ ; $t$", D::ClickHouse, std::nullopt},
        // No closing tag: a word, scanned on.
        {"$t$ ; x", D::ClickHouse, "';'"},
        {"$t-x$ ; $t-x$", D::ClickHouse, "';'"},  // not a tag: "$t" then "-x" …
        // A "$" alone, then a heredoc from the next one.
        {"$$t$'$t$ -- '", D::ClickHouse, "a comment"},
        {"$ $t$;$t$", D::ClickHouse, std::nullopt},
        // Quotes the server reads as quotes too.
        {"\u2018it's -- fine\u2019", D::ClickHouse, std::nullopt},
        {"\u2018'\u2019 -- '", D::ClickHouse, "a comment"},
        {"\u201C;\u201D", D::ClickHouse, std::nullopt},
        {"\u2018open", D::ClickHouse, "an unterminated quoted text"},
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
