// The ClickHouse change store's texts and decisions: the fence, the pin,
// the owned settings and inserts, the structure text, the engine and
// insert-only answers.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/logbased/dest_ch/dest.h"
#include "core/logbased/dest_ch/store.h"
#include "error_text.h"

namespace quarry::logbased::dest_ch {
namespace {

using namespace std::chrono_literals;
using quarry::testing::transfer_message;

// Sets (or unsets, with none) an environment setting for one scope.
class EnvScope {
public:
    EnvScope(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = getenv(name)) old_ = old;
        if (value) setenv(name, value->c_str(), 1);
        else unsetenv(name);
    }
    ~EnvScope() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(ChStoreText, FenceAndInserts) {
    const std::vector<std::string> keys = {"db.t", "db.o'k\\"};
    EXPECT_EQ(fence_predicate(keys, "tok'1", 1700000000000000, 150),
              "1 IN (SELECT toUInt8(count() > 0 AND argMax(collected, seq) = 0 AND argMax(expires_at, seq) > "
              "now64(6) + INTERVAL 150 SECOND) FROM `_quarry_lease` WHERE dest_key = 'db.t' AND token = 'tok\\'1') "
              "AND 1 IN (SELECT toUInt8(count() > 0 AND argMax(collected, seq) = 0 AND argMax(expires_at, seq) > "
              "now64(6) + INTERVAL 150 SECOND) FROM `_quarry_lease` WHERE dest_key = 'db.o\\'k\\\\' AND token = "
              "'tok\\'1') AND toUnixTimestamp64Micro(now64(6)) + 150000000 < 1700000000000000");
    EXPECT_EQ(pin_sql(keys, "tok"),
              "SELECT toUnixTimestamp64Micro(now64(6)), toUnixTimestamp64Micro(min(e)), count() FROM (SELECT "
              "argMax(expires_at, seq) AS e FROM `_quarry_lease` WHERE token = 'tok' AND dest_key IN ('db.t', "
              "'db.o\\'k\\\\') GROUP BY dest_key HAVING argMax(collected, seq) = 0) FORMAT TabSeparated");
    const std::vector<std::string> cols = {"id", "we`ird"};
    EXPECT_EQ(insert_owned_sql("t'x", cols, "`id` Int64, `we\\`ird` Nullable(String)", "P"),
              "INSERT INTO `t'x` (`id`, `we\\`ird`) SELECT `id`, `we\\`ird` FROM input('`id` Int64, `we\\\\`ird` "
              "Nullable(String)') WHERE P FORMAT TabSeparated");
    EXPECT_EQ(insert_owned_rb_sql("t", std::vector<std::string>{"a"}, "`a` Int8", "P"),
              "INSERT INTO `t` (`a`) SELECT `a` FROM input('`a` Int8') WHERE P FORMAT RowBinary");
}

TEST(ChStoreText, OwnedSettingsFollowTheTtl) {
    struct Case {
        std::optional<std::string> ttl;
        std::string half;
    };
    for (const Case& c : {Case{"30", "15"}, Case{"300", "150"}, Case{"3600", "1800"}, Case{"301", "150"},
                          Case{std::nullopt, "150"}, Case{"5", "15"}}) {
        EnvScope env("QUARRY_LEASE_TTL_SECS", c.ttl);
        const clickhouse::Settings want = {
            {"max_execution_time", c.half}, {"http_receive_timeout", c.half}, {"insert_deduplicate", "0"}};
        EXPECT_EQ(owned_settings(), want) << c.ttl.value_or("unset");
    }
}

// Accepted only with every distinct key held, the server's time plus TTL/2
// below the earliest expiry and below the bound after a write.
TEST(ChStoreText, PinAcceptance) {
    const uint64_t half = 150'000'000;
    const std::vector<std::string> two = {"a", "b"};
    const std::vector<std::string> dup = {"a", "a", "b"};
    struct Case {
        std::string answer;
        const std::vector<std::string>* keys;
        std::optional<uint64_t> bound;
        std::optional<uint64_t> valid_us;
    };
    const Case cases[] = {
        {"1000000000\t1200000000\t2\n", &two, std::nullopt, 50'000'000},
        {"1000000000\t1200000000\t2\n", &dup, std::nullopt, 50'000'000},    // duplicates count once
        {"1000000000\t1200000000\t1\n", &two, std::nullopt, std::nullopt},  // a key not held
        {"1000000000\t1200000000\t3\n", &two, std::nullopt, std::nullopt},
        {"1000000000\t1150000000\t2\n", &two, std::nullopt, std::nullopt},  // margin equals the expiry
        {"1000000000\t1150000001\t2\n", &two, std::nullopt, 1},
        {"1000000000\t1200000000\t2\n", &two, 1150000001, 50'000'000},  // the bound after a write
        {"1000000000\t1200000000\t2\n", &two, 1150000000, std::nullopt},
        {"", &two, std::nullopt, std::nullopt},                                               // no lease table
        {"x\t1200000000\t2", &two, std::nullopt, 1'050'000'000},                              // unreadable time as 0
        {"18446744073709551615\t18446744073709551615\t2", &two, std::nullopt, std::nullopt},  // saturates
    };
    for (const Case& c : cases) {
        const auto got = pin_of_answer(c.answer, *c.keys, c.bound, half);
        ASSERT_EQ(got.has_value(), c.valid_us.has_value()) << c.answer;
        if (got) {
            EXPECT_EQ(got->second.count(), static_cast<int64_t>(*c.valid_us)) << c.answer;
        }
    }
}

TEST(ChStoreText, PinFreshForAnEighth) {
    const auto t0 = std::chrono::steady_clock::time_point(100s);
    const CachedPin pin{1, t0, 80s};
    EXPECT_TRUE(pin_fresh(pin, t0));
    EXPECT_TRUE(pin_fresh(pin, t0 - 5s));  // a clock that reads earlier counts as no time
    EXPECT_TRUE(pin_fresh(pin, t0 + 10s - 1ns));
    EXPECT_FALSE(pin_fresh(pin, t0 + 10s));
    EXPECT_FALSE(pin_fresh(CachedPin{1, t0, 0s}, t0));
}

TEST(ChStoreText, StructureAndColumns) {
    const auto cols = columns_of_answer("id\tInt64\r\n\nno tab here\nnote\tEnum8('a\tb' = 1)\nwe`ird\tString");
    const std::vector<std::pair<std::string, std::string>> want = {
        {"id", "Int64"}, {"note", "Enum8('a\tb' = 1)"}, {"we`ird", "String"}};
    EXPECT_EQ(cols, want);
    const std::map<std::string, std::string> shape(cols.begin(), cols.end());
    EXPECT_EQ(structure(std::vector<std::string>{"we`ird", "note"}, shape),
              "`we\\`ird` String, `note` Enum8('a\tb' = 1)");
    EXPECT_EQ(structure(std::vector<std::string>{}, shape), "");
    EXPECT_EQ(transfer_message([&] {
                  (void)structure(std::vector<std::string>{"id", "gone", "also"}, shape);
              }),
              "log_based: column gone is not in the destination table");
}

TEST(ChTableText, EngineCheck) {
    struct Case {
        std::string engine;
        std::optional<std::string> allow;
        bool ok;
    };
    const Case cases[] = {
        {"MergeTree", std::nullopt, true},
        {"ReplacingMergeTree", std::nullopt, true},
        {"", std::nullopt, true},
        {"Replicated", std::nullopt, false},
        {"ReplicatedMergeTree", std::nullopt, false},
        {"ReplicatedReplacingMergeTree", std::nullopt, false},
        {"ReplicatedMergeTree", "1", true},
        {"ReplicatedMergeTree", " 1", false},
        {"ReplicatedMergeTree", "true", false},
        {"ReplicatedMergeTree", "", false},
    };
    for (const Case& c : cases) {
        EnvScope env("QUARRY_CH_CDC_ALLOW_REPLICATED", c.allow);
        if (c.ok) {
            EXPECT_NO_THROW(ch_engine_ok("db_t", c.engine)) << c.engine;
            continue;
        }
        try {
            ch_engine_ok("db_t", c.engine);
            ADD_FAILURE() << c.engine << " passed";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
            EXPECT_TRUE(e.message().starts_with("log_based: ClickHouse destination db_t is " + c.engine +
                                                " — a replicated (cluster) table."))
                << e.message();
            EXPECT_TRUE(e.message().ends_with("you can set QUARRY_CH_CDC_ALLOW_REPLICATED=1"));
        }
    }
}

TEST(ChStoreText, InsertOnlyAnswers) {
    struct Case {
        std::string answer;
        bool yes;
    };
    for (const Case& c : {Case{"ReplacingMergeTree\t1\t1\n", true}, Case{" ReplacingMergeTree \t 1\t1", true},
                          Case{"ReplicatedReplacingMergeTree\t1\t1", false}, Case{"ReplacingMergeTree\t0\t1", false},
                          Case{"ReplacingMergeTree\t1\t0", false}, Case{"ReplacingMergeTree\t1", false},
                          Case{"MergeTree\t1\t1", false}, Case{"", false}}) {
        EXPECT_EQ(insert_only_of_answer(c.answer), c.yes) << c.answer;
    }
}

TEST(ChTableText, InsertOnlyPieces) {
    EXPECT_EQ(insert_only_columns_ddl("a`b"),
              "ALTER TABLE `a\\`b` ADD COLUMN IF NOT EXISTS _quarry_ver UInt64 DEFAULT 0, ADD COLUMN IF NOT EXISTS "
              "_quarry_deleted UInt8 DEFAULT 0");
    EXPECT_EQ(insert_only_cols(std::vector<std::string>{"id", "v"}),
              (std::vector<std::string>{"id", "v", "_quarry_ver", "_quarry_deleted"}));
    struct Case {
        std::string line;
        uint64_t ver;
        uint8_t deleted;
        std::string out;
    };
    for (const Case& c : {Case{"1\tx\n", 42, 0, "1\tx\t42\t0\n"}, Case{"1\tx", 7, 1, "1\tx\t7\t1\n"},
                          Case{"\n", 18446744073709551615u, 1, "\t18446744073709551615\t1\n"}}) {
        std::string line = c.line;
        insert_only_suffix(line, c.ver, c.deleted);
        EXPECT_EQ(line, c.out);
    }
}

TEST(ChTableText, ViewAndWindowConditions) {
    EXPECT_EQ(current_view_sql("cl`x", std::vector<std::string>{"a", "b`c"}),
              "CREATE OR REPLACE VIEW `cl\\`x__current` AS SELECT * FROM ( SELECT * FROM `cl\\`x` WHERE (_quarry_lsn, "
              "_quarry_seq) > ( SELECT ifNull(max((_quarry_lsn, _quarry_seq)), (toUInt64(0), toUInt32(0))) FROM "
              "`cl\\`x` WHERE _quarry_op = 'T' ) ORDER BY _quarry_lsn DESC, _quarry_seq DESC, _quarry_op = 'B' ASC "
              "LIMIT 1 BY `a`, `b\\`c` ) WHERE _quarry_op != 'D'");
    EXPECT_EQ(before_window(100, 5),
              "(_quarry_lsn < 100 OR (_quarry_lsn = 100 AND (_quarry_seq < 5 OR _quarry_op = 'B')))");
}

TEST(ChTableText, ChangeLogNullable) {
    struct Case {
        std::string type;
        std::optional<std::string> out;
    };
    const Case cases[] = {
        {"String", "Nullable(String)"},
        {" Int64 ", "Nullable(Int64)"},
        {"LowCardinality(String)", "LowCardinality(Nullable(String))"},
        {"LowCardinality( LowCardinality(String) )", "LowCardinality(LowCardinality(Nullable(String)))"},
        {"DateTime64(6, 'UTC')", "Nullable(DateTime64(6, 'UTC'))"},
        {"Nullable(Int32)", std::nullopt},
        {"Array(UInt8)", std::nullopt},
        {"Map(String, UInt8)", std::nullopt},
        {"Tuple(a Int8)", std::nullopt},
        {"LowCardinality(Nullable(String))", std::nullopt},
        {"SimpleAggregateFunction(sum, UInt64)", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(cl_nullable(c.type), c.out) << c.type;
}

TEST(ChTableText, PartitionExpressions) {
    struct Case {
        std::optional<std::string> expr;
        std::string out;
    };
    const Case cases[] = {
        {std::nullopt, "toYYYYMM(_quarry_at)"},
        {"  ", "toYYYYMM(_quarry_at)"},
        {"created_at", "toYYYYMM(`created_at`)"},
        {" `created_at` ", "toYYYYMM(`created_at`)"},
        {"toDate(created_at)", "toDate(created_at)"},
        {"2024", "2024"},
        {" (a, b) ", "(a, b)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ch_partition_expr(c.expr ? std::optional<std::string_view>(*c.expr) : std::nullopt), c.out);
    }
    for (const std::string bad : {"toDate(a); DROP TABLE t", "toDate(a) -- x", "a # b", "toDate(a", "'x"}) {
        try {
            (void)ch_partition_expr(bad);
            ADD_FAILURE() << bad << " passed";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
            EXPECT_TRUE(e.message().starts_with("log_based: partition_by '" + bad + "' is refused — it holds "))
                << e.message();
        }
    }
    EXPECT_THROW(check_changelog_clause("order_by", "(id); SELECT 1"), Error);
    EXPECT_NO_THROW(check_changelog_clause("order_by", "(id, _quarry_lsn)"));
}

TEST(ChStoreText, Markers) {
    EXPECT_EQ(marker("state"), "\x01state");
    EXPECT_EQ(marker("patch", "t"), "\x01patch\x01t");
    EXPECT_NE(marker("kt", "x"), marker("ktx"));
}

}  // namespace
}  // namespace quarry::logbased::dest_ch
