#pragma once
// The claim of a bulk run on a destination that keeps no lease rows (the
// object stores: S3, Cloud Storage, an Iceberg table's metadata folder): its
// marker objects are its claim. A live run rewrites its markers every tenth
// of the lease time-to-live (`renew_marker`, through the staging sequence's
// keeper), so the newest time at which any object of a run was written, on
// the store's own clock, says when that run last showed life. Once that lies
// the time-to-live back, the peer guard takes the run for dead and collects
// it: `sweep_run` removes its working objects, then its markers go.
//
// A run that was only slow finds its marker gone at its next renewal: the
// rewrite is conditional, so it never brings a collected marker back, and
// the run checks its marker once more right before the step after which its
// rows would be published, refusing to publish without it.
//
// The store's present is the newest write time in the same listing: the
// listing runs after this run wrote its own marker, so no clock but the
// store's ever enters the reckoning.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/coord/guard.h"
#include "core/coord/keeper.h"
#include "core/sink/object_store.h"

namespace quarry::sink {

class MarkerLeaseStore : public guard::GuardStore {
public:
    // `folder`: the prefix under which every marker and working object of a
    // run on this table lies.
    MarkerLeaseStore(std::unique_ptr<ObjectStore> store, std::string folder, uint64_t ttl_secs);

    [[nodiscard]] bool renews_markers() const final { return true; }
    // From the last listing (`listing`), made when none was.
    [[nodiscard]] std::optional<guard::ClaimState> lease_get(std::string_view dest_key, std::string_view token,
                                                             const platform::CancelToken& cancel) final;
    // From a fresh listing: `Taken` while the run is still idle past the
    // time-to-live (or has left nothing), `Busy` once it showed life again.
    // Nothing is written: the collection that follows is what takes over.
    [[nodiscard]] guard::ClaimOutcome lease_claim(std::string_view dest_key, std::string_view token,
                                                  const platform::CancelToken& cancel) final;
    // No row to close: the markers are dropped by the release.
    void lease_close(std::string /*dest_key*/, std::string /*token*/,
                     const platform::CancelToken& /*cancel*/) noexcept final {}
    [[nodiscard]] std::optional<std::string> renew_marker(std::string_view name,
                                                          const std::optional<std::string>& version,
                                                          const platform::CancelToken& cancel) final;

protected:
    // Lists the folder and keeps the listing for the claim reads that follow.
    const std::vector<ListedObject>& listing(const platform::CancelToken& cancel);
    [[nodiscard]] const ObjectStore& objects() const noexcept { return *store_; }
    [[nodiscard]] const std::string& folder() const noexcept { return folder_; }

    // The run token the object `key` (under the folder) belongs to.
    [[nodiscard]] virtual std::optional<std::string> owner(std::string_view key) const = 0;
    // The object key of the marker `name`.
    [[nodiscard]] virtual std::string marker_object(std::string_view name) const = 0;
    // What a marker object holds.
    [[nodiscard]] virtual std::string marker_body() const = 0;

private:
    // The claim of run `token` in `listed`: the time-to-live less the seconds
    // from the run's newest object to the listing's newest one. None when no
    // object listed is the run's, or when the listing gives no write times.
    [[nodiscard]] std::optional<guard::ClaimState> claim_in(const std::vector<ListedObject>& listed,
                                                            std::string_view token) const;

    std::unique_ptr<ObjectStore> store_;
    std::string folder_;
    uint64_t ttl_secs_;
    std::optional<std::vector<ListedObject>> listed_;
};

// The renewal of one run's markers on a store whose markers are its claim:
// a keeper rewrites them every tenth of the time-to-live, and `hold` once
// more right before the run's rows become the table's. Stopped when dropped.
class MarkerRenewal {
public:
    // Starts renewing `names` through `store` (one of its own: the keeper's
    // thread uses it), for the table `label` names in messages.
    [[nodiscard]] static std::unique_ptr<MarkerRenewal> start(std::unique_ptr<guard::GuardStore> store,
                                                              std::vector<std::string> names, std::string label,
                                                              uint64_t ttl_secs);
    MarkerRenewal(const MarkerRenewal&) = delete;
    MarkerRenewal& operator=(const MarkerRenewal&) = delete;
    ~MarkerRenewal();

    // Renews every marker now. Throws Locked when another run collected one
    // (its rewrite found it gone): the run must not publish. A store that
    // cannot be reached throws its own error.
    void hold(const platform::CancelToken& cancel);

private:
    struct Markers;
    explicit MarkerRenewal(std::shared_ptr<Markers> markers);

    std::shared_ptr<Markers> markers_;
    std::optional<lease::Keeper> keeper_;
};

}  // namespace quarry::sink
