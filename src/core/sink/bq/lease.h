#pragma once
// The `_quarry_lease` table of one BigQuery dataset: the claims of the runs
// that write the tables of that dataset, one row per (lease key, run token)
// whose expiry BigQuery's clock computes. The change capture opens, renews
// and reads its claims here, and the peer guard (guard.h) reads, collects and
// closes the same rows; every statement on the table is written here once.
//
// Values go into the texts through `sql_str`; the table's name is a full
// name whose parts passed `bq_ident`.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/coord/guard.h"
#include "core/sink/bq/conn.h"

namespace quarry::sink::bigquery {

inline constexpr std::string_view kLeaseTable = "_quarry_lease";
// What a statement refused for a lost claim raises, for its caller to tell
// from other failures.
inline constexpr std::string_view kLeaseLost = "quarry-lease-lost";

class LeaseTable {
public:
    // The table of `lease_fq`, a full name as `BqConn::fq` gives it.
    explicit LeaseTable(std::string lease_fq) : name_(std::move(lease_fq)) {}
    // The table of the connection's dataset.
    [[nodiscard]] static LeaseTable of(const BqConn& conn) { return LeaseTable(conn.fq(kLeaseTable)); }

    [[nodiscard]] const std::string& name() const noexcept { return name_; }
    // dest_key STRING, token STRING, expires_at TIMESTAMP, collected BOOL.
    [[nodiscard]] static Json fields();

    // ---- the texts ----
    // The script that opens a run's claims: the fence table with its one
    // unclaimed row (kept when the run opened before), then the run's rows
    // replaced by one uncollected row per key expiring `ttl_secs` from now.
    [[nodiscard]] std::string open_script(std::string_view fence_fq, std::string_view token,
                                          std::span<const std::string> keys, uint64_t ttl_secs) const;
    // Pushes every uncollected row of the run `ttl_secs` forward.
    [[nodiscard]] std::string renew_sql(uint64_t ttl_secs, std::string_view token) const;
    // The keys of the run's rows that no other run collected.
    [[nodiscard]] std::string unclaimed_sql(std::string_view token) const;
    // One claim's (seconds left, collected).
    [[nodiscard]] std::string read_sql(std::string_view key, std::string_view token) const;
    // Marks one claim collected when it has lapsed (or was collected already).
    [[nodiscard]] std::string collect_sql(std::string_view key, std::string_view token) const;
    // Deletes one claim.
    [[nodiscard]] std::string close_sql(std::string_view key, std::string_view token) const;
    // An ASSERT that the run still holds what a statement after it may
    // change: its fence unclaimed, and every distinct key of `keys` with an
    // uncollected row of the run that outlives `spare_secs`. A failed one
    // raises the lease-lost marker.
    [[nodiscard]] std::string held_assert_sql(std::string_view fence_fq, std::string_view token,
                                              std::span<const std::string> keys, uint64_t spare_secs) const;

    // ---- the claims of a run ----
    // The dataset and the table where missing, then the opening script. When
    // the script fails the fence table is deleted again (its own failure
    // ignored) and the script's failure is thrown.
    void open(const BqConn& conn, std::span<const std::string> keys, std::string_view token, uint64_t ttl_secs,
              const platform::CancelToken& cancel) const;
    // One statement for every uncollected claim of the run; counts 1.
    [[nodiscard]] uint64_t renew(const BqConn& conn, std::string_view token, uint64_t ttl_secs,
                                 const platform::CancelToken& cancel) const;
    // The keys whose rows of the run no other run collected, in answer order.
    [[nodiscard]] std::vector<std::string> unclaimed(const BqConn& conn, std::string_view token,
                                                     const platform::CancelToken& cancel) const;

    // ---- the peer guard ----
    // The claim's seconds left and collected mark; none without a row, a
    // table or a dataset.
    [[nodiscard]] std::optional<guard::ClaimState> read(const BqConn& conn, std::string_view key,
                                                        std::string_view token,
                                                        const platform::CancelToken& cancel) const;
    // Runs the collect; false when there is no table to collect from.
    [[nodiscard]] bool collect(const BqConn& conn, std::string_view key, std::string_view token,
                               const platform::CancelToken& cancel) const;
    void close(const BqConn& conn, std::string_view key, std::string_view token,
               const platform::CancelToken& cancel) const;

private:
    std::string name_;
};

// The end of the run: its fence table goes (a missing one is no error).
void close_run(const BqConn& conn, std::string_view token, const platform::CancelToken& cancel);

}  // namespace quarry::sink::bigquery
