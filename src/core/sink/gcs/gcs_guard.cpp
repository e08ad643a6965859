#include "core/sink/gcs/gcs_guard.h"

#include <optional>

#include "core/common/error.h"
#include "core/sink/s3/s3_guard.h"

namespace quarry::sink::gcs {
namespace {

constexpr std::string_view kLockFolder = "__quarry_lock/";

}  // namespace

std::string GcsGuard::dest_label(std::string_view table) const {
    return "gcs://" + conn_.bucket() + "/" + conn_.prefix() + std::string(table);
}

std::vector<guard::Listed> GcsGuard::list(std::string_view table, std::span<const naming::Artifact> /*kinds*/,
                                          const platform::CancelToken& cancel) {
    const std::vector<std::string> names = conn_.list(folder_, cancel);
    const std::string root = "gcs://" + conn_.bucket() + "/" + folder_;
    const std::string label = "the objects under gcs://" + conn_.bucket() + "/" + conn_.prefix();
    return s3::segment_listed(folder_, table, names, label, root, [](std::string_view at, std::string_view token) {
        return "the objects under " + std::string(at) + std::string(token) + "/";
    });
}

void GcsGuard::create_marker(std::string_view name, const platform::CancelToken& cancel) {
    const std::optional<std::string_view> token = s3::lock_token(name);
    if (!token) throw Error::transfer("gcs: " + std::string(name) + " is not a lock name");
    conn_.simple_upload(folder_ + std::string(kLockFolder) + std::string(*token), {}, cancel);
}

void GcsGuard::drop_object(std::string_view name, const platform::CancelToken& cancel) {
    if (const std::optional<std::string_view> token = s3::lock_token(name)) {
        conn_.remove(folder_ + std::string(kLockFolder) + std::string(*token), cancel);
        return;
    }
    if (name.starts_with(folder_)) {
        conn_.remove(name, cancel);
        return;
    }
    throw Error::transfer("gcs: cannot drop " + std::string(name));
}

}  // namespace quarry::sink::gcs
