// The peer guard's decisions over an in-memory destination: what blocks whom,
// what is refused with which words, what is collected, and what is dropped.
#include "core/coord/guard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>

#include "guard_fake.h"

namespace quarry::guard {
namespace {

using naming::Artifact;
using naming::RunId;
using naming::RunKind;
using testing::kLive;
using testing::MemStore;

// Whole seconds since the system clock's epoch, the unit in which these tests give token_at a
// start time.
uint64_t now_secs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Runs "started" far ahead of the clock read back as started 0 seconds ago.
const int64_t kFuture = static_cast<int64_t>(now_secs()) + 1'000'000;

// Each token made here starts at kFuture, so tokens differ by kind, source and seq alone. The
// start lies 1,000,000 seconds ahead, which keeps the told elapsed time at 0 however slowly the
// tests run.
std::string tok(RunKind kind, std::string_view source, uint64_t seq) {
    return naming::token_at(kind, source, kFuture, seq);
}

// The append peers are chosen around kMeA: kPeerASame shares its source src-a and must block it,
// kPeerAOther has src-b and must not. kMeR needs no such pair, because a replace on either side
// blocks whatever the sources are.
const std::string kMeR = tok(RunKind::Replace, "src-a", 1);
const std::string kMeA = tok(RunKind::Append, "src-a", 2);
const std::string kPeerR = tok(RunKind::Replace, "src-b", 10);
const std::string kPeerASame = tok(RunKind::Append, "src-a", 11);
const std::string kPeerAOther = tok(RunKind::Append, "src-b", 12);
// Same kind, source and start with seq 13 and 14, so L1 sorts before L2. The case on handling the
// smallest token first rests on that order.
const std::string kPeerL1 = tok(RunKind::LogBased, "src-c", 13);
const std::string kPeerL2 = tok(RunKind::LogBased, "src-c", 14);

// The token of a replace load nested in change-capture run L1.
const std::string kNestedInL1 = RunId::nested_in(RunKind::Replace, RunId{kPeerL1, std::nullopt})->token;

// 63 is also MemStore's default limit. The two must agree, since list derives its match pattern
// from the store's limit and the names here are built from this one.
std::string obj(Artifact kind, const std::string& token, std::string_view table = "orders") {
    return naming::artifact_ident_tok(table, kind, 63, token);
}
std::string lock(const std::string& token) { return obj(Artifact::Lock, token); }
std::string staging(const std::string& token) { return obj(Artifact::Staging, token); }
std::string h(const std::string& name) { return MemStore::handle(name); }

// A parent token marks the run as a nested load; it is what makes check_peers pass over the
// objects of the surrounding run.
RunId run(const std::string& token, std::optional<std::string> parent = std::nullopt) {
    return RunId{token, std::move(parent)};
}

// The fixed 0s holds for tokens dated kFuture, because a start in the future is told as zero
// seconds ago.
const std::string kRefusedHead =
    "sales.orders: another quarry run is already loading this table — it started 0s ago and is ";
const std::string kAdvice =
    ". Run them one at a time; a scheduler's own concurrency setting is the usual answer "
    "(Airflow max_active_runs=1, a cron flock). ";

// Closes a refusal that no claim can clear: a replace or append peer, or a change-capture peer
// whose claim is absent or was not read. The handle is the object the user has to remove by hand.
std::string dead_hint(const std::string& handle) {
    return "If that run is dead rather than slow, remove " + handle +
           " and re-run — nothing collects it on its own, because a timestamp cannot tell a "
           "crashed run from a slow one.";
}
// Closes a refusal after lease_claim answered Busy on a claim that lease_get had shown as lapsed.
// blocker_error also gives it directly for a claim state that is collected or has no time left.
const std::string kHeldOpenHint =
    "That run's claim has lapsed but it still holds it open, which means it is applying a "
    "window right now. This clears by itself as soon as that finishes — re-run then. Nothing "
    "for you to do.";

// The refusal while a change-capture run's claim has `left` seconds to run
// (this run's time-to-live being the default 300 s): what is known of it,
// and everything to remove to clear it now. The run reads as started 0s ago,
// so a renewal 300 - `left` seconds ago cannot be and is not told.
std::string live_claim(const std::string& reason, int64_t left, const std::string& names) {
    // names holds handles joined by a comma and a space, in the order the guard tells them, so a
    // change in that order fails the comparison.
    return "sales.orders: another quarry run holds a claim on this table — a change-capture run that started 0s "
           "ago. Its claim lapses by itself in about " +
           std::to_string(left) + "s, by this destination's own clock. They cannot share one destination: " + reason +
           ". If that run is still going, run them one at a time; a scheduler's own concurrency setting is the "
           "usual answer (Airflow max_active_runs=1, a cron flock). If it has stopped, this clears by itself once "
           "the claim lapses: the next run removes what it left and resumes from the watermark — nothing for you "
           "to do. To clear it now, make sure that run is stopped and remove " +
           names + ".";
}
const std::string kSwapReason =
    "a replace swaps the whole table, so whichever finishes second throws the other's work away";

// One line is written per collected object. A run that left a lock and a staging object gives two
// lines, which the cases join in the expected order.
std::string collected_line(const std::string& handle) {
    return "quarry: sales.orders: collected " + handle +
           " — the run that wrote it stopped renewing its claim on this destination's own clock. "
           "Resuming.\n";
}

// Compares whole entries, so the spelling of the name counts: check_peers drops by handle, as in
// "drop sales.…", while release and a failed announce drop by bare name.
bool logged(const MemStore& s, const std::string& entry) {
    return std::find(s.log.begin(), s.log.end(), entry) != s.log.end();
}
// An absent entry gives the size of the log and so compares as later than each logged one. An
// EXPECT_LT with it on the left fails, and with it on the right passes.
size_t log_index(const MemStore& s, const std::string& entry) {
    return static_cast<size_t>(std::find(s.log.begin(), s.log.end(), entry) - s.log.begin());
}

// Guards the assumptions of the cases below. Three characters at offset 9 follow the source: were
// they equal for src-a and src-b, the case where two append runs pass each other would fail for a
// reason outside the guard. The last check backs the case on token order.
TEST(Guard, TokensOfTheCaseTableDifferWhereTheyMust) {
    EXPECT_NE(kPeerAOther.substr(9, 3), kMeA.substr(9, 3));
    EXPECT_EQ(kPeerASame.substr(9, 3), kMeA.substr(9, 3));
    EXPECT_LT(kPeerL1, kPeerL2);
}

// One call of check_peers with what it must leave behind. setup fills a fresh store, me and
// drop_own are the arguments, and the remaining members describe the outcome. The entries in
// cases() are positional, so a new member in the middle shifts each of them.
struct Case {
    const char* name;
    std::function<void(MemStore&)> setup;
    RunId me;
    bool drop_own;
    // Success when empty; otherwise the error kind and its whole message.
    std::optional<ErrorKind> kind;
    // Compared as a whole, and looked at when kind is set; success cases leave it empty.
    std::string message;
    std::vector<std::string> left;  // objects afterwards, in order
    std::string err_out;            // everything written to standard error
    // Runs last, on the store as check_peers left it, for facts the other members cannot express,
    // such as the order of calls. An empty function is skipped.
    std::function<void(const MemStore&)> more;
};

// In an entry, {} in the fifth place means no error is expected, in the seventh that no objects
// remain, and in the last that there is no further check. Cases share no store, so their order
// does not matter.
std::vector<Case> cases() {
    return {
        {"an empty listing passes", [](MemStore&) {}, run(kMeR), true, {}, "", {}, "", {}},
        {"only this run's own markers pass",
         [](MemStore& s) { s.objects = {lock(kMeR)}; },
         run(kMeR),
         true,
         {},
         "",
         {lock(kMeR)},
         "",
         {}},
        {"own staging left over is dropped when asked",
         [](MemStore& s) {
             // Two objects of the same run, of which just the staging object goes: the lock is the
             // marker this run still stands behind, so a leftover drop must spare it.
             s.objects = {lock(kMeR), staging(kMeR)};
         },
         run(kMeR),
         true,
         {},
         "",
         {lock(kMeR)},
         "",
         [](const MemStore& s) { EXPECT_TRUE(logged(s, "drop " + h(staging(kMeR)))); }},
        {"own staging left over is kept otherwise",
         [](MemStore& s) {
             // The same objects as in the case before, with drop_own false, so the flag alone
             // decides whether the staging object survives.
             s.objects = {lock(kMeR), staging(kMeR)};
         },
         run(kMeR),
         false,
         {},
         "",
         {lock(kMeR), staging(kMeR)},
         "",
         {}},
        {"a replace peer's marker refuses a replace run",
         [](MemStore& s) {
             // A replace run has no claim to lapse, so the guard refuses at once. The log check
             // makes sure it does not even ask for one.
             s.objects = {lock(kMeR), lock(kPeerR)};
         },
         run(kMeR),
         true,
         ErrorKind::Locked,
         kRefusedHead +
             "replacing the whole table. They cannot share one destination: a replace swaps the "
             "whole table, so whichever finishes second throws the other's work away" +
             kAdvice + dead_hint(h(lock(kPeerR))),
         {lock(kMeR), lock(kPeerR)},
         "",
         [](const MemStore& s) { EXPECT_FALSE(logged(s, "lease_get " + kPeerR)); }},
        {"a replace peer's staging refuses an append run",
         [](MemStore& s) { s.objects = {staging(kPeerR)}; },
         run(kMeA),
         true,
         ErrorKind::Locked,
         kRefusedHead +
             "replacing the whole table. They cannot share one destination: a replace swaps the "
             "whole table, so whichever finishes second throws the other's work away" +
             kAdvice + dead_hint(h(staging(kPeerR))),
         {staging(kPeerR)},
         "",
         {}},
        {"append runs of different sources pass each other",
         [](MemStore& s) {
             // Both append, but from src-a and src-b, so they do not read the same watermark. The
             // peer's lock and staging object must both stay, since passing a peer gives no right
             // to clean up after it.
             s.objects = {lock(kPeerAOther), staging(kPeerAOther)};
         },
         run(kMeA),
         true,
         {},
         "",
         {lock(kPeerAOther), staging(kPeerAOther)},
         "",
         {}},
        {"append runs of one source refuse each other",
         [](MemStore& s) { s.objects = {lock(kPeerASame)}; },
         run(kMeA),
         true,
         ErrorKind::Locked,
         kRefusedHead +
             "appending to it. They cannot share one destination: both read the same watermark "
             "and would land the same rows twice" +
             kAdvice + dead_hint(h(lock(kPeerASame))),
         {lock(kPeerASame)},
         "",
         {}},
        {"a token-less staging object is refused as legacy",
         [](MemStore& s) { s.objects = {"orders__quarry_staging"}; },
         run(kMeR),
         true,
         ErrorKind::Locked,
         "sales.orders: sales.orders__quarry_staging is an quarry staging object from before "
         "0.55.0 — it carries no run identity, so this run cannot tell whether an older quarry is "
         "still loading into it or crashed and left it. Deleting it blind is what 0.55.0 exists "
         "to stop: on BigQuery and the object stores the older run would silently re-create it "
         "and then publish a truncated table while reporting a full row count. Check whether any "
         "quarry older than 0.55.0 is running against this table. If none is, remove "
         "sales.orders__quarry_staging and re-run; if one is, let it finish first.",
         {"orders__quarry_staging"},
         "",
         {}},
        {"a change-capture peer with a live claim is refused with its time left",
         [](MemStore& s) {
             // The row is keyed by the destination label and the full token, not by the bare table
             // name. With 120 seconds left the guard must stop after reading: a lease_claim here
             // would be an attempt on a running peer.
             s.objects = {lock(kPeerL1), staging(kPeerL1)};
             s.claims[{"sales.orders", kPeerL1}] = {120, false};
         },
         run(kMeR),
         true,
         ErrorKind::Locked,
         live_claim(kSwapReason, 120, h(lock(kPeerL1)) + ", " + h(staging(kPeerL1))),
         {lock(kPeerL1), staging(kPeerL1)},
         "",
         [](const MemStore& s) { EXPECT_FALSE(logged(s, "lease_claim " + kPeerL1)); }},
        {"a change-capture peer whose claim lapsed is collected",
         [](MemStore& s) {
             // Exactly 0 seconds left is the boundary and already counts as lapsed. This run's own
             // lock sits in the same listing and must come through the collection.
             s.objects = {lock(kMeR), lock(kPeerL1), staging(kPeerL1)};
             s.claims[{"sales.orders", kPeerL1}] = {0, false};
         },
         run(kMeR),
         true,
         {},
         "",
         {lock(kMeR)},
         collected_line(h(lock(kPeerL1))) + collected_line(h(staging(kPeerL1))),
         [](const MemStore& s) {
             // at() throws when the row is missing, so this also checks that the collector marks
             // the claim as taken and does not remove it.
             EXPECT_TRUE(s.claims.at({"sales.orders", kPeerL1}).collected);
             const std::vector<std::string> order = {"lease_get " + kPeerL1, "lease_claim " + kPeerL1,
                                                     "sweep orders " + kPeerL1, "drop " + h(lock(kPeerL1)),
                                                     "drop " + h(staging(kPeerL1))};
             // Claim first, then sweep, then drop: taking the claim settles who cleans up before
             // anything is touched. A step missing before the last one fails against its
             // successor, and a missing last drop shows up in the expected objects.
             for (size_t i = 1; i < order.size(); ++i)
                 EXPECT_LT(log_index(s, order[i - 1]), log_index(s, order[i])) << order[i];
         }},
        {"a claim collected before is taken again",
         [](MemStore& s) {
             // 200 seconds are left, but the collected flag means an earlier collector took the
             // claim and did not finish. The time must not protect it, or its staging object would
             // stay until the claim ran out.
             s.objects = {staging(kPeerL1)};
             s.claims[{"sales.orders", kPeerL1}] = {200, true};
         },
         run(kMeR),
         true,
         {},
         "",
         {},
         collected_line(h(staging(kPeerL1))),
         {}},
        {"a lapsed claim still held open is refused as busy",
         [](MemStore& s) {
             // The clock says lapsed at -5, yet the third value marks the claim as held in an open
             // apply unit. lease_get shows the lapse, lease_claim answers Busy, and the peer's
             // lock must stay.
             s.objects = {lock(kPeerL1)};
             s.claims[{"sales.orders", kPeerL1}] = {-5, false, true};
         },
         run(kMeA),
         true,
         ErrorKind::Locked,
         kRefusedHead +
             "draining changes into it. They cannot share one destination: a CDC drain owns the "
             "watermark, and two runs cannot share it" +
             kAdvice + kHeldOpenHint,
         {lock(kPeerL1)},
         "",
         {}},
        {"a lapsed claim gone by the time it is claimed reads as a dead run",
         [](MemStore& s) {
             s.objects = {lock(kPeerL1)};
             s.claims[{"sales.orders", kPeerL1}] = {-5, false};
             // The row still makes lease_get report -5 seconds, while the claim attempt is told
             // Absent. Without a claim in hand the guard may not drop anything, so the outcome is
             // the same refusal as for a peer that never had one.
             s.claim_answer = ClaimOutcome::Absent;
         },
         run(kMeR),
         true,
         ErrorKind::Locked,
         kRefusedHead +
             "draining changes into it. They cannot share one destination: a replace swaps the "
             "whole table, so whichever finishes second throws the other's work away" +
             kAdvice + dead_hint(h(lock(kPeerL1))),
         {lock(kPeerL1)},
         "",
         {}},
        {"a change-capture peer without a claim is never collected",
         [](MemStore& s) { s.objects = {lock(kPeerL1)}; },
         run(kMeR),
         true,
         ErrorKind::Locked,
         kRefusedHead +
             "draining changes into it. They cannot share one destination: a replace swaps the "
             "whole table, so whichever finishes second throws the other's work away" +
             kAdvice + dead_hint(h(lock(kPeerL1))),
         {lock(kPeerL1)},
         "",
         [](const MemStore& s) { EXPECT_FALSE(logged(s, "lease_claim " + kPeerL1)); }},
        {"a change-capture peer found under another kind is refused without a claim read",
         [](MemStore& s) {
             // Old has to be added to the scanned kinds, or the object would not be listed at all.
             // The row at -100 would be free to take, but an Old object carrying the run's own
             // token does not lead to a claim read, so the peer is refused as if it had none.
             s.kinds = {Artifact::Lock, Artifact::Staging, Artifact::Old};
             s.objects = {obj(Artifact::Old, kPeerL1)};
             s.claims[{"sales.orders", kPeerL1}] = {-100, false};
         },
         run(kMeR),
         true,
         ErrorKind::Locked,
         kRefusedHead +
             "draining changes into it. They cannot share one destination: a replace swaps the "
             "whole table, so whichever finishes second throws the other's work away" +
             kAdvice + dead_hint(h(obj(Artifact::Old, kPeerL1))),
         {obj(Artifact::Old, kPeerL1)},
         "",
         [](const MemStore& s) { EXPECT_FALSE(logged(s, "lease_get " + kPeerL1)); }},
        {"a blocker no claim can clear is refused before a collectable one is touched",
         [](MemStore& s) {
             // The collectable peer comes first in the listing and its claim lapsed 100 seconds
             // ago. Still, the replace peer must decide: collecting L1 and then refusing would
             // change the destination on behalf of a run that never starts.
             s.objects = {lock(kPeerL1), lock(kPeerR)};
             s.claims[{"sales.orders", kPeerL1}] = {-100, false};
         },
         run(kMeR),
         true,
         ErrorKind::Locked,
         kRefusedHead +
             "replacing the whole table. They cannot share one destination: a replace swaps the "
             "whole table, so whichever finishes second throws the other's work away" +
             kAdvice + dead_hint(h(lock(kPeerR))),
         {lock(kPeerL1), lock(kPeerR)},
         "",
         [](const MemStore& s) {
             EXPECT_FALSE(logged(s, "lease_get " + kPeerL1));
             EXPECT_FALSE(s.claims.at({"sales.orders", kPeerL1}).collected);
         }},
        {"collectable peers are handled smallest token first",
         [](MemStore& s) {
             // Listed with L2 first on purpose, so a guard that followed the listing order would
             // fail both the expected output and the log check.
             s.objects = {lock(kPeerL2), lock(kPeerL1)};
             s.claims[{"sales.orders", kPeerL1}] = {-1, false};
             s.claims[{"sales.orders", kPeerL2}] = {-1, false};
         },
         run(kMeR),
         true,
         {},
         "",
         {},
         collected_line(h(lock(kPeerL1))) + collected_line(h(lock(kPeerL2))),
         [](const MemStore& s) {
             EXPECT_LT(log_index(s, "lease_get " + kPeerL1), log_index(s, "lease_get " + kPeerL2));
         }},
        {"the parent's objects never block a nested run",
         [](MemStore& s) {
             // L1 has no claim row, so reading it as an ordinary peer would end in a refusal. As
             // the parent it is passed over unread, while the nested run's own staging object is
             // still dropped.
             s.objects = {lock(kPeerL1), staging(kPeerL1), staging(kMeR)};
         },
         run(kMeR, kPeerL1),
         true,
         {},
         "",
         {lock(kPeerL1), staging(kPeerL1)},
         "",
         [](const MemStore& s) { EXPECT_FALSE(logged(s, "lease_get " + kPeerL1)); }},
        {"names of other tables that share the pattern are not ours",
         [](MemStore& s) {
             // The first name carries the token of a replace run, which would refuse this one if
             // it were taken as a lock on orders. Both names must neither block nor be dropped.
             s.objects = {naming::artifact_ident_tok("orders2", Artifact::Lock, 63, kPeerR), "orders_x__quarry_lock"};
         },
         run(kMeR),
         true,
         {},
         "",
         {naming::artifact_ident_tok("orders2", Artifact::Lock, 63, kPeerR), "orders_x__quarry_lock"},
         "",
         {}},
        {"a collection whose drop fails keeps the claim taken",
         [](MemStore& s) {
             // The lock is dropped before the staging drop fails, so one object is left. Standard
             // error stays empty even so: the collection line for the lock is not written when the
             // collection does not complete.
             s.objects = {lock(kPeerL1), staging(kPeerL1)};
             s.claims[{"sales.orders", kPeerL1}] = {-1, false};
             s.fail_drop = {h(staging(kPeerL1))};
         },
         run(kMeR),
         true,
         ErrorKind::Transfer,
         "sales.orders: took the lapsed claim of run " + kPeerL1 + " but could not drop " + h(staging(kPeerL1)) +
             "; the claim stays taken and the next run finishes the collection",
         {staging(kPeerL1)},
         "",
         [](const MemStore& s) {
             // A claim given back here would again look like that of a run that merely lapsed;
             // kept as taken, it lets a later run resume the collection whatever time is left.
             EXPECT_TRUE(s.claims.at({"sales.orders", kPeerL1}).collected);
         }},
        {"what a load nested in a change-capture run left is collected with the run's lapsed claim",
         [](MemStore& s) {
             // The nested load has a token of its own, but the claim that decides over it is that
             // of L1. Its staging object stands first in the listing, and the expected output
             // still tells the run's own lock and staging object before it.
             s.objects = {staging(kNestedInL1), lock(kPeerL1), staging(kPeerL1)};
             s.claims[{"sales.orders", kPeerL1}] = {-1, false};
         },
         run(kMeR),
         true,
         {},
         "",
         {},
         collected_line(h(lock(kPeerL1))) + collected_line(h(staging(kPeerL1))) +
             collected_line(h(staging(kNestedInL1))),
         [](const MemStore& s) {
             EXPECT_TRUE(s.claims.at({"sales.orders", kPeerL1}).collected);
         }},
        {"a nested load's staging and old table outlive their run's markers and are still collected",
         [](MemStore& s) {
             // Neither object carries L1's own token, so the guard has to get from the nested
             // token to L1's claim. Here an Old object is collectable, unlike one with the run's
             // own token. The output has staging before old, the order of kinds and not that of
             // objects.
             s.kinds = {Artifact::Lock, Artifact::Staging, Artifact::Old};
             s.objects = {obj(Artifact::Old, kNestedInL1), staging(kNestedInL1)};
             s.claims[{"sales.orders", kPeerL1}] = {300, true};
         },
         run(kMeA),
         true,
         {},
         "",
         {},
         collected_line(h(staging(kNestedInL1))) + collected_line(h(obj(Artifact::Old, kNestedInL1))),
         {}},
        {"a load nested in a run that holds its claim is refused with the run's time left",
         [](MemStore& s) {
             // The claim belongs to L1 and has 120 seconds left, which protects the nested load
             // too. To clear the table now both objects have to go, so the message names L1's lock
             // and the nested staging object.
             s.objects = {staging(kNestedInL1), lock(kPeerL1)};
             s.claims[{"sales.orders", kPeerL1}] = {120, false};
         },
         run(kMeR),
         true,
         ErrorKind::Locked,
         live_claim(kSwapReason, 120, h(lock(kPeerL1)) + ", " + h(staging(kNestedInL1))),
         {staging(kNestedInL1), lock(kPeerL1)},
         "",
         {}},
        {"a listing failure comes back unchanged",
         [](MemStore& s) { s.fail_list = Error::transfer("staging scan: gone"); },
         run(kMeR),
         true,
         ErrorKind::Transfer,
         "staging scan: gone",
         {},
         "",
         {}},
        {"a claim read failure comes back unchanged",
         [](MemStore& s) {
             // No claim row is needed, because the injected error is thrown before the rows are
             // searched. The peer's lock must stay: a failed read says nothing about whether the
             // run is alive.
             s.objects = {lock(kPeerL1)};
             s.fail_lease_get = Error::transfer("lease read: gone");
         },
         run(kMeR),
         true,
         ErrorKind::Transfer,
         "lease read: gone",
         {lock(kPeerL1)},
         "",
         {}},
        {"a sweep failure comes back unchanged and drops nothing",
         [](MemStore& s) {
             // The sweep comes after the claim is taken and before the first drop, so a failure
             // there must leave the lock in place as the sign that there is still something to
             // collect.
             s.objects = {lock(kPeerL1)};
             s.claims[{"sales.orders", kPeerL1}] = {-1, false};
             s.fail_sweep = Error::transfer("sweep: gone");
         },
         run(kMeR),
         true,
         ErrorKind::Transfer,
         "sweep: gone",
         {lock(kPeerL1)},
         "",
         {}},
        {"a failed drop of an own leftover comes back unchanged",
         [](MemStore& s) {
             // Entered as a handle, since that is how check_peers drops. The store's own words
             // come through here, whereas a failed drop during a collection is wrapped in a
             // message about the claim that stays taken.
             s.objects = {staging(kMeR)};
             s.fail_drop = {h(staging(kMeR))};
         },
         run(kMeR),
         true,
         ErrorKind::Transfer,
         "drop " + h(staging(kMeR)) + ": in use",
         {staging(kMeR)},
         "",
         {}},
    };
}

// Each case gets its own store. Standard error is captured around the call and fetched after the
// catch, so it is collected on success and on refusal alike. Just Error is caught; another
// exception type leaves the loop and fails the test.
TEST(Guard, CheckPeersCases) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        MemStore store;
        c.setup(store);
        ::testing::internal::CaptureStderr();
        std::optional<Error> err;
        try {
            check_peers(store, "orders", c.me, c.drop_own, kLive);
        } catch (const Error& e) {
            err = e;
        }
        const std::string out = ::testing::internal::GetCapturedStderr();
        if (c.kind) {
            // Fatal on purpose, because the next two lines dereference err. It also ends the whole
            // test, so later cases do not run after a case that was wrongly let through.
            ASSERT_TRUE(err.has_value());
            EXPECT_EQ(err->kind(), *c.kind);
            EXPECT_EQ(err->message(), c.message);
        } else {
            // The streamed part is evaluated when the expectation fails, which is exactly when err
            // holds a value, so the dereference is valid.
            EXPECT_FALSE(err.has_value()) << err->message();
        }
        // Compares order as well as content, and runs for refused cases too: a refusal must leave
        // the objects as listed in the case.
        EXPECT_EQ(store.objects, c.left);
        EXPECT_EQ(out, c.err_out);
        if (c.more) c.more(store);
    }
}

// The first run takes the claim, drops the lock and fails on the staging object. The second run is
// an append run with a token of its own, so finishing the job does not depend on who began it. It
// reports the staging object alone, the lock being gone already.
TEST(Guard, AnInterruptedCollectionIsFinishedByTheNextRun) {
    MemStore store;
    store.objects = {lock(kPeerL1), staging(kPeerL1)};
    store.claims[{"sales.orders", kPeerL1}] = {-1, false};
    store.fail_drop = {h(staging(kPeerL1))};
    EXPECT_THROW(check_peers(store, "orders", run(kMeR), true, kLive), Error);
    store.fail_drop.clear();
    ::testing::internal::CaptureStderr();
    check_peers(store, "orders", run(kMeA), true, kLive);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), collected_line(h(staging(kPeerL1))));
    EXPECT_TRUE(store.objects.empty());
}

TEST(Guard, BlockingRuleAndReasonsForEveryPairOfKinds) {
    const char* R =
        "a replace swaps the whole table, so whichever finishes second throws the "
        "other's work away";
    const char* W = "both read the same watermark and would land the same rows twice";
    // What any change-capture run owns, whatever its source.
    const char* C = "a CDC drain owns the watermark, and two runs cannot share it";
    // The position in this array is the index into reasons and activities, so the three have to
    // keep the same order.
    const RunKind kinds[] = {RunKind::Replace, RunKind::Append, RunKind::LogBased};
    // reasons[peer][me]
    const char* reasons[3][3] = {{R, R, R}, {R, W, C}, {R, C, C}};
    const char* activities[3] = {"replacing the whole table", "appending to it", "draining changes into it"};
    for (int p = 0; p < 3; ++p) {
        for (int m = 0; m < 3; ++m) {
            SCOPED_TRACE(std::to_string(p) + "/" + std::to_string(m));
            naming::PeerRun peer{"abc", "_tok", 100, kinds[p]};
            naming::PeerRun me{"abc", "_me", 100, kinds[m]};
            // With equal hashes each of the nine pairs blocks. Once the hashes differ, the single
            // pair that passes is append against append, index 1 and 1.
            EXPECT_TRUE(peer_blocks(me, peer));
            me.hash = "xyz";
            EXPECT_EQ(peer_blocks(me, peer), !(p == 1 && m == 1));
            const Error e = blocker_error("s.t", Blocker::of_peer("n", peer, me, Artifact::Lock), 130, std::nullopt);
            EXPECT_EQ(e.kind(), ErrorKind::Locked);
            EXPECT_NE(e.message().find(std::string("is ") + activities[p] +
                                       ". They cannot share one destination: " + reasons[p][m] + ". "),
                      std::string::npos)
                << e.message();
            // A change-capture run says what a run from its own source owns;
            // another run does not know the source of the change capture it met.
            const std::string drain = "a CDC drain owns what its source says";
            // reasons[p][m] == C compares pointers, which works because the table holds the very
            // pointer C. The replacement applies to a change-capture run (m = 2) that meets an
            // append or change-capture peer. An append run meeting a change capture keeps the
            // general wording.
            const std::string own = m == 2 && reasons[p][m] == C ? drain : reasons[p][m];
            EXPECT_NE(blocker_error("s.t", Blocker::of_peer("n", peer, me, Artifact::Lock), 130, std::nullopt, 0, drain)
                          .message()
                          .find(". They cannot share one destination: " + own + ". "),
                      std::string::npos);
        }
    }
}

TEST(Guard, ElapsedSecondsAndClaimHints) {
    const naming::PeerRun peer{"abc", "_tok", 1000, RunKind::LogBased};
    const naming::PeerRun me{"abc", "_me", 1000, RunKind::Replace};
    const Blocker b = Blocker::of_peer("s.x__quarry_lock", peer, me, Artifact::Lock);
    // The third argument is the current time and the peer started at 1000, so 1042 gives 42
    // seconds.
    EXPECT_NE(blocker_error("s.t", b, 1042, std::nullopt).message().find("it started 42s ago"), std::string::npos);
    // A start in the future reads as just now.
    EXPECT_NE(blocker_error("s.t", b, 10, std::nullopt).message().find("it started 0s ago"), std::string::npos);
    const auto ends_with = [](const std::string& s, const std::string& tail) {
        return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
    };
    EXPECT_TRUE(ends_with(blocker_error("s.t", b, 1000, ClaimState{0, false}).message(), kHeldOpenHint));
    // Time left does not make a collected claim live: with 500 seconds to go it reads the same as
    // one that lapsed at 0.
    EXPECT_TRUE(ends_with(blocker_error("s.t", b, 1000, ClaimState{500, true}).message(), kHeldOpenHint));
    // A live claim: when it was last renewed (by this run's time-to-live) and when it lapses.
    const std::string live = blocker_error("s.t", b, 1042, ClaimState{20, false}, 60).message();
    // The numbers follow from a time-to-live of 60 and 20 seconds left: the last renewal was 60 -
    // 20 = 40 seconds ago. The run started 1042 - 1000 = 42 seconds ago, so that renewal is
    // possible and is told.
    EXPECT_NE(live.find("a change-capture run that started 42s ago. Its claim was last renewed about 40s ago (a "
                        "claim lasts QUARRY_LEASE_TTL_SECS=60s from its renewal, and a run renews it every 6s) and "
                        "lapses by itself in about 20s, by this destination's own clock."),
              std::string::npos)
        << live;
    // Renewed as it started: both the same age.
    EXPECT_NE(blocker_error("s.t", b, 1003, ClaimState{57, false}, 60)
                  .message()
                  .find("started 3s ago. Its claim was last renewed about 3s ago (a claim lasts"),
              std::string::npos);
    // A renewal told as older than the run itself (a holder with another
    // time-to-live, or a start told by another machine's clock) is not known,
    // and only the claim's lapse is told.
    for (const int64_t left : {56, 1}) {
        // The run is 3 seconds old. With 56 seconds left the renewal would be 60 - 56 = 4 seconds
        // ago, just past the run's start, and with 1 left it would be 59. The first value is the
        // closest one that must be kept quiet.
        const std::string older = blocker_error("s.t", b, 1003, ClaimState{left, false}, 60).message();
        EXPECT_NE(older.find("a change-capture run that started 3s ago. Its claim lapses by itself in about " +
                             std::to_string(left) + "s, by this destination's own clock."),
                  std::string::npos)
            << older;
        EXPECT_EQ(older.find("renewed"), std::string::npos) << older;
    }
    EXPECT_TRUE(ends_with(live, "make sure that run is stopped and remove s.x__quarry_lock.")) << live;
    // A claim longer than this run's own says only when it lapses.
    EXPECT_NE(blocker_error("s.t", b, 1000, ClaimState{90, false}, 60).message().find(
                  "Its claim lapses by itself in about 90s"),
              std::string::npos);
}

// The expected markers are in creation order, compared with both the announcement's names and the
// store's objects. In the last row the store spells a lock as staging, so a replace run's single
// marker bears a staging name.
TEST(Guard, AnnounceWritesTheMarkersOfTheRunKind) {
    struct {
        const char* name;
        std::string token;
        bool spelled;
        std::vector<std::string> markers;
    } rows[] = {
        {"replace: a lock marker", kMeR, false, {lock(kMeR)}},
        {"append: a lock marker", kMeA, false, {lock(kMeA)}},
        {"log-based: lock then staging", kPeerL1, false, {lock(kPeerL1), staging(kPeerL1)}},
        {"a store that spells locks as staging", kMeR, true, {staging(kMeR)}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        MemStore store;
        store.lock_spelled_as_staging = row.spelled;
        Announced a = announce(store, "orders", run(row.token), kLive);
        EXPECT_EQ(a.label(), "sales.orders");
        EXPECT_EQ(a.token(), row.token);
        EXPECT_EQ(a.names(), row.markers);
        EXPECT_FALSE(a.done());
        EXPECT_EQ(store.objects, row.markers);
        // Releasing is part of the check and also needed for cleanup: an announcement that goes
        // out of scope unreleased writes an internal error line to standard error.
        EXPECT_TRUE(std::holds_alternative<Released>(release(store, std::move(a), kLive)));
    }
}

// An 80 character table name cannot fit in 63, so the markers must carry a shortened form, and the
// listing has to shorten the same way to find them.
TEST(Guard, AnnounceKeepsLongNamesWithinTheLimit) {
    MemStore store;
    const std::string table(80, 't');
    Announced a = announce(store, table, run(kPeerL1), kLive);
    for (const auto& n : a.names()) EXPECT_LE(n.size(), 63u);
    // The markers are what the listing of the same table finds.
    check_peers(store, table, run(kPeerL1), false, kLive);
    // A second store with the same objects and a different run looking at them. The check before
    // it would also pass if the listing found nothing; this one throws just when the shortened
    // markers are found and read as L1's. The claim key keeps the full table name.
    MemStore other;
    other.objects = store.objects;
    other.claims[{"sales." + table, kPeerL1}] = {60, false};
    EXPECT_THROW(check_peers(other, table, run(kMeR), true, kLive), Error);
    EXPECT_TRUE(std::holds_alternative<Released>(release(store, std::move(a), kLive)));
}

// A change-capture run creates its lock first and then its staging marker, so failing the second
// leaves one object to undo. The caller gets no announcement to release, which is why announce has
// to clean up by itself.
TEST(Guard, AFailedAnnouncementDropsWhatItCreated) {
    MemStore store;
    store.fail_create = {staging(kPeerL1)};
    try {
        (void)announce(store, "orders", run(kPeerL1), kLive);
        // Reached when announce did not throw. FAIL records the failure and returns from the test;
        // it does not throw, so the catch below cannot swallow it.
        FAIL() << "announce passed";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "announce run: no room for " + staging(kPeerL1));
    }
    EXPECT_TRUE(store.objects.empty());
    EXPECT_TRUE(logged(store, "drop " + lock(kPeerL1)));
}

// Released carries the label and the token, the same pair that keys a claim row, so whoever gets
// it can tell which claim belongs to the markers just dropped.
TEST(Guard, ReleaseDropsEveryMarkerAndNamesTheClaim) {
    MemStore store;
    Announced a = announce(store, "orders", run(kPeerL1), kLive);
    auto out = release(store, std::move(a), kLive);
    ASSERT_TRUE(std::holds_alternative<Released>(out));
    EXPECT_EQ(std::get<Released>(out), (Released{"sales.orders", kPeerL1}));
    EXPECT_TRUE(store.objects.empty());
}

TEST(Guard, AFailedReleaseHandsTheAnnouncementBackToAbandon) {
    MemStore store;
    Announced a = announce(store, "orders", run(kPeerL1), kLive);
    // A bare name, because release drops by bare name; the handle would not match and the release
    // would succeed.
    store.fail_drop = {lock(kPeerL1)};
    auto out = release(store, std::move(a), kLive);
    ASSERT_TRUE(std::holds_alternative<Announced>(out));
    // Every marker was attempted.
    EXPECT_TRUE(logged(store, "drop " + staging(kPeerL1)));
    // The lock fails first and the staging marker is dropped all the same, so one failure does not
    // keep the rest in place.
    EXPECT_EQ(store.objects, std::vector<std::string>{lock(kPeerL1)});
    Announced& back = std::get<Announced>(out);
    EXPECT_FALSE(back.done());
    ::testing::internal::CaptureStderr();
    std::move(back).abandon();
    // Both names are told although the staging marker is already gone: the announcement handed
    // back still holds its full list.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "quarry: sales.orders: could not drop " + lock(kPeerL1) + ", " +
                                                            staging(kPeerL1) + " — the next run will name it\n");
    // back is a reference to the announcement inside out, so it can still be asked after abandon.
    // Being done is what keeps its destructor quiet.
    EXPECT_TRUE(back.done());

    // The combined form abandons by itself.
    MemStore again;
    Announced b = announce(again, "orders", run(kMeR), kLive);
    again.fail_drop = {lock(kMeR)};
    ::testing::internal::CaptureStderr();
    // The empty result stands for a release that did not go through. The announcement is abandoned
    // inside the call, so the caller has nothing left to settle and sees the same line as above.
    EXPECT_FALSE(release_or_abandon(again, std::move(b), kLive).has_value());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "quarry: sales.orders: could not drop " + lock(kMeR) + " — the next run will name it\n");
}

// The destructor is the last check on the order of calls: announce must be followed by release or
// abandon. It drops nothing itself and just reports, as shown by announcements built directly,
// without a store.
TEST(Guard, DroppingAnUnreleasedAnnouncementIsReported) {
    ::testing::internal::CaptureStderr();
    { Announced a("sales.orders", kMeR, {"a", "b"}); }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "quarry: internal: announcement [\"a\", \"b\"] on sales.orders dropped unreleased\n");

    // A moved-from handle, an abandoned one, and one dropped while an error
    // unwinds the run say nothing.
    ::testing::internal::CaptureStderr();
    {
        Announced a("sales.orders", kMeR, {"a"});
        // Ownership passes to b. If a still counted as unreleased, the end of the scope would add
        // an internal error line to the one that abandon writes, and the comparison below would
        // fail.
        Announced b = std::move(a);
        std::move(b).abandon();
    }
    const std::string abandoned = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(abandoned, "quarry: sales.orders: could not drop a — the next run will name it\n");
    ::testing::internal::CaptureStderr();
    // The announcement is destroyed while the exception is in flight. In that state the run is
    // already failing for another reason, so the expected output is empty.
    try {
        Announced a("sales.orders", kMeR, {"a"});
        throw std::runtime_error("stop");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace quarry::guard
