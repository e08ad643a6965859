#include "core/sink/iceberg/iceberg_guard.h"

namespace quarry::sink::iceberg {

std::string markers_folder(std::string_view key_prefix) { return std::string(key_prefix) + "metadata/quarry-runs/"; }

std::string IceGuard::dest_label(std::string_view /*table*/) const { return label_; }

naming::Artifact IceGuard::spelling(naming::Artifact kind) const {
    return kind == naming::Artifact::Lock ? naming::Artifact::Staging : kind;
}

std::vector<guard::Listed> IceGuard::list(std::string_view /*table*/, std::span<const naming::Artifact> /*kinds*/,
                                          const platform::CancelToken& cancel) {
    std::vector<guard::Listed> out;
    for (std::string& key : storage_.list(markers_, cancel)) {
        const size_t slash = key.rfind('/');
        std::string name = slash == std::string::npos ? key : key.substr(slash + 1);
        out.push_back({std::move(name), std::move(key)});
    }
    return out;
}

std::string IceGuard::marker_body() const {
    return "quarry run claim for " + label_ + " — safe to delete once no run is loading this table\n";
}

void IceGuard::create_marker(std::string_view name, const platform::CancelToken& cancel) {
    storage_.put_object(markers_ + std::string(name), marker_body(), cancel);
}

void IceGuard::drop_object(std::string_view name, const platform::CancelToken& cancel) {
    storage_.delete_object(name.starts_with(markers_) ? std::string(name) : markers_ + std::string(name), cancel);
}

}  // namespace quarry::sink::iceberg
