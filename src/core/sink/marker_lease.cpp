#include "core/sink/marker_lease.h"

#include <mutex>
#include <utility>

#include "core/coord/lease.h"

namespace quarry::sink {

struct MarkerRenewal::Markers {
    std::mutex mu;
    std::unique_ptr<guard::GuardStore> store;
    std::vector<std::string> names;
    std::vector<std::optional<std::string>> versions;  // as the last rewrite left each
    std::string label;
    uint64_t ttl_secs = 0;
    bool lost = false;

    // Rewrites each marker; true while none was found gone. Store failures
    // are thrown.
    bool renew(const platform::CancelToken& cancel) {
        std::lock_guard lock(mu);
        for (size_t i = 0; i < names.size() && !lost; ++i) {
            std::optional<std::string> now = store->renew_marker(names[i], versions[i], cancel);
            if (!now) {
                lost = true;
                break;
            }
            versions[i] = std::move(now);
        }
        return !lost;
    }
};

MarkerLeaseStore::MarkerLeaseStore(std::unique_ptr<ObjectStore> store, std::string folder, uint64_t ttl_secs)
    : store_(std::move(store)), folder_(std::move(folder)), ttl_secs_(ttl_secs) {}

const std::vector<ListedObject>& MarkerLeaseStore::listing(const platform::CancelToken& cancel) {
    listed_ = store_->list(folder_, cancel);
    return *listed_;
}

std::optional<guard::ClaimState> MarkerLeaseStore::claim_in(const std::vector<ListedObject>& listed,
                                                            std::string_view token) const {
    std::optional<int64_t> now;
    std::optional<int64_t> last;
    for (const ListedObject& o : listed) {
        // Without the store's times there is no telling a dead run from a
        // slow one: no claim, so the run's objects are named instead.
        if (!o.modified) return std::nullopt;
        if (!now || *o.modified > *now) now = o.modified;
        const std::optional<std::string> of = owner(o.key);
        if (of && *of == token && (!last || *o.modified > *last)) last = o.modified;
    }
    if (!last) return std::nullopt;
    const int64_t idle_secs = (*now - *last) / 1000000;
    return guard::ClaimState{static_cast<int64_t>(ttl_secs_) - idle_secs, false, true};
}

std::optional<guard::ClaimState> MarkerLeaseStore::lease_get(std::string_view /*dest_key*/, std::string_view token,
                                                             const platform::CancelToken& cancel) {
    if (!listed_) listing(cancel);
    return claim_in(*listed_, token);
}

guard::ClaimOutcome MarkerLeaseStore::lease_claim(std::string_view /*dest_key*/, std::string_view token,
                                                  const platform::CancelToken& cancel) {
    const std::vector<ListedObject>& listed = listing(cancel);
    bool left = false;
    for (const ListedObject& o : listed) left = left || owner(o.key) == token;
    // Gone meanwhile (the run ended, or another run collected it): nothing
    // of it is left to wait for.
    if (!left) return guard::ClaimOutcome::Taken;
    const std::optional<guard::ClaimState> now = claim_in(listed, token);
    return now && now->secs_left <= 0 ? guard::ClaimOutcome::Taken : guard::ClaimOutcome::Busy;
}

std::optional<std::string> MarkerLeaseStore::renew_marker(std::string_view name,
                                                          const std::optional<std::string>& version,
                                                          const platform::CancelToken& cancel) {
    const std::string key = marker_object(name);
    std::optional<std::string> at = version;
    if (!at || at->empty()) at = store_->version(key, cancel);
    if (!at) return std::nullopt;
    return store_->write_if(key, marker_body(), at, cancel);
}

MarkerRenewal::MarkerRenewal(std::shared_ptr<Markers> markers) : markers_(std::move(markers)) {}

std::unique_ptr<MarkerRenewal> MarkerRenewal::start(std::unique_ptr<guard::GuardStore> store,
                                                    std::vector<std::string> names, std::string label,
                                                    uint64_t ttl_secs) {
    auto markers = std::make_shared<Markers>();
    markers->store = std::move(store);
    markers->versions.resize(names.size());
    markers->names = std::move(names);
    markers->label = std::move(label);
    markers->ttl_secs = ttl_secs;
    std::unique_ptr<MarkerRenewal> renewal(new MarkerRenewal(markers));
    renewal->keeper_.emplace(lease::Keeper::every(lease::renew_period(ttl_secs), [markers](const auto& cancel) {
        try {
            (void)markers->renew(cancel);
        } catch (const Error&) {
            // Tried again next period; a run that cannot reach its store for
            // the whole time-to-live may be collected, and then learns so.
        }
    }));
    return renewal;
}

MarkerRenewal::~MarkerRenewal() = default;

void MarkerRenewal::hold(const platform::CancelToken& cancel) {
    if (markers_->renew(cancel)) return;
    throw Error::locked(markers_->label + ": another run took this run for dead and collected its marker (it found it "
                        "unrenewed for " + std::to_string(markers_->ttl_secs) +
                        "s on the destination's own clock) — this run's rows were not published; re-run");
}

}  // namespace quarry::sink
