#include "platform/crc32.h"

#include <zlib.h>

#include <cstddef>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QUARRY_CRC32_FOLD 1
#endif

namespace quarry::platform {

namespace {

#ifdef QUARRY_CRC32_FOLD

#define QUARRY_FOLD_TARGET __attribute__((target("pclmul,sse4.1")))

QUARRY_FOLD_TARGET inline __m128i load(const uint8_t* p) noexcept {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// `acc` folded over 128 bits by the constants in `k` onto `next`.
QUARRY_FOLD_TARGET inline __m128i fold_in(__m128i acc, __m128i next, __m128i k) noexcept {
    const __m128i lo = _mm_clmulepi64_si128(acc, k, 0x00);
    const __m128i hi = _mm_clmulepi64_si128(acc, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(hi, next), lo);
}

// Folding by carry-less multiplication, in the bit-reflected domain of the
// polynomial 0x04C11DB7 ("Fast CRC Computation for Generic Polynomials Using
// PCLMULQDQ Instruction", Intel, 2009): four 128-bit lanes fold 64 bytes a
// step, then one lane, then a Barrett reduction to 32 bits. `len` is a
// multiple of 16, at least 64; `crc` and the result are the inverted state.
QUARRY_FOLD_TARGET uint32_t fold(const uint8_t* buf, size_t len, uint32_t crc) noexcept {
    alignas(16) static constexpr uint64_t k1k2[2] = {0x0154442bd4, 0x01c6e41596};
    alignas(16) static constexpr uint64_t k3k4[2] = {0x01751997d0, 0x00ccaa009e};
    alignas(16) static constexpr uint64_t k5k0[2] = {0x0163cd6124, 0x0000000000};
    alignas(16) static constexpr uint64_t poly[2] = {0x01db710641, 0x01f7011641};

    __m128i x1 = load(buf);
    __m128i x2 = load(buf + 16);
    __m128i x3 = load(buf + 32);
    __m128i x4 = load(buf + 48);
    x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
    buf += 64;
    len -= 64;

    while (len >= 64) {
        const __m128i x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
        const __m128i x6 = _mm_clmulepi64_si128(x2, x0, 0x00);
        const __m128i x7 = _mm_clmulepi64_si128(x3, x0, 0x00);
        const __m128i x8 = _mm_clmulepi64_si128(x4, x0, 0x00);
        x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
        x2 = _mm_clmulepi64_si128(x2, x0, 0x11);
        x3 = _mm_clmulepi64_si128(x3, x0, 0x11);
        x4 = _mm_clmulepi64_si128(x4, x0, 0x11);
        x1 = _mm_xor_si128(_mm_xor_si128(x1, x5), load(buf));
        x2 = _mm_xor_si128(_mm_xor_si128(x2, x6), load(buf + 16));
        x3 = _mm_xor_si128(_mm_xor_si128(x3, x7), load(buf + 32));
        x4 = _mm_xor_si128(_mm_xor_si128(x4, x8), load(buf + 48));
        buf += 64;
        len -= 64;
    }

    // Four lanes into one.
    x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
    x1 = fold_in(x1, x2, x0);
    x1 = fold_in(x1, x3, x0);
    x1 = fold_in(x1, x4, x0);
    while (len >= 16) {
        x1 = fold_in(x1, load(buf), x0);
        buf += 16;
        len -= 16;
    }

    // 128 bits to 64.
    x2 = _mm_clmulepi64_si128(x1, x0, 0x10);
    x3 = _mm_setr_epi32(~0, 0, ~0, 0);
    x1 = _mm_srli_si128(x1, 8);
    x1 = _mm_xor_si128(x1, x2);
    x0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
    x2 = _mm_srli_si128(x1, 4);
    x1 = _mm_and_si128(x1, x3);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x00);
    x1 = _mm_xor_si128(x1, x2);

    // Barrett reduction to 32 bits.
    x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
    x2 = _mm_and_si128(x1, x3);
    x2 = _mm_clmulepi64_si128(x2, x0, 0x10);
    x2 = _mm_and_si128(x2, x3);
    x2 = _mm_clmulepi64_si128(x2, x0, 0x00);
    x1 = _mm_xor_si128(x1, x2);
    return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

bool can_fold() noexcept {
    static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return has;
}

#endif

}  // namespace

uint32_t crc32_tables(uint32_t crc, std::span<const uint8_t> bytes) noexcept {
    // zlib takes at most UINT_MAX bytes per call.
    constexpr size_t kMost = size_t{1} << 30;
    while (bytes.size() > kMost) {
        crc = static_cast<uint32_t>(::crc32(crc, bytes.data(), static_cast<uInt>(kMost)));
        bytes = bytes.subspan(kMost);
    }
    return static_cast<uint32_t>(::crc32(crc, bytes.data(), static_cast<uInt>(bytes.size())));
}

uint32_t crc32(uint32_t crc, std::span<const uint8_t> bytes) noexcept {
#ifdef QUARRY_CRC32_FOLD
    if (bytes.size() >= 64 && can_fold()) {
        const size_t folded = bytes.size() & ~size_t{15};
        crc = ~fold(bytes.data(), folded, ~crc);
        bytes = bytes.subspan(folded);
    }
#endif
    return crc32_tables(crc, bytes);
}

}  // namespace quarry::platform
