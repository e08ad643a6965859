#include "core/sink/folder_guard.h"

#include <algorithm>

#include "core/common/error.h"
#include "core/common/naming.h"
#include "core/coord/lease.h"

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
    : MarkerLeaseStore(std::move(store), std::move(folder), lease::ttl_secs()),
      scheme_(std::move(scheme)),
      bucket_(std::move(bucket)),
      prefix_(std::move(prefix)),
      run_folder_(std::move(run_folder)) {}

std::string FolderGuard::dest_label(std::string_view table) const {
    return scheme_ + "://" + bucket_ + "/" + prefix_ + std::string(table);
}

std::vector<guard::Listed> FolderGuard::list(std::string_view table, std::span<const naming::Artifact> /*kinds*/,
                                             const platform::CancelToken& cancel) {
    std::vector<std::string> keys;
    for (const ListedObject& o : listing(cancel)) keys.push_back(o.key);
    const std::string root = scheme_ + "://" + bucket_ + "/" + folder();
    const std::string label = "the objects under " + scheme_ + "://" + bucket_ + "/" + prefix_;
    run_folders_.clear();
    for (const std::string& key : keys) {
        std::optional<std::string> token = owner(key);
        if (!token || key == marker_key(folder(), *token)) continue;
        std::string handle = run_folder_(root, *token);
        if (std::none_of(run_folders_.begin(), run_folders_.end(), [&](const auto& f) { return f.first == handle; }))
            run_folders_.emplace_back(std::move(handle), std::move(*token));
    }
    return segment_listed(folder(), table, keys, label, root, run_folder_);
}

std::optional<std::string> FolderGuard::owner(std::string_view key) const {
    if (!key.starts_with(folder())) return std::nullopt;
    const std::string_view rest = key.substr(folder().size());
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view seg = rest.substr(0, slash);
    const std::string_view token = seg == kLockFolder ? rest.substr(slash + 1) : seg;
    if (!is_run_token(token)) return std::nullopt;
    return std::string(token);
}

std::string FolderGuard::marker_object(std::string_view name) const {
    const std::optional<std::string_view> token = lock_token(name);
    if (!token) throw Error::transfer(scheme_ + ": " + std::string(name) + " is not a lock name");
    return marker_key(folder(), *token);
}

void FolderGuard::create_marker(std::string_view name, const platform::CancelToken& cancel) {
    objects().put(marker_object(name), {}, cancel);
}

void FolderGuard::drop_object(std::string_view name, const platform::CancelToken& cancel) {
    if (lock_token(name)) {
        objects().remove(marker_object(name), cancel);
        return;
    }
    if (name.starts_with(folder())) {
        objects().remove(name, cancel);
        return;
    }
    for (const auto& [handle, token] : run_folders_) {
        if (handle == name) {
            sweep_run({}, token, cancel);
            return;
        }
    }
    throw Error::transfer(scheme_ + ": cannot drop " + std::string(name));
}

void FolderGuard::sweep_run(std::string_view /*table*/, std::string_view token, const platform::CancelToken& cancel) {
    const std::string run_dir = folder() + std::string(token) + "/";
    for (const ListedObject& o : objects().list(run_dir, cancel)) objects().remove(o.key, cancel);
    objects().abort_uploads(run_dir, cancel);
}

}  // namespace quarry::sink
