#pragma once
// The peer guard's store on a Cloud Storage destination: the same layout as
// on S3. A run's marker is the empty object "{staging folder}__quarry_lock/
// {token}", its staged parts live in "{staging folder}{token}/", and other
// runs are found by listing the staging folder.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/sink/gcs/gcs_conn.h"
#include "core/sink/leaseless_store.h"

namespace quarry::sink::gcs {

class GcsGuard final : public LeaselessStore {
public:
    // `folder`: the table's staging folder, "{prefix}{name}__quarry_staging/".
    GcsGuard(GcsConn conn, std::string folder) : conn_(std::move(conn)), folder_(std::move(folder)) {}

    [[nodiscard]] size_t limit() const override { return 1024; }
    // "gcs://{bucket}/{prefix}{table}".
    [[nodiscard]] std::string dest_label(std::string_view table) const override;
    [[nodiscard]] std::vector<guard::Listed> list(std::string_view table, std::span<const naming::Artifact> kinds,
                                                  const platform::CancelToken& cancel) override;
    // Writes the marker of a lock-kind name. Throws Transfer "gcs: {} is not
    // a lock name" for any other name.
    void create_marker(std::string_view name, const platform::CancelToken& cancel) override;
    // Deletes a lock-kind name's marker, or an object inside the staging
    // folder (one already gone counts as deleted). Throws Transfer "gcs:
    // cannot drop {}" for anything else.
    void drop_object(std::string_view name, const platform::CancelToken& cancel) override;

private:
    GcsConn conn_;
    std::string folder_;
};

}  // namespace quarry::sink::gcs
