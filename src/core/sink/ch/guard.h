#pragma once
// The peer guard's store on a ClickHouse destination.
//
// Markers are empty Memory tables, working tables are found in system.tables
// by name pattern, and claims are the insert-only rows of lease.h. Every name
// is bare, in the connection's database. With a cluster, markers are created
// and tables dropped on every node; the listing, the lease rows and the
// mutation checks stay on the node the connection reaches.
//
// Besides its markers and staging, a change-capture run leaves scratch
// tables: the key table of a window's deletes and the changelog scratch
// table. A mutation of the destination table may still read the key table
// (the delete of a run that stopped mid-window); dropping it under that
// mutation would leave the mutation failing for good and block every later
// one, so the sweep stops those mutations first and keeps the key table when
// it cannot.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/coord/guard.h"
#include "core/net/clickhouse.h"

namespace quarry::sink {

class ChGuard final : public guard::GuardStore {
public:
    // `cluster`: the destination's validated on_cluster option (none for
    // change capture). `ttl_secs`: the expiry of a collecting row.
    ChGuard(clickhouse::ChConn conn, std::optional<std::string> cluster, uint64_t ttl_secs);

    [[nodiscard]] size_t limit() const override;
    [[nodiscard]] std::string dest_label(std::string_view table) const override;
    // Lock, Staging, New.
    [[nodiscard]] std::vector<naming::Artifact> scan_kinds() const override;
    [[nodiscard]] std::vector<guard::Listed> list(std::string_view table, std::span<const naming::Artifact> kinds,
                                                  const platform::CancelToken& cancel) override;
    void create_marker(std::string_view name, const platform::CancelToken& cancel) override;
    // Throws Transfer "drop {name}: {failure}".
    void drop_object(std::string_view name, const platform::CancelToken& cancel) override;
    [[nodiscard]] std::optional<guard::ClaimState> lease_get(std::string_view dest_key, std::string_view token,
                                                             const platform::CancelToken& cancel) override;
    [[nodiscard]] guard::ClaimOutcome lease_claim(std::string_view dest_key, std::string_view token,
                                                  const platform::CancelToken& cancel) override;
    void lease_close(std::string dest_key, std::string token, const platform::CancelToken& cancel) noexcept override;
    // Drops run `token`'s key table (after stopping its readers) and its
    // changelog scratch table; the latter also when the former fails. Throws
    // the first failure.
    void sweep_run(std::string_view table, std::string_view token, const platform::CancelToken& cancel) override;
    [[nodiscard]] std::vector<naming::Artifact> sweep_kinds() const override { return {naming::Artifact::CdcDel, naming::Artifact::Cl}; }

    // Stops the unfinished mutations of `table` that mention `key_table`, as
    // written or as the server quotes it.
    // Throws Transfer, naming the KILL statement that clears it by hand, when
    // the server refuses to stop them.
    void kill_readers(std::string_view table, std::string_view key_table, const platform::CancelToken& cancel);

private:
    [[nodiscard]] std::string cluster_clause() const;

    clickhouse::ChConn conn_;
    std::optional<std::string> cluster_;
    uint64_t ttl_secs_;
};

}  // namespace quarry::sink
