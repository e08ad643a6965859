// Claims of a change-capture run over a test-only destination: the
// time-to-live setting, the keeper's ticks and loss line, the tenure's gate,
// closing rules and wind-down, and the fair gate underneath.
#include "core/coord/tenure.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "core/coord/keeper.h"
#include "core/coord/lease.h"
#include "guard_fake.h"
#include "pg_live.h"
#include "platform/rw_gate.h"
#include "platform/sleep.h"

namespace quarry::lease {
namespace {

using namespace std::chrono_literals;
using naming::RunId;
using platform::CancelToken;
using quarry::testing::Borrowed;
using quarry::testing::eventually;
using quarry::testing::kLive;
using quarry::testing::kToken;
using quarry::testing::MemStore;

// Sets or unsets an environment variable for one scope.
class EnvVar {
public:
    EnvVar(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~EnvVar() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(LeaseTtl, SettingsReadAsTheTableSays) {
    const struct {
        const char* raw;
        uint64_t ttl;
    } cases[] = {
        {nullptr, 300},
        {"", 300},
        {" \t120\n", 120},
        {"\xc2\xa0"
         "90\xe3\x80\x80",
         90},
        {"+45", 45},
        {"-5", 300},
        {"+", 300},
        {"-", 300},
        {"10", 30},
        {"9999", 3600},
        {"abc", 300},
        {"12a", 300},
        {"++45", 300},
        {"18446744073709551615", 3600},
        {"18446744073709551616", 300},
        {"\xff"
         "60",
         300},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ttl_from(c.raw), c.ttl) << (c.raw ? c.raw : "(unset)");
        EnvVar env("QUARRY_LEASE_TTL_SECS", c.raw);
        EXPECT_EQ(ttl_secs(), c.ttl) << (c.raw ? c.raw : "(unset)");
    }
    EXPECT_EQ(renew_period(300), 30s);
    EXPECT_EQ(renew_period(30), 3s);
    EXPECT_EQ(renew_period(35), 3s);
    EXPECT_EQ(renew_period(3600), 360s);
}

TEST(LeaseTtl, LostClaimAndWindingDownTexts) {
    const std::vector<std::string> keys = {"b.t", "a.t"};
    const Error lost = no_longer_holds(keys);
    EXPECT_EQ(lost.kind(), ErrorKind::Locked);
    EXPECT_EQ(lost.display(),
              "locked: b.t, a.t: this drain no longer holds the table — another run collected its "
              "claim, so it is not allowed to write. Nothing more was written. Re-run; the other "
              "run either finished or will be collected in turn.");
    EXPECT_EQ(winding_down(keys).display(), "locked: b.t, a.t: the run is winding down");
}

// ---------------------------------------------------------------- the gate

TEST(RwGate, WaitingWriterShutsOutLaterReadersAndCancelsFree) {
    platform::RwGate gate;
    auto first = gate.read(kLive);
    ASSERT_TRUE(first);
    std::atomic<int> order{0};
    std::atomic<int> writer_at{0}, reader_at{0};
    std::thread writer([&] {
        auto w = gate.write(kLive);
        writer_at = ++order;
    });
    ASSERT_TRUE(eventually([&] { return gate.waiting_writers() == 1; }));
    std::thread reader([&] {
        auto r = gate.read(kLive);
        reader_at = ++order;
    });
    // Neither gets in while the first share is held.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(order.load(), 0);
    first.reset();
    writer.join();
    reader.join();
    EXPECT_EQ(writer_at.load(), 1);
    EXPECT_EQ(reader_at.load(), 2);

    // A cancelled wait gives up and lets the readers queued behind it in.
    auto held = gate.read(kLive);
    CancelToken cancel;
    std::optional<platform::RwGate::Hold> w;
    std::thread cancelled_writer([&] { w = gate.write(cancel); });
    ASSERT_TRUE(eventually([&] { return gate.waiting_writers() == 1; }));
    std::optional<platform::RwGate::Hold> late;
    std::thread late_reader([&] { late = gate.read(kLive); });
    cancel.cancel();
    cancelled_writer.join();
    late_reader.join();
    EXPECT_FALSE(w);
    EXPECT_TRUE(late);
}

// ------------------------------------------------------- the test destination

// One open unit of TestDest; dropping it unclosed counts as a rollback.
struct TestUnit final : Unit {
    struct Live {
        std::atomic<int>* open = nullptr;
        Live(std::atomic<int>* o) : open(o) { ++*open; }
        Live(Live&& other) noexcept : open(std::exchange(other.open, nullptr)) {}
        Live& operator=(Live&& other) noexcept {
            std::swap(open, other.open);
            return *this;
        }
        ~Live() {
            if (open) --*open;
        }
    };
    TestUnit(std::vector<std::string> k, Live l) : keys(std::move(k)), live(std::move(l)) {}
    std::vector<std::string> keys;
    Live live;
};

// A destination whose tables are MemStores and whose claims are a set of held
// keys; every call is logged in order.
struct TestDest final : UnitStore {
    std::mutex mu;
    std::map<std::string, MemStore> stores;
    std::set<std::string> held;  // keys whose claim the run still holds
    std::vector<std::string> log;
    bool serial = false;
    std::optional<Error> fail_open, fail_renew, fail_read;
    std::chrono::milliseconds close_time{0}, tick_time{0};
    std::atomic<int> open_units{0}, closing{0}, max_closing{0}, in_tick{0}, max_in_tick{0};
    std::atomic<int> renewals{0};

    void note(std::string entry) {
        std::lock_guard lock(mu);
        log.push_back(std::move(entry));
    }
    bool logged(std::string_view entry) {
        std::lock_guard lock(mu);
        return std::find(log.begin(), log.end(), entry) != log.end();
    }

    TableGuard guard(std::string_view table) override {
        return {std::make_unique<Borrowed>(stores[std::string(table)]), std::string(table)};
    }
    // hang_close_run: close_run waits until its token fires (a statement that
    // never answers) or the test lets it go.
    std::atomic<bool> hang_close_run{false}, let_go{false};
    void close_run(std::string_view, const CancelToken& cancel) override {
        note("close_run");
        while (hang_close_run && !cancel.cancelled() && !let_go) std::this_thread::sleep_for(5ms);
    }

    std::string lease_key(std::string_view table) const override { return "sales." + std::string(table); }
    void lease_open(std::span<const std::string> keys, std::string_view token, const CancelToken&) override {
        note("lease_open");
        if (fail_open) throw *fail_open;
        std::lock_guard lock(mu);
        for (const auto& k : keys) {
            held.insert(k);
            for (auto& [t, s] : stores)
                if (s.dest_label(t) == k) s.claims[{k, std::string(token)}] = {300, false};
        }
    }
    uint64_t lease_renew(std::span<const std::string>, std::string_view, const CancelToken&) override {
        const int now = ++in_tick;
        int seen = max_in_tick.load();
        while (now > seen && !max_in_tick.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(tick_time);
        --in_tick;
        ++renewals;
        if (fail_renew) throw *fail_renew;
        return 0;
    }
    std::vector<std::string> lease_unclaimed(std::string_view, const CancelToken&) override {
        if (fail_read) throw *fail_read;
        std::lock_guard lock(mu);
        return {held.begin(), held.end()};
    }
    UnitStore::Unit open_unit(std::span<const std::string> keys, std::string_view, std::optional<uint64_t>,
                              const CancelToken&) override {
        note("open_unit");
        return std::make_unique<TestUnit>(std::vector<std::string>(keys.begin(), keys.end()),
                                          TestUnit::Live(&open_units));
    }
    void close_unit(UnitStore::Unit unit, std::span<const Watermark>, std::string_view, const CancelToken&) override {
        const int now = ++closing;
        int seen = max_closing.load();
        while (now > seen && !max_closing.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(close_time);
        --closing;
        note("close_unit");
        (void)unit;
    }
    bool serial_closes() const override { return serial; }

    bool given_back(const std::string& t) {
        const MemStore& s = stores[t];
        return s.objects.empty() && s.claims.empty();
    }
};

std::shared_ptr<TestDest> dest_of(std::initializer_list<std::string> tables) {
    auto d = std::make_shared<TestDest>();
    for (const auto& t : tables) (void)d->stores[t];
    return d;
}

RunId run() { return RunId{kToken, std::nullopt}; }

// ------------------------------------------------------------------ keeper

TEST(Keeper, FirstTickComesOnePeriodLaterAndStopEndsTheSleep) {
    std::atomic<int> ticks{0};
    {
        Keeper k = Keeper::every(1h, [&](const CancelToken&) { ++ticks; });
    }  // the drop ends the hour-long sleep at once, without a tick
    EXPECT_EQ(ticks.load(), 0);
    Keeper k = Keeper::every(5ms, [&](const CancelToken&) { ++ticks; });
    EXPECT_TRUE(eventually([&] { return ticks.load() >= 3; }));
    k.stop();
    const int after = ticks.load();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ticks.load(), after);
}

TEST(Keeper, StopCancelsATickUnderWay) {
    std::atomic<bool> in_tick{false}, cut_short{false};
    Keeper k = Keeper::every(1ms, [&](const CancelToken& cancel) {
        in_tick = true;
        cut_short = !platform::sleep_for(1h, cancel);
    });
    ASSERT_TRUE(eventually([&] { return in_tick.load(); }));
    k.stop();  // returns only once the hour-long tick has ended
    EXPECT_TRUE(cut_short.load());
}

TEST(Keeper, SlowTicksNeverOverlap) {
    auto d = dest_of({});
    d->tick_time = 15ms;
    d->held.insert("sales.a");
    auto lost = std::make_shared<std::atomic<bool>>(false);
    Keeper k = Keeper::for_tenure(d, {"sales.a"}, kToken, lost, 1ms);
    EXPECT_TRUE(eventually([&] { return d->renewals.load() >= 4; }));
    k.stop();
    EXPECT_EQ(d->max_in_tick.load(), 1);
    EXPECT_FALSE(lost->load());
}

TEST(Keeper, TickFailuresAndLossLine) {
    const std::vector<std::string> keys = {"sales.a", "sales.b", "sales.c"};
    const struct {
        const char* name;
        bool renew_fails;
        bool read_fails;
        std::vector<std::string> held;
        const char* debug;
        bool lost;
        std::string out;
    } cases[] = {
        {"all held", false, false, {"sales.a", "other.x", "sales.b", "sales.c"}, nullptr, false, ""},
        {"read fails silently",
         true,
         true,
         {},
         "",
         false,
         "[lease] renewal failed, retrying next tick: transfer: lease renew: down\n"},
        {"read fails, no debug", true, true, {}, nullptr, false, ""},
        {"renewal fails, loss still found",
         true,
         false,
         {"sales.a"},
         nullptr,
         true,
         "quarry: sales.b: another run collected this drain's claim; it stops before its next "
         "write\n"},
        {"empty list: every key lost, one line",
         false,
         false,
         {},
         "0",
         true,
         "quarry: sales.a: another run collected this drain's claim; it stops before its next "
         "write\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestDest d;
        if (c.renew_fails) d.fail_renew = Error::transfer("lease renew: down");
        if (c.read_fails) d.fail_read = Error::transfer("lease read: down");
        d.held.insert(c.held.begin(), c.held.end());
        std::atomic<bool> lost{false};
        ::testing::internal::CaptureStderr();
        keeper_tick(d, keys, kToken, lost, c.debug != nullptr, kLive);
        keeper_tick(d, keys, kToken, lost, c.debug != nullptr, kLive);  // a second tick adds no loss line
        std::string out = ::testing::internal::GetCapturedStderr();
        if (c.debug && c.renew_fails) {
            // Two ticks, one debug line each.
            EXPECT_EQ(out, c.out + c.out);
        } else {
            EXPECT_EQ(out, c.out);
        }
        EXPECT_EQ(lost.load(), c.lost);
    }
}

// ------------------------------------------------------------------ tenure

TEST(Tenure, AcquireOpensClaimsBeforeMarkersAndReleaseGivesBack) {
    EnvVar ttl("QUARRY_LEASE_TTL_SECS", "30");
    auto d = dest_of({"a", "b"});
    auto t = Tenure::acquire(d, run(), {"a", "b"}, kLive);
    EXPECT_EQ(d->log.front(), "lease_open");
    // Both markers exist before the first listing.
    EXPECT_EQ(d->stores["a"].log.size(), 3u);  // two markers, then the listing
    EXPECT_EQ(d->stores["a"].log.back(), "list");
    EXPECT_FALSE(d->stores["a"].objects.empty());

    const std::vector<std::string> both = {"a", "b"};
    {
        auto held = t->open_inner(both, kLive);
        EXPECT_EQ(held.tables(), both);
        const Watermark marks[] = {Watermark::set("b", "src", 7, 1), Watermark::clear("a", "src")};
        t->close(std::move(held), marks, kLive);
    }
    EXPECT_EQ(d->open_units.load(), 0);
    EXPECT_TRUE(d->logged("close_unit"));

    t->release(kLive);
    EXPECT_TRUE(d->logged("close_run"));
    EXPECT_TRUE(d->given_back("a"));
    EXPECT_TRUE(d->given_back("b"));
    try {
        (void)t->open_inner(both, kLive);
        FAIL() << "opened after release";
    } catch (const Error& e) {
        EXPECT_EQ(e.display(), "locked: sales.a, sales.b: the run is winding down");
    }
    t.reset();  // nothing left to abandon: no warning
}

TEST(Tenure, AHungGiveBackEndsWhenTheRunIsAbandoned) {
    auto d = dest_of({"a"});
    const CancelToken cancel;
    auto t = Tenure::acquire(d, run(), {"a"}, cancel);
    d->hang_close_run = true;
    std::atomic<bool> released{false};
    std::thread releasing([&] {
        t->release(cancel);
        released = true;
    });
    ASSERT_TRUE(eventually([&] { return d->logged("close_run"); }));
    // The run's cancel does not cut its give-back short; its abandonment does.
    cancel.cancel();
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(released.load());
    cancel.abandon();
    EXPECT_TRUE(eventually([&] { return released.load(); }, 5000ms)) << "the give-back held the run";
    d->let_go = true;
    releasing.join();
    ::testing::internal::CaptureStderr();
    t.reset();
    (void)::testing::internal::GetCapturedStderr();
}

TEST(Tenure, FailedAcquireGivesBackEveryMarkerFirst) {
    auto d = dest_of({"a", "b"});
    d->stores["b"].fail_list = Error::transfer("staging scan: gone");
    ::testing::internal::CaptureStderr();
    try {
        (void)Tenure::acquire(d, run(), {"a", "b"}, kLive);
        FAIL() << "acquired";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "staging scan: gone");
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // The markers of both tables were announced, then given back with the claims.
    EXPECT_EQ(d->stores["b"].log.front().substr(0, 6), "create");
    EXPECT_TRUE(d->given_back("a"));
    EXPECT_TRUE(d->given_back("b"));

    // A failed lease_open: no marker at all.
    auto e = dest_of({"a"});
    e->fail_open = Error::transfer("lease open: full");
    EXPECT_THROW((void)Tenure::acquire(e, run(), {"a"}, kLive), Error);
    EXPECT_TRUE(e->stores["a"].log.empty());
}

#if !defined(__SANITIZE_ADDRESS__)
// The address space of this process, in bytes.
uint64_t address_space_bytes() {
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0;
    statm >> pages;
    return pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Claims one table in a process whose address space has no room for another
// thread's stack; exits 0 when the claim failed with the keeper's reason and
// the run was given back.
[[noreturn]] void acquire_without_room_for_a_thread() {
    auto d = dest_of({"a"});
    const rlimit limit{address_space_bytes() + (4u << 20), RLIM_INFINITY};
    ::setrlimit(RLIMIT_AS, &limit);
    std::string message;
    try {
        (void)Tenure::acquire(d, run(), {"a"}, kLive);
    } catch (const Error& e) {
        message = e.display();
    }
    const bool given_back = d->given_back("a");
    std::fprintf(stderr, "%s given_back=%d\n", message.c_str(), int(given_back));
    std::exit(given_back && message.starts_with("transfer: lease keeper: could not start a thread: ") ? 0 : 1);
}
#endif

TEST(Tenure, AKeeperThatCannotStartFailsTheClaimWithItsReasonAndGivesTheRunBack) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit below allows";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(acquire_without_room_for_a_thread(), ::testing::ExitedWithCode(0),
                "transfer: lease keeper: could not start a thread: .* given_back=1");
#endif
}

TEST(Tenure, OpensAfterLossNameTheirOwnKeys) {
    // The shortest time-to-live gives the tenure's keeper a period of 3 s.
    EnvVar ttl("QUARRY_LEASE_TTL_SECS", "30");
    auto d = dest_of({"a", "b"});
    auto t = Tenure::acquire(d, run(), {"a", "b"}, kLive);
    {
        std::lock_guard lock(d->mu);
        d->held.clear();
    }
    ::testing::internal::CaptureStderr();
    // Wait for the first real tick (a period of 3 s) to see every claim gone.
    ASSERT_TRUE(eventually([&] { return t->lost(); }, 10000ms));
    const std::string line = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(line,
              "quarry: sales.a: another run collected this drain's claim; it stops before its "
              "next write\n");
    const std::vector<std::string> only_b = {"b"};
    try {
        (void)t->open_inner(only_b, kLive);
        FAIL() << "opened a lost claim";
    } catch (const Error& e) {
        EXPECT_EQ(e.display(), no_longer_holds(std::vector<std::string>{"sales.b"}).display());
    }
    t->release(kLive);
    try {
        (void)t->open_inner(only_b, kLive);
        FAIL() << "opened after release";
    } catch (const Error& e) {
        EXPECT_EQ(e.display(), "locked: sales.b: the run is winding down");
    }
}

TEST(Tenure, CloseRules) {
    EnvVar ttl("QUARRY_LEASE_TTL_SECS", "30");
    auto d = dest_of({"a", "b"});
    auto t = Tenure::acquire(d, run(), {"a", "b"}, kLive);
    const std::vector<std::string> only_a = {"a"};
    auto held = t->open_inner(only_a, kLive);
    const Watermark wrong[] = {Watermark::set("a", "s", 1, 1), Watermark::set("b", "s", 1, 1)};
    try {
        t->close(std::move(held), wrong, kLive);
        FAIL() << "closed with a mark for an unheld table";
    } catch (const Error& e) {
        EXPECT_EQ(e.display(), "transfer: internal: mark for unheld table b");
    }
    EXPECT_EQ(d->open_units.load(), 0);  // the unit was discarded
    EXPECT_FALSE(d->logged("close_unit"));

    // Closes of a serial destination never overlap; the release that follows
    // waits for all of them.
    d->serial = true;
    d->close_time = 5ms;
    std::vector<std::thread> lanes;
    std::atomic<int> done{0};
    for (int i = 0; i < 4; ++i)
        lanes.emplace_back([&, i] {
            const std::vector<std::string> mine = {i % 2 ? "a" : "b"};
            for (int n = 0; n < 5; ++n) {
                auto h = t->open_inner(mine, kLive);
                t->close(std::move(h), {}, kLive);
            }
            ++done;
        });
    for (auto& l : lanes) l.join();
    EXPECT_EQ(done.load(), 4);
    EXPECT_EQ(d->max_closing.load(), 1);
    t->release(kLive);
}

TEST(Tenure, ReleaseWaitsForTheOpenUnitThenGivesBack) {
    EnvVar ttl("QUARRY_LEASE_TTL_SECS", "30");
    auto d = dest_of({"a"});
    auto t = Tenure::acquire(d, run(), {"a"}, kLive);
    const std::vector<std::string> a = {"a"};
    std::optional<Tenure::Held> held = t->open_inner(a, kLive);
    std::atomic<bool> released{false};
    std::thread releaser([&] {
        t->release(kLive);
        released = true;
    });
    // New opens are refused at once while release waits.
    ASSERT_TRUE(eventually([&] {
        try {
            (void)t->open_inner(a, kLive);
            return false;
        } catch (const Error& e) {
            return e.message() == "sales.a: the run is winding down";
        }
    }));
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(released.load());
    EXPECT_FALSE(d->logged("close_run"));
    held.reset();  // the lane drops its unit: release may go on
    releaser.join();
    EXPECT_TRUE(d->logged("close_run"));
    EXPECT_TRUE(d->given_back("a"));
}

TEST(Tenure, DroppedWithoutReleaseAbandonsMarkersAndKeepsClaims) {
    EnvVar ttl("QUARRY_LEASE_TTL_SECS", "30");
    auto d = dest_of({"a"});
    auto t = Tenure::acquire(d, run(), {"a"}, kLive);
    ::testing::internal::CaptureStderr();
    t.reset();
    const std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(out.starts_with("quarry: sales.a: ")) << out;
    EXPECT_FALSE(d->stores["a"].objects.empty());  // markers stay
    EXPECT_FALSE(d->stores["a"].claims.empty());   // the claim lapses by itself
    EXPECT_FALSE(d->logged("close_run"));
}

}  // namespace
}  // namespace quarry::lease
