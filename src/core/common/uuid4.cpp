/*
 * Draws 16 bytes from OpenSSL, overwrites the version and variant bits, and spells each byte high
 * digit first.
 */
#include "core/common/uuid4.h"

#include <openssl/rand.h>

#include <array>

#include "core/common/error.h"

namespace quarry {

std::string uuid4_hex(std::string_view what) {
    std::array<unsigned char, 16> b{};
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1)
        throw Error::transfer(std::string(what) + ": the random generator failed");
    // Only the fixed bits change: 0xAB becomes 0x4B here, and 0xFF in byte 8 becomes 0xBF.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (const unsigned char c : b) {
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    return out;
}

}  // namespace quarry
