/*
 * Copies runs of 0 to 150 bytes between two 8-byte guards and checks every byte of the
 * destination, so a short, shifted or overrunning copy shows.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/copy_bytes.h"

namespace quarry::platform {
namespace {

TEST(CopyBytes, CopiesEveryLengthAndNothingAround) {
    std::vector<uint8_t> src(200);
    // 37 is odd, so the 200 source bytes all differ and a byte taken from a wrong offset is
    // noticed.
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 37 + 11);
    for (size_t n = 0; n <= 150; ++n) {
        for (size_t offset : {0, 1, 7}) {
            std::vector<uint8_t> dst(n + 16, 0xEE);
            copy_bytes(dst.data() + 8, src.data() + offset, n);
            for (size_t i = 0; i < dst.size(); ++i) {
                const bool inside = i >= 8 && i < 8 + n;
                ASSERT_EQ(dst[i], inside ? src[offset + i - 8] : 0xEE) << "length " << n << ", byte " << i;
            }
        }
    }
}

}  // namespace
}  // namespace quarry::platform
