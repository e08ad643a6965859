#pragma once
// A list of texts written one after another with a separator between each
// two, as the statement builders write column and condition lists.

#include <span>
#include <string>
#include <string_view>

namespace quarry::platform {

[[nodiscard]] inline std::string joined(std::span<const std::string> items, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += sep;
        out += items[i];
    }
    return out;
}

}  // namespace quarry::platform
