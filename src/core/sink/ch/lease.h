#pragma once
// The claims of change-capture runs on a ClickHouse destination: rows of
// `_quarry_lease` in the connection's database. Rows are only ever inserted;
// the row with the greatest `seq` of a (dest_key, token) pair is the claim's
// state, and every reader takes it with argMax over `seq`. A collected or
// closed claim's row carries 2^62 on top of its microseconds, so it outranks
// any renewal its old holder still manages to write afterwards.
//
// Every time is the server's (now64(6)): the client clock never decides
// whether a claim has lapsed. Keys and tokens go into the statements through
// ch_str. The peer guard (guard.h) and the change-capture store both work the
// rows through these functions, and every statement that reads or tests a
// claim takes its text from here.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/coord/guard.h"
#include "core/net/clickhouse.h"

namespace quarry::platform {
class CancelToken;
}

namespace quarry::sink {

inline constexpr std::string_view kChLeaseTable = "_quarry_lease";
// Added to the `seq` of a collecting or closing row.
inline constexpr uint64_t kChCollectedRank = uint64_t{1} << 62;

// The lease key of `table` (bare) on the connection's database:
// "{database}.{table}", the guard's label of the table as well.
[[nodiscard]] std::string ch_lease_key(const clickhouse::ChConn& conn, std::string_view table);

// Creates the lease table when it is missing.
void ensure_lease_table(const clickhouse::ChConn& conn, const platform::CancelToken& cancel);
// Takes a table TTL off the lease table, which would otherwise let the
// server delete claim rows by their expiry. Looked at once per process for
// each server and database, and again after a failure.
void remove_lease_ttl(const clickhouse::ChConn& conn, const platform::CancelToken& cancel);

// Inserts one row of the claim: expiring `seconds` after the server's now,
// or already expired (at 1970) for negative seconds; `collected` ranks it
// above every uncollected row. Ensures the table and its lack of a TTL first.
// Failures of the statements are thrown unchanged.
void lease_write(const clickhouse::ChConn& conn, std::string_view key, std::string_view token, int64_t seconds,
                 bool collected, const platform::CancelToken& cancel);

// The claim of `token` on `key`: none without a row or without the lease
// table; otherwise its seconds left by the server's clock and whether it is
// collected.
[[nodiscard]] std::optional<guard::ClaimState> lease_get(const clickhouse::ChConn& conn, std::string_view key,
                                                         std::string_view token, const platform::CancelToken& cancel);
// The claim that a lease_get answer states. The answer is read leniently,
// never as an error: seconds that do not read count as 0 (lapsed), a
// collected flag that does not read as not collected, and an answer without
// its row count (fewer than three fields) as no claim.
[[nodiscard]] std::optional<guard::ClaimState> claim_of_answer(std::string_view answer) noexcept;

// Collects a claim whose time ran out (0 or fewer seconds left) by writing
// its collecting row, expiring `ttl_secs` from now. None without a claim;
// true while the claim is held; false once it is collected, before or by
// this call. It reads and then writes: two runs collecting one claim at the
// same moment both write a collecting row and both answer false.
[[nodiscard]] std::optional<bool> lease_claim(const clickhouse::ChConn& conn, std::string_view key,
                                              std::string_view token, uint64_t ttl_secs,
                                              const platform::CancelToken& cancel);

// One renewal row, `ttl_secs` from now, written by the server only while the
// claim has rows and its latest is uncollected. The rows the server reports
// written (1, or 0 for a collected or absent claim); none without a summary.
// Neither creates the lease table nor looks at its TTL.
[[nodiscard]] std::optional<uint64_t> lease_renew(const clickhouse::ChConn& conn, std::string_view key,
                                                  std::string_view token, uint64_t ttl_secs,
                                                  const platform::CancelToken& cancel);

// ---- claim conditions, for the server to test inside a statement ----
// True while `token` holds `key`: the claim has rows and its latest is
// uncollected, and with `spare_secs` its expiry is more than that many seconds
// past the server's now.
[[nodiscard]] std::string lease_held_sql(std::string_view key, std::string_view token,
                                         std::optional<uint64_t> spare_secs);
// `dest_key` (a column of the statement) is a key that `token` holds with more
// than `spare_secs` seconds to spare, as lease_held_sql.
[[nodiscard]] std::string lease_held_keys_sql(std::string_view token, uint64_t spare_secs);
// One row per uncollected claim of `token` among `keys` (not empty): its
// latest expiry, as `e`.
[[nodiscard]] std::string lease_expiries_sql(std::span<const std::string> keys, std::string_view token);
// The keys of `token`'s uncollected claims, one a line, in key order.
[[nodiscard]] std::string lease_unclaimed_sql(std::string_view token);

}  // namespace quarry::sink
