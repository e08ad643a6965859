#include "core/net/origin.h"

#include "platform/url.h"

namespace quarry::net {

bool same_origin(std::string_view url, std::string_view base) noexcept {
    try {
        const platform::UrlParse u = platform::Url::parse(url);
        const platform::UrlParse b = platform::Url::parse(base);
        if (!u || !b) return false;
        const platform::Url& x = u.url();
        const platform::Url& y = b.url();
        if (!x.username().empty() || !x.password().empty()) return false;
        if (!x.host() || !y.host() || x.host()->empty()) return false;
        return x.scheme() == y.scheme() && *x.host() == *y.host() &&
               x.port_or_known_default() == y.port_or_known_default();
    } catch (...) {
        // Parsing allocates; a failure to allocate answers "not ours".
        return false;
    }
}

}  // namespace quarry::net
