#include "core/sink/object_keys.h"

#include <algorithm>

#include "core/net/percent.h"

namespace quarry::sink {

// One encoder for both: a path encoded otherwise than its signature would be
// refused by the server for every key that holds a byte outside the set.
std::string enc_seg(std::string_view text) { return net::enc_seg(text); }

bool is_part_object(std::string_view key) noexcept {
    const size_t slash = key.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? key : key.substr(slash + 1);
    constexpr std::string_view kHead = "part-";
    constexpr std::string_view kTail = ".parquet";
    if (last.size() != kHead.size() + 5 + kTail.size() || !last.starts_with(kHead) || !last.ends_with(kTail))
        return false;
    for (size_t i = kHead.size(); i < kHead.size() + 5; ++i)
        if (last[i] < '0' || last[i] > '9') return false;
    return true;
}

std::vector<std::string> stale_parts(std::span<const std::string> listed, std::string_view folder,
                                     std::span<const std::string> written) {
    std::vector<std::string> out;
    for (const std::string& key : listed) {
        if (!std::string_view(key).starts_with(folder) || key.find('/', folder.size()) != std::string::npos) continue;
        if (!is_part_object(key) || std::find(written.begin(), written.end(), key) != written.end()) continue;
        out.push_back(key);
    }
    return out;
}

}  // namespace quarry::sink
