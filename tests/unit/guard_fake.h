/*
 * Answers the peer guard's storage calls from plain public fields, so a test sets up a situation,
 * runs the guard and reads the same fields afterwards. Listing, creating and dropping work on one
 * vector of bare names, while claims live in a separate map, and neither side updates the other.
 * Calls are logged before their injected failure is looked at, so an attempt that throws still
 * shows in the log. A forwarding wrapper lets other code own a store while the test keeps the
 * state behind it.
 */
#pragma once
// An in-memory destination for the peer guard: named objects in listing
// order, claim rows by (key, token), injected failures, and a log of every
// call that reached it.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/common/naming.h"
#include "core/coord/guard.h"
#include "live_token.h"

namespace quarry::testing {

// The change-capture run whose claims the tests of the peer guard and of the
// run's leases hold.
inline const std::string kToken = naming::token_at(naming::RunKind::LogBased, "src", 1'700'000'000, 7);

struct FakeClaim {
    // Zero and negative values both count as lapsed; lease_claim sees a claim as live from 1 up,
    // and then only if it is not collected.
    int64_t secs_left = 0;
    bool collected = false;
    // lease_get does not report this flag, so a caller learns of it from a Busy answer of
    // lease_claim.
    bool locked = false;  // held by the claim's run in an open apply unit
};

class MemStore final : public guard::GuardStore {
public:
    // The limit that list matches names with. It must be the one the test built its names with, or
    // shortened names may not be found.
    size_t lim = 63;
    std::vector<naming::Artifact> kinds = {naming::Artifact::Lock, naming::Artifact::Staging};
    bool lock_spelled_as_staging = false;
    std::vector<std::string> objects;  // bare names, in listing order
    std::map<std::pair<std::string, std::string>, FakeClaim> claims;
    std::set<std::string> fail_create;  // names
    // Compared with the exact string passed to drop_object. That call takes a handle or a bare
    // name, so an entry spelled one way does not fail a drop spelled the other way.
    std::set<std::string> fail_drop;    // handles
    std::optional<Error> fail_list, fail_lease_get, fail_sweep;
    std::optional<guard::ClaimOutcome> claim_answer;  // overrides the rows
    std::vector<std::string> log;

    // What `list` shows for a bare name, and what drop_object takes.
    static std::string handle(std::string_view name) { return "sales." + std::string(name); }

    bool has(std::string_view name) const {
        for (const auto& o : objects)
            if (o == name) return true;
        return false;
    }

    size_t limit() const override { return lim; }
    std::string dest_label(std::string_view table) const override { return "sales." + std::string(table); }
    std::vector<naming::Artifact> scan_kinds() const override { return kinds; }
    naming::Artifact spelling(naming::Artifact kind) const override {
        return lock_spelled_as_staging && kind == naming::Artifact::Lock ? naming::Artifact::Staging : kind;
    }

    // Results are grouped by kind in the order of ks, then by position in objects: with kinds
    // {Lock, Staging}, a lock comes out before a staging object that stands ahead of it.
    std::vector<guard::Listed> list(std::string_view table, std::span<const naming::Artifact> ks,
                                    const platform::CancelToken&) override {
        log.push_back("list");
        if (fail_list) throw *fail_list;
        std::vector<guard::Listed> out;
        for (naming::Artifact k : ks) {
            const auto [head, suffix] = naming::artifact_match(table, k, lim);
            // The length test keeps head and suffix from sharing characters: a head of 10 and a
            // suffix of 5 need a name of at least 15.
            for (const auto& o : objects)
                if (o.size() >= head.size() + suffix.size() && o.starts_with(head) && o.ends_with(suffix))
                    out.push_back({o, handle(o)});
        }
        return out;
    }

    void create_marker(std::string_view name, const platform::CancelToken&) override {
        log.push_back("create " + std::string(name));
        if (fail_create.count(std::string(name)))
            throw Error::transfer("announce run: no room for " + std::string(name));
        // Creating a name twice succeeds and leaves one entry at its first position.
        if (!has(name)) objects.emplace_back(name);
    }

    void drop_object(std::string_view name, const platform::CancelToken&) override {
        log.push_back("drop " + std::string(name));
        if (fail_drop.count(std::string(name))) throw Error::transfer("drop " + std::string(name) + ": in use");
        std::erase_if(objects, [&](const std::string& o) { return o == name || handle(o) == name; });
    }

    std::optional<guard::ClaimState> lease_get(std::string_view key, std::string_view token,
                                               const platform::CancelToken&) override {
        log.push_back("lease_get " + std::string(token));
        if (fail_lease_get) throw *fail_lease_get;
        auto it = claims.find({std::string(key), std::string(token)});
        if (it == claims.end()) return std::nullopt;
        return guard::ClaimState{it->second.secs_left, it->second.collected};
    }

    guard::ClaimOutcome lease_claim(std::string_view key, std::string_view token,
                                    const platform::CancelToken&) override {
        log.push_back("lease_claim " + std::string(token));
        // Answers before the rows are read and leaves them as they are, so a test can let
        // lease_get show a claim that is gone when lease_claim asks for it.
        if (claim_answer) return *claim_answer;
        auto it = claims.find({std::string(key), std::string(token)});
        if (it == claims.end()) return guard::ClaimOutcome::Absent;
        FakeClaim& c = it->second;
        // A collected claim can be taken again with time left: {200, true} gives Taken, {120,
        // false} gives Busy, and a locked row gives Busy even at -5.
        if (c.locked || (c.secs_left > 0 && !c.collected)) return guard::ClaimOutcome::Busy;
        c.collected = true;
        return guard::ClaimOutcome::Taken;
    }

    void lease_close(std::string key, std::string token, const platform::CancelToken&) noexcept override {
        log.push_back("lease_close " + token);
        claims.erase({key, token});
    }

    void sweep_run(std::string_view table, std::string_view token, const platform::CancelToken&) override {
        log.push_back("sweep " + std::string(table) + " " + std::string(token));
        if (fail_sweep) throw *fail_sweep;
    }
};

// A store that forwards to a MemStore the test keeps.
class Borrowed final : public guard::GuardStore {
public:
    explicit Borrowed(MemStore& s) : s_(s) {}
    size_t limit() const override { return s_.limit(); }
    std::string dest_label(std::string_view t) const override { return s_.dest_label(t); }
    std::vector<guard::Listed> list(std::string_view t, std::span<const naming::Artifact> k,
                                    const platform::CancelToken& c) override {
        return s_.list(t, k, c);
    }
    void create_marker(std::string_view n, const platform::CancelToken& c) override { s_.create_marker(n, c); }
    void drop_object(std::string_view n, const platform::CancelToken& c) override { s_.drop_object(n, c); }
    std::optional<guard::ClaimState> lease_get(std::string_view k, std::string_view t,
                                               const platform::CancelToken& c) override {
        return s_.lease_get(k, t, c);
    }
    guard::ClaimOutcome lease_claim(std::string_view k, std::string_view t, const platform::CancelToken& c) override {
        return s_.lease_claim(k, t, c);
    }
    void lease_close(std::string k, std::string t, const platform::CancelToken& c) noexcept override {
        s_.lease_close(std::move(k), std::move(t), c);
    }
    void sweep_run(std::string_view t, std::string_view tok, const platform::CancelToken& c) override {
        s_.sweep_run(t, tok, c);
    }

private:
    // Held by reference, so the MemStore must outlive this object.
    MemStore& s_;
};

}  // namespace quarry::testing
