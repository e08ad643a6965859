#include "core/source/github_path.h"

#include <cstdlib>

#include "core/common/error.h"
#include "core/net/percent.h"
#include "platform/utf8.h"

namespace quarry::source::github {

std::string decode_component(std::string_view segment) {
    std::string out = net::decode_component(segment, [segment](net::DecodeFault fault, std::string_view) {
        if (fault == net::DecodeFault::BadEscape)
            return Error::invalid_input("github url: invalid percent-escape in '" + std::string(segment) + "'");
        return Error::invalid_input("github url path is not UTF-8: invalid UTF-8 in '" + std::string(segment) + "'");
    });
    // Only an escape can bring these in: the segment was cut at every "/"
    // and a URL holds no raw NUL.
    if (out.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
        throw Error::invalid_input("github url: refusing encoded '/' or NUL in path segment '" + std::string(segment) +
                                   "'");
    return out;
}

}  // namespace quarry::source::github
