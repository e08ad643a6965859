#include <gtest/gtest.h>

#include <string>

#include "core/wire/pg/lsn.h"
#include "error_text.h"

namespace quarry::wire {
namespace {

using quarry::testing::transfer_message;

TEST(Lsn, WritesUpperCaseHalvesWithoutLeadingZeros) {
    struct Case {
        uint64_t position;
        const char* text;
    };
    for (const Case& c : {Case{0, "0/0"}, Case{0x16B3748, "0/16B3748"}, Case{1ull << 32, "1/0"},
                          Case{0x16B374D848ull, "16/B374D848"}, Case{~0ull, "FFFFFFFF/FFFFFFFF"}}) {
        EXPECT_EQ(lsn_to_string(c.position), c.text);
        EXPECT_EQ(lsn_from_string(c.text), c.position);
    }
    for (uint64_t p : {1ull, 0xFFFFFFFFull, 0x100000001ull, 0x8000000000000000ull, 0x0123456789ABCDEFull})
        EXPECT_EQ(lsn_from_string(lsn_to_string(p)), p);
}

TEST(Lsn, ParsesSignsCaseAndLeadingZeros) {
    for (const char* text : {"16/B374D848", "16/b374d848", "+16/+B374D848", "0016/0B374D848"})
        EXPECT_EQ(lsn_from_string(text), 0x16B374D848ull) << text;
    EXPECT_EQ(lsn_from_string("0/0"), 0u);
    EXPECT_EQ(lsn_from_string("00000000/00000000"), 0u);
    EXPECT_EQ(lsn_from_string(std::string(20, '0') + "1/0"), 1ull << 32);
}

TEST(Lsn, RefusesMalformedAndWideParts) {
    for (const char* text : {"16", "/1", "1/", "1/2/3", "-1/0", "1/-2", "0x1/0", "+/1", "1/-", " 1/2", "1/2 ", "1/2\n",
                             "", "/", "++1/0", "100000000/0", "0/100000000", "0/FFFFFFFFF"})
        EXPECT_EQ(transfer_message([&] { (void)lsn_from_string(text); }), "bad LSN '" + std::string(text) + "'");
}

}  // namespace
}  // namespace quarry::wire
