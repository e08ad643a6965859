/*
 * Checks the progress reporting of a transfer: the choice of output form, the exact text of its
 * lines, and the life of the Reporter behind them. A started Reporter gives the calling thread a
 * set of counters, reached through current(); rows, bytes and labels go into them and render turns
 * them into a line. Rendering tests pass in elapsed time, totals and rates and use a fixed wall
 * clock, so whole lines can be compared. Other tests capture stderr and read what was written.
 * Settings come from process-wide environment variables, which the fixture sets before a test and
 * clears after it.
 */
#include "core/common/progress.h"
#include "core/common/text_stamp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace quarry::progress {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

int64_t fixed_clock() { return 1717243200; }  // 2024-06-01T12:00:00Z
// The same instant as fixed_clock in text form; the two have to change together.
const std::string kStamp = "2024-06-01T12:00:00Z";

class Progress : public ::testing::Test {
protected:
    // An interval of 1000 seconds keeps the reporter's own thread silent while a test runs, so
    // captured output holds just what the test caused. A test that needs another mode or interval
    // sets it in its body.
    void SetUp() override {
        set_wall_clock(&fixed_clock);
        ::setenv("QUARRY_PROGRESS_INTERVAL", "1000", 1);
        ::setenv("QUARRY_PROGRESS", "json", 1);
    }
    void TearDown() override {
        // The clock hook is global, so it is reset here to keep the fixed time out of tests that
        // run later.
        set_wall_clock(nullptr);
        ::unsetenv("QUARRY_PROGRESS_INTERVAL");
        ::unsetenv("QUARRY_PROGRESS");
    }
    // A live reporter so the counters and the label can be set; its own
    // final line is swallowed.
    std::optional<Reporter> open(const char* label, uint64_t tables_total = 0) {
        // UINT64_MAX leaves the estimate open, which is why publish_estimate can still set one
        // later. The caller has to hold on to the result, because current() depends on a live
        // reporter.
        auto r = Reporter::start(label, false, UINT64_MAX, tables_total);
        EXPECT_TRUE(r);
        return r;
    }
};

TEST_F(Progress, EnvChoice) {
    // Works out the automatic mode from stderr as it is now, so the test passes both on a terminal
    // and with its output redirected.
    const ProgressMode automatic = ::isatty(2) ? ProgressMode::Bar : ProgressMode::Lines;
    struct Case {
        const char* value;  // nullptr: unset
        ProgressMode mode;
    };
    // Case and surrounding blanks are ignored. A word that names neither json nor an off value
    // falls back to the automatic choice; even "bar" does not force a bar.
    const Case cases[] = {
        {nullptr, automatic},
        {"", automatic},
        {"  ", automatic},
        {" JSON ", ProgressMode::Json},
        {"json", ProgressMode::Json},
        {"No", ProgressMode::Off},
        {"0", ProgressMode::Off},
        {"off", ProgressMode::Off},
        {"FALSE", ProgressMode::Off},
        {"1", automatic},
        {"yes", automatic},
        {"bar", automatic},
    };
    for (const auto& c : cases) {
        if (c.value) ::setenv("QUARRY_PROGRESS", c.value, 1);
        else ::unsetenv("QUARRY_PROGRESS");
        EXPECT_EQ(env_choice(), c.mode) << (c.value ? c.value : "(unset)");
    }
}

TEST_F(Progress, TextPieces) {
    // 9,999 is the last count written in full; from 10,000 on it is shortened.
    EXPECT_EQ(short_count(9999), "9,999");
    EXPECT_EQ(short_count(10000), "10K");
    // The unit is chosen before rounding: 999,999 is below a million, so it stays in thousands and
    // rounds up to 1000K instead of becoming 1.00M.
    EXPECT_EQ(short_count(999999), "1000K");
    EXPECT_EQ(short_count(1234567), "1.23M");
    EXPECT_EQ(short_count(2500000000), "2.50B");
    EXPECT_EQ(human_bytes(1023), "1023 B");
    // 1536 / 1024 = 1.5, and KB has no decimals, so it shows as 2. MB has one decimal and GB two.
    EXPECT_EQ(human_bytes(1536), "2 KB");
    EXPECT_EQ(human_bytes(1572864), "1.5 MB");
    EXPECT_EQ(human_bytes(uint64_t{3} << 30), "3.00 GB");
    EXPECT_EQ(commas(0), "0");
    EXPECT_EQ(commas(999), "999");
    EXPECT_EQ(commas(1234567), "1,234,567");
    EXPECT_EQ(stamp_at(0), "1970-01-01T00:00:00Z");
    // A time before 1970 is held at the epoch.
    EXPECT_EQ(stamp_at(-10), "1970-01-01T00:00:00Z");
    // 2000 is a leap year although it divides by 100, because it also divides by 400. A calendar
    // without that rule would give 1 March.
    EXPECT_EQ(stamp_at(951782400), "2000-02-29T00:00:00Z");
    EXPECT_EQ(stamp_at(4102444799), "2099-12-31T23:59:59Z");
    EXPECT_EQ(stamp(), kStamp);
}

TEST_F(Progress, SingleTableLines) {
    auto r = open("public.orders");
    current()->pipes = 4;
    const auto elapsed = milliseconds(12340);
    // After the elapsed time come rows, bytes, rows per second and bytes per second; the last flag
    // asks for the final line. The rows are not exact here, so the bar leaves them out and shows
    // the byte rate, 524288 / 1024 = 512 KB/s. The 12,340 ms are cut to 0:12.
    EXPECT_EQ(render(*current(), ProgressMode::Bar, false, elapsed, 0, 1572864, 0, 524288, false),
              "quarry ▸ public.orders · 1.5 MB · 512 KB/s · 0:12 · 4 pipes");
    // rows_live=no tells a reader that rows=0 is not a real count yet. The final line further down
    // has its count and drops that key.
    EXPECT_EQ(render(*current(), ProgressMode::Lines, false, elapsed, 0, 1572864, 0, 524288, false),
              kStamp +
                  " quarry progress table=public.orders rows=0 bytes=1572864 rows_per_s=0 "
                  "bytes_per_s=524288 elapsed_s=12.3 rows_live=no pipes=4");
    EXPECT_EQ(render(*current(), ProgressMode::Json, false, elapsed, 0, 1572864, 0, 524288, false),
              "{\"ts\":\"" + kStamp +
                  "\",\"event\":\"transfer.progress\",\"table\":\"public.orders\",\"rows\":0,"
                  "\"rows_exact\":false,\"bytes\":1572864,\"rows_per_s\":0,\"bytes_per_s\":524288,"
                  "\"elapsed_s\":12.3,\"pipes\":4}");
    // The final line of a table whose source does not count rows is complete.
    EXPECT_EQ(render(*current(), ProgressMode::Lines, false, elapsed, 42, 1572864, 3, 127000, true),
              kStamp +
                  " quarry done table=public.orders rows=42 bytes=1572864 rows_per_s=3 "
                  "bytes_per_s=127000 elapsed_s=12.3 pipes=4");
    EXPECT_EQ(render(*current(), ProgressMode::Bar, false, elapsed, 42, 1572864, 3, 127000, true),
              "quarry ▸ done · public.orders · 42 rows · 1.5 MB · 0:12 · avg 3/s");
    // Dropped without finish, so no final line is written.
    r.reset();
}

TEST_F(Progress, MultiTableChangesWithEstimate) {
    auto r = open("t", 5);
    current()->tables_done = 2;
    current()->window = 3;
    current()->pipes = 4;
    current()->rows_exact = true;
    publish_estimate(1000000);
    publish_estimate(7);  // the first estimate stays
    const auto elapsed = seconds(3661);
    // 500,000 of an estimated 1,000,000 gives 50 %. Had the later estimate of 7 replaced the
    // first, the share would not be 50. The 3661 seconds are 1 hour, 1 minute and 1 second.
    EXPECT_EQ(render(*current(), ProgressMode::Bar, true, elapsed, 500000, 1572864, 50000, 1, false),
              "quarry ▸ 2/5 tables · t · 500,000 changes · 1.5 MB · ≈50% (est) · 50K/s · 1:01:01 "
              "· window 3 · 4 pipes");
    EXPECT_EQ(render(*current(), ProgressMode::Lines, true, elapsed, 500000, 1572864, 50000, 1, false),
              kStamp +
                  " quarry progress table=t changes=500000 bytes=1572864 changes_per_s=50000 "
                  "bytes_per_s=1 elapsed_s=3661.0 tables=2/5 window=3 pipes=4 percent_est=50.0");
    EXPECT_EQ(render(*current(), ProgressMode::Json, true, elapsed, 500000, 1572864, 50000, 1, false),
              "{\"ts\":\"" + kStamp +
                  "\",\"event\":\"transfer.progress\",\"table\":\"t\",\"changes\":500000,"
                  "\"rows_exact\":true,\"bytes\":1572864,\"changes_per_s\":50000,"
                  "\"bytes_per_s\":1,\"elapsed_s\":3661.0,\"tables_done\":2,\"tables_total\":5,"
                  "\"window\":3,\"pipes\":4,\"percent_est\":50.0}");
    EXPECT_EQ(render(*current(), ProgressMode::Bar, true, elapsed, 500000, 1572864, 50000, 1, true),
              "quarry ▸ done · t · 500,000 changes · 1.5 MB · ≈50% (est) · 1:01:01 · avg 50K/s");
    // 99.96 % is capped at 99.9, which the bar rounds to 100.
    EXPECT_NE(render(*current(), ProgressMode::Lines, true, elapsed, 999600, 0, 0, 0, false).find(" percent_est=99.9"),
              std::string::npos);
    EXPECT_NE(render(*current(), ProgressMode::Bar, true, elapsed, 999600, 0, 0, 0, false).find("≈100% (est)"),
              std::string::npos);
    // One second short of an hour, so no hours part may appear; the separator in the search text
    // makes sure nothing stands before the minutes.
    EXPECT_NE(render(*current(), ProgressMode::Bar, true, seconds(3599), 0, 0, 0, 0, false).find(" · 59:59"),
              std::string::npos);
    r.reset();
}

TEST_F(Progress, HostileLabelStaysInert) {
    // A quote, a backslash, a terminal escape sequence and a newline. Written raw they could end a
    // JSON string, clear the screen or split one line into two.
    auto r = open("a\"b\\c\x1b[2J\nd");
    const auto line = [](ProgressMode m) { return render(*current(), m, false, seconds(1), 0, 0, 0, 0, false); };
    EXPECT_NE(line(ProgressMode::Json).find("\"table\":\"a'b\\\\c\\u001b[2J\\u000ad\""), std::string::npos);
    // The text forms drop the ESC byte and turn the newline into a space. What remains of the
    // sequence, [2J, is ordinary text.
    EXPECT_NE(line(ProgressMode::Lines).find(" table=a\"b\\c[2J d rows=0"), std::string::npos);
    EXPECT_EQ(line(ProgressMode::Bar).find('\x1b'), std::string::npos);
    // Searching backwards from position 0 can match at the start alone, so this is a starts-with
    // test.
    EXPECT_EQ(line(ProgressMode::Bar).rfind("quarry ▸ a\"b\\c[2J d · 0 B", 0), 0u);
    r.reset();
}

TEST_F(Progress, NotesWarningsAndGauges) {
    struct Case {
        const char* mode;
        std::string note;
        std::string warning;
        std::string gauge;
    };
    // With progress off, the note and the gauge disappear but the warning still comes out as plain
    // text. In JSON both kinds of message carry the same event name.
    const Case cases[] = {
        {"off", "", kStamp + " quarry: disk \"full\"\n", ""},
        {"json", "{\"ts\":\"" + kStamp + "\",\"event\":\"transfer.note\",\"note\":\"sized 'x'\\\\y\"}\n",
         "{\"ts\":\"" + kStamp + "\",\"event\":\"transfer.note\",\"note\":\"disk 'full'\"}\n",
         "{\"ts\":\"" + kStamp +
             "\",\"event\":\"slot.wal\",\"bytes\":123,\"ratio\":-1.5e3,\"slot\":\"s'1'\","
             "\"odd\":\"inf\",\"dot\":\"1.\"}\n"},
    };
    for (const auto& c : cases) {
        ::setenv("QUARRY_PROGRESS", c.mode, 1);
        ::testing::internal::CaptureStderr();
        warn_or_note("sized \"x\"\\y", false);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.note) << c.mode;
        ::testing::internal::CaptureStderr();
        warn_or_note("disk \"full\"", true);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.warning) << c.mode;
        ::testing::internal::CaptureStderr();
        // Gauge values arrive as strings. JSON output writes them bare if they are valid JSON
        // numbers, such as 123 and -1.5e3. Neither inf nor "1." is one, so those are quoted to
        // keep the line parseable.
        gauge("slot.wal", {{"bytes", "123"}, {"ratio", "-1.5e3"}, {"slot", "s\"1\""}, {"odd", "inf"}, {"dot", "1."}});
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.gauge) << c.mode;
    }
    // The key=value and bar forms, as the automatic choice gives them.
    ::unsetenv("QUARRY_PROGRESS");
    ::testing::internal::CaptureStderr();
    // Asked after the capture has started, because capturing redirects descriptor 2 to a file. An
    // earlier answer could say terminal while the lines are written for a file.
    const bool bar = ::isatty(2);
    warn_or_note("two\nlines\x1b[31m", false);
    gauge("binlog.retention", {{"hours", "12"}, {"note", "a b"}});
    // The bar form begins with a carriage return and an erase-line sequence, so the message
    // replaces a bar already drawn on that line.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              bar ? "\r\x1b[Kquarry: two lines[31m\n\r\x1b[Kquarry ▸ binlog.retention hours=12 note=a b\n"
                  : kStamp + " quarry: two lines[31m\n" + kStamp + " quarry binlog.retention hours=12 note=a b\n");
}

TEST_F(Progress, ReporterLifecycle) {
    ::setenv("QUARRY_PROGRESS", "off", 1);
    EXPECT_FALSE(Reporter::start("t", false));
    // Off: the call has no counters, and nothing counts.
    EXPECT_EQ(current(), nullptr);
    // current() is null at this point, so these calls have to return without touching any
    // counters.
    add_rows(5);
    add_bytes(5);
    set_label("ignored while off");

    ::setenv("QUARRY_PROGRESS", "json", 1);
    ::testing::internal::CaptureStderr();
    {
        auto outer = Reporter::start("outer", false, 10, 2);
        ASSERT_TRUE(outer && outer->outermost());
        // Kept so that the checks below can show the nested reporter leaves the same counters in
        // place.
        Counters* call = current();
        ASSERT_NE(call, nullptr);
        EXPECT_EQ(call->est_rows.load(), 10);
        add_rows(7);
        add_bytes(2048);
        // Nothing here sets the flag directly: add_rows marks the count as exact.
        EXPECT_TRUE(call->rows_exact.load());
        {
            // A nested run only sets the label: no reset, no second thread.
            auto inner = Reporter::start("inner", false);
            ASSERT_TRUE(inner);
            EXPECT_FALSE(inner->outermost());
            EXPECT_EQ(current(), call);
            EXPECT_EQ(call->rows.load(), 7u);
            EXPECT_EQ(call->tables_total.load(), 2u);
            // Finishing the inner reporter writes no line, and its 3 rows appear nowhere; the one
            // line checked below comes from the outer reporter.
            std::move(*inner).finish(3);
        }
        EXPECT_EQ(current(), call);
        // The 9 given here goes into the final line in place of the 7 counted so far. The label is
        // still "inner", as the nested run set it.
        std::move(*outer).finish(9);
        EXPECT_EQ(current(), nullptr);
    }
    const std::string out = ::testing::internal::GetCapturedStderr();
    // Compared as a prefix that stops after the bytes, since the rates and the elapsed time behind
    // it depend on how long the test really took.
    EXPECT_EQ(out.rfind("{\"ts\":\"" + kStamp +
                            "\",\"event\":\"transfer.done\",\"table\":\"inner\",\"rows\":9,"
                            "\"rows_exact\":true,\"bytes\":2048,",
                        0),
              0u)
        << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);

    // A dropped reporter stops without a final line; a new start is outermost again.
    ::testing::internal::CaptureStderr();
    {
        // Too large for the signed counter, so it is held at INT64_MAX. UINT64_MAX - 1 in the next
        // block is treated apart: it is stored as -2, not clamped.
        auto r = Reporter::start("t", false, UINT64_MAX - 2);
        ASSERT_TRUE(r && r->outermost());
        EXPECT_EQ(current()->est_rows.load(), INT64_MAX);
    }
    {
        auto r = Reporter::start("t", false, UINT64_MAX - 1);
        ASSERT_TRUE(r && r->outermost());
        EXPECT_EQ(current()->est_rows.load(), -2);
        EXPECT_EQ(current()->rows.load(), 0u);
    }
    EXPECT_EQ(current(), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Calls on two threads at once are not nested: each reports its own table,
// rows and bytes, whatever the other does, and the workers a call spawns count
// towards it alone.
TEST_F(Progress, CallsOnTwoThreadsReportTheirOwnTables) {
    ::testing::internal::CaptureStderr();
    // Serves as two barriers: at 2 both reporters have started, at 4 both have counted. Without
    // them the two calls might simply run one after the other, and the test would show nothing
    // about overlap.
    std::atomic<int> started{0};
    auto call = [&](const char* table, uint64_t rows, uint64_t bytes) {
        auto r = Reporter::start(table, false);
        ASSERT_TRUE(r && r->outermost());
        ++started;
        while (started.load() < 2) std::this_thread::yield();  // both calls are running
        // current() is evaluated in the capture, on the calling thread. The new thread does not
        // share that thread's counters until Adopt installs them.
        std::thread lane([counters = current(), bytes] {
            const Adopt adopted(counters);
            add_bytes(bytes);
        });
        // The lane has to end before finish, so that its bytes are in the final line and the
        // counters outlive their use.
        lane.join();
        add_rows(rows);
        ++started;
        while (started.load() < 4) std::this_thread::yield();  // neither finished before both counted
        std::move(*r).finish(rows);
    };
    std::thread a(call, "public.a", 11, 1000);
    std::thread b(call, "public.b", 22, 2000);
    a.join();
    b.join();
    const std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
    // Which call finishes first is left open, so the lines are searched for without regard to
    // order.
    for (const char* line : {"\"table\":\"public.a\",\"rows\":11,\"rows_exact\":true,\"bytes\":1000,",
                             "\"table\":\"public.b\",\"rows\":22,\"rows_exact\":true,\"bytes\":2000,"}) {
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    }
}

TEST_F(Progress, ReporterThreadReportsAtTheInterval) {
    ::setenv("QUARRY_PROGRESS", "json", 1);
    ::setenv("QUARRY_PROGRESS_INTERVAL", "0.1", 1);  // one 200 ms step per report
    ::testing::internal::CaptureStderr();
    {
        auto r = Reporter::start("t", false);
        ASSERT_TRUE(r);
        // Set by hand because rows is assigned directly on the next line, without going through
        // add_rows.
        current()->rows_exact = true;
        current()->rows = 100;
        // A second has room for several 200 ms steps, so a slow machine still gets at least one
        // report out.
        std::this_thread::sleep_for(milliseconds(1000));
    }
    const std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("\"event\":\"transfer.progress\",\"table\":\"t\",\"rows\":100,"), std::string::npos) << out;
    EXPECT_EQ(out.find("transfer.done"), std::string::npos);
    // Intervals at or below 0.05 s, or not numbers, keep the default: no
    // report within a second.
    for (const char* value : {"0.05", "abc", "inf", "-3"}) {
        ::setenv("QUARRY_PROGRESS_INTERVAL", value, 1);
        ::testing::internal::CaptureStderr();
        {
            auto r = Reporter::start("t", false);
            // 450 ms covers two of the 200 ms steps, long enough for a report to show up if 0.05
            // were accepted as an interval.
            std::this_thread::sleep_for(milliseconds(value[0] == '0' ? 450 : 50));
        }
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << value;
    }
}

}  // namespace
}  // namespace quarry::progress
