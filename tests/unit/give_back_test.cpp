// Giving back a change-capture run over in-memory destinations: what each
// failure leaves behind, and that nothing ever fails the give-back.
#include "core/coord/give_back.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "guard_fake.h"

namespace quarry::lease {
namespace {

using guard::Announced;
using naming::Artifact;
using naming::RunId;
using testing::Borrowed;
using testing::kLive;
using testing::kToken;
using testing::MemStore;

// A destination of three tables, each with the run's markers and claim.
struct Dest final : Fence, LeaseStore {
    // Tables appear here on first use. A std::map does not move its elements when it grows, so a
    // reference to one table's store stays valid while others are added.
    std::map<std::string, MemStore> stores;
    // When set, close_run throws this error after counting the call.
    std::optional<Error> fail_close_run;
    int close_runs = 0;

    // The guard wraps the store held in the map, so what it drops or closes can be checked there
    // after the run.
    TableGuard guard(std::string_view table) override {
        return {std::make_unique<Borrowed>(stores[std::string(table)]), std::string(table)};
    }
    void close_run(std::string_view token, const platform::CancelToken&) override {
        ++close_runs;
        EXPECT_EQ(token, kToken);
        if (fail_close_run) throw *fail_close_run;
    }

    // Gives each table a claim, then announces the run on it, which leaves two markers in the
    // store. The returned list is what give_back_run takes over.
    std::vector<AnnouncedTable> announce_all(const std::vector<std::string>& tables) {
        std::vector<AnnouncedTable> out;
        for (const auto& t : tables) {
            MemStore& s = stores[t];
            s.claims[{s.dest_label(t), kToken}] = {300, false};
            out.emplace_back(t, guard::announce(s, t, RunId{kToken, std::nullopt}, kLive));
        }
        return out;
    }
    // True only when both the markers and the claim are gone; either one left behind means the
    // table was not fully given back.
    bool given_back(const std::string& t) {
        MemStore& s = stores[t];
        return s.objects.empty() && s.claims.empty();
    }
};

bool logged_sweep(const MemStore& s) {
    for (const auto& entry : s.log)
        if (entry.starts_with("sweep ")) return true;
    return false;
}

// The run's complaints go to stderr, so the captured text is the result under test. The
// destination is passed twice because it plays both roles, Fence and LeaseStore.
std::string give_back(Dest& d, std::vector<AnnouncedTable> list) {
    ::testing::internal::CaptureStderr();
    give_back_run(d, d, kToken, std::move(list), kLive);
    return ::testing::internal::GetCapturedStderr();
}

TEST(GiveBack, EverythingSucceedsSilently) {
    Dest d;
    auto list = d.announce_all({"a", "b"});
    EXPECT_EQ(give_back(d, std::move(list)), "");
    EXPECT_EQ(d.close_runs, 1);
    EXPECT_TRUE(d.given_back("a"));
    EXPECT_TRUE(d.given_back("b"));
    // Only the last four entries are compared, so anything logged earlier does not matter. The
    // claim has to close last: while it exists, a later run can still find and collect whatever an
    // interrupted give-back left.
    const auto& log = d.stores["a"].log;
    // Sweep, then the markers, then the claim.
    EXPECT_EQ(std::vector<std::string>(log.end() - 4, log.end()),
              (std::vector<std::string>{
                  "sweep a " + kToken, "drop " + naming::artifact_ident_tok("a", Artifact::Lock, 63, kToken),
                  "drop " + naming::artifact_ident_tok("a", Artifact::Staging, 63, kToken), "lease_close " + kToken}));
}

// close_run belongs to the run and not to a table, so it is called once even when there is nothing
// to loop over.
TEST(GiveBack, AnEmptyListStillRunsTheRunWideCleanUp) {
    Dest d;
    EXPECT_EQ(give_back(d, {}), "");
    EXPECT_EQ(d.close_runs, 1);
}

// When the run-wide step fails, no table is swept and no marker is dropped. The output is one line
// for the run, then one line per table naming the markers left behind.
TEST(GiveBack, ARunWideFailureKeepsEveryClaimAndAbandonsEveryMarker) {
    Dest d;
    auto list = d.announce_all({"a", "b"});
    d.fail_close_run = Error::transfer("fence delete: 500");
    const std::string out = give_back(d, std::move(list));
    EXPECT_EQ(out, "quarry: could not drop run " + kToken +
                       "'s own objects (transfer: fence delete: 500); every claim is kept so the next "
                       "run collects them after the TTL\n"
                       "quarry: sales.a: could not drop " +
                       naming::artifact_ident_tok("a", Artifact::Lock, 63, kToken) + ", " +
                       naming::artifact_ident_tok("a", Artifact::Staging, 63, kToken) +
                       " — the next run will name it\n"
                       "quarry: sales.b: could not drop " +
                       naming::artifact_ident_tok("b", Artifact::Lock, 63, kToken) + ", " +
                       naming::artifact_ident_tok("b", Artifact::Staging, 63, kToken) +
                       " — the next run will name it\n");
    // Per table, the lock and staging markers and the one claim remain, and the log shows that no
    // sweep was tried.
    for (const char* t : {"a", "b"}) {
        EXPECT_EQ(d.stores[t].objects.size(), 2u);
        EXPECT_EQ(d.stores[t].claims.size(), 1u);
        EXPECT_FALSE(logged_sweep(d.stores[t]));
    }
}

// The failing table sits between two good ones, so a clean "c" proves that the loop goes on after
// the error at "b".
TEST(GiveBack, AFailedSweepKeepsThatTableOnly) {
    Dest d;
    auto list = d.announce_all({"a", "b", "c"});
    d.stores["b"].fail_sweep = Error::transfer("drop b_cl: in use");
    const std::string out = give_back(d, std::move(list));
    EXPECT_EQ(out,
              "quarry: sales.b: could not drop this run's scratch (transfer: drop b_cl: in use); "
              "its claim is kept so the next run collects it after the TTL and retries the "
              "drop\n"
              "quarry: sales.b: could not drop " +
                  naming::artifact_ident_tok("b", Artifact::Lock, 63, kToken) + ", " +
                  naming::artifact_ident_tok("b", Artifact::Staging, 63, kToken) + " — the next run will name it\n");
    EXPECT_TRUE(d.given_back("a"));
    EXPECT_TRUE(d.given_back("c"));
    // A failed sweep also leaves both markers in place, since they come after it in the order.
    EXPECT_EQ(d.stores["b"].objects.size(), 2u);
    EXPECT_EQ(d.stores["b"].claims.size(), 1u);
}

// Here the sweep works but the lock marker cannot be dropped. The staging marker, next in the
// order, is still dropped, yet the claim stays because one marker remains. The message names both
// markers, while the store keeps only the lock.
TEST(GiveBack, AMarkerThatStaysKeepsTheClaim) {
    Dest d;
    auto list = d.announce_all({"a", "b"});
    const std::string lock_a = naming::artifact_ident_tok("a", Artifact::Lock, 63, kToken);
    d.stores["a"].fail_drop = {lock_a};
    const std::string out = give_back(d, std::move(list));
    EXPECT_EQ(out, "quarry: sales.a: could not drop " + lock_a + ", " +
                       naming::artifact_ident_tok("a", Artifact::Staging, 63, kToken) +
                       " — the next run will name it\n");
    EXPECT_EQ(d.stores["a"].objects, std::vector<std::string>{lock_a});
    EXPECT_EQ(d.stores["a"].claims.size(), 1u);
    // The sweep comes before the markers, so it has already run when the drop fails; table "b" is
    // not affected.
    EXPECT_TRUE(logged_sweep(d.stores["a"]));
    EXPECT_TRUE(d.given_back("b"));
}

}  // namespace
}  // namespace quarry::lease
