#include "core/net/aws.h"

#include "platform/digest.h"

namespace quarry::aws {

std::array<uint8_t, 32> hmac(std::span<const uint8_t> key, std::span<const uint8_t> message) {
    constexpr size_t kBlock = 64;
    std::array<uint8_t, kBlock> k{};
    if (key.size() > kBlock) {
        auto d = platform::sha256(key);
        std::copy(d.begin(), d.end(), k.begin());
    } else {
        std::copy(key.begin(), key.end(), k.begin());
    }
    std::array<uint8_t, kBlock> pad;
    for (size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x36;
    thread_local platform::Sha256 h;
    h.update(pad);
    h.update(message);
    auto inner = h.finish();
    for (size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x5c;
    h.update(pad);
    h.update(inner);
    return h.finish();
}

std::array<uint8_t, 32> hmac(std::span<const uint8_t> key, std::string_view message) {
    return hmac(key, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(message.data()), message.size()));
}

}  // namespace quarry::aws
