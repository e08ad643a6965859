// The pieces of the MySQL wire client that need no server: the initial
// handshake's reading, length-encoded integers, ERR packets, and the
// capability flags the client answers with.

#include "core/wire/my/mywire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarry::wire {
namespace {

using Bytes = std::vector<uint8_t>;

// An initial handshake: version "8.0", then the fields of the protocol's
// layout; `cut` keeps only that many bytes.
Bytes greeting(uint32_t caps, uint8_t auth_len, const Bytes& part2, const std::string& plugin, size_t cut = SIZE_MAX) {
    Bytes p = {0x0A, '8', '.', '0', 0x00};  // k = 4
    p.insert(p.end(), {1, 0, 0, 0});        // connection id
    p.insert(p.end(), {1, 2, 3, 4, 5, 6, 7, 8});
    p.push_back(0);  // filler
    p.push_back(static_cast<uint8_t>(caps));
    p.push_back(static_cast<uint8_t>(caps >> 8));
    p.push_back(45);
    p.insert(p.end(), {2, 0});
    p.push_back(static_cast<uint8_t>(caps >> 16));
    p.push_back(static_cast<uint8_t>(caps >> 24));
    p.push_back(auth_len);
    p.insert(p.end(), 10, 0);
    p.insert(p.end(), part2.begin(), part2.end());
    p.insert(p.end(), plugin.begin(), plugin.end());
    if (!plugin.empty()) p.push_back(0);
    if (cut < p.size()) p.resize(cut);
    return p;
}

std::string refusal(const Bytes& payload) {
    try {
        (void)parse_handshake(payload);
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Transfer);
        return e.message();
    }
    return "";
}

constexpr uint32_t kStd = mycap::kProtocol41 | mycap::kSecureConnection | mycap::kPluginAuth;

TEST(MyHandshake, ReadsTheServersGreeting) {
    Bytes part2(13);
    for (size_t i = 0; i < 13; ++i) part2[i] = static_cast<uint8_t>(9 + i);
    part2.back() = 0;
    MyHandshake hs = parse_handshake(greeting(kStd, 21, part2, "caching_sha2_password"));
    EXPECT_EQ(hs.auth_data.size(), 20u);
    EXPECT_EQ(hs.auth_data[0], 1);
    EXPECT_EQ(hs.auth_data[8], 9);
    EXPECT_EQ(hs.auth_data[19], 20);
    EXPECT_EQ(hs.plugin, "caching_sha2_password");
    EXPECT_EQ(hs.capabilities, kStd);

    // A length byte of 0 still means 13 bytes of part 2, of which 12 count.
    hs = parse_handshake(greeting(kStd, 0, part2, "mysql_native_password"));
    EXPECT_EQ(hs.auth_data.size(), 20u);
    // A longer announced nonce takes more of part 2.
    Bytes long_part(25, 7);
    hs = parse_handshake(greeting(kStd, 33, long_part, "x"));
    EXPECT_EQ(hs.auth_data.size(), 32u);
    EXPECT_EQ(hs.plugin, "x");

    // No plugin flag, or nothing where the name would start: the native plugin.
    hs = parse_handshake(greeting(mycap::kProtocol41 | mycap::kSecureConnection, 21, part2, "other"));
    EXPECT_EQ(hs.plugin, "mysql_native_password");
    hs = parse_handshake(greeting(kStd, 21, part2, ""));
    EXPECT_EQ(hs.plugin, "mysql_native_password");
    // Without SECURE_CONNECTION part 2 is not read and the name starts right after the reserved bytes.
    hs = parse_handshake(greeting(mycap::kProtocol41 | mycap::kPluginAuth, 0, {}, "caching_sha2_password"));
    EXPECT_EQ(hs.auth_data.size(), 8u);
    EXPECT_EQ(hs.plugin, "caching_sha2_password");

    // Cut after the lower capability flags, or before the length byte: lower flags only.
    for (size_t cut : {20u, 25u}) {
        hs = parse_handshake(greeting(kStd, 21, part2, "caching_sha2_password", cut));
        EXPECT_EQ(hs.capabilities, kStd & 0xFFFF) << cut;
        EXPECT_EQ(hs.plugin, "mysql_native_password") << cut;
        EXPECT_EQ(hs.auth_data.size(), 8u) << cut;
    }
}

TEST(MyHandshake, RefusesWhatIsNoGreeting) {
    const Bytes part2(13, 1);
    EXPECT_EQ(refusal({}), "mysql wire: unexpected handshake protocol version");
    EXPECT_EQ(refusal({0x09, 'x', 0}), "mysql wire: unexpected handshake protocol version");
    EXPECT_EQ(refusal({0x0A, '8', '.', '0'}), "mysql wire: unexpected handshake server version");
    EXPECT_EQ(refusal(greeting(kStd, 21, part2, "p", 19)), "mysql wire: unexpected short handshake");
    EXPECT_EQ(refusal(greeting(kStd, 21, part2, "p", 40)), "mysql wire: unexpected short handshake auth data");
    // A server that refuses the connection outright sends an ERR packet instead.
    Bytes err = {0xFF, 0x69, 0x04, '#', 'H', 'Y', '0', '0', '0'};
    const std::string msg = "Too many connections";
    err.insert(err.end(), msg.begin(), msg.end());
    EXPECT_EQ(refusal(err), "mysql [1129]: Too many connections");
}

TEST(MyErrPacket, CodeAndMessage) {
    struct Case {
        Bytes body;
        const char* text;
    };
    auto body = [](std::initializer_list<uint8_t> head, std::string_view rest) {
        Bytes b(head);
        b.insert(b.end(), rest.begin(), rest.end());
        return b;
    };
    const Case cases[] = {
        {{0x15}, "mysql wire: unexpected truncated ERR packet"},
        {{}, "mysql wire: unexpected truncated ERR packet"},
        {body({0x15, 0x04}, "#28000Access denied"), "mysql [1045]: Access denied"},
        {body({0x15, 0x04}, "no state here"), "mysql [1045]: no state here"},
        {body({0x15, 0x04}, "#2800"), "mysql [1045]: #2800"},
        {body({0x15, 0x04}, "bad \xff byte"), "mysql [1045]: bad \xef\xbf\xbd byte"},
    };
    for (const Case& c : cases) {
        const Error e = my_parse_err(c.body);
        EXPECT_EQ(e.kind(), ErrorKind::Transfer);
        EXPECT_EQ(e.message(), c.text);
    }
}

TEST(MyLenencInt, EveryForm) {
    struct Case {
        Bytes in;
        uint64_t value;
        size_t used;
        const char* refusal;
    };
    const Case cases[] = {
        {{0x00}, 0, 1, nullptr},
        {{0xFA, 9}, 250, 1, nullptr},
        {{0xFF}, 255, 1, nullptr},
        {{0xFC, 0x2C, 0x01}, 300, 3, nullptr},
        {{0xFD, 1, 2, 3}, 0x030201, 4, nullptr},
        {{0xFE, 1, 0, 0, 0, 0, 0, 0, 0x80}, 0x8000000000000001, 9, nullptr},
        {{}, 0, 0, "mysql wire: unexpected empty lenenc"},
        {{0xFB}, 0, 0, "mysql wire: unexpected NULL lenenc in binary row"},
        {{0xFC, 1}, 0, 0, "mysql wire: unexpected short lenenc2"},
        {{0xFD, 1, 2}, 0, 0, "mysql wire: unexpected short lenenc3"},
        {{0xFE, 1, 2, 3, 4, 5, 6, 7}, 0, 0, "mysql wire: unexpected short lenenc8"},
    };
    for (const Case& c : cases) {
        if (c.refusal) {
            try {
                (void)lenenc(c.in);
                ADD_FAILURE() << c.refusal;
            } catch (const Error& e) {
                EXPECT_EQ(e.message(), c.refusal);
            }
            continue;
        }
        const MyLenenc v = lenenc(c.in);
        EXPECT_EQ(v.value, c.value);
        EXPECT_EQ(v.used, c.used);
    }
}

TEST(MyClientFlags, OnlyWhatTheClientSpeaks) {
    // Compression, multi-statements, connection attributes and the rest are never echoed.
    EXPECT_EQ(my_client_flags(0xFFFFFFFF, false), 0x01288209u);
    EXPECT_EQ(my_client_flags(0xFFFFFFFF, true), 0x01288A09u);
    EXPECT_EQ(my_client_flags(0, false), mycap::kLongPassword);
    EXPECT_EQ(my_client_flags(mycap::kProtocol41 | 0x20 /* COMPRESS */ | 0x10000 /* MULTI_STATEMENTS */, false),
              mycap::kProtocol41 | mycap::kLongPassword);
}

TEST(MyScramble, EmptyPasswordsAndUnspokenPlugins) {
    const Bytes nonce(20, 1);
    EXPECT_TRUE(scramble("mysql_native_password", "", nonce).empty());
    EXPECT_TRUE(scramble("caching_sha2_password", "", nonce).empty());
    EXPECT_EQ(scramble("mysql_native_password", "pw", nonce).size(), 20u);
    EXPECT_EQ(scramble("caching_sha2_password", "pw", nonce).size(), 32u);
    try {
        (void)scramble("client_ed25519", "pw", nonce);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Transfer);
        EXPECT_NE(e.message().find("'client_ed25519'"), std::string::npos) << e.message();
        EXPECT_NE(e.message().find("pooled MySQL driver"), std::string::npos) << e.message();
    }
    EXPECT_THROW((void)scramble("MYSQL_NATIVE_PASSWORD", "pw", nonce), Error);
}

}  // namespace
}  // namespace quarry::wire
