// The run context: a call's settings are the ones it began with, on every
// thread it spawns, and nothing below the builder reads the environment.

#include "core/common/run_context.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/common/panic.h"
#include "core/common/progress_counters.h"
#include "core/lane/pipe.h"
#include "core/wire/pg/pgconn.h"
#include "platform/env.h"
#include "platform/join_set.h"
#include "platform/task.h"
#include "scoped_env.h"

namespace quarry::run_context {
namespace {

TEST(RunContext, SpawnedThreadsSeeTheSnapshotNotLaterChanges) {
    testing::ScopedEnv budget("QUARRY_MEM_BUDGET", "64MiB");
    testing::ScopedEnv no_debug("QUARRY_DEBUG", nullptr);
    const Scope scope(build());
    ::setenv("QUARRY_MEM_BUDGET", "1GiB", 1);
    ::setenv("QUARRY_DEBUG", "1", 1);
    EXPECT_EQ(setting("QUARRY_MEM_BUDGET"), "64MiB");
    EXPECT_FALSE(debug());

    // A task, and a task of a join set started from it, inherit the context.
    platform::Task<std::optional<std::string>> task =
        platform::Task<std::optional<std::string>>::spawn([](const platform::CancelToken&) {
            platform::JoinSet<std::optional<std::string>> set;
            set.spawn([](const platform::CancelToken&) { return setting("QUARRY_MEM_BUDGET"); });
            auto joined = set.join_next();
            return joined && joined->ok() ? joined->value() : std::optional<std::string>("lost");
        });
    auto joined = task.join();
    ASSERT_TRUE(joined.ok());
    EXPECT_EQ(joined.value(), "64MiB");
}

// The typed settings are parsed when the context is built; a value a setting
// refuses does not fail the build, only the first use of that setting.
TEST(RunContext, SettingsAreParsedOnceAndARefusalWaitsForItsUse) {
    testing::ScopedEnv ttl("QUARRY_LEASE_TTL_SECS", "45");
    testing::ScopedEnv workmem("QUARRY_DECODE_WORKMEM", "1GB");
    const Scope scope(build());
    ::setenv("QUARRY_LEASE_TTL_SECS", "90", 1);
    ::setenv("QUARRY_DECODE_WORKMEM", "64MB", 1);
    EXPECT_EQ(settings().lease_ttl_secs, 45u);

    platform::Task<std::string> task = platform::Task<std::string>::spawn([](const platform::CancelToken&) {
        std::string seen = std::to_string(settings().lease_ttl_secs) + " ";
        try {
            (void)wire::walsender::decode_workmem_override();
            seen += "accepted";
        } catch (const Error& e) {
            seen += e.message();
        }
        return seen;
    });
    auto joined = task.join();
    ASSERT_TRUE(joined.ok());
    EXPECT_TRUE(joined.value().starts_with("45 QUARRY_DECODE_WORKMEM='1GB' exceeds the 256 MiB cap")) << joined.value();
}

TEST(RunContext, WithoutACallEachReadIsFresh) {
    testing::ScopedEnv budget("QUARRY_MEM_BUDGET", "64MiB");
    EXPECT_EQ(setting("QUARRY_MEM_BUDGET"), "64MiB");
    ::setenv("QUARRY_MEM_BUDGET", "", 1);
    EXPECT_EQ(setting("QUARRY_MEM_BUDGET"), "");
    EXPECT_EQ(nonempty("QUARRY_MEM_BUDGET"), std::nullopt);
    try {
        (void)setting("QUARRY_NOT_A_SETTING");
        ADD_FAILURE() << "an unknown setting was read";
    } catch (const std::exception&) {
    }
}

// Outside test programs a read with no call's context installed is a
// programming error, whichever way it reads; in a call the same reads are
// answered from the context, by reference to the one the call holds.
TEST(RunContext, OutsideACallOnlyTestProgramsMayRead) {
    struct Refuse {
        Refuse() { read_outside_calls(false); }
        ~Refuse() { read_outside_calls(true); }
    };
    const std::string want = "run context: a setting was read outside any call (no run context installed)";
    {
        const Refuse refuse;
        const std::function<void()> reads[] = {
            [] { (void)setting("QUARRY_MEM_BUDGET"); },
            [] { (void)nonempty("QUARRY_MEM_BUDGET"); },
            [] { (void)settings(); },
            [] { (void)debug(); },
            [] { (void)platform::env("PGSSLMODE"); },
        };
        for (const auto& read : reads) {
            try {
                read();
                ADD_FAILURE() << "a read outside any call was answered";
            } catch (const Panic& p) {
                EXPECT_EQ(std::string(p.what()), want);
            }
        }
        const Scope scope(build());
        const Settings& first = settings();
        EXPECT_EQ(&first, &settings());
        (void)debug();
        EXPECT_FALSE(call_cancel().cancelled());
    }
    // Test programs read the environment as it is.
    const testing::ScopedEnv budget("QUARRY_MEM_BUDGET", "32MiB");
    EXPECT_EQ(setting("QUARRY_MEM_BUDGET"), "32MiB");
}

TEST(RunContext, ProgressCountersReachEverySpawnedThread) {
    progress::Counters counters;
    const progress::Adopt adopt(&counters);
    platform::Task<> task = platform::Task<>::spawn([](const platform::CancelToken&) {
        platform::JoinSet<> set;
        for (int i = 0; i < 3; ++i) set.spawn([](const platform::CancelToken&) { progress::add_bytes(5); });
        while (set.join_next()) {
        }
    });
    ASSERT_TRUE(task.join().ok());
    EXPECT_EQ(counters.bytes.load(), 15u);
}

// No file under src/ reads the environment but the run context's builder.
// The caller's stop reaches every first-failure token of the call, on
// whichever thread it was made; a token of one task failing does not stop
// the call, and outside a call nothing but its holder cancels one.
TEST(RunContext, TheCallsStopCancelsTheFirstFailureTokensOfEveryThread) {
    const platform::CancelToken call;
    const Scope scope(build(call));
    const Latch here;
    platform::Task<Latch> task = platform::Task<Latch>::spawn([](const platform::CancelToken&) { return Latch(); });
    auto made = task.join();
    ASSERT_TRUE(made.ok());
    const Latch there = made.value();

    here.trip();
    EXPECT_FALSE(call.cancelled());
    EXPECT_FALSE(there.lanes().cancelled());
    call.cancel();
    EXPECT_TRUE(there.lanes().cancelled());
    EXPECT_TRUE(call_cancel().cancelled());

    platform::CancelToken outside;
    std::thread([&] { outside = call_cancel(); }).join();
    EXPECT_FALSE(outside.cancelled());
}

// Credentials are read once per call like every setting; a value that is
// not UTF-8 counts as unset, and an empty GitHub token gives way to the
// other name.
TEST(RunContext, CredentialsComeFromTheSnapshot) {
    struct Case {
        const char *github, *gh, *region;
        std::optional<std::string> token, want_region;
    };
    const Case cases[] = {
        {"g1", "g2", "eu-west-1", "g1", "eu-west-1"},
        {"", "g2", "", "g2", std::nullopt},
        {"bad\xff", "g2", nullptr, "g2", std::nullopt},
        {nullptr, nullptr, "x", std::nullopt, "x"},
    };
    for (const Case& c : cases) {
        testing::ScopedEnv github("GITHUB_TOKEN", c.github), gh("GH_TOKEN", c.gh), region("AWS_REGION", c.region),
            key("AWS_ACCESS_KEY_ID", "ak"), secret("AWS_SECRET_ACCESS_KEY", "sk");
        const Scope call(build());
        ::setenv("GITHUB_TOKEN", "later", 1);
        ::setenv("AWS_REGION", "later", 1);
        ::setenv("AWS_SECRET_ACCESS_KEY", "later", 1);
        const Credentials got = settings().credentials;
        EXPECT_EQ(got.github_token ? std::optional<std::string>(got.github_token->reveal()) : std::nullopt, c.token);
        EXPECT_EQ(got.aws_region, c.want_region);
        ASSERT_TRUE(got.aws_secret_access_key);
        EXPECT_EQ(got.aws_secret_access_key->reveal(), "sk");
    }
}

TEST(RunContext, NothingButTheBuilderCallsGetenv) {
    const std::filesystem::path root = std::filesystem::path(QUARRY_SOURCE_DIR) / "src";
    ASSERT_TRUE(std::filesystem::is_directory(root)) << root;
    std::vector<std::string> readers;
    size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string ext = entry.path().extension().string();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
        ++files;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        const std::string body = text.str();
        if (body.find("getenv") == std::string::npos) continue;
        const std::string rel = std::filesystem::relative(entry.path(), root).string();
        if (rel != "core/common/run_context.cpp") readers.push_back(rel);
    }
    EXPECT_GT(files, 100u);
    EXPECT_EQ(readers, std::vector<std::string>{});
}

}  // namespace
}  // namespace quarry::run_context
