#pragma once
// The `_quarry_lease` table of one PostgreSQL schema: the claims of the runs
// that write the tables of that schema, one row per (lease key, run token)
// whose expiry the server's clock computes. The change-capture store opens,
// renews and proves its claims here, and the peer guard reads, collects and
// closes the same rows; every statement on the table is written here once.
//
// Statements throw platform::PgError; each caller words the failure (a
// missing table reads as no claim to the guard, as a lost one to a unit).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/coord/guard.h"
#include "platform/cancel.h"
#include "platform/pool.h"
#include "platform/pq.h"

namespace quarry::sink::postgres {

// Drops the table `name` (quoted, schema-qualified) when it holds no row and
// no other session uses it: the table taken whole, without waiting, for the
// look and the drop. Best effort: a table in use, or one the drop fails on,
// stays.
void drop_if_empty(const platform::PgPool& pool, std::string_view name, const platform::CancelToken& cancel) noexcept;

class LeaseTable {
public:
    explicit LeaseTable(std::string_view schema);

    // The quoted schema (one identifier even when it holds dots), "." and
    // the quoted `_quarry_lease`.
    [[nodiscard]] const std::string& name() const noexcept { return name_; }

    // ---- the claims of a run ----
    // Creates the table where missing; one another run created meanwhile is
    // as good. True when it was missing.
    bool create(const platform::PgPool& pool, const platform::CancelToken& cancel) const;
    // One claim of `token` per key, expiring `ttl` seconds from now; an
    // existing claim stays as it is.
    void open(const platform::PgPool& pool, std::span<const std::string> keys, std::string_view token,
              std::string_view ttl, const platform::CancelToken& cancel) const;
    // Extends the token's uncollected claims of `keys` by `ttl` seconds,
    // skipping (never waiting for) a row that a unit holds; the count
    // extended.
    [[nodiscard]] uint64_t renew(const platform::PgPool& pool, std::span<const std::string> keys,
                                 std::string_view token, std::string_view ttl,
                                 const platform::CancelToken& cancel) const;
    // The keys of the token's claims that are not collected.
    [[nodiscard]] std::vector<std::string> unclaimed(const platform::PgPool& pool, std::string_view token,
                                                     const platform::CancelToken& cancel) const;

    // ---- inside a unit's transaction ----
    // The query that locks the token's uncollected claim until the
    // transaction ends (parameters key, token), and what its answer says:
    // the milliseconds the claim has left by the destination's clock (below
    // 0 once lapsed), none when there is no such claim.
    [[nodiscard]] std::string hold_sql() const;
    [[nodiscard]] static std::optional<int64_t> held_left(const platform::PgResult& answer);
    // The query that proves the held claim uncollected, and with `extend`
    // also extends it by `ttl` seconds from the statement's own time; one
    // row when it holds. Its parameters are key, token (and ttl), numbered
    // from `first`.
    [[nodiscard]] std::string proof_sql(bool extend, int first) const;
    // Runs that query on its own; whether the claim holds.
    [[nodiscard]] bool prove(platform::PgConn& tx, std::string_view key, std::string_view token, bool extend,
                             std::string_view ttl, const platform::CancelToken& cancel) const;
    // Extends the held claim by `ttl` seconds from the statement's own time;
    // false when it is gone or collected.
    [[nodiscard]] bool extend(platform::PgConn& tx, std::string_view key, std::string_view token, std::string_view ttl,
                              const platform::CancelToken& cancel) const;

    // ---- the peer guard ----
    // The claim's seconds left and collected mark; none without a row.
    [[nodiscard]] std::optional<guard::ClaimState> read(const platform::PgPool& pool, std::string_view key,
                                                        std::string_view token,
                                                        const platform::CancelToken& cancel) const;
    // Marks a lapsed (or already collected) claim collected without waiting
    // for its row (NOWAIT: a held row fails with 55P03); whether it did.
    [[nodiscard]] bool collect(const platform::PgPool& pool, std::string_view key, std::string_view token,
                               const platform::CancelToken& cancel) const;
    // Deletes the claim.
    void close(const platform::PgPool& pool, std::string_view key, std::string_view token,
               const platform::CancelToken& cancel) const;

private:
    std::string name_;
};

}  // namespace quarry::sink::postgres
