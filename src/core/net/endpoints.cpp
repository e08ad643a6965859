/*
 * Chooses the base URL a request to one of the web services starts from, and decides which
 * override values are acceptable. A raw setting goes through `base_of`, which falls back to the
 * public default or hands the value to `check_base` together with the setting's name, so that a
 * refusal says which one to correct. `base_url` parses nothing itself: it reads what the settings
 * of the running call hold for that service. Nothing here keeps state of its own.
 */
#include "core/net/endpoints.h"

#include "core/common/run_context.h"
#include "core/common/error.h"
#include "core/common/urlerr.h"
#include "platform/url.h"

namespace quarry::endpoints {

std::string_view env_name(Service service) noexcept {
    switch (service) {
        case Service::BigQuery: return "QUARRY_BIGQUERY_URL";
        case Service::Gcs: return "QUARRY_GCS_URL";
        case Service::Sheets: return "QUARRY_SHEETS_URL";
        case Service::GithubApi: return "QUARRY_GITHUB_API_URL";
        case Service::GithubRaw: return "QUARRY_GITHUB_RAW_URL";
    }
    // Reached for a value that is none of the enumerators, which a cast can produce; a noexcept
    // function still has to return something.
    return "QUARRY_BIGQUERY_URL";
}

std::string_view default_base(Service service) noexcept {
    switch (service) {
        case Service::BigQuery: return "https://bigquery.googleapis.com";
        case Service::Gcs: return "https://storage.googleapis.com";
        case Service::Sheets: return "https://sheets.googleapis.com";
        case Service::GithubApi: return "https://api.github.com";
        case Service::GithubRaw: return "https://raw.githubusercontent.com";
    }
    return "https://bigquery.googleapis.com";
}

std::string check_base(std::string_view setting, std::string_view value) {
    const auto parsed = platform::Url::parse(value);
    if (!parsed) throw urlerr::bad_url(setting, value, parsed.error());
    const platform::Url& url = parsed.url();
    const std::string shown = urlerr::sanitized(value);
    if (url.scheme() != "http" && url.scheme() != "https") {
        throw Error::invalid_input(std::string(setting) +
                                   " must be an http or https base URL such as https://host:port (got " + shown + ")");
    }
    if (url.host_missing()) {
        throw Error::invalid_input(std::string(setting) + " needs a host: " + shown);
    }
    if (!url.username().empty() || !url.password().empty() || url.query() || url.fragment()) {
        throw Error::invalid_input(std::string(setting) +
                                   " must be a base URL without user, password, query or fragment (got " + shown + ")");
    }
    if (url.scheme() == "http" && !platform::url_host_is_loopback(value)) {
        throw Error::invalid_input(std::string(setting) +
                                   ": plain http is accepted only for a loopback host — use https for " +
                                   std::string(url.bare_host()));
    }
    std::string base = url.serialize();
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

std::string base_of(Service service, const std::optional<std::string>& value) {
    // A setting present but empty counts as unset, so an empty value restores the default instead
    // of failing to parse.
    if (!value || value->empty()) return std::string(default_base(service));
    return check_base(env_name(service), *value);
}

std::string base_url(Service service) {
    const run_context::Endpoints& urls = run_context::settings().endpoints;
    switch (service) {
        case Service::BigQuery: return urls.bigquery.get();
        case Service::Gcs: return urls.gcs.get();
        case Service::Sheets: return urls.sheets.get();
        case Service::GithubApi: return urls.github_api.get();
        case Service::GithubRaw: return urls.github_raw.get();
    }
    return urls.bigquery.get();
}

}  // namespace quarry::endpoints
