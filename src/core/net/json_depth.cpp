#include "core/net/json_depth.h"

#include <string>

#include "core/common/error.h"
#include "core/common/urlerr.h"

namespace quarry::net {

size_t json_depth(std::string_view text, size_t limit) noexcept {
    size_t depth = 0;
    size_t deepest = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > deepest) {
                deepest = depth;
                if (deepest > limit) return deepest;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

void refuse_deep_json(std::string_view text, std::string_view label, std::string_view url) {
    if (json_depth(text) <= kMaxJsonDepth) return;
    // The query may carry a key, the user information a password (which
    // may itself hold a "?", so it is looked for in the whole URL).
    const size_t scheme_end = url.find("://");
    const bool has_user = scheme_end == std::string_view::npos ||
                          urlerr::split_authority(url.substr(scheme_end + 3)).userinfo.has_value();
    const std::string shown = has_user ? urlerr::sanitized(url) : std::string(url.substr(0, url.find('?')));
    throw Error::transfer(std::string(label) + ": the answer of " + shown + " is JSON nested more than " +
                          std::to_string(kMaxJsonDepth) +
                          " levels deep, which the service never sends; check that the endpoint, or a proxy on "
                          "the way, is the service");
}

}  // namespace quarry::net
