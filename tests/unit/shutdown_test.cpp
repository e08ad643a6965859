// Each case runs in a child process (a death test), since it changes the
// process's SIGTERM action and may end the process by the signal.
#include "core/common/shutdown.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

namespace quarry::shutdown {
namespace {

std::atomic<int> g_host_calls{0};
void host_handler(int) { g_host_calls.fetch_add(1); }

std::atomic<int> g_info_calls{0};
void host_info_handler(int, siginfo_t*, void*) { g_info_calls.fetch_add(1); }

struct sigaction current_action() {
    struct sigaction sa {};
    sigaction(SIGTERM, nullptr, &sa);
    return sa;
}

void install_plain_host_handler(int flags) {
    struct sigaction sa {};
    sa.sa_handler = &host_handler;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGUSR1);
    sa.sa_flags = flags;
    sigaction(SIGTERM, &sa, nullptr);
}

// Runs `body` in a child; the child exits with the number of the first check
// that failed, or 0.
#define EXPECT_CHILD_OK(body)                   \
    EXPECT_EXIT(                                \
        {                                       \
            int code = [&]() -> int { body }(); \
            std::_Exit(code);                   \
        },                                      \
        ::testing::ExitedWithCode(0), "")

class Shutdown : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(Shutdown, FirstSigtermSetsTheFlagAndChainsToThePlainHandler) {
    EXPECT_CHILD_OK({
        install_plain_host_handler(SA_RESTART);
        request_stop();  // before the drain: forgotten by the first guard
        auto guard = Guard::install();
        if (REQUESTED.load()) return 1;
        if (current_action().sa_handler != &on_sigterm) return 2;
        raise(SIGTERM);
        if (!REQUESTED.load()) return 3;
        if (g_host_calls.load() != 1) return 4;
        if (SIGNALS.load() != 1) return 5;
        return 0;
    });
}

bool stop_fd_readable() {
    pollfd p{stop_fd(), POLLIN, 0};
    return p.fd >= 0 && ::poll(&p, 1, 0) == 1;
}

TEST_F(Shutdown, TheStopDescriptorFollowsTheFlag) {
    EXPECT_CHILD_OK({
        request_stop();  // before the descriptor exists: it still shows
        if (!stop_fd_readable()) return 1;
        {
            auto guard = Guard::install();  // a new set of drains starts unsignalled
            if (stop_fd_readable()) return 2;
            raise(SIGTERM);  // the handler writes it
            if (!stop_fd_readable()) return 3;
        }
        auto guard = Guard::install();
        if (stop_fd_readable()) return 4;
        request_stop();
        if (!stop_fd_readable()) return 5;
        return 0;
    });
}

TEST_F(Shutdown, SecondSigtermEndsTheProcess) {
    EXPECT_EXIT(
        {
            install_plain_host_handler(SA_RESTART);
            auto guard = Guard::install();
            raise(SIGTERM);
            raise(SIGTERM);
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGTERM), "");
    EXPECT_EXIT(
        {
            auto guard = Guard::install();  // over the default action
            raise(SIGTERM);
            if (!REQUESTED.load()) std::_Exit(1);
            raise(SIGTERM);
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGTERM), "");
}

TEST_F(Shutdown, IgnoredAndInformationTakingHandlersAreLeftAlone) {
    EXPECT_CHILD_OK({
        signal(SIGTERM, SIG_IGN);
        auto guard = Guard::install();
        if (current_action().sa_handler != SIG_IGN) return 1;
        raise(SIGTERM);
        if (REQUESTED.load()) return 2;
        return 0;
    });
    EXPECT_CHILD_OK({
        struct sigaction sa {};
        sa.sa_sigaction = &host_info_handler;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_SIGINFO;
        sigaction(SIGTERM, &sa, nullptr);
        auto guard = Guard::install();
        if (current_action().sa_sigaction != &host_info_handler) return 1;
        raise(SIGTERM);
        raise(SIGTERM);
        if (g_info_calls.load() != 2) return 2;
        if (REQUESTED.load()) return 3;
        request_stop();  // still stops the drain
        if (!stop_requested()) return 4;
        return 0;
    });
}

TEST_F(Shutdown, GracefulStopZeroInstallsNothing) {
    EXPECT_EXIT(
        {
            ::setenv("QUARRY_GRACEFUL_STOP", "0", 1);
            auto guard = Guard::install();
            request_stop();
            if (!stop_requested()) std::_Exit(1);
            raise(SIGTERM);
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGTERM), "");
    for (const char* value : {" 0", "0 ", "false", ""}) {
        EXPECT_CHILD_OK({
            ::setenv("QUARRY_GRACEFUL_STOP", value, 1);
            auto guard = Guard::install();
            if (current_action().sa_handler != &on_sigterm) return 1;
            raise(SIGTERM);
            if (!REQUESTED.load()) return 2;
            return 0;
        });
    }
}

TEST_F(Shutdown, LastGuardRestoresThePreviousActionExactly) {
    EXPECT_CHILD_OK({
        install_plain_host_handler(SA_NODEFER);
        const struct sigaction before = current_action();
        {
            auto outer = Guard::install();
            // Without SA_RESTART on the host's action, ours carries none either.
            if ((current_action().sa_flags & SA_RESTART) != 0) return 1;
            {
                auto inner = Guard::install();
                raise(SIGTERM);
                if (!REQUESTED.load() || g_host_calls.load() != 1) return 2;
            }
            // The inner guard leaves the handler in place.
            if (current_action().sa_handler != &on_sigterm) return 3;
            if (SIGNALS.load() != 1) return 4;
        }
        const struct sigaction after = current_action();
        if (after.sa_handler != &host_handler) return 5;
        if (after.sa_flags != before.sa_flags) return 6;
        if (!sigismember(&after.sa_mask, SIGUSR1)) return 7;
        if (SIGNALS.load() != 0) return 8;
        if (!REQUESTED.load()) return 9;  // a stop asked during the drain stays visible
        // Back with the host's handler: no stop flag from here on, no exit.
        REQUESTED.store(false);
        raise(SIGTERM);
        if (REQUESTED.load() || g_host_calls.load() != 2) return 10;
        // The next drain starts clean.
        auto again = Guard::install();
        if (REQUESTED.load() || current_action().sa_handler != &on_sigterm) return 11;
        return 0;
    });
    EXPECT_CHILD_OK({
        {
            auto guard = Guard::install();
            if ((current_action().sa_flags & SA_RESTART) == 0) return 1;
        }
        if (current_action().sa_handler != SIG_DFL) return 2;
        return 0;
    });
}

}  // namespace
}  // namespace quarry::shutdown
