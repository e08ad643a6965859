#include "core/sink/gcs/gcs_store.h"

#include <utility>

namespace quarry::sink::gcs {

std::vector<ListedObject> GcsObjects::list(std::string_view prefix, const platform::CancelToken& cancel) const {
    std::vector<ListedObject> out;
    for (GcsListed& o : conn_.list(prefix, cancel)) out.push_back({std::move(o.name), 0, o.updated});
    return out;
}

std::optional<VersionedBody> GcsObjects::read(std::string_view key, const platform::CancelToken& cancel) const {
    std::optional<std::pair<std::string, std::string>> got = conn_.download(key, cancel);
    if (!got) return std::nullopt;
    return VersionedBody{std::move(got->first), std::move(got->second)};
}

}  // namespace quarry::sink::gcs
