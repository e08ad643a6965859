#include "platform/base64url.h"

#include "platform/base64.h"

namespace quarry::platform {

std::string base64url_unpadded(std::span<const uint8_t> bytes) {
    std::string out = base64_encode(bytes);
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return out;
}

std::string base64url_unpadded(std::string_view bytes) {
    return base64url_unpadded(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace quarry::platform
