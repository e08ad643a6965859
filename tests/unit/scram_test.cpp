#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "core/wire/pg/scram.h"
#include "platform/base64.h"
#include "platform/digest.h"

namespace {

using quarry::Error;
using quarry::wire::walsender::hi;
using quarry::wire::walsender::md5_password;
using quarry::wire::walsender::ScramState;

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::string hmac_hex(std::string_view key, std::string_view msg) {
    return quarry::platform::hex_lower(quarry::platform::hmac_sha256(bytes(key), msg));
}

std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.message();
    }
    return "(no error)";
}

TEST(AwsHmac, Rfc4231Vectors) {
    EXPECT_EQ(hmac_hex(std::string(20, '\x0b'), "Hi There"),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    EXPECT_EQ(hmac_hex("Jefe", "what do ya want for nothing?"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // A key past the 64-byte block is hashed first.
    EXPECT_EQ(hmac_hex(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First"),
              "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
    auto long_key = std::string(131, '\xaa');
    auto digest = quarry::platform::sha256(long_key);
    EXPECT_EQ(quarry::platform::hmac_sha256(bytes(long_key), "m"), quarry::platform::hmac_sha256(digest, "m"));
    // Exactly one block is used as it is.
    EXPECT_EQ(hmac_hex(std::string(64, '\xaa'), "x"),
              "ce3c639dcb9d8baae5d44c3b8b5e233faab4d1860e07489af5c84f213998bd79");
}

TEST(Scram, Rfc7677TestVector) {
    auto s = ScramState::with_nonce("rOprNGfwEbeRWgbNEkqO", "user");
    EXPECT_EQ(s.client_first(), "n,,n=user,r=rOprNGfwEbeRWgbNEkqO");
    std::string final_msg = s.client_final(
        "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096", "pencil");
    EXPECT_EQ(final_msg,
              "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
              "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=");
    EXPECT_FALSE(s.verified());
    EXPECT_NO_THROW(s.verify_server("v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=\n"));
    EXPECT_TRUE(s.verified());
    EXPECT_NO_THROW(s.require_verified());
}

TEST(Scram, StartDrawsAVersion4UuidNonce) {
    auto a = ScramState::start();
    auto b = ScramState::start();
    ASSERT_EQ(a.client_nonce().size(), 32u);
    EXPECT_NE(a.client_nonce(), b.client_nonce());
    EXPECT_EQ(a.client_nonce()[12], '4');
    EXPECT_NE(std::string("89ab").find(a.client_nonce()[16]), std::string::npos);
    EXPECT_EQ(a.client_nonce().find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(a.client_first(), "n,,n=,r=" + a.client_nonce());
    EXPECT_EQ(a.client_first().size(), 40u);
}

TEST(Scram, ServerFirstChecks) {
    const std::string nonce = "0123456789abcdef0123456789abcdef";
    struct Case {
        std::string server_first;
        std::string message;  // "" = accepted
    } cases[] = {
        {"r=" + nonce + "xyz,s=c2FsdA==,i=4096", ""},
        {"r=" + nonce + ",s=c2FsdA==,i=+1", ""},                       // equal nonce, "+" accepted
        {"r=" + nonce + "x,s=c2FsdA==,i=1000000", ""},                 // the cap itself
        {"s=c2FsdA==,i=4096", "walsender: malformed SCRAM exchange"},  // no r
        {"r=" + nonce + ",i=4096", "walsender: malformed SCRAM exchange"},
        {"r=" + nonce + ",s=c2FsdA==", "walsender: malformed SCRAM exchange"},
        {"r=" + nonce + ",s=c2FsdA==,i=-1", "walsender: malformed SCRAM exchange"},
        {"r=" + nonce + ",s=c2FsdA==,i=4294967296", "walsender: malformed SCRAM exchange"},
        {"r=" + nonce + "x,s=not base64!,i=1", "walsender: malformed SCRAM exchange"},
        {"r=" + nonce.substr(0, 31) + ",s=c2FsdA==,i=1", "walsender: SCRAM nonce mismatch"},
        {"r=X" + nonce.substr(1) + "x,s=c2FsdA==,i=1", "walsender: SCRAM nonce mismatch"},
        {"r=" + nonce + ",s=c2FsdA==,i=1000001",
         "walsender: SCRAM server-first demands i=1000001 PBKDF2 iterations, past the 1000000 cap. Real "
         "servers use 4096–15000; a count this size is a misconfigured or hostile peer, and obeying it would "
         "pin a core before authentication."},
        // Later attributes win; keys longer than one character are skipped.
        {"r=bad,s=c2FsdA==,i=1,rr=x,r=" + nonce, ""},
    };
    for (const auto& c : cases) {
        auto s = ScramState::with_nonce(nonce);
        std::string got = message_of([&] { (void)s.client_final(c.server_first, "pw"); });
        EXPECT_EQ(got, c.message.empty() ? "(no error)" : c.message) << c.server_first;
    }
}

TEST(Scram, ServerFinalChecks) {
    const std::string nonce = "n0nce";
    auto fresh = [&] {
        auto s = ScramState::with_nonce(nonce);
        (void)s.client_final("r=n0nceX,s=c2FsdA==,i=2", "pw");
        return s;
    };
    auto good = fresh();
    // Recompute the expected signature independently of verify_server.
    std::string sig_b64;
    {
        auto salted = hi(bytes("pw"), bytes("salt"), 2);
        auto server_key = quarry::platform::hmac_sha256(salted, "Server Key");
        std::string auth = "n=,r=n0nce,r=n0nceX,s=c2FsdA==,i=2,c=biws,r=n0nceX";
        sig_b64 = quarry::platform::base64_encode(quarry::platform::hmac_sha256(server_key, auth));
    }
    EXPECT_NO_THROW(good.verify_server("v=" + sig_b64 + std::string("\0\n", 2)));

    auto wrong = fresh();
    std::string flipped = sig_b64;
    flipped[0] = flipped[0] == 'A' ? 'B' : 'A';
    EXPECT_EQ(message_of([&] {
                  wrong.verify_server("v=" + flipped);
              }).rfind("walsender: SCRAM server signature mismatch — the peer does NOT know this user's password.", 0),
              0u);
    EXPECT_FALSE(wrong.verified());
    EXPECT_NE(message_of([&] { wrong.require_verified(); }).find("without ever sending its v= signature"),
              std::string::npos);

    auto err = fresh();
    EXPECT_NE(message_of([&] { err.verify_server("e=invalid-proof"); }).find("carries no v= signature"),
              std::string::npos);
    auto short_sig = fresh();
    EXPECT_NE(message_of([&] { short_sig.verify_server("v=AAAA"); }).find("signature mismatch"), std::string::npos);
    auto bad_b64 = fresh();
    EXPECT_EQ(message_of([&] { bad_b64.verify_server("v=***"); }), "walsender: malformed SCRAM exchange");
    // A signature before any client-final-message.
    auto early = ScramState::with_nonce(nonce);
    EXPECT_EQ(message_of([&] { early.verify_server("v=" + sig_b64); }), "walsender: malformed SCRAM exchange");
}

TEST(Scram, HiMatchesPbkdf2AndTreatsZeroAsOne) {
    auto one = hi(bytes("pencil"), bytes("salt"), 1);
    EXPECT_EQ(quarry::platform::hex_lower(one), "8daa4b2090c9247ba2cd2059d2a98e1261a3b092938991a5cb7f7df0909b3cec");
    EXPECT_EQ(hi(bytes("pencil"), bytes("salt"), 0), one);
}

TEST(Md5Password, KnownAnswer) {
    const uint8_t salt[4] = {1, 2, 3, 4};
    std::string got = md5_password("postgres", "secret", std::span<const uint8_t, 4>(salt, 4));
    EXPECT_EQ(got, "md5bb41a296aab6baccb36ff243a562abff");
    EXPECT_EQ(got.size(), 35u);
}

TEST(AuthDowngrade, OnlyExactlyOne) {
    const char* values[] = {"1", "true", "yes", "on", "1 ", " 1", "0", ""};
    for (const char* v : values) {
        setenv("QUARRY_ALLOW_INSECURE_AUTH", v, 1);
        EXPECT_EQ(quarry::wire::walsender::auth_downgrade_allowed(), std::string(v) == "1") << v;
    }
    unsetenv("QUARRY_ALLOW_INSECURE_AUTH");
    EXPECT_FALSE(quarry::wire::walsender::auth_downgrade_allowed());
}

}  // namespace
