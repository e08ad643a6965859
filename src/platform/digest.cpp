#include "platform/digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <climits>

#include <stdexcept>
#include <string>

#include "platform/hex.h"

namespace quarry::platform {

namespace {

// Fetched once: an implicit fetch per digest call would dominate short inputs
// (PBKDF2 hashes millions of 96-byte messages).
const EVP_MD* sha256_md() {
    static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (md == nullptr) throw std::runtime_error("OpenSSL has no SHA256");
    return md;
}

const EVP_MD* sha1_md() {
    static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    if (md == nullptr) throw std::runtime_error("OpenSSL has no SHA1");
    return md;
}

const EVP_MD* md5_md() {
    static const EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
    if (md == nullptr) throw std::runtime_error("OpenSSL has no MD5");
    return md;
}

struct CtxFree {
    void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_MD_CTX, CtxFree>;

CtxPtr new_ctx(const EVP_MD* md) {
    CtxPtr c(EVP_MD_CTX_new());
    if (!c || EVP_DigestInit_ex2(c.get(), md, nullptr) != 1) throw std::runtime_error("EVP_DigestInit failed");
    return c;
}

template <size_t N>
std::array<uint8_t, N> one_shot(const EVP_MD* md, const void* data, size_t len) {
    // One context per thread, re-initialised per message: no allocation per call.
    thread_local CtxPtr ctx(EVP_MD_CTX_new());
    std::array<uint8_t, N> out{};
    unsigned int n = 0;
    if (!ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 || EVP_DigestUpdate(ctx.get(), data, len) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), out.data(), &n) != 1 || n != N)
        throw std::runtime_error("digest failed");
    return out;
}

}  // namespace

struct Sha256::Ctx {
    CtxPtr ctx;
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>(Ctx{new_ctx(sha256_md())})) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const uint8_t> data) {
    if (EVP_DigestUpdate(ctx_->ctx.get(), data.data(), data.size()) != 1)
        throw std::runtime_error("EVP_DigestUpdate failed");
}

void Sha256::update(std::string_view data) {
    if (EVP_DigestUpdate(ctx_->ctx.get(), data.data(), data.size()) != 1)
        throw std::runtime_error("EVP_DigestUpdate failed");
}

Sha256Digest Sha256::finish() {
    Sha256Digest out{};
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx_->ctx.get(), out.data(), &n) != 1 ||
        EVP_DigestInit_ex2(ctx_->ctx.get(), sha256_md(), nullptr) != 1)
        throw std::runtime_error("EVP_DigestFinal failed");
    return out;
}

Sha256Digest sha256(std::span<const uint8_t> data) { return one_shot<32>(sha256_md(), data.data(), data.size()); }

Sha256Digest sha256(std::string_view data) { return one_shot<32>(sha256_md(), data.data(), data.size()); }

Sha1Digest sha1(std::span<const uint8_t> data) { return one_shot<20>(sha1_md(), data.data(), data.size()); }

Md5Digest md5(std::span<const uint8_t> data) { return one_shot<16>(md5_md(), data.data(), data.size()); }

std::string hex_lower(std::span<const uint8_t> bytes) {
    std::string out;
    append_hex({reinterpret_cast<const char*>(bytes.data()), bytes.size()}, kHexLower, out);
    return out;
}

Sha256Digest hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> message) {
    Sha256Digest out{};
    unsigned int n = 0;
    if (HMAC(sha256_md(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), out.data(), &n) ==
            nullptr ||
        n != out.size())
        throw std::runtime_error("HMAC-SHA256 failed");
    return out;
}

Sha256Digest hmac_sha256(std::span<const uint8_t> key, std::string_view message) {
    return hmac_sha256(key, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(message.data()), message.size()));
}

Sha256Digest pbkdf2_hmac_sha256(std::span<const uint8_t> password, std::span<const uint8_t> salt, uint32_t iterations) {
    Sha256Digest out{};
    const int iter = static_cast<int>(std::clamp<uint32_t>(iterations, 1, INT_MAX));
    if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()),
                          salt.data(), static_cast<int>(salt.size()), iter, sha256_md(), static_cast<int>(out.size()),
                          out.data()) != 1)
        throw std::runtime_error("PBKDF2-HMAC-SHA256 failed");
    return out;
}

}  // namespace quarry::platform
