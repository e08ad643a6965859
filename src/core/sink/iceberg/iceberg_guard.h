#pragma once
// The peer guard's store on an Iceberg destination: run markers are small
// objects in the table's own metadata folder, "{key_prefix}metadata/
// quarry-runs/", beside the catalog's metadata files.
//
// A bulk run's marker is its claim (marker_lease.h): the run renews it while
// it loads, and one that a dead run left is collected once it went the lease
// time-to-live without renewal. The dead run's data files stay in the data
// folder, named by no snapshot (the table's orphan-file clean-up removes
// them): removing them could pull files from under a run that was only slow.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/coord/guard.h"
#include "core/sink/marker_lease.h"
#include "core/sink/s3/s3_conn.h"

namespace quarry::sink::iceberg {

// The markers folder under a table's key prefix.
[[nodiscard]] std::string markers_folder(std::string_view key_prefix);

class IceGuard final : public MarkerLeaseStore {
public:
    // `label` names the table in messages: "{namespace}.{table}". Claims
    // lapse after the lease time-to-live in force now.
    IceGuard(s3::S3Conn storage, std::string markers, std::string label);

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
    [[nodiscard]] std::string marker_body() const override;

private:
    [[nodiscard]] std::optional<std::string> owner(std::string_view key) const override;
    [[nodiscard]] std::string marker_object(std::string_view name) const override;

    std::string label_;
};

}  // namespace quarry::sink::iceberg
