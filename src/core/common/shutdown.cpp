#include "core/common/shutdown.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "core/common/run_context.h"

namespace quarry::shutdown {
namespace {

using Handler = void (*)(int);

// The host's plain handler that on_sigterm chains to. Written only under the
// state mutex while on_sigterm is not installed or is being removed.
std::atomic<Handler> PREV{nullptr};

struct State {
    std::mutex mu;
    size_t depth = 0;
    bool installed = false;
    struct sigaction saved {};
};

State& state() {
    static State s;
    return s;
}

bool graceful_stop_disabled() { return run_context::settings().graceful_stop_off; }

// The stop descriptor as the signal handler reads it (-1 before it exists).
std::atomic<int> STOP_FD{-1};

void signal_stop_fd() noexcept {
    const int fd = STOP_FD.load();
    if (fd < 0) return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

// Empties the descriptor so that a new set of drains starts unsignalled.
void clear_stop_fd() noexcept {
    const int fd = STOP_FD.load();
    if (fd < 0) return;
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(fd, &count, sizeof count);
}

}  // namespace

int stop_fd() noexcept {
    static const int fd = [] {
        const int made = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        STOP_FD.store(made);
        // A stop requested before the descriptor existed must still show.
        if (made >= 0 && REQUESTED.load()) signal_stop_fd();
        return made;
    }();
    return fd;
}

void request_stop() noexcept {
    REQUESTED.store(true);
    signal_stop_fd();
}

void on_sigterm(int signal) {
    if (SIGNALS.fetch_add(1) != 0) {
        // A second signal: behave as if no handler were there. The signal is
        // blocked while this handler runs, so it is taken once we return.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        sigaction(signal, &dfl, nullptr);
        raise(signal);
        return;
    }
    REQUESTED.store(true);
    signal_stop_fd();
    if (const Handler prev = PREV.load()) prev(signal);
}

Guard Guard::install() {
    State& s = state();
    std::lock_guard lock(s.mu);
    if (++s.depth > 1) return Guard();
    // The descriptor exists before the handler can run, so the handler never creates it.
    (void)stop_fd();
    REQUESTED.store(false);
    clear_stop_fd();
    SIGNALS.store(0);
    if (graceful_stop_disabled()) return Guard();
    struct sigaction current {};
    if (sigaction(SIGTERM, nullptr, &current) != 0) return Guard();
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler == SIG_IGN) return Guard();
    const Handler prev =
        (current.sa_handler == SIG_DFL || current.sa_handler == &on_sigterm) ? nullptr : current.sa_handler;
    PREV.store(prev);
    struct sigaction ours {};
    ours.sa_handler = &on_sigterm;
    sigemptyset(&ours.sa_mask);
    ours.sa_flags = prev ? (current.sa_flags & SA_RESTART) : SA_RESTART;
    if (sigaction(SIGTERM, &ours, nullptr) != 0) {
        PREV.store(nullptr);
        return Guard();
    }
    s.installed = true;
    s.saved = current;
    return Guard();
}

Guard::~Guard() {
    if (!live_) return;
    State& s = state();
    std::lock_guard lock(s.mu);
    if (--s.depth > 0) return;
    if (s.installed) sigaction(SIGTERM, &s.saved, nullptr);
    s.installed = false;
    PREV.store(nullptr);
    SIGNALS.store(0);
}

}  // namespace quarry::shutdown
