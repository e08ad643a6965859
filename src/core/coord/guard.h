#pragma once
// The peer guard: keeps two runs from loading one destination table at the
// same time, without any coordinator.
//
// Every run first announces itself with marker objects at the destination,
// named from the table, its run token and a kind suffix; only then does it
// list the table's working objects and read the other runs' tokens back. A
// run that blocks this one and is alive makes it refuse with `Locked`. Since
// each run creates its markers before it lists, two runs that start at the
// same moment each see the other's marker and both refuse, rather than both
// load. A change-capture run also holds a time-limited claim (a lease row);
// once such a run stopped renewing it, the guard takes the claim over and
// removes that run's markers ("collects" it) instead of refusing. A bulk run
// is collected only on a destination whose markers its run renews (the
// object stores, `renews_markers`): elsewhere a timestamp cannot tell a
// crashed run from a slow one, so its leftovers are named to the user.
//
// Each destination serves the guard through a `GuardStore` over its own
// catalog or object listing. Calling order, the same for every caller:
// `announce`, then `check_peers` on the same table; at the end of the run
// `release`, and `Announced::abandon` on whatever `release` hands back.
//
// Operations that wait on the destination take a cancel token; clean-up
// (`release`, the give-back) should be handed one that has not fired, or the
// drops fail at once and the markers stay for the next run to name.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/common/error.h"
#include "core/common/naming.h"
#include "platform/cancel.h"

namespace quarry::guard {

// One working object found by `GuardStore::list`.
struct Listed {
    std::string name;    // as the destination lists it: what is matched and classified
    std::string handle;  // what `drop_object` takes and what messages tell the user to remove

    bool operator==(const Listed&) const = default;
};

// A run's claim on a table, as `lease_get` reads it.
struct ClaimState {
    // Whole seconds from the destination's present to the claim's expiry, by
    // the destination's own clock, rounded up: zero or negative once lapsed,
    // and the claim's time-to-live less this is how long ago it was renewed,
    // rounded down.
    int64_t secs_left = 0;
    bool collected = false;  // another run has already taken the claim over
    // The claim is the run's renewed markers (`renews_markers`), not a
    // lease row: a bulk run's.
    bool marker = false;

    bool operator==(const ClaimState&) const = default;
};

enum class ClaimOutcome : uint8_t {
    Taken = 0,   // the claim was lapsed or collected and is now marked collected by this call
    Busy = 1,    // its holder still holds it (row locked by the holder, or no longer lapsed)
    Absent = 2,  // no claim row, or no lease table
};

// The peer guard's operations on one destination. Every operation that talks
// to the destination throws quarry::Error on failure, except `lease_close`.
class GuardStore {
public:
    GuardStore() = default;
    GuardStore(const GuardStore&) = delete;
    GuardStore& operator=(const GuardStore&) = delete;
    virtual ~GuardStore() = default;

    // The longest name the destination accepts, in bytes.
    [[nodiscard]] virtual size_t limit() const = 0;
    // How the table is named in messages; also the key of its lease rows.
    [[nodiscard]] virtual std::string dest_label(std::string_view table) const = 0;
    // The kinds whose names `check_peers` lists. Default: Lock, Staging.
    [[nodiscard]] virtual std::vector<naming::Artifact> scan_kinds() const;
    // The kind under which a marker of `kind` is written. Default: the same.
    [[nodiscard]] virtual naming::Artifact spelling(naming::Artifact kind) const;

    // The existing objects whose names match the table's head + any token +
    // the suffix, for each kind in order.
    [[nodiscard]] virtual std::vector<Listed> list(std::string_view table, std::span<const naming::Artifact> kinds,
                                                   const platform::CancelToken& cancel) = 0;
    virtual void create_marker(std::string_view name, const platform::CancelToken& cancel) = 0;
    // Removes the object of that name (a `Listed::handle`, or a marker name).
    virtual void drop_object(std::string_view name, const platform::CancelToken& cancel) = 0;

    // The claim of run `token` on the table keyed `dest_key`, if any.
    [[nodiscard]] virtual std::optional<ClaimState> lease_get(std::string_view dest_key, std::string_view token,
                                                              const platform::CancelToken& cancel) = 0;
    // Takes over a lapsed or collected claim.
    [[nodiscard]] virtual ClaimOutcome lease_claim(std::string_view dest_key, std::string_view token,
                                                   const platform::CancelToken& cancel) = 0;
    // Deletes the run's claim row. Never fails: a claim that survives lapses.
    virtual void lease_close(std::string dest_key, std::string token, const platform::CancelToken& cancel) noexcept = 0;
    // Removes what run `token` left behind on the table besides its markers.
    // Default: nothing to remove.
    virtual void sweep_run(std::string_view table, std::string_view token, const platform::CancelToken& cancel);
    // The kinds of the working objects `sweep_run` removes, which a refusal
    // names beside a run's markers where they exist. Default: none.
    [[nodiscard]] virtual std::vector<naming::Artifact> sweep_kinds() const { return {}; }

    // Whether a bulk run's markers are its claim: the run renews them while
    // it lives (`renew_marker`), and `lease_get` reads how long ago a run
    // last showed life at the destination, so that a dead bulk run is
    // collected as a change-capture run whose claim lapsed. Default: no (a
    // bulk run is never collected; its leftovers are named).
    [[nodiscard]] virtual bool renews_markers() const { return false; }
    // Rewrites the marker `name` while it is still there, as `version` (when
    // given) left it: its new version, or none when it is gone or changed,
    // that is when another run collected it. Default: Transfer (only stores
    // whose `renews_markers` holds are asked).
    [[nodiscard]] virtual std::optional<std::string> renew_marker(std::string_view name,
                                                                  const std::optional<std::string>& version,
                                                                  const platform::CancelToken& cancel);
};

// One working object of another run that blocks this one.
struct Blocker {
    enum class Kind : uint8_t {
        Legacy,  // a token-less object from before runs carried tokens
        Peer,    // another run's object
    };
    Kind kind = Kind::Legacy;
    std::string name;  // the object's handle
    // Peer only: the other run, this run's own identity for the same kind,
    // and the kind the object was found under.
    naming::PeerRun peer;
    naming::PeerRun me;
    naming::Artifact artifact = naming::Artifact::Lock;

    [[nodiscard]] static Blocker legacy(std::string name);
    [[nodiscard]] static Blocker of_peer(std::string name, naming::PeerRun peer, naming::PeerRun me,
                                         naming::Artifact artifact);
};

// What a successful release gives: the claim it names, for `lease_close`.
struct Released {
    std::string label;
    std::string token;

    bool operator==(const Released&) const = default;
};

// The markers one run created on one destination table. It is owned by the
// caller until `release` succeeds or `abandon` gives up on it; dropping one
// before that is a bug and says so on standard error.
class Announced {
public:
    Announced(std::string label, std::string token, std::vector<std::string> names);
    Announced(Announced&& other) noexcept;
    Announced& operator=(Announced&& other) noexcept;
    Announced(const Announced&) = delete;
    Announced& operator=(const Announced&) = delete;
    ~Announced();

    [[nodiscard]] const std::string& label() const noexcept { return label_; }
    [[nodiscard]] const std::string& token() const noexcept { return token_; }
    // The marker names, in creation order.
    [[nodiscard]] const std::vector<std::string>& names() const noexcept { return names_; }
    [[nodiscard]] bool done() const noexcept { return done_; }

    // Gives up on the markers: they stay at the destination, where the next
    // run finds and names them. Warns on standard error.
    void abandon() &&;

private:
    friend std::variant<Released, Announced> release(GuardStore&, Announced, const platform::CancelToken&);
    void warn_if_dropped_unreleased() const noexcept;

    std::string label_;
    std::string token_;
    std::vector<std::string> names_;
    bool done_ = false;
};

// Creates the run's markers on the table: a bulk run's lock marker, or a
// change-capture run's lock and staging markers. When one creation fails, the
// markers already created are dropped (best effort) and its error is thrown.
[[nodiscard]] Announced announce(GuardStore& store, std::string_view table, const naming::RunId& run,
                                 const platform::CancelToken& cancel);

// A refusal of `check_peers`, as `blocker_error` tells it.
struct PeerRefusal {
    std::string label;
    Blocker blocker;  // its name: every object the peer left on the table, joined by ", "
    uint64_t now = 0;
    std::optional<ClaimState> claim;
    uint64_t ttl_secs = 0;
    std::string drain;
};

// Lists the table's working objects and refuses (Locked) while a run that
// blocks this one is alive; collects blocking change-capture runs whose claim
// has lapsed. With `drop_own`, drops this run's own leftover working objects
// (not its markers). Store failures are thrown unchanged. `drain`: for a
// change-capture run, why two of them from its source cannot share the
// table, as its change source words it (empty: what holds for every source).
//
// With `refusals`, a refusal is kept there instead of thrown, and the table's
// other blockers are still looked at: a group's run then tells every table's
// refusal at once (`group_refusal`).
void check_peers(GuardStore& store, std::string_view table, const naming::RunId& run, bool drop_own,
                 const platform::CancelToken& cancel, std::string_view drain = {},
                 std::vector<PeerRefusal>* refusals = nullptr);

// One refusal for the refusals of several tables: those of one peer run alike
// (its claim held, or not known) are told as one, naming every table and every
// object the run left on them, so that what one removal takes is said at once.
[[nodiscard]] Error group_refusal(std::span<const PeerRefusal> refusals);

// Drops every marker of the announcement, each attempted whatever the others
// gave. All dropped: the label and token. Otherwise the announcement comes
// back, to be abandoned. Never throws a store error.
[[nodiscard]] std::variant<Released, Announced> release(GuardStore& store, Announced announced,
                                                        const platform::CancelToken& cancel);

// `release`, and `abandon` on what comes back. Gives the label and token when
// every marker was dropped.
std::optional<Released> release_or_abandon(GuardStore& store, Announced announced, const platform::CancelToken& cancel);

// Whether `peer` blocks `me`: always, unless both are cursor runs (append or
// merge) reading sources of different hashes.
[[nodiscard]] bool peer_blocks(const naming::PeerRun& me, const naming::PeerRun& peer) noexcept;

// The refusal for a blocker on the table labelled `label`, `now` being the
// current Unix second (read after `claim`) and `claim` the peer's claim when
// one was read. `ttl_secs`: the lease time-to-live of this run, from which a
// claim's last renewal is told (0: not told); it is told only where it comes
// out no older than the peer run itself. `drain` as for `check_peers`.
// `several`: `label` names more than one table, each blocked alike.
[[nodiscard]] Error blocker_error(std::string_view label, const Blocker& blocker, uint64_t now,
                                  const std::optional<ClaimState>& claim, uint64_t ttl_secs = 0,
                                  std::string_view drain = {}, bool several = false);

}  // namespace quarry::guard
