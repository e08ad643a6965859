#pragma once
// The peer guard's store on a Cloud Storage destination: the object-store
// guard over the table's staging folder in the destination's bucket.

#include <memory>
#include <string>
#include <string_view>

#include "core/sink/folder_guard.h"
#include "core/sink/gcs/gcs_conn.h"
#include "core/sink/gcs/gcs_store.h"

namespace quarry::sink::gcs {

// "the objects under {root}{token}/".
[[nodiscard]] inline std::string run_folder_text(std::string_view root, std::string_view token) {
    return "the objects under " + std::string(root) + std::string(token) + "/";
}

class GcsGuard final : public FolderGuard {
public:
    // `folder`: the table's staging folder, "{prefix}{name}__quarry_staging/".
    GcsGuard(const GcsConn& conn, std::string folder)
        : FolderGuard("gcs", conn.bucket(), conn.prefix(), std::move(folder),
                      std::make_unique<GcsObjects>(conn.clone()), run_folder_text) {}
};

}  // namespace quarry::sink::gcs
