#pragma once
// The claims of a change-capture run on its destination tables, as far as
// giving a run back needs them.
//
// The change-capture destination adapter implements both interfaces for every
// destination kind; the lease machinery of change capture (opening, renewing
// and checking claims, write units under them) adds its operations here.

#include <memory>
#include <string>
#include <string_view>

#include "core/coord/guard.h"
#include "platform/cancel.h"

namespace quarry::lease {

// A member table's peer-guard store, with the name under which the store
// addresses that table.
struct TableGuard {
    std::unique_ptr<guard::GuardStore> store;
    std::string table;
};

// Write units under the run's claims.
class Fence {
public:
    Fence() = default;
    Fence(const Fence&) = delete;
    Fence& operator=(const Fence&) = delete;
    virtual ~Fence() = default;

    // The guard store of the member table's destination and its name there.
    [[nodiscard]] virtual TableGuard guard(std::string_view table) = 0;
};

// The claims themselves.
class LeaseStore {
public:
    LeaseStore() = default;
    LeaseStore(const LeaseStore&) = delete;
    LeaseStore& operator=(const LeaseStore&) = delete;
    virtual ~LeaseStore() = default;

    // Removes what belongs to run `token` as a whole at the destination
    // (nothing for most kinds). Throws quarry::Error.
    virtual void close_run(std::string_view token, const platform::CancelToken& cancel) = 0;
};

}  // namespace quarry::lease
