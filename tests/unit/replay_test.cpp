#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "core/common/error.h"
#include "core/logbased/replay.h"

namespace quarry::logbased::replay {
namespace {

constexpr uint32_t kMax = 4294967295u;

std::string answer_error(std::string_view quoted, std::string_view what) {
    return "log_based: the destination answered " + std::string(quoted) + " for " + std::string(what);
}

template <typename F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Transfer);
        return e.message();
    }
    return "";
}

TEST(ReplayMemo, AskAnswersFromTheProbe) {
    struct Case {
        const char* name;
        bool probe;
        std::optional<Pending> pending;
        std::optional<uint64_t> ceiling;
        uint64_t start;
        AskOutcome want;
    };
    const std::vector<Case> cases = {
        {"before any probe", false, std::nullopt, std::nullopt, 10, Unprobed{}},
        {"no marker, no ceiling", true, std::nullopt, std::nullopt, 10, Fresh{}},
        {"below the ceiling", true, std::nullopt, 50, 49, NeedFacts{0}},
        {"at the ceiling", true, std::nullopt, 50, 50, NeedFacts{0}},
        {"above the ceiling", true, std::nullopt, 50, 51, Fresh{}},
        {"at the marker", true, Pending{70, 100}, 50, 70, NeedFacts{100}},
        {"at a marker of 0 events", true, Pending{70, std::nullopt}, 80, 70, NeedFacts{0}},
        {"past the marker and the ceiling", true, Pending{70, 100}, 70, 80, Fresh{}},
        {"below the marker, at the ceiling", true, Pending{70, 100}, 70, 60, NeedFacts{0}},
    };
    for (const Case& c : cases) {
        Memo memo;
        if (c.probe) memo.probed("db.t", "src", c.pending, c.ceiling);
        EXPECT_EQ(memo.ask("db.t", "src", c.start), c.want) << c.name;
        // Entries are per table and source.
        EXPECT_EQ(memo.ask("db.t", "other", c.start), AskOutcome{Unprobed{}}) << c.name;
        EXPECT_EQ(memo.ask("db.u", "src", c.start), AskOutcome{Unprobed{}}) << c.name;
    }
}

TEST(ReplayMemo, CommitForgetAndProtocolErrors) {
    Memo memo;
    const std::string before_probe = "log_based: db.t: internal: a changelog plan before its probe";
    EXPECT_EQ(error_of([&] { (void)memo.plan("db.t", "src", std::nullopt, {10, 20}, 1); }), before_probe);

    memo.probed("db.t", "src", std::nullopt, 5);
    ReplayPlan first = memo.plan("db.t", "src", std::nullopt, {10, 20}, 3);
    EXPECT_EQ(first, (ReplayPlan{std::nullopt, 10, 0, 3, 20, 0, true}));
    memo.committed("db.t", "src", first);
    // The next window starts later: no probe needed. A resumed run at the
    // same window is asked for the facts from the marker's base.
    EXPECT_EQ(memo.ask("db.t", "src", 20), AskOutcome{Fresh{}});
    EXPECT_EQ(memo.ask("db.t", "src", 10), AskOutcome{NeedFacts{0}});

    ReplayPlan second = memo.plan("db.t", "src", StampFacts{3, 2, 3, 2, 3}, {20, 30}, 4);
    EXPECT_EQ(second.seq_base, 3u);
    memo.committed("db.t", "src", second);
    EXPECT_EQ(memo.ask("db.t", "src", 20), AskOutcome{NeedFacts{3}});

    // A plan that appends nothing leaves the marker where it was.
    ReplayPlan empty = memo.plan("db.t", "src", std::nullopt, {30, 40}, 0);
    EXPECT_FALSE(empty.appends);
    memo.committed("db.t", "src", empty);
    EXPECT_EQ(memo.ask("db.t", "src", 20), AskOutcome{NeedFacts{3}});
    EXPECT_EQ(memo.ask("db.t", "src", 30), AskOutcome{Fresh{}});

    // committed without an entry creates none.
    memo.committed("db.u", "src", first);
    EXPECT_EQ(memo.ask("db.u", "src", 10), AskOutcome{Unprobed{}});

    memo.forget("db.t", "src");
    EXPECT_EQ(memo.ask("db.t", "src", 40), AskOutcome{Unprobed{}});
    EXPECT_EQ(error_of([&] { (void)memo.plan("db.t", "src", std::nullopt, {40, 50}, 1); }), before_probe);
}

TEST(ReplayMemo, PlanDecidesFromMarkerAndFacts) {
    const std::string range_100_6 =
        "log_based: t: the window at 100 would number its events past _quarry_seq's range (4294967295 + 6 > "
        "4294967295)";
    struct Case {
        const char* name;
        std::optional<Pending> marker;
        std::optional<StampFacts> facts;
        uint64_t start;
        uint64_t events;
        std::optional<ReplayPlan> want;  // none: refused with `error`
        std::string error;
    };
    const auto plan = [](std::optional<uint32_t> trim, uint64_t start, uint64_t skip, uint64_t events, uint32_t base,
                         bool appends) { return ReplayPlan{trim, start, skip, events, start + 1000, base, appends}; };
    const std::vector<Case> cases = {
        {"fresh, nothing to append", std::nullopt, std::nullopt, 100, 0, plan(std::nullopt, 100, 0, 0, 0, false), ""},
        {"fresh", std::nullopt, std::nullopt, 100, 3, plan(std::nullopt, 100, 0, 3, 0, true), ""},
        {"numbers on after max_seq 41", Pending{50, 7}, StampFacts{4, 41, 4, 41, 4}, 100, 2,
         plan(std::nullopt, 100, 0, 2, 42, true), ""},
        {"max_seq at the top of the range", std::nullopt, StampFacts{1, kMax, 1, kMax, 1}, 100, 6, std::nullopt,
         range_100_6},
        {"max_seq at the top, nothing to append", std::nullopt, StampFacts{1, kMax, 1, kMax, 1}, 100, 0, std::nullopt,
         "log_based: t: the window at 100 would number its events past _quarry_seq's range (4294967295 + 0 > "
         "4294967295)"},
        {"last seq 4294967294", std::nullopt, StampFacts{1, 4294967289u, 1, 4294967289u, 1}, 100, 5,
         plan(std::nullopt, 100, 0, 5, 4294967290u, true), ""},
        {"one event past the range", std::nullopt, StampFacts{1, 4294967289u, 1, 4294967289u, 1}, 100, 6, std::nullopt,
         "log_based: t: the window at 100 would number its events past _quarry_seq's range (4294967290 + 6 > "
         "4294967295)"},
        {"events beyond 32 bits", std::nullopt, std::nullopt, 100, 4294967296u, std::nullopt,
         "log_based: t: the window at 100 would number its events past _quarry_seq's range (0 + 4294967296 > "
         "4294967295)"},
        {"watermark moved back", Pending{200, 5}, StampFacts{}, 100, 1, std::nullopt,
         "log_based: t: the destination records an append attempt at position 200, past this window's start 100 "
         "\u2014 the watermark was moved backwards. Either put it back, or delete this table's rows with "
         "_quarry_lsn >= 100 AND _quarry_op != 'B' together with its _quarry_cdc_pending rows, then re-run."},
        {"replay without facts", Pending{100, 5}, std::nullopt, 100, 1, std::nullopt,
         "log_based: t: internal: replaying the window at 100 needs the facts at its stamp"},
        {"replay, rows 100-102 of 5", Pending{100, 100}, StampFacts{3, 102, 3, 102, 3}, 100, 5,
         plan(std::nullopt, 100, 3, 5, 100, true), ""},
        {"replay, rows 100-104 of 5", Pending{100, 100}, StampFacts{5, 104, 5, 104, 5}, 100, 5,
         plan(std::nullopt, 100, 5, 5, 100, false), ""},
        {"replay, rows 100-106 of 5", Pending{100, 100}, StampFacts{7, 106, 7, 106, 7}, 100, 5,
         plan(105, 100, 5, 5, 100, false), ""},
        {"replay, rows 100, 101, 103", Pending{100, 100}, StampFacts{3, 103, 3, 103, 3}, 100, 5,
         plan(100, 100, 0, 5, 100, true), ""},
        {"replay, older rows below the base", Pending{100, 100}, StampFacts{9, 102, 3, 102, 9}, 100, 5,
         plan(std::nullopt, 100, 3, 5, 100, true), ""},
        {"replay, nothing written yet", Pending{100, 100}, StampFacts{2, 99, 0, std::nullopt, 2}, 100, 5,
         plan(std::nullopt, 100, 0, 5, 100, true), ""},
        {"replay, torn and nothing left to write", Pending{100, 100}, StampFacts{2, 103, 2, 103, 2}, 100, 0,
         plan(100, 100, 0, 0, 100, false), ""},
        {"older marker, one row per seq", Pending{100, std::nullopt}, StampFacts{2, 1, 2, 1, 2}, 100, 5,
         plan(std::nullopt, 100, 2, 5, 0, true), ""},
        {"older marker, duplicated seqs", Pending{100, std::nullopt}, StampFacts{3, 1, 3, 1, 2}, 100, 5, std::nullopt,
         "log_based: t: a 0.56.0 run was interrupted while appending the window at 100, and rows of an older "
         "version share that stamp; quarry cannot tell them apart. Inspect `SELECT _quarry_at, count(), "
         "min(_quarry_seq), max(_quarry_seq) FROM t WHERE _quarry_lsn = 100 AND _quarry_op != 'B' GROUP BY 1`, "
         "delete the newest group, clear this table's _quarry_cdc_pending rows, and re-run."},
        {"replay at the top of the range", Pending{100, 4294967290u}, StampFacts{2, 4294967291u, 2, 4294967291u, 2},
         100, 5, plan(std::nullopt, 100, 2, 5, 4294967290u, true), ""},
        {"replay one event past the range", Pending{100, 4294967290u}, StampFacts{2, 4294967291u, 2, 4294967291u, 2},
         100, 6, std::nullopt,
         "log_based: t: the window at 100 would number its events past _quarry_seq's range (4294967290 + 6 > "
         "4294967295)"},
    };
    for (const Case& c : cases) {
        const Window w{c.start, c.start + 1000};
        if (c.want) {
            EXPECT_EQ(replay_plan("t", c.marker, c.facts, w, c.events), *c.want) << c.name;
        } else {
            EXPECT_EQ(error_of([&] { (void)replay_plan("t", c.marker, c.facts, w, c.events); }), c.error) << c.name;
        }
        // The memo decides the same from the marker it was probed with.
        Memo memo;
        memo.probed("t", "s", c.marker, std::nullopt);
        if (c.want) EXPECT_EQ(memo.plan("t", "s", c.facts, w, c.events), *c.want) << c.name;
        else EXPECT_EQ(error_of([&] { (void)memo.plan("t", "s", c.facts, w, c.events); }), c.error) << c.name;
    }
}

TEST(ReplayParse, CountOf) {
    struct Case {
        std::string text;
        std::optional<uint64_t> want;
        const char* quoted;
    };
    const std::vector<Case> cases = {
        {" 42 \n", 42, ""},
        {"+7", 7, ""},
        {"\u00a0"
         "9\u3000",
         9, ""},
        {"0", 0, ""},
        {"18446744073709551615", 18446744073709551615u, ""},
        {"", std::nullopt, R"("")"},
        {"+", std::nullopt, R"("+")"},
        {"-", std::nullopt, R"("-")"},
        {"-3", std::nullopt, R"("-3")"},
        {"1.5", std::nullopt, R"("1.5")"},
        {"18446744073709551616", std::nullopt, R"("18446744073709551616")"},
        {"\t4 2\n", std::nullopt, R"("\t4 2\n")"},
        {"say \"1\\", std::nullopt, R"("say \"1\\")"},
        {"++1", std::nullopt, R"("++1")"},
    };
    for (const Case& c : cases) {
        if (c.want) EXPECT_EQ(count_of("a thing", c.text), *c.want) << c.text;
        else
            EXPECT_EQ(error_of([&] { (void)count_of("a thing", c.text); }), answer_error(c.quoted, "a thing"))
                << c.text;
    }
}

TEST(ReplayParse, Facts) {
    struct Case {
        std::vector<std::string_view> fields;
        std::optional<StampFacts> want;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{"3", "102", "3", "102", "3"}, StampFacts{3, 102, 3, 102, 3}, ""},
        {{"0", "-1", "0", "-1", "0"}, StampFacts{}, ""},
        {{" 9 ", " -1\n", "0", "-1", "+9"},
         std::nullopt,
         answer_error(R"(" 9 \t -1\n\t0\t-1\t+9")", "a stamp's facts")},
        {{"9", "+4294967295", "2", "4294967295", "9"}, StampFacts{9, kMax, 2, kMax, 9}, ""},
        {{"3", "102", "3", "102"}, std::nullopt, answer_error(R"("3\t102\t3\t102")", "a stamp's facts")},
        {{"3", "102", "3", "102", "3", "0"},
         std::nullopt,
         answer_error(R"("3\t102\t3\t102\t3\t0")", "a stamp's facts")},
        {{"3", "-1", "0", "-1", "3"}, std::nullopt, answer_error(R"("3\t-1\t0\t-1\t3")", "a stamp's facts")},
        {{"0", "7", "0", "-1", "0"}, std::nullopt, answer_error(R"("0\t7\t0\t-1\t0")", "a stamp's facts")},
        {{"3", "102", "2", "-1", "3"}, std::nullopt, answer_error(R"("3\t102\t2\t-1\t3")", "a stamp's facts")},
        {{"3", "102", "4", "102", "3"}, std::nullopt, answer_error(R"("3\t102\t4\t102\t3")", "a stamp's facts")},
        {{"3", "102", "3", "102", "4"}, std::nullopt, answer_error(R"("3\t102\t3\t102\t4")", "a stamp's facts")},
        {{"x", "102", "3", "102", "3"}, std::nullopt, answer_error(R"("x")", "a stamp's row count")},
        {{"3", "102", "-3", "102", "3"}, std::nullopt, answer_error(R"("-3")", "a stamp's row count")},
        {{"3", " -2", "3", "102", "3"}, std::nullopt, answer_error(R"(" -2")", "a stamp's max seq")},
        {{"3", "", "3", "102", "3"}, std::nullopt, answer_error(R"("")", "a stamp's max seq")},
        {{"3", "102", "3", "4294967296", "3"}, std::nullopt, answer_error(R"("4294967296")", "a stamp's max seq")},
        {{"3", "102", "3", "102", "3.0"}, std::nullopt, answer_error(R"("3.0")", "a stamp's distinct seqs")},
    };
    for (const Case& c : cases) {
        if (c.want) EXPECT_EQ(parse_facts(c.fields), *c.want) << c.fields[0];
        else EXPECT_EQ(error_of([&] { (void)parse_facts(c.fields); }), c.error) << c.error;
    }
}

TEST(ReplayParse, PendingAndCeiling) {
    struct PendingCase {
        std::vector<std::string_view> t;  // count, start, seq base, events
        std::optional<Pending> want;
        std::string error;
    };
    const std::vector<PendingCase> pending = {
        {{"0", "junk", "junk", "junk"}, std::nullopt, ""},
        {{"2", "70", "100", "5"}, Pending{70, 100}, ""},
        {{"1", "70", "0", "0"}, Pending{70, std::nullopt}, ""},
        {{"1", "70", "4294967295", "1"}, Pending{70, kMax}, ""},
        {{"1", "70", "4294967296", "1"}, std::nullopt, answer_error(R"("4294967296")", "a marker's seq_base")},
        {{"-1", "70", "0", "0"}, std::nullopt, answer_error(R"("-1")", "the marker count")},
        {{"1", "", "0", "0"}, std::nullopt, answer_error(R"("")", "a marker's start")},
        {{"1", "70", "x", "0"}, std::nullopt, answer_error(R"("x")", "a marker's seq_base")},
        {{"1", "70", "0", "-"}, std::nullopt, answer_error(R"("-")", "a marker's events")},
    };
    for (const PendingCase& c : pending) {
        if (!c.error.empty())
            EXPECT_EQ(error_of([&] { (void)parse_pending(c.t[0], c.t[1], c.t[2], c.t[3]); }), c.error) << c.error;
        else EXPECT_EQ(parse_pending(c.t[0], c.t[1], c.t[2], c.t[3]), c.want) << c.t[0];
    }

    EXPECT_EQ(parse_ceiling("0", "not read"), std::nullopt);
    EXPECT_EQ(parse_ceiling("3", " 99"), std::optional<uint64_t>(99));
    EXPECT_EQ(error_of([] { (void)parse_ceiling("", "99"); }), answer_error(R"("")", "the log's row count"));
    EXPECT_EQ(error_of([] { (void)parse_ceiling("3", "\\N"); }), answer_error(R"("\\N")", "the log's highest stamp"));
}

// Apply lanes share one memo: every operation on many tables at once, each
// thread checking that its own tables' answers follow its own calls.
TEST(ReplayMemo, StressManyThreadsManyTables) {
    Memo memo;
    constexpr int kThreads = 8, kTables = 64, kRounds = 400;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                // Each table is owned by one thread, as one table is applied by one lane;
                // the threads still meet in the memo's map.
                const std::string table = "db.t" + std::to_string((r * kThreads + t) % kTables);
                const std::string source = "src" + std::to_string(t);
                const uint64_t start = uint64_t(r) * 10 + 10;
                if (!std::holds_alternative<Unprobed>(memo.ask(table, source, start))) ++failures;
                memo.probed(table, source, Pending{start - 5, 7}, start - 1);
                if (!std::holds_alternative<Fresh>(memo.ask(table, source, start))) ++failures;
                const ReplayPlan p = memo.plan(table, source, StampFacts{1, 3, 1, 3, 1}, {start, start + 10}, 2);
                if (p.seq_base != 4 || !p.appends) ++failures;
                memo.committed(table, source, p);
                const AskOutcome again = memo.ask(table, source, start);
                if (!std::holds_alternative<NeedFacts>(again) || std::get<NeedFacts>(again).probe_base != 4) ++failures;
                memo.forget(table, source);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace quarry::logbased::replay
