#pragma once
// Where a commit attempt's manifests and manifest list go. Every name holds
// the attempt number, so a retried commit writes fresh objects and never
// overwrites those of an earlier attempt.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/sink/iceberg/manifest_model.h"

namespace quarry::sink::iceberg {

struct ManifestNames {
    std::string staging;   // the path in the attempt's in-memory store
    std::string key;       // the object key in the table's bucket
    std::string recorded;  // the path the manifest list (or the snapshot) records
};

// "m0" names the manifest of data files, "m1" that of delete files. `stem`
// is the run's (or the change window's) name stem, `attempt` counts from 0,
// `key_prefix` is empty or ends in "/", `location` has no trailing "/".
[[nodiscard]] ManifestNames manifest_names(std::string_view stem, int attempt, ManifestContent content,
                                           std::string_view key_prefix, std::string_view location);
// The manifest list of snapshot `snapshot_id` (its staging path is empty: the
// list is written into a shared buffer, not the store).
[[nodiscard]] ManifestNames manifest_list_names(std::string_view stem, int attempt, int64_t snapshot_id,
                                                std::string_view key_prefix, std::string_view location);

}  // namespace quarry::sink::iceberg
