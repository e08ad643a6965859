#pragma once
// The peer guard's store on an Iceberg destination: run markers are small
// objects in the table's own metadata folder, "{key_prefix}metadata/
// quarry-runs/", beside the catalog's metadata files.
//
// Iceberg keeps no leases (LeaselessStore): a bulk run's marker stands until
// the run gives it back, and one left by a dead run blocks later runs (whose
// refusal names it) until someone removes it.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/coord/guard.h"
#include "core/sink/leaseless_store.h"
#include "core/sink/s3/s3_conn.h"

namespace quarry::sink::iceberg {

// The markers folder under a table's key prefix.
[[nodiscard]] std::string markers_folder(std::string_view key_prefix);

class IceGuard final : public LeaselessStore {
public:
    // `label` names the table in messages: "{namespace}.{table}".
    IceGuard(s3::S3Conn storage, std::string markers, std::string label)
        : storage_(std::move(storage)), markers_(std::move(markers)), label_(std::move(label)) {}

    // The longest working-object name the destination accepts.
    [[nodiscard]] size_t limit() const override { return 1024; }
    [[nodiscard]] std::string dest_label(std::string_view table) const override;
    // A bulk run's one marker is spelled as the staging kind: the folder
    // holds nothing else of the engine's, and the staging suffix is what a
    // peer check reads a run's token back from.
    [[nodiscard]] naming::Artifact spelling(naming::Artifact kind) const override;
    // Every object under the folder: its name after the last "/", and its key.
    [[nodiscard]] std::vector<guard::Listed> list(std::string_view table, std::span<const naming::Artifact> kinds,
                                                  const platform::CancelToken& cancel) override;
    void create_marker(std::string_view name, const platform::CancelToken& cancel) override;
    // A bare name is taken under the folder; a key already under it as it is.
    void drop_object(std::string_view name, const platform::CancelToken& cancel) override;

    // The body of every marker object.
    [[nodiscard]] std::string marker_body() const;

private:
    s3::S3Conn storage_;
    std::string markers_;
    std::string label_;
};

}  // namespace quarry::sink::iceberg
