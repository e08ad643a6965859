#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "core/wire/pg/walsender.h"

namespace {

TEST(Walsender, CleartextWarningPrintsOncePerProcess) {
    // A warning prints even with progress output off.
    setenv("QUARRY_PROGRESS", "off", 1);
    ::testing::internal::CaptureStderr();
    quarry::wire::walsender::warn_cleartext_once("db.example", 5433);
    quarry::wire::walsender::warn_cleartext_once("other.example", 5432);
    std::string err = ::testing::internal::GetCapturedStderr();
    unsetenv("QUARRY_PROGRESS");
    const std::string text =
        "postgres db.example:5433 refused TLS and sslmode=prefer permits cleartext — this connection is NOT "
        "encrypted. sslmode=require makes that a failure instead.";
    EXPECT_NE(err.find(text), std::string::npos) << err;
    EXPECT_EQ(err.find("other.example"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST(Walsender, UrlRefusalsComeBeforeAnyNetworkTraffic) {
    // Port 1 on loopback is closed: a refusal here proves nothing was dialled.
    try {
        (void)quarry::wire::Walsender::connect_with("postgres://u@127.0.0.1:1/d?sslmode=verify-ca", std::nullopt,
                                                    false);
        FAIL() << "connected";
    } catch (const quarry::Error& e) {
        EXPECT_EQ(e.kind(), quarry::ErrorKind::InvalidInput);
        EXPECT_EQ(e.message().rfind("sslmode=verify-ca is not implemented", 0), 0u);
    }
    try {
        (void)quarry::wire::Walsender::connect_with("postgres://u@127.0.0.1:1/d", std::nullopt, false);
        FAIL() << "connected";
    } catch (const quarry::Error& e) {
        EXPECT_EQ(e.kind(), quarry::ErrorKind::Transfer);
        EXPECT_EQ(e.message(), "walsender connect 127.0.0.1:1: Connection refused (os error 111)");
    }
}

}  // namespace
