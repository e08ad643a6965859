#pragma once
// The peer guard's store on a Cloud Storage destination: the object-store
// guard over the table's staging folder in the destination's bucket.

#include <string>
#include <string_view>
#include <vector>

#include "core/sink/folder_guard.h"
#include "core/sink/gcs/gcs_conn.h"

namespace quarry::sink::gcs {

class GcsGuard final : public FolderGuard {
public:
    // `folder`: the table's staging folder, "{prefix}{name}__quarry_staging/".
    GcsGuard(GcsConn conn, std::string folder)
        : FolderGuard("gcs", conn.bucket(), conn.prefix(), std::move(folder)), conn_(std::move(conn)) {}

private:
    [[nodiscard]] std::vector<std::string> list_keys(std::string_view prefix,
                                                     const platform::CancelToken& cancel) override {
        return conn_.list(prefix, cancel);
    }
    void put_empty(std::string_view key, const platform::CancelToken& cancel) override {
        conn_.simple_upload(key, {}, cancel);
    }
    // An object already gone counts as deleted.
    void remove(std::string_view key, const platform::CancelToken& cancel) override { conn_.remove(key, cancel); }
    [[nodiscard]] std::string run_folder_text(std::string_view root, std::string_view token) const override {
        return "the objects under " + std::string(root) + std::string(token) + "/";
    }

    GcsConn conn_;
};

}  // namespace quarry::sink::gcs
