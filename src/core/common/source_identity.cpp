#include "core/common/source_identity.h"

#include "core/common/scheme.h"
#include "platform/url.h"

namespace quarry {

std::string source_origin(std::string_view url) {
    const auto parsed = platform::Url::parse(url);
    if (!parsed) {
        const size_t at = url.rfind('@');
        return std::string(at == std::string_view::npos ? url : url.substr(at + 1));
    }
    const platform::Url& u = parsed.url();
    const scheme::Record* record = scheme::find(u.scheme());
    const std::string scheme(record != nullptr ? record->name : std::string_view(u.scheme()));
    const std::string host(u.host().value_or("unknown"));
    uint16_t port = 0;
    if (u.port()) port = *u.port();
    else if (record != nullptr) port = record->default_port;
    std::string_view db = u.path();
    while (!db.empty() && db.front() == '/') db.remove_prefix(1);
    while (!db.empty() && db.back() == '/') db.remove_suffix(1);
    return scheme + "://" + host + ":" + std::to_string(port) + "/" + std::string(db);
}

std::string source_identity(std::string_view url, std::string_view table) {
    const std::string origin = source_origin(url);
    const scheme::Record* record = scheme::find(scheme::url_scheme(origin));
    const std::string part =
        record != nullptr && record->canonical_table != nullptr ? record->canonical_table(table) : std::string(table);
    return origin + "::" + part;
}

}  // namespace quarry
