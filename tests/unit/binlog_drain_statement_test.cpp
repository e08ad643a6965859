// Statement classes and TRUNCATE targets of QUERY events.

#include "core/logbased/binlog_statement.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quarry::logbased::mysource {
namespace {

TEST(BinlogStatement, QueryVerbs) {
    struct Case {
        const char* statement;
        QueryVerb verb;
    };
    const Case cases[] = {
        {"BEGIN", QueryVerb::Begin},
        {"begin work", QueryVerb::Begin},
        {"Beginning", QueryVerb::Other},
        {"COMMIT", QueryVerb::Commit},
        {"XA COMMIT 'x'", QueryVerb::Other},
        {"SAVEPOINT s", QueryVerb::Other},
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

TEST(BinlogStatement, StartsWithWord) {
    struct Case {
        const char* text;
        bool begins;
    };
    const Case cases[] = {
        {"BEGIN;", true},  {"Begin", true},   {"begin work", true},       {"begin_work", false},
        {"BEGIN2", false}, {"BEGINé", false}, {"beg", false},             {"begin\xe2\x80\x83x", true},
        {"begin\xc3", true},  // a broken sequence is no letter
        {"be\xc3\xa9gin", false},
    };
    for (const Case& c : cases) EXPECT_EQ(starts_with_word(c.text, "begin"), c.begins) << c.text;
}

TEST(BinlogStatement, TruncateTargets) {
    struct Case {
        const char* statement;
        std::optional<std::string> target;
    };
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
    for (const Case& c : cases) EXPECT_EQ(truncate_target(c.statement, "shop"), c.target) << c.statement;
}

}  // namespace
}  // namespace quarry::logbased::mysource
