#include "core/wire/pg/tls_reading.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/net/aws.h"
#include "scoped_env.h"

namespace quarry::wire {
namespace {

using quarry::testing::ScopedEnv;

TEST(TlsReading, OwnClientRaisedToLibpqsReading) {
    const std::filesystem::path root = std::filesystem::temp_directory_path() / "quarry_tls_reading_root.pem";
    std::ofstream(root) << "not read here\n";
    const std::string empty_home = (std::filesystem::temp_directory_path() / "quarry_tls_reading_home").string();
    ScopedEnv home("HOME", empty_home.c_str());
    const std::string u = "postgres://u:p@h:5432/db";
    const struct {
        const char* pgsslmode;
        const char* pgsslroot;
        std::string url, want;
    } cases[] = {
        {nullptr, nullptr, u, u},
        {nullptr, nullptr, u + "?sslmode=disable", u + "?sslmode=disable"},
        {"disable", nullptr, u, u},
        {"require", nullptr, u, u + "?sslmode=require"},
        {"verify-full", nullptr, u, u + "?sslmode=verify-full"},
        {"verify-ca", nullptr, u + "?sslmode=require", u + "?sslmode=require"},
        {"verify-ca", nullptr, u + "?sslmode=prefer", u + "?sslmode=prefer"},
        {"verify-ca", nullptr, u, u + "?sslmode=verify-full"},
        {"require", nullptr, u + "?sslmode=verify-full", u + "?sslmode=verify-full"},
        // A root file makes libpq verify under require, against that file.
        {"require", root.c_str(), u, u + "?sslmode=verify-full&sslrootcert=" + aws::enc_q(root.string())},
        {nullptr, root.c_str(), u + "?sslmode=verify-full",
         u + "?sslmode=verify-full&sslrootcert=" + aws::enc_q(root.string())},
        {nullptr, root.c_str(), u + "?sslmode=verify-full&sslrootcert=/x.pem",
         u + "?sslmode=verify-full&sslrootcert=/x.pem"},
        {nullptr, root.c_str(), u, u},
    };
    for (const auto& c : cases) {
        ScopedEnv mode("PGSSLMODE", c.pgsslmode);
        ScopedEnv rootenv("PGSSLROOTCERT", c.pgsslroot);
        EXPECT_EQ(own_url_as_strict(c.url), c.want) << c.url << " " << (c.pgsslmode ? c.pgsslmode : "-");
        EXPECT_TRUE(own_tls_as_strict(own_url_as_strict(c.url))) << c.url;
    }
    std::filesystem::remove(root);
}

}  // namespace
}  // namespace quarry::wire
