/*
 * Computes the client's side of PostgreSQL password authentication: the MD5 answer, and the
 * SCRAM-SHA-256 exchange kept in a ScramState. The state starts with a nonce and the bare first
 * message. client_final joins these with the server's first message into the password proof and
 * stores the signature the server must return. verify_server compares the server's answer with it
 * and sets verified_, which require_verified insists on. The order matters: verify_server throws
 * if client_final has not stored a signature yet.
 */
#include "core/wire/pg/scram.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/common/run_context.h"
#include "platform/base64.h"
#include "platform/byte_text.h"
#include "platform/digest.h"

namespace quarry::wire::walsender {

namespace {

// 16 bytes from the operating system's random source.
std::array<uint8_t, 16> os_random16() {
    std::array<uint8_t, 16> out{};
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on until all 16 are there.
    while (got < out.size()) {
        ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Error::transfer("walsender: no random source: " + std::string(std::strerror(errno)));
        }
        got += static_cast<size_t>(n);
    }
    return out;
}

// A version-4 UUID as 32 lower-case hexadecimal digits.
std::string random_nonce() {
    // Fixing the version and variant bits leaves 122 random bits. Hexadecimal digits cannot
    // contain a comma, which would end the nonce attribute in a SCRAM message.
    auto b = os_random16();
    b[6] = uint8_t((b[6] & 0x0F) | 0x40);
    b[8] = uint8_t((b[8] & 0x3F) | 0x80);
    return platform::hex_lower(b);
}

// An unsigned 32-bit decimal with an optional leading "+".
std::optional<uint32_t> parse_u32(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + uint64_t(c - '0');
        // Checked after each digit, so v stays far below the 64-bit limit: 4294967295 passes,
        // 4294967296 is refused.
        if (v > UINT32_MAX) return std::nullopt;
    }
    return static_cast<uint32_t>(v);
}

}  // namespace

std::array<uint8_t, 32> hi(std::span<const uint8_t> password, std::span<const uint8_t> salt, uint32_t iterations) {
    return platform::pbkdf2_hmac_sha256(password, salt, iterations);
}

std::string md5_password(std::string_view user, std::string_view password, std::span<const uint8_t, 4> salt) {
    std::string pu;
    pu.reserve(password.size() + user.size());
    pu.append(password).append(user);
    // The second hash takes the 32 hexadecimal digits of the first as text, not its 16 raw bytes,
    // followed by the raw salt.
    std::string inner = platform::hex_lower(platform::md5(platform::bytes_of(pu)));
    std::vector<uint8_t> outer_in(inner.begin(), inner.end());
    outer_in.insert(outer_in.end(), salt.begin(), salt.end());
    return "md5" + platform::hex_lower(platform::md5(outer_in));
}

Error bad_scram() { return Error::transfer("walsender: malformed SCRAM exchange"); }

bool auth_downgrade_allowed() { return run_context::settings().allow_insecure_auth; }

ScramState ScramState::start() {
    // The user name stays empty because PostgreSQL takes it from the startup message. The bare
    // text is built before the nonce is moved away.
    std::string nonce = random_nonce();
    std::string bare = "n=,r=" + nonce;
    return ScramState(std::move(nonce), std::move(bare));
}

ScramState ScramState::with_nonce(std::string nonce, std::string_view user) {
    std::string bare = "n=" + std::string(user) + ",r=" + nonce;
    return ScramState(std::move(nonce), std::move(bare));
}

std::string ScramState::client_final(std::string_view server_first, std::string_view password) {
    std::optional<std::string_view> r, s, i;
    size_t pos = 0;
    // With <=, a trailing comma gives one last empty part, which is ignored; pos then passes the
    // size and the loop ends.
    while (pos <= server_first.size()) {
        size_t comma = server_first.find(',', pos);
        if (comma == std::string_view::npos) comma = server_first.size();
        std::string_view part = server_first.substr(pos, comma - pos);
        size_t eq = part.find('=');
        // Only one-letter keys count. The split is at the first "=", so base64 padding stays in
        // the value: "s=QQ==" gives "QQ==". A repeated key overwrites the earlier one.
        if (eq == 1) {
            std::string_view value = part.substr(2);
            if (part[0] == 'r') r = value;
            if (part[0] == 's') s = value;
            if (part[0] == 'i') i = value;
        }
        pos = comma + 1;
    }
    if (!r || !s || !i) throw bad_scram();
    auto count = parse_u32(*i);
    if (!count) throw bad_scram();
    // The server's nonce must begin with ours, which ties its message to this exchange.
    if (r->substr(0, nonce_.size()) != nonce_ || r->size() < nonce_.size())
        throw Error::transfer("walsender: SCRAM nonce mismatch");
    // Must come before hi(), whose running time grows with the count the server chose.
    if (*count > kScramMaxIterations)
        throw Error::transfer("walsender: SCRAM server-first demands i=" + std::to_string(*count) +
                              " PBKDF2 iterations, past the " + std::to_string(kScramMaxIterations) +
                              " cap. Real servers use 4096–15000; a count this size is a misconfigured or "
                              "hostile peer, and obeying it would pin a core before authentication.");
    auto salt = platform::base64_decode(*s);
    if (!salt) throw bad_scram();

    auto salted = hi(platform::bytes_of(password), *salt, *count);
    auto client_key = platform::hmac_sha256(salted, "Client Key");
    auto stored_key = platform::sha256(client_key);
    // "n,," says that no channel binding is used and encodes to "biws". The r value is the whole
    // nonce, client and server part together.
    std::string without_proof = "c=" + platform::base64_encode(std::string_view("n,,")) + ",r=" + std::string(*r);
    // Both sides sign this text, so server_first goes in exactly as received; a single changed
    // byte would make the signatures differ.
    std::string auth_message = first_bare_ + "," + std::string(server_first) + "," + without_proof;
    auto client_signature = platform::hmac_sha256(stored_key, auth_message);
    std::array<uint8_t, 32> proof{};
    // The server computes the same signature from its stored key, XORs it out again to recover the
    // client key, and checks that key's hash. Neither the password nor the key itself is sent.
    for (size_t k = 0; k < proof.size(); ++k) proof[k] = client_key[k] ^ client_signature[k];
    auto server_key = platform::hmac_sha256(salted, "Server Key");
    // Only someone holding the server key derived from this password can produce this value;
    // verify_server needs it later.
    expected_server_signature_ = platform::hmac_sha256(server_key, auth_message);
    return without_proof + ",p=" + platform::base64_encode(proof);
}

void ScramState::verify_server(std::string_view server_final) {
    if (server_final.substr(0, 2) != "v=")
        throw Error::transfer(
            "walsender: SCRAM server-final carries no v= signature — the peer never proved it knows the "
            "password. A man-in-the-middle relaying the exchange, or a wrong server, looks exactly like "
            "this; refusing to treat the connection as authenticated.");
    std::string_view sig = server_final.substr(2);
    while (!sig.empty() && (sig.back() == '\n' || sig.back() == '\0')) sig.remove_suffix(1);
    auto got = platform::base64_decode(sig);
    if (!got) throw bad_scram();
    // Empty until client_final has run, so there is nothing to compare with.
    if (!expected_server_signature_) throw bad_scram();
    const auto& want = *expected_server_signature_;
    // Every byte is compared, whatever differs first.
    uint8_t diff = got->size() == want.size() ? 0 : 1;
    // Runs 32 rounds whatever the length received. Missing bytes count as 0, but a wrong length
    // has already set diff, so neither a short nor a long signature can match.
    for (size_t k = 0; k < want.size(); ++k) diff |= uint8_t(want[k] ^ (k < got->size() ? (*got)[k] : 0));
    if (diff != 0)
        throw Error::transfer(
            "walsender: SCRAM server signature mismatch — the peer does NOT know this user's password. "
            "Either the connection is being intercepted (sslmode=require encrypts without verifying the "
            "certificate, so TLS alone rules nothing out) or it reached a server with a different password "
            "store.");
    verified_ = true;
}

// Catches a server that reports success without sending its signature: verify_server then never
// ran and verified_ is still unset. It has to be called before the connection is treated as
// authenticated.
void ScramState::require_verified() const {
    if (!verified_)
        throw Error::transfer(
            "walsender: the server completed SCRAM without ever sending its v= signature "
            "(AuthenticationSASLFinal) — it never proved it knows the password. A man-in-the-middle "
            "relaying the exchange looks exactly like this; refusing the connection.");
}

}  // namespace quarry::wire::walsender
