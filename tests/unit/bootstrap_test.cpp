/*
 * Tests the first load of log-based replication without a real database. The early tests follow
 * the data: a slot-creation reply is parsed into a start position and a snapshot name, the name is
 * added to the source URL, and the load width and per-member options are worked out. The later
 * tests drive run_members with scripted steps that write to one shared log, so the order of loads,
 * checks, finishes, clears and the slot drop can be compared as text. In these scripts a failure
 * at any stage ends with the slot dropped, while success keeps it.
 */
#include "core/logbased/bootstrap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/common/error.h"
#include "core/logbased/pg_slot.h"
#include "core/wire/pg/walsender.h"
#include "error_text.h"
#include "pg_fake_server.h"

namespace quarry::logbased::run {
namespace {

using quarry::testing::FakePg;
using quarry::testing::invalid_input_message;
using quarry::testing::pg_msg;
using quarry::testing::transfer_message;
using wire::walsender::Cell;
using wire::walsender::Rows;

constexpr std::string_view kSlot = "quarry_0123456789ab";

// Big-endian, as the PostgreSQL wire protocol wants its integers. The casts keep the low byte of
// each shift, so 25 becomes 00 19 and -1 becomes FF FF.
std::string be16(int v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
std::string be32(int32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A text result of one row with the given cells (none: NULL), as the
// walsender answers CREATE_REPLICATION_SLOT.
std::string slot_reply(const std::vector<Cell>& cells) {
    // A row description starts with the column count. Each column then has a zero-terminated name,
    // table OID 0, attribute number 0, type OID 25 (text), a size and a modifier of -1, and format
    // 0 for text. The field order and widths are fixed by the protocol, so a change here makes the
    // reply unreadable.
    std::string desc = be16(static_cast<int>(cells.size()));
    for (size_t i = 0; i < cells.size(); ++i)
        desc += "c" + std::to_string(i) + std::string(1, '\0') + be32(0) + be16(0) + be32(25) + be16(-1) + be32(-1) +
                be16(0);
    std::string row = be16(static_cast<int>(cells.size()));
    // A NULL cell is the length -1 with no bytes after it, which keeps it distinct from an empty
    // string, whose length is 0.
    for (const Cell& c : cells) row += c ? be32(static_cast<int32_t>(c->size())) + *c : be32(-1);
    return pg_msg('T', desc) + pg_msg('D', row) + quarry::testing::pg_command_ok("CREATE_REPLICATION_SLOT");
}

// Feeds rows straight to the parser, with no connection. The second cell must hold a position and
// the third a snapshot name. The position is looked at first: a row with neither is reported as
// lacking the LSN. A missing cell and a NULL one give the same message, but an empty snapshot name
// counts as malformed, not as absent.
TEST(SlotReply, ReadsPointAndSnapshotOrRefuses) {
    const Cell name = std::string(kSlot);
    const struct {
        Rows rows;
        std::string want;  // error message, or "" for success
    } cases[] = {
        {{{name, "0/16B3748", "00000003-00000002-1", "pgoutput"}}, ""},
        {{}, "log_based: slot creation returned no LSN"},
        {{{name}}, "log_based: slot creation returned no LSN"},
        {{{name, std::nullopt, "00000003-00000002-1"}}, "log_based: slot creation returned no LSN"},
        {{{name, "0/16B3748"}}, "log_based: slot creation exported no snapshot"},
        {{{name, "0/16B3748", std::nullopt, "pgoutput"}}, "log_based: slot creation exported no snapshot"},
        {{{name, "not-an-lsn", "00000003-00000002-1"}}, "bad LSN 'not-an-lsn'"},
        // A name that would leave the quotes of SET TRANSACTION SNAPSHOT.
        {{{name, "0/1", "1' ; DROP TABLE t; --"}},
         "log_based: slot creation exported a snapshot name of an unknown form"},
        {{{name, "0/1", ""}}, "log_based: slot creation exported a snapshot name of an unknown form"},
    };
    for (const auto& c : cases) {
        if (c.want.empty()) {
            const SlotExport got = read_slot_reply(c.rows);
            // The part before the slash is the high 32 bits and is 0 here, so the value is just
            // the low half.
            EXPECT_EQ(got.consistent_point, 0x16B3748u);
            EXPECT_EQ(got.snapshot, "00000003-00000002-1");
        } else {
            EXPECT_EQ(transfer_message([&] { (void)read_slot_reply(c.rows); }), c.want);
        }
    }
}

TEST(SlotReply, ScriptedWalsenderAnswers) {
    const struct {
        std::vector<Cell> cells;
        std::string want;
    } cases[] = {
        {{std::string(kSlot), "1/A0", "00000003-0000001B-1", "pgoutput"}, ""},
        {{std::string(kSlot), std::nullopt, std::nullopt, "pgoutput"}, "log_based: slot creation returned no LSN"},
        {{std::string(kSlot), "1/A0", std::nullopt, "pgoutput"}, "log_based: slot creation exported no snapshot"},
    };
    for (const auto& c : cases) {
        // The handler ignores the query text and gives the same reply to whatever it is asked, so
        // each case needs a server of its own.
        FakePg server([&](const std::string&) { return slot_reply(c.cells); });
        wire::Walsender conn = wire::Walsender::connect(server.url());
        if (c.want.empty()) {
            const SlotExport got = create_exported_slot(conn, kSlot);
            // A nonzero high half shows that both parts are used: 1/A0 is 4294967296 + 160 =
            // 4294967456.
            EXPECT_EQ(got.consistent_point, (uint64_t{1} << 32) | 0xA0);
            EXPECT_EQ(got.snapshot, "00000003-0000001B-1");
        } else {
            EXPECT_EQ(transfer_message([&] { (void)create_exported_slot(conn, kSlot); }), c.want);
        }
        // Stops the test here if nothing was recorded, because back() on an empty vector is
        // undefined.
        ASSERT_FALSE(server.queries().empty());
        EXPECT_EQ(server.queries().back(),
                  "CREATE_REPLICATION_SLOT \"quarry_0123456789ab\" LOGICAL pgoutput EXPORT_SNAPSHOT");
    }
    // A name not of the engine's form never reaches the server.
    FakePg server([&](const std::string&) { return slot_reply({}); });
    wire::Walsender conn = wire::Walsender::connect(server.url());
    // Counted after connecting, so queries that the connection itself may have sent do not disturb
    // the comparison below.
    const size_t before = server.queries().size();
    // The quote in this name would end the quoted identifier and let the rest be read as another
    // plugin clause. The exact message is left open; what matters is that the call fails and the
    // query count stays the same.
    EXPECT_NE(transfer_message([&] { (void)create_exported_slot(conn, "x\" LOGICAL test_decoding --"); }), "no error");
    EXPECT_EQ(server.queries().size(), before);
}

TEST(SnapshotUrl, KeyComesLastAndSourceMayNotNameOne) {
    // The separator depends on the URL: a question mark when it has no parameters yet, an
    // ampersand when it does.
    EXPECT_EQ(snapshot_url("postgres://u:p@h:5/db", "00000003-0000001B-1"),
              "postgres://u:p@h:5/db?__quarry_snapshot=00000003-0000001B-1");
    EXPECT_EQ(snapshot_url("postgres://u:p@h:5/db?sslmode=require", "00000003-0000001B-1"),
              "postgres://u:p@h:5/db?sslmode=require&__quarry_snapshot=00000003-0000001B-1");
    // An ampersand inside the snapshot name would start a further URL parameter, so such a name is
    // refused rather than appended.
    EXPECT_NE(transfer_message([] { (void)snapshot_url("postgres://h/db", "a&sslmode=disable"); }), "no error");

    // A source without the snapshot key must pass quietly; an exception here would fail the test.
    refuse_snapshot_source("postgres://h/db?sslmode=require");
    const std::string msg =
        invalid_input_message([] { refuse_snapshot_source("postgres://h/db?__quarry_snapshot=00000003-1B-1"); });
    EXPECT_NE(msg.find("__quarry_snapshot="), std::string::npos) << msg;
}

// For BigQuery the lanes are divided by the number of groups, rounding down, but never below 1: 8
// lanes over 3 groups give 2, and 8 over 10 give 1 instead of 0. Zero groups count as one, which
// also avoids dividing by zero. Other destinations get 1 however many lanes are offered.
TEST(LoadWidth, BigQueryLanesSharedAmongGroups) {
    const struct {
        bool bq;
        size_t lanes, groups, want;
    } cases[] = {{true, 8, 1, 8}, {true, 8, 3, 2},  {true, 8, 10, 1}, {true, 8, 0, 8},
                 {true, 1, 1, 1}, {false, 8, 1, 1}, {false, 64, 0, 1}};
    for (const auto& c : cases)
        EXPECT_EQ(load_width(c.bq, c.lanes, c.groups), c.want) << c.bq << " " << c.lanes << " " << c.groups;
}

TEST(MemberLoadOptions, ModeNamesAndClickHouseOrder) {
    TransferOptions call;
    call.mode = Mode::LogBased;
    // Both slot settings are filled in so that the checks below prove they are cleared; left
    // unset, those checks would pass for any implementation.
    call.slots = 3;
    call.slots_auto = true;
    call.parallel = 4;
    call.partition_by = "toYYYYMM(at)";
    call.order_by_per_table = {{"orders", "id"}};
    const std::vector<std::string> keys = {"id", "region"};

    // For ClickHouse an explicit order_by wins over the key columns joined with a comma, except in
    // changelog mode, where the keys are used regardless. Other destinations get no order made
    // from the keys. Changelog mode also drops the partition expression on either kind of
    // destination.
    const struct {
        std::optional<std::string> order_by;
        bool changelog, clickhouse;
        std::optional<std::string> want_order, want_partition;
    } cases[] = {
        {std::nullopt, false, true, "id, region", "toYYYYMM(at)"},
        {"at", false, true, "at", "toYYYYMM(at)"},
        {"at", true, true, "id, region", std::nullopt},
        {std::nullopt, false, false, std::nullopt, "toYYYYMM(at)"},
        {"at", true, false, std::nullopt, std::nullopt},
    };
    // The same call object is reused, so both varying fields must be set on every pass or a value
    // from the previous case would leak into the next.
    for (const auto& c : cases) {
        call.order_by = c.order_by;
        call.changelog = c.changelog;
        const TransferOptions o = member_load_options(call, "orders_copy", keys, c.clickhouse);
        EXPECT_EQ(o.mode, Mode::Replace);
        EXPECT_EQ(o.dest_table, "orders_copy");
        EXPECT_FALSE(o.slots);
        EXPECT_FALSE(o.slots_auto);
        EXPECT_EQ(o.parallel, 4u);
        EXPECT_EQ(o.changelog, c.changelog);
        EXPECT_EQ(o.order_by_per_table, call.order_by_per_table);
        EXPECT_EQ(o.order_by, c.want_order);
        EXPECT_EQ(o.partition_by, c.want_partition);
    }
}

// The three calls get one step further each time: the mode is refused first, then a slot count,
// and a plain Replace run passes both and fails only because "x" and "y" form no known route. Only
// the start of that last message is compared.
TEST(NestedLoad, IsBulkOnly) {
    const platform::CancelToken cancel;
    const naming::RunId parent{"_0s44we8lkhsi3v9", std::nullopt};
    const auto with = [](Mode mode, std::optional<uint64_t> slots) {
        TransferOptions o;
        o.mode = mode;
        o.slots = slots;
        return o;
    };
    EXPECT_EQ(invalid_input_message(
                  [&] { return nested_load(parent, "x", "y", "t", with(Mode::LogBased, std::nullopt), cancel); }),
              "a nested run is never a drain");
    EXPECT_EQ(invalid_input_message([&] { return nested_load(parent, "x", "y", "t", with(Mode::Replace, 2), cancel); }),
              kSlotsBulk);
    EXPECT_TRUE(invalid_input_message([&] {
                    return nested_load(parent, "x", "y", "t", with(Mode::Replace, std::nullopt), cancel);
                }).starts_with("unsupported route"));
}

// Member steps that record what ran and fail where told.
struct Script {
    // Member indexes, counted from 0, whose load or finish should throw. Fill them before the run
    // starts, since worker threads read them without a lock.
    std::vector<size_t> failing_loads, failing_finishes;
    std::optional<size_t> failing_check;
    // Guards log and drops, which steps may change from several threads. The tests read both
    // without it, after run_members has returned.
    std::mutex mu;
    std::vector<std::string> log;
    int drops = 0;
    std::atomic<int> running{0}, most{0};

    void note(std::string s) {
        std::lock_guard lock(mu);
        log.push_back(std::move(s));
    }
    static bool in(const std::vector<size_t>& v, size_t i) { return std::find(v.begin(), v.end(), i) != v.end(); }

    // The steps hold a pointer to this Script, so it must outlive every copy of them.
    MemberSteps steps() {
        MemberSteps s;
        s.load = [this](size_t i, const platform::CancelToken&) {
            const int now = ++running;
            // Raises the peak to now unless it is already that high. A failed exchange reloads m
            // with the current peak, so the loop ends once another thread has stored an equal or
            // larger value.
            for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
            }
            // Holds the load open long enough for others to overlap it; without the pause each
            // could end before the next began and the peak would stay below the width.
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            --running;
            // Logged before the failure is thrown, so a failing load still shows up in the log.
            // The running count is already lowered by then and stays right on both paths.
            note("load " + std::to_string(i));
            if (in(failing_loads, i))
                throw Error::connect("postgres source: password authentication failed for \"u:s3cr@t\"");
            // Distinct numbers for each member, so a swapped result is noticed: member 1 yields
            // {20, 2}.
            return LoadPair{10 * (i + 1), i + 1};
        };
        s.check = [this](size_t i) {
            note("check " + std::to_string(i));
            // An empty optional equals no index, so by default every check passes.
            if (failing_check == i) throw Error::invalid_input("log_based changelog: order_by=x does not resolve");
        };
        s.finish = [this](size_t i, LoadPair p, const platform::CancelToken&) {
            // The pair's first number goes into the log to show that each finish receives the
            // result of its own member's load.
            note("finish " + std::to_string(i) + " " + std::to_string(p.first));
            if (in(failing_finishes, i)) throw Error::transfer("finish " + std::to_string(i) + " refused");
        };
        s.clear = [this](size_t i) { note("clear " + std::to_string(i)); };
        s.qualified = [](size_t i) { return "public.t" + std::to_string(i); };
        s.drop_slot = [this] {
            // Takes the lock itself and pushes directly, because note() would lock the same
            // non-recursive mutex again and deadlock.
            std::lock_guard lock(mu);
            ++drops;
            log.push_back("drop");
        };
        s.scrub = [](const std::string& t) {
            std::string out = t;
            // Six is the length of the text being searched for. The replacement does not contain
            // that text, so the loop ends.
            for (size_t at; (at = out.find("s3cr@t")) != std::string::npos;) out.replace(at, 6, "<hidden>");
            return out;
        };
        return s;
    }
};

TEST(RunMembers, SuccessReturnsPairsInMemberOrder) {
    Script s;
    // Three members at width 1, without changelog mode. One load at a time makes the log order
    // predictable, and the log shows that no check runs in this mode.
    const auto pairs = run_members(3, 1, false, s.steps(), platform::CancelToken());
    EXPECT_EQ(pairs, (std::vector<LoadPair>{{10, 1}, {20, 2}, {30, 3}}));
    EXPECT_EQ(s.log,
              (std::vector<std::string>{"load 0", "load 1", "load 2", "finish 0 10", "finish 1 20", "finish 2 30"}));
    EXPECT_EQ(s.drops, 0);
}

TEST(RunMembers, LoadFailureNamesFirstFailingMemberAfterAllLoads) {
    Script s;
    // Two failures show that the lowest failing index is the one reported and that the remaining
    // loads are not skipped after the first. The reported cause has also gone through scrub, which
    // hides the password.
    s.failing_loads = {1, 2};
    const std::string msg =
        transfer_message([&] { (void)run_members(3, 1, false, s.steps(), platform::CancelToken()); });
    EXPECT_EQ(msg,
              "log_based: the first load of public.t1 failed; no table of the call has a position yet, so the next "
              "call loads every one of them again from the start \u2014 fix what follows and run again: connect: "
              "postgres source: password authentication failed for \"u:<hidden>\"");
    // No finish has run at this point, so nothing is cleared and only the slot is dropped.
    EXPECT_EQ(s.log, (std::vector<std::string>{"load 0", "load 1", "load 2", "drop"}));
}

TEST(RunMembers, CancelledLoadEndsCancelledAndDropsSlot) {
    Script s;
    MemberSteps steps = s.steps();
    // The return type must be written out: a lambda that only throws would be deduced to return
    // void, which does not fit a step yielding a LoadPair.
    steps.load = [](size_t, const platform::CancelToken&) -> LoadPair {
        throw Error::cancelled("the run was cancelled");
    };
    // Cancellation keeps its own error kind and text, without the advice that wraps an ordinary
    // load failure.
    EXPECT_EQ(quarry::testing::error_message(ErrorKind::Cancelled,
                                             [&] { (void)run_members(2, 1, false, steps, platform::CancelToken()); }),
              "the run was cancelled");
    EXPECT_EQ(s.drops, 1);
}

TEST(RunMembers, ChangelogCheckFailureDropsSlotAndFinishesNothing) {
    Script s;
    // Checks start once all loads are done and stop at the first failure, so member 2 is never
    // checked.
    s.failing_check = 1;
    const std::string msg =
        invalid_input_message([&] { (void)run_members(3, 1, true, s.steps(), platform::CancelToken()); });
    EXPECT_EQ(msg, "log_based changelog: order_by=x does not resolve");
    EXPECT_EQ(s.log, (std::vector<std::string>{"load 0", "load 1", "load 2", "check 0", "check 1", "drop"}));
}

TEST(RunMembers, FinishFailureClearsEveryMemberThenDropsSlot) {
    Script s;
    // A failed finish does not stop the later ones: member 2 still finishes. Then all members are
    // cleared, including those that finished well, and the slot goes last.
    s.failing_finishes = {1};
    const std::string msg =
        transfer_message([&] { (void)run_members(3, 1, false, s.steps(), platform::CancelToken()); });
    EXPECT_EQ(msg, "finish 1 refused");
    EXPECT_EQ(s.log, (std::vector<std::string>{"load 0", "load 1", "load 2", "finish 0 10", "finish 1 20",
                                               "finish 2 30", "clear 0", "clear 1", "clear 2", "drop"}));
}

TEST(RunMembers, WidthBoundsConcurrentLoads) {
    for (const size_t width : {size_t{1}, size_t{2}, size_t{3}}) {
        Script s;
        // Member 4 fails while member 5 may still be waiting, yet all six loads must appear in the
        // log at each width.
        s.failing_loads = {4};
        const std::string msg =
            transfer_message([&] { (void)run_members(6, width, false, s.steps(), platform::CancelToken()); });
        EXPECT_NE(msg.find("the first load of public.t4 failed"), std::string::npos) << msg;
        // Equality checks both directions: more loads at once would break the limit, fewer would
        // mean the width is not used.
        EXPECT_EQ(s.most.load(), static_cast<int>(width));
        EXPECT_EQ(std::count_if(s.log.begin(), s.log.end(), [](const std::string& l) { return l.starts_with("load"); }),
                  6);
    }
}

}  // namespace
}  // namespace quarry::logbased::run
