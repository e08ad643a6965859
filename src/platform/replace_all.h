#pragma once
// Replacing every occurrence of a text, as the message builders do when they
// hide a secret that a server or a driver quoted back.

#include <string>
#include <string_view>

namespace quarry::platform {

// Every occurrence of `needle`, left to right, not overlapping; the text put
// in is not searched again. An empty needle changes nothing.
inline void replace_all(std::string& text, std::string_view needle, std::string_view with) {
    if (needle.empty()) return;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + with.size()))
        text.replace(at, needle.size(), with);
}

}  // namespace quarry::platform
