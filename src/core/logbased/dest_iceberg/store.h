#pragma once
// The Iceberg store of a change-capture destination and its apply unit.
//
// An Iceberg destination keeps no bookkeeping table or object: a member's
// state is the watermark property pair in its table's properties, written
// by the same commit that adds a window's files, and the run's claims live
// only in this process (`opened`). What the destination keeps to be known
// by (ChangeStore::kept_identity) is a property of its namespace,
// "quarry.destination", where the catalog takes namespace properties. No
// marker is written either: the store's guard (`Unguarded`) sees nothing and
// creates nothing. Markers would never be collected on a destination without
// leases, so a drain killed hard would block its own restart; two writers of
// one table instead meet in the catalog's commit requirements, where a window
// commit retries on top of the other writer's snapshot and a watermark-only
// commit fails when the table was replaced.
//
// A unit (`IceUnit`) changes no table until it closes: the apply stages one
// window of one table in it (or the parts of a transaction too big to hold,
// each part's files stored once the next part comes, none named by the
// table yet), and the close commits it together with its carrier mark (the
// parts as snapshots of their own, all in one commit), then stores or clears
// the unit's other marks with property-only commits, one after another,
// stopping at the first failure. A unit dropped unclosed leaves the files of
// its stored parts in the table's data folder, named by no snapshot.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/coord/guard.h"
#include "core/logbased/change_store.h"
#include "core/sink/iceberg/iceberg_conn.h"
#include "core/sink/iceberg/iceberg_window.h"

namespace quarry::logbased::dest_iceberg {

namespace ice = sink::iceberg;

// One window staged in a unit, with what its commit needs: the last part
// of a transaction that came in parts, after the parts already stored.
struct Staged {
    ice::CdcBound bound;
    std::string table;  // the destination name, as the apply received it
    ice::CdcWindow window;
    size_t key_index = 0;  // the key column among the layout's columns
    std::vector<ice::StoredPart> earlier;
};

// One apply unit: used by one thread at a time.
class IceUnit final : public ChangeUnit {
public:
    IceUnit(const ice::IcebergConn& conn, ice::TableUuids& uuids) : conn_(&conn), uuids_(&uuids) {}
    IceUnit(IceUnit&&) noexcept = default;

    // Parks `window` of `table` in the unit. A window of the same table
    // there already is an earlier part of the same transaction: its files
    // are stored now, so that the unit holds one part in memory. Transfer
    // "internal: …: a second window staged in one unit …" for another
    // table's window (the unit keeps its own); InvalidInput when the table's
    // schema changed between two parts.
    void stage(std::string_view table, ice::CdcBound bound, size_t key_index, ice::CdcWindow window,
               const platform::CancelToken& cancel);

    [[nodiscard]] const std::optional<Staged>& staged() const noexcept { return staged_; }
    [[nodiscard]] const ice::IcebergConn& conn() const noexcept { return *conn_; }
    // The uuids of the store's tables, as the run first saw them.
    [[nodiscard]] ice::TableUuids& uuids() const noexcept { return *uuids_; }

private:
    friend class IceStore;
    const ice::IcebergConn* conn_;
    ice::TableUuids* uuids_;
    std::optional<Staged> staged_;
};

// The position of the first Set mark whose table, after its last ".",
// equals `table` after its last "."; none without one. Clear marks never
// match.
[[nodiscard]] std::optional<size_t> carrier(std::string_view table, std::span<const lease::Watermark> marks);

// The guard store of an Iceberg change-capture run: every answer at once,
// nothing read or written.
class Unguarded final : public guard::GuardStore {
public:
    [[nodiscard]] size_t limit() const override { return 1024; }
    [[nodiscard]] std::string dest_label(std::string_view table) const override { return std::string(table); }
    [[nodiscard]] std::vector<guard::Listed> list(std::string_view /*table*/,
                                                  std::span<const naming::Artifact> /*kinds*/,
                                                  const platform::CancelToken& /*cancel*/) override {
        return {};
    }
    void create_marker(std::string_view /*name*/, const platform::CancelToken& /*cancel*/) override {}
    void drop_object(std::string_view /*name*/, const platform::CancelToken& /*cancel*/) override {}
    [[nodiscard]] std::optional<guard::ClaimState> lease_get(std::string_view /*dest_key*/, std::string_view /*token*/,
                                                             const platform::CancelToken& /*cancel*/) override {
        return std::nullopt;
    }
    [[nodiscard]] guard::ClaimOutcome lease_claim(std::string_view /*dest_key*/, std::string_view /*token*/,
                                                  const platform::CancelToken& /*cancel*/) override {
        return guard::ClaimOutcome::Absent;
    }
    void lease_close(std::string /*dest_key*/, std::string /*token*/,
                     const platform::CancelToken& /*cancel*/) noexcept override {}
};

// The Iceberg change-capture destination.
class IceStore final : public StoreOf<IceStore, IceUnit> {
public:
    // The catalog connection of `url` (its configuration request made);
    // `env_region` is AWS_REGION as the run context read it. The
    // connection's errors are thrown unchanged.
    [[nodiscard]] static std::shared_ptr<IceStore> connect(std::string_view url,
                                                           std::optional<std::string_view> env_region,
                                                           const platform::CancelToken& cancel);
    explicit IceStore(ice::IcebergConn conn) : conn_(std::move(conn)) {}

    [[nodiscard]] const ice::IcebergConn& conn() const noexcept { return conn_; }
    [[nodiscard]] ice::TableUuids& uuids() noexcept { return uuids_; }

    // ---- the interface ----
    // The connection made its configuration request already.
    void reach(const platform::CancelToken& /*cancel*/) override {}
    void resolve_names(std::span<const std::string> /*tables*/, const platform::CancelToken& /*cancel*/) override {}
    // The source's state row in the table's properties (looked up by the
    // table's bare name); none for a missing table. A table with a row is
    // the one the run keeps: its uuid is recorded.
    [[nodiscard]] std::optional<naming::StateRow> read_state(std::string_view table, std::string_view source_id,
                                                             const platform::CancelToken& cancel) override;
    // The namespace's "quarry.destination"; none where it has none, or the
    // catalog takes no namespace properties.
    [[nodiscard]] std::optional<std::string> kept_identity(std::string_view table,
                                                           const platform::CancelToken& cancel) override;
    // The URL's origin (catalog host, port and namespace), then what else
    // tells one namespace of that name from another behind the same host:
    // the catalog's path (`base`) and the prefix its configuration answer
    // gives (by the warehouse), as "?base=…&prefix=…" where either is set.
    [[nodiscard]] std::string own_origin(std::string_view url) const override;
    // The table dropped in the catalog: a fresh load into a table of other
    // columns is refused, and the table's state goes with it.
    [[nodiscard]] std::string refit_reload(std::string_view table) const override;
    [[nodiscard]] std::vector<DestColumn> columns_of(std::string_view table,
                                                     const platform::CancelToken& cancel) override;
    // Only a single-column key can be followed: InvalidInput for any other.
    // Reads and writes nothing.
    void bootstrap_finish(ChangeUnit& unit, std::string_view table, std::span<const std::string> key_columns,
                          const platform::CancelToken& cancel) override;
    // A single-column key of an integer, text, varchar or uuid type only.
    void check_source_key(std::span<const std::string> key_columns, std::span<const uint32_t> key_types) const override;
    void read_back_from(std::shared_ptr<const resolve::Source> source) override;
    // Rows whose images lack unchanged TOAST values are read back through
    // the source given last; without one such a window is refused.
    [[nodiscard]] Applied apply(ChangeUnit& unit, std::string_view dest_table, std::string_view source_table,
                                std::string_view source_id, const DrainOutcome& window,
                                const platform::CancelToken& cancel) override;

    // A unit with nothing staged; nothing is sent.
    [[nodiscard]] IceUnit open_tx(std::span<const std::string> keys, std::string_view token,
                                  const platform::CancelToken& cancel);
    // Sets the namespace's "quarry.destination" of a Keep mark first, where
    // it has none; a catalog that refuses it is warned of, and the close
    // goes on. Then commits the staged window with its carrier mark, the
    // other Set marks as property commits and the Clear marks as property
    // removals, in mark order; the first failure ends the close, commits
    // before it stay.
    void close_tx(IceUnit unit, std::span<const lease::Watermark> marks, std::string_view token,
                  const platform::CancelToken& cancel);
    [[nodiscard]] lease::TableGuard guard(std::string_view table) override;

    // The destination name unchanged.
    [[nodiscard]] std::string lease_key(std::string_view table) const override { return std::string(table); }
    // The claims are kept here only: each call records the token's keys,
    // replacing what it recorded before.
    void lease_open(std::span<const std::string> keys, std::string_view token,
                    const platform::CancelToken& cancel) override;
    [[nodiscard]] uint64_t lease_renew(std::span<const std::string> keys, std::string_view token,
                                       const platform::CancelToken& cancel) override;
    // The keys recorded for the token: nobody collects them.
    [[nodiscard]] std::vector<std::string> lease_unclaimed(std::string_view token,
                                                           const platform::CancelToken& cancel) override;
    void close_run(std::string_view token, const platform::CancelToken& cancel) override;

private:
    // Sets "quarry.destination" to `value` where the namespace has none.
    void keep_identity(std::string_view value, const platform::CancelToken& cancel);

    ice::IcebergConn conn_;
    ice::TableUuids uuids_;
    std::mutex source_mu_;
    std::shared_ptr<const resolve::Source> source_;
    std::mutex opened_mu_;
    std::map<std::string, std::vector<std::string>, std::less<>> opened_;
};

}  // namespace quarry::logbased::dest_iceberg
