#pragma once
// The peer guard's store on the object-store destinations (S3, Cloud
// Storage): a run's marker is the empty object "{staging folder}
// __quarry_lock/{token}", its staged files live in "{staging folder}{token}/",
// and other runs are found by listing the staging folder and reading the
// tokens back from those names. The marker is the run's claim
// (marker_lease.h): a run dead for the lease time-to-live is collected, its
// run folder and open uploads removed with its marker. Each destination
// supplies its object operations and the wording of where a run folder lies.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/coord/guard.h"
#include "core/sink/marker_lease.h"
#include "core/sink/object_store.h"

namespace quarry::sink {

// The location text of a run's folder in messages, from the listed folder's
// root text ("s3://bucket/folder") and the run's token.
using RunFolderText = std::function<std::string(std::string_view root, std::string_view token)>;

// What a listing of a table's staging folder `base` holds, as the peer guard
// names it: a run's marker "__quarry_lock/{token}" as the lock-kind name of
// the table and token (located by its key); every object of a run folder
// "{token}/…" as one staging-kind name of the table and token (located by
// `run_folder`); an object directly in the folder as the table's token-less
// staging name (located by `label`). Keys outside `base`, sub-folders that
// are no run token and markers that are none are skipped; each name comes
// once, in the order first met. Never fails.
[[nodiscard]] std::vector<guard::Listed> segment_listed(std::string_view base, std::string_view table,
                                                        std::span<const std::string> keys, std::string_view label,
                                                        std::string_view root, const RunFolderText& run_folder);

// Whether a segment of a staging folder's key ("{token}/…", or after
// "__quarry_lock/") is a run token.
[[nodiscard]] bool is_run_token(std::string_view segment);
// The key of run `token`'s marker in the staging folder `folder`:
// "{folder}__quarry_lock/{token}".
[[nodiscard]] std::string marker_key(std::string_view folder, std::string_view token);

// The token of a lock-kind name: the 16 bytes before "__quarry_lock", which
// must start a character; none for any other name.
[[nodiscard]] std::optional<std::string_view> lock_token(std::string_view name) noexcept;

class FolderGuard : public MarkerLeaseStore {
public:
    // `folder`: the table's staging folder, "{prefix}{name}__quarry_staging/";
    // `run_folder`: where the objects of run folder "{root}{token}/" lie, for
    // messages. Claims lapse after the lease time-to-live in force now.
    FolderGuard(std::string scheme, std::string bucket, std::string prefix, std::string folder,
                std::unique_ptr<ObjectStore> store, RunFolderText run_folder);

    [[nodiscard]] size_t limit() const final { return 1024; }
    // "{scheme}://{bucket}/{prefix}{table}".
    [[nodiscard]] std::string dest_label(std::string_view table) const final;
    [[nodiscard]] std::vector<guard::Listed> list(std::string_view table, std::span<const naming::Artifact> kinds,
                                                  const platform::CancelToken& cancel) final;
    // Writes the marker of a lock-kind name. Throws Transfer "{scheme}: {} is
    // not a lock name" for any other name.
    void create_marker(std::string_view name, const platform::CancelToken& cancel) final;
    // Deletes a lock-kind name's marker, an object inside the staging
    // folder, or (by the handle the last listing gave it) a run folder with
    // its open uploads. Throws Transfer "{scheme}: cannot drop {}" for
    // anything else.
    void drop_object(std::string_view name, const platform::CancelToken& cancel) final;
    // Removes run `token`'s folder: its objects and its open uploads.
    void sweep_run(std::string_view table, std::string_view token, const platform::CancelToken& cancel) final;

private:
    [[nodiscard]] std::optional<std::string> owner(std::string_view key) const final;
    [[nodiscard]] std::string marker_object(std::string_view name) const final;
    [[nodiscard]] std::string marker_body() const final { return {}; }

    std::string scheme_;
    std::string bucket_;
    std::string prefix_;
    RunFolderText run_folder_;
    // The run folders of the last listing, by their handles.
    std::vector<std::pair<std::string, std::string>> run_folders_;
};

}  // namespace quarry::sink
