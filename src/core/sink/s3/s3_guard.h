#pragma once
// The peer guard's store on an S3 destination: the object-store guard over
// the table's staging folder in the destination's bucket.

#include <string>
#include <string_view>
#include <vector>

#include "core/sink/folder_guard.h"
#include "core/sink/s3/s3_conn.h"

namespace quarry::sink::s3 {

class S3Guard final : public FolderGuard {
public:
    // `folder`: the table's staging folder, "{prefix}{name}__quarry_staging/".
    S3Guard(S3Conn conn, std::string folder)
        : FolderGuard("s3", conn.bucket(), conn.prefix(), std::move(folder)), conn_(std::move(conn)) {}

private:
    [[nodiscard]] std::vector<std::string> list_keys(std::string_view prefix,
                                                     const platform::CancelToken& cancel) override {
        return conn_.list(prefix, cancel);
    }
    void put_empty(std::string_view key, const platform::CancelToken& cancel) override {
        conn_.put_object(key, {}, cancel);
    }
    void remove(std::string_view key, const platform::CancelToken& cancel) override {
        conn_.delete_object(key, cancel);
    }
    [[nodiscard]] std::string run_folder_text(std::string_view root, std::string_view token) const override {
        return "the objects and multipart uploads under " + std::string(root) + std::string(token) +
               "/ (`aws s3 rm --recursive`, `aws s3api abort-multipart-upload`)";
    }

    S3Conn conn_;
};

}  // namespace quarry::sink::s3
