#pragma once
// Base URLs of the web services whose hosts are otherwise fixed: BigQuery,
// Cloud Storage, the Sheets API, and GitHub's REST API and raw file contents.
// Each can be pointed elsewhere (a local stand-in, a proxy) through its
// environment setting, a full base URL such as "https://host:port". Plain
// http is accepted only for a loopback host, so no credential or token ever
// travels in clear over a network.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarry::endpoints {

enum class Service : uint8_t { BigQuery, Gcs, Sheets, GithubApi, GithubRaw };

// "QUARRY_BIGQUERY_URL", "QUARRY_GCS_URL", "QUARRY_SHEETS_URL",
// "QUARRY_GITHUB_API_URL", "QUARRY_GITHUB_RAW_URL".
[[nodiscard]] std::string_view env_name(Service service) noexcept;
// The public base URL, without a trailing "/".
[[nodiscard]] std::string_view default_base(Service service) noexcept;

// The base URL a setting's value gives: the value when it is set and not
// empty, else the default. Throws InvalidInput for a value that is not an
// acceptable base URL (see check_base).
[[nodiscard]] std::string base_of(Service service, const std::optional<std::string>& value);

// The base URL of the thread's call, as its settings checked it when the
// call began; throws the setting's refusal.
[[nodiscard]] std::string base_url(Service service);

// Checks one setting's value and returns it without trailing "/": an http or
// https URL with a host, no user, password, query or fragment, and http only
// for localhost, 127.0.0.0/8 or ::1. Refusals name the setting and show the
// value only in its password-hiding form.
[[nodiscard]] std::string check_base(std::string_view setting, std::string_view value);

}  // namespace quarry::endpoints
