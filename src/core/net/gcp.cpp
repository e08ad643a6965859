/*
 * Turns a Google service-account key into access tokens and keeps the latest one for reuse. The
 * key's text is read from a file, parsed into its account, private key and token URI, and used to
 * sign a short-lived JWT, which is posted to the token URI in exchange for a token. `TokenKeeper`
 * stands apart from that exchange: it is given a fetch function and decides when to call it. Its
 * token, fetch time and fetching flag are shared between threads under one mutex, which is
 * released while a fetch runs.
 */
#include "core/net/gcp.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "core/common/run_context.h"
#include "core/common/error.h"
#include "core/common/urlerr.h"
#include "core/net/http.h"
#include "core/net/json_answer.h"
#include "core/net/shown.h"
#include "platform/base64url.h"
#include "platform/url.h"
#include "platform/utf8.h"

namespace quarry::gcp {
namespace {

using nlohmann::json;

constexpr std::string_view kDefaultTokenUri = "https://oauth2.googleapis.com/token";
constexpr std::string_view kGrantType = "urn:ietf:params:oauth:grant-type:jwt-bearer";

// Takes the oldest entry of the thread's OpenSSL error queue, usually the root cause, and drops
// the rest so that a later failure can't report them. An empty queue gives `fallback`.
std::string openssl_fault(std::string_view fallback) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(fallback);
    std::array<char, 256> buf{};
    ERR_error_string_n(code, buf.data(), buf.size());
    return buf.data();
}

struct PkeyFree {
    void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct BioFree {
    void operator()(BIO* b) const noexcept { BIO_free(b); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};

// Closes the descriptor on every way out of the reading code, throws included. Copying is deleted
// because two owners would close the same number twice, and by then it might belong to another
// file.
struct FdCloser {
    explicit FdCloser(int f) : fd(f) {}
    int fd;
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;
    ~FdCloser() { ::close(fd); }
};

// An encrypted key has no passphrase here; without this OpenSSL would ask
// for one on the terminal.
int no_passphrase(char*, int, int, void*) { return -1; }

// Written by hand to keep the claims in this order, since a `json` object would sort its keys.
// Each string still goes through `json(...).dump()`, which adds the quotes and escapes what needs
// it.
std::string compact(const JwtClaims& c) {
    return "{\"iss\":" + json(c.iss).dump() + ",\"scope\":" + json(c.scope).dump() + ",\"aud\":" + json(c.aud).dump() +
           ",\"iat\":" + std::to_string(c.iat) + ",\"exp\":" + std::to_string(c.exp) + "}";
}

// The signed assertion must not travel in clear: https, or http to this machine.
bool token_uri_ok(std::string_view uri) {
    const auto parsed = platform::Url::parse(uri);
    if (!parsed) return false;
    const std::string& scheme = parsed.url().scheme();
    return scheme == "https" || (scheme == "http" && platform::url_host_is_loopback(uri));
}

// Throws unless `token_uri_ok` accepts the address. The second parse only picks the wording: plain
// http to a remote host is told by host name, anything else by its sanitized form.
void check_token_uri(std::string_view uri) {
    if (token_uri_ok(uri)) return;
    const auto parsed = platform::Url::parse(uri);
    if (parsed && parsed.url().scheme() == "http") {
        throw Error::invalid_input(
            "invalid Google service-account token_uri: plain http is accepted only for a loopback host — use "
            "https for " +
            std::string(parsed.url().bare_host()));
    }
    throw Error::invalid_input("invalid Google service-account token_uri: it must be an https URL (got " +
                               urlerr::sanitized(uri) + ")");
}

}  // namespace

std::string_view default_token_uri() noexcept { return kDefaultTokenUri; }

KeyFile read_key_file(std::optional<std::string_view> credentials, std::string_view backend) {
    KeyFile key;
    // A path given by the caller wins over the one in the run's settings, even if it is empty: it
    // is then opened as it stands and the open fails.
    if (credentials) {
        key.path = std::string(*credentials);
    } else if (std::optional<std::string> env = run_context::settings().credentials.google_key_file) {
        key.path = std::move(*env);
    } else {
        throw Error::invalid_input(std::string(backend) +
                                   " needs a service-account key: add ?credentials=/path/key.json to the url or set "
                                   "GOOGLE_APPLICATION_CREDENTIALS");
    }
    auto fail = [&](const std::string& why) {
        return Error::invalid_input("can't read " + std::string(backend) + " credentials " + key.path + ": " + why);
    };
    // Opened without waiting, so a FIFO is found out by fstat instead of
    // blocking the open until a writer comes.
    const int fd = ::open(key.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw fail(std::generic_category().message(errno));
    const FdCloser closer(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw fail(std::generic_category().message(errno));
    if (!S_ISREG(st.st_mode)) throw fail("not a regular file");
    // Refuses a large file before reading any of it; a file of exactly the limit passes.
    if (static_cast<uint64_t>(st.st_size) > kMaxKeyFileBytes) throw fail("larger than 1 MiB, not a key file");
    std::array<char, 8192> buf;
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            // A signal arrived before any byte was read, so nothing is lost by reading again.
            if (errno == EINTR) continue;
            throw fail(std::generic_category().message(errno));
        }
        if (n == 0) break;
        key.text.append(buf.data(), static_cast<size_t>(n));
        // A file that grows while it is read is held to the same limit.
        if (key.text.size() > kMaxKeyFileBytes) throw fail("larger than 1 MiB, not a key file");
    }
    // Checked on the whole text, because a multi-byte character may be split between two 8192-byte
    // reads.
    if (!platform::is_valid_utf8(key.text)) throw fail("stream did not contain valid UTF-8");
    return key;
}

std::string read_credentials(std::optional<std::string_view> credentials, std::string_view backend) {
    return read_key_file(credentials, backend).text;
}

// Tests a key without any request: its JSON must parse and its token URI must be acceptable. The
// private key's PEM is not looked at here; `sign_assertion` does that. Unlike `check_token_uri`,
// the refusal can name the key file.
void check_key(const KeyFile& key) {
    const ServiceAccountKey parsed = parse_key(key.text);
    if (token_uri_ok(parsed.token_uri)) return;
    throw Error::invalid_input("Google service-account key " + key.path +
                               ": its token_uri must be https, or http to a loopback host, so the signed assertion "
                               "never travels in clear (got " +
                               urlerr::sanitized(parsed.token_uri) + ")");
}

ServiceAccountKey parse_key(std::string_view key_json) {
    auto fail = [](const std::string& why) {
        return Error::invalid_input("invalid Google service-account JSON: " + why);
    };
    static constexpr std::array<std::string_view, 3> kMembers = {"client_email", "private_key", "token_uri"};
    // How often each of `kMembers` occurs, by the same index. The finished tree can't tell, since
    // the parser keeps one value per key.
    std::array<int, 3> seen{};
    // The user's own file, not an answer, but measured as answers are, so
    // that every tree the engine holds can be rendered and copied safely.
    if (net::json_depth(key_json) > net::kMaxJsonDepth)
        throw fail("nested more than " + std::to_string(net::kMaxJsonDepth) + " levels deep");
    json doc;
    try {
        doc = json::parse(key_json, [&](int depth, json::parse_event_t event, json& parsed) {
            // Depth 1 is the outermost object, so a "token_uri" inside a nested object is not
            // counted.
            if (event == json::parse_event_t::key && depth == 1) {
                for (size_t i = 0; i < kMembers.size(); ++i)
                    if (parsed == kMembers[i]) ++seen[i];
            }
            return true;
        });
    } catch (const json::exception& e) {
        // The parser's own words would quote the private key.
        throw fail(net::unquoted_fault(e, key_json));
    }
    if (!doc.is_object()) throw fail("expected a JSON object");
    for (size_t i = 0; i < kMembers.size(); ++i)
        if (seen[i] > 1) throw fail("duplicate field `" + std::string(kMembers[i]) + "`");
    ServiceAccountKey key;
    // Copies one string member into `out` and returns whether it was there. Absence is an error
    // only if `required`; a member of another type is refused either way, so `"token_uri": null`
    // fails instead of selecting the default.
    auto take = [&](std::string_view name, std::string& out, bool required) {
        const auto it = doc.find(name);
        if (it == doc.end()) {
            if (required) throw fail("missing field `" + std::string(name) + "`");
            return false;
        }
        if (!it->is_string()) throw fail("field `" + std::string(name) + "` must be a string");
        out = it->get<std::string>();
        return true;
    };
    take("client_email", key.client_email, true);
    take("private_key", key.private_key, true);
    if (!take("token_uri", key.token_uri, false)) key.token_uri = std::string(kDefaultTokenUri);
    return key;
}

// Returns the JWT as header, claims and signature, joined by dots and each in unpadded base64url.
// The signature covers the first two parts with the dot between them, exactly as they are sent.
std::string sign_assertion(std::string_view private_key_pem, const JwtClaims& claims) {
    // Errors left by earlier OpenSSL calls on this thread would otherwise be reported as the cause
    // of a failure here.
    ERR_clear_error();
    std::unique_ptr<BIO, BioFree> bio(
        BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size())));
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, &no_passphrase, nullptr)
                                                 : nullptr);
    if (!pkey) {
        throw Error::invalid_input("invalid Google service-account private_key: " +
                                   openssl_fault("no PEM private key found"));
    }
    // The header announces RS256, which is RSA with SHA-256; an elliptic-curve key can load from
    // PEM just as well, but could not produce that signature.
    if (EVP_PKEY_base_id(pkey.get()) != EVP_PKEY_RSA) {
        throw Error::invalid_input("invalid Google service-account private_key: not an RSA key");
    }

    const std::string signing_input = platform::base64url_unpadded(std::string_view(R"({"typ":"JWT","alg":"RS256"})")) +
                                      "." + platform::base64url_unpadded(compact(claims));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    size_t len = 0;
    std::vector<uint8_t> sig;
    const auto* in = reinterpret_cast<const unsigned char*>(signing_input.data());
    // With a null buffer, `EVP_DigestSign` only reports the largest size the signature may have.
    // The second call below writes it and sets `len` to the size used, hence the second resize. A
    // 2048-bit key gives 256 bytes, or 342 characters once encoded.
    bool ok = ctx && EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) == 1 &&
              EVP_DigestSign(ctx.get(), nullptr, &len, in, signing_input.size()) == 1;
    if (ok) {
        sig.resize(len);
        ok = EVP_DigestSign(ctx.get(), sig.data(), &len, in, signing_input.size()) == 1;
        sig.resize(len);
    }
    if (!ok) throw Error::transfer("failed to sign Google JWT: " + openssl_fault("signing failed"));
    return signing_input + "." + platform::base64url_unpadded(sig);
}

// Makes one exchange, with no retry and no caching. The answer's lifetime field is not read, so
// judging a token's age is left to `TokenKeeper`.
std::string fetch_access_token(const http::Client& client, std::string_view key_json, std::string_view scope,
                               const platform::CancelToken& cancel) {
    const ServiceAccountKey key = parse_key(key_json);
    check_token_uri(key.token_uri);
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 would give a negative issue time.
    if (since_epoch.count() < 0) throw Error::transfer("system clock: time is before the Unix epoch");
    JwtClaims claims;
    claims.iss = key.client_email;
    claims.scope = std::string(scope);
    claims.aud = key.token_uri;
    claims.iat = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    // The assertion is valid for one hour: issued at 1700000000, it expires at 1700003600.
    claims.exp = claims.iat + 3600;
    const std::string assertion = sign_assertion(key.private_key, claims);

    http::Request req;
    req.method = "POST";
    req.url = key.token_uri;
    req.headers.emplace_back("content-type", "application/x-www-form-urlencoded");
    req.body = http::form_encode({{"grant_type", std::string(kGrantType)}, {"assertion", assertion}});
    req.cancel = &cancel;
    http::Response resp;
    try {
        resp = client.send(req);
    } catch (const Error& e) {
        // Asks the token rather than the error, so any failure of the send after a cancel is
        // reported as the cancel.
        if (cancel.cancelled()) throw Error::cancelled("google token exchange: cancelled");
        throw Error::transfer("google token exchange: " + e.message());
    }
    if (!resp.ok()) {
        // A server quoting the request back must not put the assertion into a message.
        const std::array<std::string_view, 1> secrets{assertion};
        throw Error::transfer("google token exchange failed (" + http::status_text(resp.status) +
                              "): " + net::shown_body(resp.body, secrets));
    }
    // The answer holds the token: a fault in it is told by kind and byte.
    const json doc = net::parse_answer(resp.body, {.label = "google token", .url = key.token_uri, .quote_body = false});
    const auto it = doc.is_object() ? doc.find("access_token") : doc.end();
    if (!doc.is_object() || it == doc.end() || !it->is_string())
        throw Error::transfer("google token response missing access_token");
    return it->get<std::string>();
}

// Reads the shared fields without locking, so the caller must hold `mutex_`. Age is cut to whole
// seconds and must stay below `kMaxAgeSecs`; at exactly that age the token is stale. A clock
// reading earlier than the fetch time counts as fresh.
bool TokenKeeper::fresh(Clock::time_point now) const {
    if (!token_) return false;
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - fetched_at_).count();
    return now < fetched_at_ || age < kMaxAgeSecs;
}

// Lets each caller that finds no fresh token fetch its own, with the mutex released meanwhile.
// Fetches may overlap: every caller returns the token it fetched, and the last one to store leaves
// its token for later calls.
std::string TokenKeeper::get_unshared(const std::function<std::string()>& fetch) {
    {
        std::lock_guard lock(mutex_);
        if (fresh(now_())) return *token_;
    }
    std::string fresh_token = fetch();  // on failure the kept token stays
    const Clock::time_point at = now_();
    std::lock_guard lock(mutex_);
    token_ = fresh_token;
    fetched_at_ = at;
    return fresh_token;
}

// Unless the mode is `EachCaller`, lets one caller fetch while the others wait for its result. A
// waiter checks again after waking: with a fresh token it returns that; if the fetch failed, the
// first waiter to get the lock becomes the fetcher and the rest wait on.
std::string TokenKeeper::get(const std::function<std::string()>& fetch, const platform::CancelToken& cancel) {
    if (mode_ == Fetching::EachCaller) return get_unshared(fetch);
    Clock::time_point now;
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            now = now_();
            if (fresh(now)) return *token_;
            if (!fetching_) break;
            // Another caller is fetching: its token is the one to use. Its
            // fetch is bounded by the client's limits, this wait by `cancel`.
            fetched_.wait(lock, cancel.stop_token(), [&] { return !fetching_; });
            // Checked before looping, so a waiter that was cancelled gives up even if a token has
            // just arrived.
            if (cancel.cancelled()) throw Error::cancelled("google token: cancelled");
        }
        // Set under the same lock that found it clear, so two callers can't both start a fetch.
        fetching_ = true;
    }
    std::string fresh_token;
    try {
        fresh_token = fetch();  // on failure the kept token stays
    } catch (...) {
        // The flag must be cleared on failure too, or waiters would stay blocked until cancelled
        // and later callers would join them.
        std::lock_guard lock(mutex_);
        fetching_ = false;
        fetched_.notify_all();
        throw;
    }
    std::lock_guard lock(mutex_);
    token_ = fresh_token;
    // `now` was read before the fetch began, so the time spent fetching counts towards the token's
    // age.
    fetched_at_ = now;
    fetching_ = false;
    fetched_.notify_all();
    return fresh_token;
}

// Stores a token obtained elsewhere and starts its age from now. A fetch already running is not
// stopped and will replace it on success.
void TokenKeeper::put(std::string token) {
    std::lock_guard lock(mutex_);
    token_ = std::move(token);
    fetched_at_ = now_();
}

// Drops the kept token only if it is the one refused. If A was replaced by B while a request with
// A was under way, the late refusal of A leaves B in place.
void TokenKeeper::refused(std::string_view token) {
    std::lock_guard lock(mutex_);
    if (token_ && *token_ == token) token_.reset();
}

}  // namespace quarry::gcp
