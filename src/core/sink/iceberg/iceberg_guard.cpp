#include "core/sink/iceberg/iceberg_guard.h"

#include <memory>
#include <utility>

#include "core/coord/lease.h"
#include "core/sink/s3/s3_store.h"

namespace quarry::sink::iceberg {
namespace {

std::string_view name_of(std::string_view key) {
    const size_t slash = key.rfind('/');
    return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

}  // namespace

std::string markers_folder(std::string_view key_prefix) { return std::string(key_prefix) + "metadata/quarry-runs/"; }

IceGuard::IceGuard(s3::S3Conn storage, std::string markers, std::string label)
    : MarkerLeaseStore(std::make_unique<s3::S3Objects>(std::move(storage)), std::move(markers), lease::ttl_secs()),
      label_(std::move(label)) {}

std::string IceGuard::dest_label(std::string_view /*table*/) const { return label_; }

naming::Artifact IceGuard::spelling(naming::Artifact kind) const {
    return kind == naming::Artifact::Lock ? naming::Artifact::Staging : kind;
}

std::vector<guard::Listed> IceGuard::list(std::string_view /*table*/, std::span<const naming::Artifact> /*kinds*/,
                                          const platform::CancelToken& cancel) {
    std::vector<guard::Listed> out;
    for (const ListedObject& o : listing(cancel)) out.push_back({std::string(name_of(o.key)), o.key});
    return out;
}

std::optional<std::string> IceGuard::owner(std::string_view key) const {
    std::optional<naming::PeerRun> run = naming::parse_peer(name_of(key), naming::Artifact::Staging);
    if (!run) return std::nullopt;
    return std::move(run->token);
}

std::string IceGuard::marker_object(std::string_view name) const {
    return name.starts_with(folder()) ? std::string(name) : folder() + std::string(name);
}

std::string IceGuard::marker_body() const {
    return "quarry run claim for " + label_ + " — safe to delete once no run is loading this table\n";
}

void IceGuard::create_marker(std::string_view name, const platform::CancelToken& cancel) {
    objects().put(marker_object(name), marker_body(), cancel);
}

void IceGuard::drop_object(std::string_view name, const platform::CancelToken& cancel) {
    objects().remove(marker_object(name), cancel);
}

}  // namespace quarry::sink::iceberg
