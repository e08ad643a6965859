#pragma once
// The statements of `_quarry_lease` on BigQuery, one definition for both
// sides of a claim: the change capture opens, renews and reads its rows
// here, and the peer guard (guard.h) reads, collects and closes them with
// the same key match.
//
// Values go into the texts through `sql_str`; table names are full names
// whose parts passed `bq_ident`.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sink/bq/conn.h"

namespace quarry::sink::bigquery {

inline constexpr std::string_view kLeaseTable = "_quarry_lease";

// dest_key STRING, token STRING, expires_at TIMESTAMP, collected BOOL.
[[nodiscard]] Json lease_schema_fields();

// " WHERE dest_key = '{key}' AND token = '{token}'": one claim's row.
[[nodiscard]] std::string lease_key_match(std::string_view dest_key, std::string_view token);

// The script that opens a run's claims: the fence table with its one
// unclaimed row (kept when the run opened before), then the run's lease rows
// replaced by one uncollected row per key expiring `ttl_secs` from now.
[[nodiscard]] std::string lease_open_script(std::string_view fence_fq, std::string_view lease_fq,
                                            std::string_view token, std::span<const std::string> keys,
                                            uint64_t ttl_secs);
// Pushes every uncollected row of the run `ttl_secs` forward.
[[nodiscard]] std::string lease_renew_sql(std::string_view lease_fq, uint64_t ttl_secs, std::string_view token);
// The keys of the run's rows that no other run collected.
[[nodiscard]] std::string lease_unclaimed_sql(std::string_view lease_fq, std::string_view token);

// The run's claims on `keys`: the dataset and the lease table where missing,
// then the opening script. When the script fails the fence table is deleted
// again (its own failure ignored) and the script's failure is thrown.
void lease_open(const BqConn& conn, std::span<const std::string> keys, std::string_view token, uint64_t ttl_secs,
                const platform::CancelToken& cancel);
// One statement for every uncollected claim of the run; counts 1.
[[nodiscard]] uint64_t lease_renew(const BqConn& conn, std::string_view token, uint64_t ttl_secs,
                                   const platform::CancelToken& cancel);
// The keys whose rows of the run no other run collected, in answer order.
[[nodiscard]] std::vector<std::string> lease_unclaimed(const BqConn& conn, std::string_view token,
                                                       const platform::CancelToken& cancel);
// The end of the run: its fence table goes (a missing one is no error).
void close_run(const BqConn& conn, std::string_view token, const platform::CancelToken& cancel);

}  // namespace quarry::sink::bigquery
