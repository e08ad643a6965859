#include "core/coord/guard.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <set>
#include <utility>

#include "core/common/stderr.h"
#include "core/coord/lease.h"

namespace quarry::guard {
namespace {

using naming::Artifact;
using naming::PeerRun;
using naming::RunKind;

// What the listing pass finds: the blockers in the order found, and the
// handles of this run's own leftover working objects.
struct Scan {
    std::vector<Blocker> blockers;
    std::vector<std::string> own;
};

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += sep;
        out += item;
    }
    return out;
}

uint64_t lease_ttl() { return lease::ttl_secs(); }

uint64_t unix_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs > 0 ? static_cast<uint64_t>(secs) : 0;
}

std::string_view activity(RunKind peer) {
    switch (peer) {
        case RunKind::Replace: return "replacing the whole table";
        case RunKind::Append: return "appending to it";
        case RunKind::LogBased: return "draining changes into it";
    }
    return "";
}

// `drain`: what a change-capture run of this run's source owns (empty when
// this run's source is not known here).
std::string_view reason(RunKind peer, RunKind me, std::string_view drain) {
    static constexpr std::string_view kSwap =
        "a replace swaps the whole table, so whichever finishes second throws the other's work "
        "away";
    static constexpr std::string_view kWatermark = "both read the same watermark and would land the same rows twice";
    // What any change-capture run owns, whatever it reads its changes from.
    static constexpr std::string_view kDrain = "a CDC drain owns the watermark, and two runs cannot share it";
    if (peer == RunKind::Replace || me == RunKind::Replace) return kSwap;
    if (peer == RunKind::Append && me == RunKind::Append) return kWatermark;
    return me == RunKind::LogBased && !drain.empty() ? drain : kDrain;
}

std::string hint(const Blocker& blocker, const std::optional<ClaimState>& claim) {
    if (claim && claim->marker) {
        if (claim->secs_left <= 0)
            return "That run renewed its marker just as this run found it lapsed, so it is alive: re-run once it "
                   "has finished.";
        return "That run renewed its marker on this destination's own clock and it has about " +
               std::to_string(claim->secs_left) +
               "s left. If it died, this clears by itself then: the next run removes what it left and goes on — "
               "nothing for you to do. To clear it now, make sure that run is stopped and remove " +
               blocker.name + ".";
    }
    if (!claim)
        return "If that run is dead rather than slow, remove " + blocker.name +
               " and re-run — nothing collects it on its own, because a timestamp cannot tell a "
               "crashed run from a slow one.";
    // A live claim has a refusal of its own (blocker_error); one that is here
    // lapsed or collected was found held by its run.
    return "That run's claim has lapsed but it still holds it open, which means it is "
           "applying a window right now. This clears by itself as soon as that finishes — "
           "re-run then. Nothing for you to do.";
}

Scan scan(GuardStore& store, std::string_view table, const naming::RunId& run, std::span<const Artifact> kinds,
          const platform::CancelToken& cancel) {
    const std::vector<Listed> listed = store.list(table, kinds, cancel);
    const size_t limit = store.limit();
    std::vector<PeerRun> mine;
    mine.reserve(kinds.size());
    for (Artifact k : kinds) {
        // A name this run would write always reads back.
        auto me = naming::parse_peer(naming::artifact_ident_run(table, k, limit, run), k);
        mine.push_back(me ? std::move(*me) : PeerRun{});
    }
    Scan out;
    for (const Listed& object : listed) {
        for (size_t i = 0; i < kinds.size(); ++i) {
            const Artifact k = kinds[i];
            auto cls = naming::classify(object.name, table, k, limit, run);
            using K = naming::ArtifactClass::Kind;
            switch (cls.kind) {
                case K::NotOurs:
                case K::Parent: break;
                case K::Own:
                    if (k != Artifact::Lock) out.own.push_back(object.handle);
                    break;
                case K::Legacy: out.blockers.push_back(Blocker::legacy(object.handle)); break;
                case K::Peer:
                    if (peer_blocks(mine[i], *cls.peer))
                        out.blockers.push_back(Blocker::of_peer(object.handle, std::move(*cls.peer), mine[i], k));
                    break;
            }
        }
    }
    return out;
}

// `b`, naming every object the same run left (in the order found): the
// refusal then says all that a dead run's removal takes.
Blocker of_the_same_run(const std::vector<Blocker>& blockers, const Blocker& b) {
    if (b.kind != Blocker::Kind::Peer) return b;
    std::vector<std::string> names;
    for (const Blocker& other : blockers)
        if (other.kind == Blocker::Kind::Peer && other.peer.token == b.peer.token &&
            std::find(names.begin(), names.end(), other.name) == names.end())
            names.push_back(other.name);
    Blocker all = b;
    all.name = joined(names, ", ");
    return all;
}

// A blocker that only a lapsed claim can clear: a change-capture run's, or
// any run's where its renewed markers are its claim.
bool collectable(const GuardStore& store, const Blocker& b) {
    return b.kind == Blocker::Kind::Peer && (b.peer.kind == RunKind::LogBased || store.renews_markers()) &&
           (b.artifact == Artifact::Lock || b.artifact == Artifact::Staging);
}

// Every object run `token` left on the table: the blockers found, then the
// working objects its collection would sweep, where they exist (a listing
// that fails leaves those out).
std::string left_by(GuardStore& store, std::string_view table, const std::string& token,
                    const std::vector<const Blocker*>& of_run, const platform::CancelToken& cancel) {
    std::vector<std::string> names;
    for (const Blocker* b : of_run)
        if (std::find(names.begin(), names.end(), b->name) == names.end()) names.push_back(b->name);
    const std::vector<Artifact> kinds = store.sweep_kinds();
    if (!kinds.empty()) {
        try {
            std::vector<std::string> wanted;
            for (const Artifact k : kinds) wanted.push_back(naming::artifact_ident_tok(table, k, store.limit(), token));
            for (const Listed& object : store.list(table, kinds, cancel))
                if (std::find(wanted.begin(), wanted.end(), object.name) != wanted.end() &&
                    std::find(names.begin(), names.end(), object.handle) == names.end())
                    names.push_back(object.handle);
        } catch (...) {
            // The markers alone are named: removing them is what clears the claim.
        }
    }
    return joined(names, ", ");
}

Error error_of(const PeerRefusal& r, bool several = false) {
    return blocker_error(r.label, r.blocker, r.now, r.claim, r.ttl_secs, r.drain, several);
}

// Takes over the lapsed claim of run `token` and removes its objects; gives
// the refusal when its claim still holds, naming everything that run left:
// a user who removes what it says finds the next run goes on.
std::optional<PeerRefusal> collect(GuardStore& store, std::string_view table, std::string_view label,
                                   const std::string& token, const std::vector<const Blocker*>& of_run,
                                   std::string_view drain, const platform::CancelToken& cancel) {
    const auto refused = [&](const std::optional<ClaimState>& claim) {
        Blocker all = *of_run.front();
        all.name = left_by(store, table, token, of_run, cancel);
        // The present is read after the claim was, so that the run's age is
        // never told from an earlier instant than its claim's.
        return PeerRefusal{std::string(label), std::move(all), unix_now(), claim, lease_ttl(), std::string(drain)};
    };
    const std::optional<ClaimState> claim = store.lease_get(label, token, cancel);
    if (!claim) return refused(std::nullopt);
    if (claim->secs_left > 0 && !claim->collected) return refused(claim);
    switch (store.lease_claim(label, token, cancel)) {
        case ClaimOutcome::Busy: return refused(claim);
        case ClaimOutcome::Absent: return refused(std::nullopt);
        case ClaimOutcome::Taken: break;
    }
    store.sweep_run(table, token, cancel);
    std::vector<std::string> failed;
    for (const Blocker* b : of_run) {
        try {
            store.drop_object(b->name, cancel);
        } catch (...) {
            // The claim stays taken, so the next run's claim succeeds again
            // and finishes these drops.
            failed.push_back(b->name);
        }
    }
    if (!failed.empty())
        throw Error::transfer(std::string(label) + ": took the lapsed claim of run " + token + " but could not drop " +
                              joined(failed, ", ") +
                              "; the claim stays taken and the next run finishes the collection");
    std::string lines;
    for (const Blocker* b : of_run)
        lines += "quarry: " + std::string(label) + ": collected " + b->name +
                 " — the run that wrote it stopped renewing its claim on this destination's own "
                 "clock. Resuming.\n";
    progress::write_stderr(lines);
    return std::nullopt;
}

// Whether two refusals read alike but for their tables and objects: of one
// peer run, and told from the same kind of claim.
bool alike(const PeerRefusal& a, const PeerRefusal& b) {
    if (a.blocker.kind != Blocker::Kind::Peer || b.blocker.kind != Blocker::Kind::Peer) return false;
    if (a.blocker.peer.token != b.blocker.peer.token || a.claim.has_value() != b.claim.has_value()) return false;
    if (!a.claim) return true;
    const auto held = [](const ClaimState& c) { return !c.marker && c.secs_left > 0 && !c.collected; };
    return a.claim->marker == b.claim->marker && held(*a.claim) == held(*b.claim) &&
           (a.claim->secs_left > 0) == (b.claim->secs_left > 0);
}

}  // namespace

std::vector<Artifact> GuardStore::scan_kinds() const { return {Artifact::Lock, Artifact::Staging}; }

Artifact GuardStore::spelling(Artifact kind) const { return kind; }

void GuardStore::sweep_run(std::string_view, std::string_view, const platform::CancelToken&) {}

std::optional<std::string> GuardStore::renew_marker(std::string_view name, const std::optional<std::string>&,
                                                    const platform::CancelToken&) {
    throw Error::transfer("internal: " + std::string(name) + ": this destination's markers are not renewed");
}

Blocker Blocker::legacy(std::string name) {
    Blocker b;
    b.kind = Kind::Legacy;
    b.name = std::move(name);
    return b;
}

Blocker Blocker::of_peer(std::string name, PeerRun peer, PeerRun me, Artifact artifact) {
    Blocker b;
    b.kind = Kind::Peer;
    b.name = std::move(name);
    b.peer = std::move(peer);
    b.me = std::move(me);
    b.artifact = artifact;
    return b;
}

Announced::Announced(std::string label, std::string token, std::vector<std::string> names)
    : label_(std::move(label)), token_(std::move(token)), names_(std::move(names)) {}

Announced::Announced(Announced&& other) noexcept
    : label_(std::move(other.label_)),
      token_(std::move(other.token_)),
      names_(std::move(other.names_)),
      done_(other.done_) {
    other.done_ = true;
}

Announced& Announced::operator=(Announced&& other) noexcept {
    if (this != &other) {
        warn_if_dropped_unreleased();
        label_ = std::move(other.label_);
        token_ = std::move(other.token_);
        names_ = std::move(other.names_);
        done_ = other.done_;
        other.done_ = true;
    }
    return *this;
}

Announced::~Announced() { warn_if_dropped_unreleased(); }

void Announced::warn_if_dropped_unreleased() const noexcept {
    // While an exception unwinds the run's stack the run did not end normally;
    // the markers stay behind for the next run, which names them.
    if (done_ || std::uncaught_exceptions() > 0) return;
    try {
        std::string list = "[";
        for (size_t i = 0; i < names_.size(); ++i) {
            if (i > 0) list += ", ";
            list += "\"" + names_[i] + "\"";
        }
        list += "]";
        progress::write_stderr("quarry: internal: announcement " + list + " on " + label_ + " dropped unreleased\n");
    } catch (...) {
        // Nothing more can be said without memory.
    }
}

void Announced::abandon() && {
    done_ = true;
    progress::write_stderr("quarry: " + label_ + ": could not drop " + joined(names_, ", ") +
                           " — the next run will name it\n");
}

Announced announce(GuardStore& store, std::string_view table, const naming::RunId& run,
                   const platform::CancelToken& cancel) {
    std::vector<Artifact> kinds = {Artifact::Lock};
    if (run.token.size() > 8 && run.token[8] == naming::run_kind_letter(RunKind::LogBased))
        kinds.push_back(Artifact::Staging);
    const size_t limit = store.limit();
    std::vector<std::string> created;
    for (Artifact kind : kinds) {
        std::string name = naming::artifact_ident_run(table, store.spelling(kind), limit, run);
        try {
            store.create_marker(name, cancel);
        } catch (...) {
            for (const auto& made : created) {
                try {
                    store.drop_object(made, cancel);
                } catch (...) {
                    // Ignored: the creation's error is the one to report.
                }
            }
            throw;
        }
        created.push_back(std::move(name));
    }
    return Announced(store.dest_label(table), run.token, std::move(created));
}

void check_peers(GuardStore& store, std::string_view table, const naming::RunId& run, bool drop_own,
                 const platform::CancelToken& cancel, std::string_view drain, std::vector<PeerRefusal>* refusals) {
    const std::vector<Artifact> kinds = store.scan_kinds();
    const Scan found = scan(store, table, run, kinds, cancel);
    const std::string label = store.dest_label(table);
    const uint64_t now = unix_now();
    bool refused = false;
    const auto refuse = [&](PeerRefusal r) {
        if (refusals == nullptr) throw error_of(r);
        refusals->push_back(std::move(r));
        refused = true;
    };

    // The change-capture runs whose markers are here, and the objects of
    // each: its markers first, then what loads nested in it left (a load
    // killed with its run owns nothing once the run's claim has lapsed).
    std::set<std::string> runs;
    for (const Blocker& b : found.blockers)
        if (collectable(store, b)) runs.insert(b.peer.token);
    std::map<std::string, std::vector<const Blocker*>> by_token;
    std::map<std::string, std::vector<const Blocker*>> nested;
    // Whatever no claim can clear is refused before anything is claimed or dropped.
    for (const Blocker& b : found.blockers) {
        if (collectable(store, b)) {
            by_token[b.peer.token].push_back(&b);
            continue;
        }
        if (b.kind == Blocker::Kind::Peer && b.peer.kind != RunKind::LogBased) {
            const std::string owner = naming::claim_owner(b.peer.token);
            if (runs.contains(owner) || store.lease_get(label, owner, cancel)) {
                nested[owner].push_back(&b);
                continue;
            }
        }
        refuse(PeerRefusal{label, of_the_same_run(found.blockers, b), now, std::nullopt, 0, std::string(drain)});
        return;
    }
    for (auto& [owner, of_owner] : nested) {
        std::vector<const Blocker*>& of_run = by_token[owner];
        of_run.insert(of_run.end(), of_owner.begin(), of_owner.end());
    }
    for (const auto& [token, of_run] : by_token)
        if (std::optional<PeerRefusal> r = collect(store, table, label, token, of_run, drain, cancel))
            refuse(std::move(*r));

    if (drop_own && !refused)
        for (const auto& handle : found.own) store.drop_object(handle, cancel);
}

std::variant<Released, Announced> release(GuardStore& store, Announced announced, const platform::CancelToken& cancel) {
    bool all = true;
    for (const auto& name : announced.names_) {
        try {
            store.drop_object(name, cancel);
        } catch (...) {
            all = false;
        }
    }
    if (!all) return announced;
    announced.done_ = true;
    return Released{std::move(announced.label_), std::move(announced.token_)};
}

std::optional<Released> release_or_abandon(GuardStore& store, Announced announced,
                                           const platform::CancelToken& cancel) {
    auto outcome = release(store, std::move(announced), cancel);
    if (auto* back = std::get_if<Announced>(&outcome)) {
        std::move(*back).abandon();
        return std::nullopt;
    }
    return std::get<Released>(std::move(outcome));
}

bool peer_blocks(const PeerRun& me, const PeerRun& peer) noexcept {
    return !(me.kind == RunKind::Append && peer.kind == RunKind::Append && me.hash != peer.hash);
}

Error group_refusal(std::span<const PeerRefusal> refusals) {
    std::vector<PeerRefusal> told;
    std::vector<bool> several;
    for (const PeerRefusal& r : refusals) {
        const auto same = std::find_if(told.begin(), told.end(), [&](const PeerRefusal& t) { return alike(t, r); });
        if (same == told.end()) {
            told.push_back(r);
            several.push_back(false);
            continue;
        }
        same->label += ", " + r.label;
        same->blocker.name += ", " + r.blocker.name;
        several[static_cast<size_t>(same - told.begin())] = true;
    }
    std::string text;
    for (size_t i = 0; i < told.size(); ++i) text += (i == 0 ? "" : " ") + error_of(told[i], several[i]).message();
    return Error::locked(text);
}

Error blocker_error(std::string_view label, const Blocker& blocker, uint64_t now,
                    const std::optional<ClaimState>& claim, uint64_t ttl_secs, std::string_view drain,
                    bool several) {
    const std::string l(label);
    const std::string_view these = several ? "these tables" : "this table";
    if (blocker.kind == Blocker::Kind::Legacy)
        return Error::locked(l + ": " + blocker.name +
                             " is an quarry staging object from before 0.55.0 — it carries no run identity, so "
                             "this run cannot tell whether an older quarry is still loading into it or crashed "
                             "and left it. Deleting it blind is what 0.55.0 exists to stop: on BigQuery and the "
                             "object stores the older run would silently re-create it and then publish a "
                             "truncated table while reporting a full row count. Check whether any quarry older "
                             "than 0.55.0 is running against this table. If none is, remove " +
                             blocker.name + " and re-run; if one is, let it finish first.");
    const uint64_t ago = now > blocker.peer.started ? now - blocker.peer.started : 0;
    if (claim && !claim->marker && claim->secs_left > 0 && !claim->collected) {
        // All that is known of the holder is its claim: whether it still
        // runs is for the user to tell, from when it last renewed it. The
        // claim's time left is rounded up, so its renewal's age comes out
        // rounded down, as the run's own age is. A renewal older than the
        // run cannot be: the holder runs with another time-to-live, or its
        // start was told by a clock other than the destination's; its time
        // is then not known, and not told.
        std::string renewed;
        if (ttl_secs > 0 && static_cast<uint64_t>(claim->secs_left) <= ttl_secs &&
            ttl_secs - static_cast<uint64_t>(claim->secs_left) <= ago)
            renewed = " was last renewed about " + std::to_string(ttl_secs - static_cast<uint64_t>(claim->secs_left)) +
                      "s ago (a claim lasts QUARRY_LEASE_TTL_SECS=" + std::to_string(ttl_secs) +
                      "s from its renewal, and a run renews it every " + std::to_string(ttl_secs / 10) + "s) and";
        return Error::locked(
            l + ": another quarry run holds a claim on " + std::string(these) +
            " — a change-capture run that started " +
            std::to_string(ago) + "s ago. Its claim" + renewed + " lapses by itself in about " +
            std::to_string(claim->secs_left) +
            "s, by this destination's own clock. They cannot share one destination: " +
            std::string(reason(blocker.peer.kind, blocker.me.kind, drain)) +
            ". If that run is still going, run them one at a time; a scheduler's own concurrency setting is the "
            "usual answer (Airflow max_active_runs=1, a cron flock). If it has stopped, this clears by itself once "
            "the claim lapses: the next run removes what it left and resumes from the watermark — nothing for you "
            "to do. To clear it now, make sure that run is stopped and remove " +
            blocker.name + ".");
    }
    return Error::locked(
        l + ": another quarry run is already loading " + std::string(these) + " — it started " + std::to_string(ago) +
        "s ago and is " +
        std::string(activity(blocker.peer.kind)) +
        ". They cannot share one destination: " + std::string(reason(blocker.peer.kind, blocker.me.kind, drain)) +
        ". Run them one at a time; a scheduler's own concurrency setting is the usual answer "
        "(Airflow max_active_runs=1, a cron flock). " +
        hint(blocker, claim));
}

}  // namespace quarry::guard
