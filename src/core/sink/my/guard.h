#pragma once
// The peer guard's store on a MySQL destination.
//
// Markers are empty MEMORY tables, working objects are base tables found in
// information_schema by name pattern, and claims are rows of `_quarry_lease`
// in the destination database, which the change-capture side creates and
// renews; this store only reads, marks and deletes them, and takes a missing
// table for no claim. The claim waits at most a second for the row's lock,
// and that setting never leaves with the pooled connection.
//
// For a change-capture call (`lock_wait` set) the claim statements wait for
// the lease table's metadata lock no longer than its follow's statements
// (mysql::follow_lock_wait): a claim read or taken whose wait ran out is
// tried again and then fails the call with Locked naming who holds the
// table (bookkeeping_wait.h). Its claim's give-back at the end waits a
// second at most, as the rest of the give-back does: one the table's holder
// keeps from it is left to lapse, with a note that names the holder.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/coord/guard.h"
#include "core/sink/my/sink.h"
#include "platform/cancel.h"

namespace quarry::sink {

class MyGuard final : public guard::GuardStore {
public:
    // `lock_wait`: the seconds a change-capture call's claim statements wait
    // for a lock; 0 (a bulk run's guard): the server's own limit.
    explicit MyGuard(MySqlShared shared, uint64_t lock_wait = 0) : shared_(std::move(shared)), lock_wait_(lock_wait) {}

    [[nodiscard]] size_t limit() const override { return 64; }
    [[nodiscard]] std::string dest_label(std::string_view table) const override;
    [[nodiscard]] std::vector<naming::Artifact> scan_kinds() const override;
    [[nodiscard]] std::vector<guard::Listed> list(std::string_view table, std::span<const naming::Artifact> kinds,
                                                  const platform::CancelToken& cancel) override;
    void create_marker(std::string_view name, const platform::CancelToken& cancel) override;
    void drop_object(std::string_view name, const platform::CancelToken& cancel) override;
    [[nodiscard]] std::optional<guard::ClaimState> lease_get(std::string_view dest_key, std::string_view token,
                                                             const platform::CancelToken& cancel) override;
    [[nodiscard]] guard::ClaimOutcome lease_claim(std::string_view dest_key, std::string_view token,
                                                  const platform::CancelToken& cancel) override;
    void lease_close(std::string dest_key, std::string token, const platform::CancelToken& cancel) noexcept override;

private:
    void exec(const std::string& sql, const platform::CancelToken& cancel) const;
    MySqlShared shared_;
    uint64_t lock_wait_ = 0;
};

namespace mysql {

// The lease table of `database`, quoted.
[[nodiscard]] std::string lease_t(std::string_view database);

}  // namespace mysql
}  // namespace quarry::sink
