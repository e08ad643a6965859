#include "core/sink/folder_guard.h"

#include <algorithm>

#include "core/common/error.h"
#include "core/common/naming.h"

namespace quarry::sink {
namespace {

using naming::Artifact;

constexpr size_t kLimit = 1024;
constexpr size_t kTokenLen = 16;
constexpr std::string_view kLockFolder = "__quarry_lock";

}  // namespace

bool is_run_token(std::string_view segment) {
    return naming::parse_peer(std::string(segment) + std::string(naming::artifact_suffix(Artifact::Staging)),
                              Artifact::Staging)
        .has_value();
}

std::string marker_key(std::string_view folder, std::string_view token) {
    return std::string(folder) + std::string(kLockFolder) + "/" + std::string(token);
}

std::optional<std::string_view> lock_token(std::string_view name) noexcept {
    const std::string_view suffix = naming::artifact_suffix(Artifact::Lock);
    if (!name.ends_with(suffix) || name.size() < suffix.size() + kTokenLen) return std::nullopt;
    const size_t at = name.size() - suffix.size() - kTokenLen;
    // The token starts a character, never in the middle of one.
    if ((static_cast<unsigned char>(name[at]) & 0xC0) == 0x80) return std::nullopt;
    return name.substr(at, kTokenLen);
}

std::vector<guard::Listed> segment_listed(std::string_view base, std::string_view table,
                                          std::span<const std::string> keys, std::string_view label,
                                          std::string_view root, const RunFolderText& run_folder) {
    std::vector<guard::Listed> out;
    auto keep = [&out](std::string name, std::string handle) {
        if (std::none_of(out.begin(), out.end(), [&](const guard::Listed& l) { return l.name == name; }))
            out.push_back({std::move(name), std::move(handle)});
    };
    for (const std::string& key : keys) {
        if (!std::string_view(key).starts_with(base)) continue;
        const std::string_view rest = std::string_view(key).substr(base.size());
        const size_t slash = rest.find('/');
        if (slash == std::string_view::npos) {
            keep(naming::artifact_ident(table, Artifact::Staging, kLimit), std::string(label));
            continue;
        }
        const std::string_view seg = rest.substr(0, slash);
        const bool marker = seg == kLockFolder;
        const std::string_view token = marker ? rest.substr(slash + 1) : seg;
        if (!is_run_token(token)) continue;
        if (marker) {
            keep(naming::artifact_ident_tok(table, Artifact::Lock, kLimit, token), key);
        } else {
            keep(naming::artifact_ident_tok(table, Artifact::Staging, kLimit, token), run_folder(root, token));
        }
    }
    return out;
}

FolderGuard::FolderGuard(std::string scheme, std::string bucket, std::string prefix, std::string folder,
                         std::unique_ptr<ObjectStore> store, RunFolderText run_folder)
    : scheme_(std::move(scheme)),
      bucket_(std::move(bucket)),
      prefix_(std::move(prefix)),
      folder_(std::move(folder)),
      store_(std::move(store)),
      run_folder_(std::move(run_folder)) {}

std::string FolderGuard::dest_label(std::string_view table) const {
    return scheme_ + "://" + bucket_ + "/" + prefix_ + std::string(table);
}

std::vector<guard::Listed> FolderGuard::list(std::string_view table, std::span<const naming::Artifact> /*kinds*/,
                                             const platform::CancelToken& cancel) {
    std::vector<std::string> keys;
    for (ListedObject& o : store_->list(folder_, cancel)) keys.push_back(std::move(o.key));
    const std::string root = scheme_ + "://" + bucket_ + "/" + folder_;
    const std::string label = "the objects under " + scheme_ + "://" + bucket_ + "/" + prefix_;
    return segment_listed(folder_, table, keys, label, root, run_folder_);
}

void FolderGuard::create_marker(std::string_view name, const platform::CancelToken& cancel) {
    const std::optional<std::string_view> token = lock_token(name);
    if (!token) throw Error::transfer(scheme_ + ": " + std::string(name) + " is not a lock name");
    store_->put(marker_key(folder_, *token), {}, cancel);
}

void FolderGuard::drop_object(std::string_view name, const platform::CancelToken& cancel) {
    if (const std::optional<std::string_view> token = lock_token(name)) {
        store_->remove(marker_key(folder_, *token), cancel);
        return;
    }
    if (name.starts_with(folder_)) {
        store_->remove(name, cancel);
        return;
    }
    throw Error::transfer(scheme_ + ": cannot drop " + std::string(name));
}

}  // namespace quarry::sink
