#pragma once
// The peer guard's store on an S3 destination: a run's marker is an empty
// object "{staging folder}__quarry_lock/{token}", and the run's staged files
// live in "{staging folder}{token}/". Other runs are found by listing the
// staging folder and reading the tokens back from those names.

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/coord/guard.h"
#include "core/sink/leaseless_store.h"
#include "core/sink/s3/s3_conn.h"

namespace quarry::sink::s3 {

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

// The token of a lock-kind name: the 16 bytes before "__quarry_lock", which
// must start a character; none for any other name.
[[nodiscard]] std::optional<std::string_view> lock_token(std::string_view name) noexcept;

class S3Guard final : public LeaselessStore {
public:
    // `folder`: the table's staging folder, "{prefix}{name}__quarry_staging/".
    S3Guard(S3Conn conn, std::string folder) : conn_(std::move(conn)), folder_(std::move(folder)) {}

    [[nodiscard]] size_t limit() const override { return 1024; }
    // "s3://{bucket}/{prefix}{table}".
    [[nodiscard]] std::string dest_label(std::string_view table) const override;
    [[nodiscard]] std::vector<guard::Listed> list(std::string_view table, std::span<const naming::Artifact> kinds,
                                                  const platform::CancelToken& cancel) override;
    // Writes the marker of a lock-kind name. Throws Transfer "s3: {} is not a
    // lock name" for any other name.
    void create_marker(std::string_view name, const platform::CancelToken& cancel) override;
    // Deletes a lock-kind name's marker, or a key inside the staging folder.
    // Throws Transfer "s3: cannot drop {}" for anything else.
    void drop_object(std::string_view name, const platform::CancelToken& cancel) override;

private:
    S3Conn conn_;
    std::string folder_;
};

}  // namespace quarry::sink::s3
