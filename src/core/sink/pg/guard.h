#pragma once
// The peer guard's store on a PostgreSQL destination.
//
// Markers are empty unlogged tables, working objects are ordinary tables
// found in the catalog by name pattern, and claims are rows of
// `_quarry_lease` in the destination table's schema (lease_table.h holds its
// statements). The change-capture store creates that table and opens and
// renews its rows; this store only reads, marks and deletes them, and takes a
// missing table for no claim.
//
// Every statement runs on a pooled connection of its own outside any
// transaction, so each is atomic by itself; the claim never waits for a row
// lock (NOWAIT): a row held by a running apply unit reads as busy at once.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/coord/guard.h"
#include "platform/cancel.h"
#include "platform/pool.h"

namespace quarry::sink {

class PgGuard final : public guard::GuardStore {
public:
    // `schema`: the schema of the destination table, where markers, working
    // tables and the lease table are looked for and created. `limit`: that
    // of the names derived from the table (postgres::PgKeptName).
    PgGuard(platform::PgPool pool, std::string schema, size_t limit);

    [[nodiscard]] size_t limit() const override { return limit_; }
    [[nodiscard]] std::string dest_label(std::string_view table) const override;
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
    // `schema` and `name` each quoted as one identifier, joined by ".".
    [[nodiscard]] std::string qualified(std::string_view name) const;

    platform::PgPool pool_;
    std::string schema_;
    size_t limit_;
};

namespace postgres {

// The claim of run `token` on `dest_key` in the schema's lease table; none
// when there is no such row or no lease table. Throws Transfer "lease read: {}".
[[nodiscard]] std::optional<guard::ClaimState> lease_get(const platform::PgPool& pool, std::string_view schema,
                                                         std::string_view dest_key, std::string_view token,
                                                         const platform::CancelToken& cancel);

// Whether a failure says the lease table does not exist: SQLSTATE 42P01,
// else (no code, or another one) the server's wording.
[[nodiscard]] bool no_lease_table(const platform::PgError& err) noexcept;

// `text` with "\", "_" and "%" escaped for LIKE's default escape character.
[[nodiscard]] std::string like_literal(std::string_view text);

}  // namespace postgres
}  // namespace quarry::sink
