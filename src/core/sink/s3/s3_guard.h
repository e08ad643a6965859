#pragma once
// The peer guard's store on an S3 destination: the object-store guard over
// the table's staging folder in the destination's bucket.

#include <memory>
#include <string>
#include <string_view>

#include "core/sink/folder_guard.h"
#include "core/sink/s3/s3_conn.h"
#include "core/sink/s3/s3_store.h"

namespace quarry::sink::s3 {

// "the objects and multipart uploads under {root}{token}/ (`aws s3 rm
// --recursive`, `aws s3api abort-multipart-upload`)".
[[nodiscard]] std::string run_folder_text(std::string_view root, std::string_view token);

class S3Guard final : public FolderGuard {
public:
    // `folder`: the table's staging folder, "{prefix}{name}__quarry_staging/".
    S3Guard(const S3Conn& conn, std::string folder)
        : FolderGuard("s3", conn.bucket(), conn.prefix(), std::move(folder), std::make_unique<S3Objects>(conn.clone()),
                      run_folder_text) {}
};

}  // namespace quarry::sink::s3
