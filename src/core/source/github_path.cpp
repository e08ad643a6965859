#include "core/source/github_path.h"

#include <cstdlib>

#include "core/common/error.h"
#include "platform/hex.h"
#include "platform/url.h"
#include "platform/utf8.h"

namespace quarry::source::github {

namespace {


}  // namespace

std::string decode_component(std::string_view segment) {
    std::string out;
    out.reserve(segment.size());
    for (size_t i = 0; i < segment.size(); ++i) {
        char c = segment[i];
        if (c == '%') {
            const int h = i + 1 < segment.size() ? platform::hex_value(segment[i + 1]) : -1;
            const int l = i + 2 < segment.size() ? platform::hex_value(segment[i + 2]) : -1;
            if (h < 0 || l < 0) {
                throw Error::invalid_input("github url: invalid percent-escape in '" +
                                           std::string(segment) + "'");
            }
            c = static_cast<char>(h * 16 + l);
            i += 2;
            if (c == '/' || c == '\0') {
                throw Error::invalid_input("github url: refusing encoded '/' or NUL in path segment '" +
                                           std::string(segment) + "'");
            }
        }
        out += c;
    }
    if (!platform::is_valid_utf8(out)) {
        throw Error::invalid_input("github url path is not UTF-8: invalid UTF-8 in '" + std::string(segment) +
                                   "'");
    }
    return out;
}

std::optional<std::string> env_nonempty(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    if (!platform::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

}  // namespace quarry::source::github
