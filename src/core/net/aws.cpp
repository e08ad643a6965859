#include "core/net/aws.h"

#include <algorithm>
#include <cstdlib>

#include "core/common/run_context.h"
#include "core/common/error.h"
#include "core/net/percent.h"
#include "platform/byte_text.h"
#include "platform/digest.h"
#include "platform/utf8.h"

namespace quarry::aws {
namespace {

constexpr std::string_view kNoCredentials =
    "s3: no credentials — pass ?access_key_id=…&secret_access_key=… or set AWS_ACCESS_KEY_ID / "
    "AWS_SECRET_ACCESS_KEY";
constexpr std::string_view kNoSecret = "s3: access_key_id set but secret_access_key missing";

std::optional<std::string> from(std::optional<std::string_view> url_value,
                                const std::optional<run_context::Secret>& env) {
    if (url_value) return std::string(*url_value);
    if (!env) return std::nullopt;
    return env->reveal();
}

}  // namespace

AwsCreds read_credentials(std::optional<std::string_view> access_key_id,
                          std::optional<std::string_view> secret_access_key,
                          std::optional<std::string_view> session_token) {
    const run_context::Credentials& env = run_context::settings().credentials;
    auto key = from(access_key_id, env.aws_access_key_id);
    if (!key) throw Error::invalid_input(std::string(kNoCredentials));
    auto secret = from(secret_access_key, env.aws_secret_access_key);
    if (!secret) throw Error::invalid_input(std::string(kNoSecret));
    return {std::move(*key), std::move(*secret), from(session_token, env.aws_session_token)};
}

std::string enc_q(std::string_view text) { return net::enc_seg(text); }

std::vector<Pair> sigv4_headers(const AwsCreds& creds, std::string_view method, std::string_view host,
                                std::string_view path, const std::vector<Pair>& query, std::string_view region,
                                std::string_view amz_date, std::string_view payload_hash,
                                const std::vector<Pair>& extra_headers) {
    const std::string_view date = amz_date.substr(0, 8);
    const std::string scope = std::string(date) + "/" + std::string(region) + "/s3/aws4_request";

    // Sorted after encoding: an encoded "%" (0x25) sorts before "-" (0x2d).
    std::vector<Pair> encoded;
    encoded.reserve(query.size());
    for (const auto& [name, value] : query) encoded.emplace_back(enc_q(name), enc_q(value));
    std::sort(encoded.begin(), encoded.end());
    std::string canonical_query;
    for (const auto& [name, value] : encoded) {
        if (!canonical_query.empty()) canonical_query += '&';
        canonical_query += name;
        canonical_query += '=';
        canonical_query += value;
    }

    std::vector<Pair> signed_list = {{"host", std::string(host)},
                                     {"x-amz-content-sha256", std::string(payload_hash)},
                                     {"x-amz-date", std::string(amz_date)}};
    if (creds.session_token) signed_list.emplace_back("x-amz-security-token", *creds.session_token);
    signed_list.insert(signed_list.end(), extra_headers.begin(), extra_headers.end());
    std::stable_sort(signed_list.begin(), signed_list.end());
    std::string canonical_headers;
    std::string signed_names;
    for (const auto& [name, value] : signed_list) {
        canonical_headers += name;
        canonical_headers += ':';
        canonical_headers += platform::trim_unicode(value);
        canonical_headers += '\n';
        if (!signed_names.empty()) signed_names += ';';
        signed_names += name;
    }

    std::string canonical_request(method);
    for (std::string_view part : {path, std::string_view(canonical_query), std::string_view(canonical_headers),
                                  std::string_view(signed_names), payload_hash}) {
        canonical_request += '\n';
        canonical_request += part;
    }
    const std::string string_to_sign = "AWS4-HMAC-SHA256\n" + std::string(amz_date) + "\n" + scope + "\n" +
                                       platform::hex_lower(platform::sha256(canonical_request));

    const std::string secret_key = "AWS4" + creds.secret_access_key;
    auto key = platform::hmac_sha256(platform::bytes_of(secret_key), date);
    key = platform::hmac_sha256(key, region);
    key = platform::hmac_sha256(key, "s3");
    key = platform::hmac_sha256(key, "aws4_request");
    const std::string signature = platform::hex_lower(platform::hmac_sha256(key, string_to_sign));

    std::vector<Pair> out;
    out.reserve(4 + extra_headers.size());
    out.emplace_back("authorization", "AWS4-HMAC-SHA256 Credential=" + creds.access_key_id + "/" + scope +
                                          ", SignedHeaders=" + signed_names + ", Signature=" + signature);
    out.emplace_back("x-amz-date", std::string(amz_date));
    out.emplace_back("x-amz-content-sha256", std::string(payload_hash));
    if (creds.session_token) out.emplace_back("x-amz-security-token", *creds.session_token);
    out.insert(out.end(), extra_headers.begin(), extra_headers.end());
    return out;
}

}  // namespace quarry::aws
