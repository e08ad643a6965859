#include <gtest/gtest.h>

#include <string>

#include "core/wire/pg/replication.h"
#include "error_text.h"

namespace quarry::wire::walsender {
namespace {

using quarry::testing::transfer_message;
using namespace std::chrono_literals;

TEST(ReplicationSettings, SilenceCoalescingAndBinaryFollowTheirTables) {
    struct S {
        std::optional<std::string_view> raw;
        int64_t secs;
    };
    for (const S& c : {S{std::nullopt, 120}, S{"30", 30}, S{"+30", 30}, S{"0", 120}, S{" 30", 120}, S{"30s", 120},
                       S{"-300", 120}, S{"", 120}, S{"+", 120}, S{"99999999999999999999999", 120}})
        EXPECT_EQ(silence_value(c.raw).count(), c.secs) << c.raw.value_or("unset");
    struct C {
        std::optional<std::string_view> raw;
        uint64_t us;
    };
    for (const C& c : {C{std::nullopt, 500}, C{"0", 0}, C{"off", 0}, C{"OFF", 0}, C{"Off", 0}, C{"00", 500},
                       C{"+250", 250}, C{"-250", 500}, C{" 250", 500}, C{"250us", 500}, C{"", 500},
                       C{"1234567890123456789012345", 500}, C{"-", 500}})
        EXPECT_EQ(coalesce_value(c.raw), c.us) << c.raw.value_or("unset");
    struct B {
        std::optional<std::string_view> raw;
        std::optional<bool> value;
    };
    for (const B& c :
         {B{"1", true}, B{"on", true}, B{"true", true}, B{"0", false}, B{"off", false}, B{"false", false},
          B{"ON", std::nullopt}, B{"yes", std::nullopt}, B{"", std::nullopt}, B{std::nullopt, std::nullopt}})
        EXPECT_EQ(pg_binary_value(c.raw), c.value) << c.raw.value_or("unset");
}

std::string frame(char tag, std::string_view body) {
    std::string f(1, tag);
    uint32_t len = uint32_t(body.size() + 4);
    for (int s = 24; s >= 0; s -= 8) f.push_back(char(len >> s));
    return f.append(body);
}

void push(FrameScanner& s, std::string_view bytes) {
    s.push({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

TEST(FrameScanner, CutsFramesAsTheyComplete) {
    FrameScanner s(120s, 0);
    std::string two = frame('d', "hello") + frame('c', "");
    push(s, two.substr(0, 4));
    EXPECT_FALSE(s.step());
    push(s, two.substr(4, 5));  // header and all but the last body byte
    EXPECT_FALSE(s.step());
    push(s, two.substr(9));
    auto a = s.step();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->tag, 'd');
    EXPECT_EQ(a->body.text(), "hello");
    auto b = s.step();  // the second frame of the same arrival, no read needed
    ASSERT_TRUE(b);
    EXPECT_EQ(b->tag, 'c');
    EXPECT_TRUE(b->body.empty());
    EXPECT_FALSE(s.step());
    // Handed-out frames stay valid while later frames arrive.
    push(s, frame('d', "next"));
    EXPECT_EQ(s.step()->body.text(), "next");
    EXPECT_EQ(a->body.text(), "hello");
}

TEST(FrameScanner, ImpossibleLengthsFailEveryTime) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {std::string("d\0\0\0\x03x", 6), "walsender: bad message length"},
        {std::string("d\x40\0\0\x01x", 6),
         "walsender: message announces 1073741825 bytes, past the 1 GB protocol limit — the peer on this socket "
         "is not answering the Postgres frontend protocol"},
    };
    for (const Case& c : cases) {
        FrameScanner s(120s, 0);
        push(s, c.bytes);
        EXPECT_EQ(transfer_message([&] { (void)s.step(); }), c.text);
        EXPECT_EQ(transfer_message([&] { (void)s.step(); }), c.text);
    }
    // Exactly 1 GiB is allowed (and only waits for its bytes).
    FrameScanner s(120s, 0);
    push(s, std::string("d\x40\0\0\0x", 6));
    EXPECT_FALSE(s.step());
}

TEST(FrameScanner, LargeFramesGrowTheBufferAcrossChunks) {
    FrameScanner s(120s, 0);
    std::string body(3 * kScanBufferBytes + 17, 'z');
    std::string f = frame('d', body);
    // Arrives in pieces that never line up with the chunk size.
    for (size_t at = 0; at < f.size(); at += 300'001) {
        EXPECT_FALSE(s.step());
        push(s, std::string_view(f).substr(at, 300'001));
    }
    auto got = s.step();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->body.text(), body);
}

}  // namespace
}  // namespace quarry::wire::walsender
