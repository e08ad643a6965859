#include <gtest/gtest.h>

#include "platform/base64.h"
#include "platform/utf8.h"

namespace {

using quarry::platform::base64_decode;
using quarry::platform::base64_encode;

TEST(Base64, RoundTripsEveryTailLength) {
    const std::string inputs[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)};
    const std::string encoded[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy", "AP8Q"};
    for (size_t i = 0; i < std::size(inputs); ++i) {
        EXPECT_EQ(base64_encode(inputs[i]), encoded[i]);
        auto back = base64_decode(encoded[i]);
        ASSERT_TRUE(back);
        EXPECT_EQ(std::string(back->begin(), back->end()), inputs[i]);
    }
}

TEST(Base64, StrictDecodingRefuses) {
    for (std::string_view bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Z===", "Zm9v!A==", "Zg==Zg==", "Zm 9v", "=Zm9"})
        EXPECT_FALSE(base64_decode(bad)) << bad;
}

TEST(Utf8, DescribesTheFirstBadSequence) {
    using quarry::platform::utf8_check;
    EXPECT_FALSE(utf8_check("plain ascii"));
    EXPECT_FALSE(utf8_check("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));
    auto e = utf8_check("a\xc3\x28");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->describe(), "invalid utf-8 sequence of 1 bytes from index 1");
    e = utf8_check("ab\xe2\x82");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->describe(), "incomplete utf-8 byte sequence from index 2");
    e = utf8_check("\xed\xa0\x80");  // a surrogate
    ASSERT_TRUE(e);
    EXPECT_EQ(e->describe(), "invalid utf-8 sequence of 1 bytes from index 0");
}

TEST(Utf8, LossyReplacesEachMaximalBadSubsequence) {
    using quarry::platform::utf8_lossy;
    EXPECT_EQ(utf8_lossy("ok"), "ok");
    EXPECT_EQ(utf8_lossy("a\xff"
                         "b"),
              "a\xef\xbf\xbd"
              "b");
    EXPECT_EQ(utf8_lossy("\xe2\x82"
                         "x"),
              "\xef\xbf\xbd"
              "x");  // a cut 3-byte sequence: one U+FFFD
    EXPECT_EQ(utf8_lossy("\xc3\x28"), "\xef\xbf\xbd(");
}

}  // namespace
