#pragma once
// The peer guard's store on a BigQuery destination.
//
// Every marker and working object is a table of the destination dataset,
// found by listing the dataset's tables; claims are rows of `_quarry_lease`
// in the same dataset (lease.h), read with a query and taken with a DML
// script whose condition alone decides who wins (BigQuery applies it
// atomically). The change capture creates the lease table and its rows; this
// store only reads, marks and deletes them, and takes a missing table for no
// claim.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/coord/guard.h"
#include "core/sink/bq/conn.h"

namespace quarry::sink::bigquery {

class BqGuard final : public guard::GuardStore {
public:
    explicit BqGuard(BqConn conn) : conn_(std::move(conn)) {}

    [[nodiscard]] size_t limit() const override { return kNameLimit; }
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
    void sweep_run(std::string_view table, std::string_view token, const platform::CancelToken& cancel) override;
    [[nodiscard]] std::vector<naming::Artifact> sweep_kinds() const override { return {naming::Artifact::Cdc, naming::Artifact::Cl}; }

private:
    BqConn conn_;
};

// The one nullable INT64 column of a marker table.
[[nodiscard]] Json lock_schema_fields();

// The working-table name a listed table carries under (stem, tail): the
// name itself, or the name without a loader number ("_" and digits) behind
// the tail; none when it carries neither.
[[nodiscard]] std::optional<std::string> listed_as(std::string_view name, std::string_view stem, std::string_view tail);

}  // namespace quarry::sink::bigquery
