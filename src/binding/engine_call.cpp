#include "binding/engine_call.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "core/common/run_context.h"
#include "platform/task.h"

namespace quarry::binding {

namespace {

// How long the calling thread waits for the engine between two looks at the
// host's signals when it could not have them written to a pipe of its own:
// short enough that Ctrl-C feels immediate.
constexpr int kSignalSliceMs = 50;

// An eventfd the engine's thread rings when its body has returned.
struct DoneFd {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ~DoneFd() {
        if (fd >= 0) ::close(fd);
    }
    void ring() const noexcept {
        if (fd >= 0) {
            const uint64_t one = 1;
            (void)!::write(fd, &one, sizeof one);
        }
    }
};

// While the engine runs, the host's signal handler writes to a pipe of the
// call's own (the host's wakeup descriptor), so the calling thread sleeps
// until a signal or the engine's end instead of waking every few
// milliseconds to look. Only the host's main thread runs signal handlers and
// may set the descriptor; elsewhere `active()` is false. The descriptor the
// host had is put back at the end, and the signal numbers that came meanwhile
// are passed on to it, so its owner (an event loop) still learns of them.
class SignalPipe {
public:
    SignalPipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
        read_ = fds[0];
        write_ = fds[1];
        PyRef previous = set_wakeup(write_);
        if (!previous) {
            // Off the main thread the host refuses: no handler would run here anyway.
            off_main_ = PyErr_ExceptionMatches(PyExc_ValueError) != 0;
            PyErr_Clear();
            return;
        }
        previous_ = static_cast<int>(PyLong_AsLong(previous.get()));
        if (previous_ == -1 && PyErr_Occurred()) PyErr_Clear();
        active_ = true;
    }
    ~SignalPipe() {
        if (active_) {
            PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
            PyErr_Fetch(&type, &value, &traceback);
            if (!set_wakeup(previous_)) PyErr_Clear();
            if (previous_ >= 0 && !seen_.empty()) (void)!::write(previous_, seen_.data(), seen_.size());
            PyErr_Restore(type, value, traceback);
        }
        if (read_ >= 0) ::close(read_);
        if (write_ >= 0) ::close(write_);
    }
    SignalPipe(const SignalPipe&) = delete;
    SignalPipe& operator=(const SignalPipe&) = delete;

    [[nodiscard]] bool active() const noexcept { return active_; }
    [[nodiscard]] bool off_main() const noexcept { return off_main_; }
    [[nodiscard]] int fd() const noexcept { return active_ ? read_ : -1; }
    // Takes what the handler wrote, to be passed on at the end.
    void drain() {
        char buf[64];
        for (;;) {
            const ssize_t n = ::read(read_, buf, sizeof buf);
            if (n > 0) {
                seen_.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            return;
        }
    }

private:
    // signal.set_wakeup_fd(fd): the previous descriptor, or none with an
    // exception set (the call is not on the main thread).
    static PyRef set_wakeup(int fd) {
        PyRef module(PyImport_ImportModule("signal"));
        if (!module) return {};
        return PyRef(PyObject_CallMethod(module.get(), "set_wakeup_fd", "i", fd));
    }

    int read_ = -1;
    int write_ = -1;
    int previous_ = -1;
    bool active_ = false;
    bool off_main_ = false;
    std::string seen_;
};

enum class Woke : uint8_t { EngineEnded, Look };

// Sleeps, with the interpreter lock released, until the engine has ended or
// it is time to look at the host's signals.
Woke sleep_for_engine(const DoneFd& done, const SignalPipe& signals) {
    pollfd fds[2] = {{done.fd, POLLIN, 0}, {signals.fd(), POLLIN, 0}};
    // Without a pipe, signals are looked at in slices; off the main thread
    // there is nothing to look at, and only the engine's end wakes the call.
    const bool sleep_through = done.fd >= 0 && (signals.active() || signals.off_main());
    int r = 0;
    Py_BEGIN_ALLOW_THREADS
    r = ::poll(fds, 2, sleep_through ? -1 : kSignalSliceMs);
    Py_END_ALLOW_THREADS
    return r > 0 && fds[0].revents != 0 ? Woke::EngineEnded : Woke::Look;
}

}  // namespace

Waited wait_for_engine(const std::function<void(const platform::CancelToken&)>& body) {
    const platform::CancelToken run;
    // The call's settings are read here, with the interpreter lock held, so
    // no other Python thread changes the environment while they are read; the
    // engine's thread and every thread it spawns inherit them, and with them
    // the call's token that a signal cancels below.
    const run_context::Scope context(run_context::build(run));
    const DoneFd done;
    SignalPipe signals;
    platform::Task<> engine = platform::Task<>::spawn(run, [&body, &done](const platform::CancelToken& cancel) {
        struct Ring {
            const DoneFd& done;
            ~Ring() { done.ring(); }
        } ring{done};
        body(cancel);
    });
    const auto ended = [&] { return engine.finished(); };
    bool signalled = false;
    while (!ended()) {
        if (sleep_for_engine(done, signals) == Woke::EngineEnded) break;
        if (signals.active()) signals.drain();
        // Signal handlers run here, on the main thread, with the lock held;
        // on other threads this finds nothing to do.
        if (PyErr_CheckSignals() < 0) {
            signalled = true;
            run.cancel();
            break;
        }
    }
    // The handler's exception waits in this thread's state while the engine
    // cleans up. Every clean-up has a time limit, so the wait ends; a further
    // signal abandons the clean-up at once.
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    if (signalled) {
        PyErr_Fetch(&type, &value, &traceback);
        while (!ended()) {
            if (sleep_for_engine(done, signals) == Woke::EngineEnded) break;
            if (signals.active()) signals.drain();
            if (PyErr_CheckSignals() < 0) {
                // The first signal's exception is the one raised.
                PyErr_Clear();
                run.abandon();
            }
        }
    }
    platform::TaskResult<void> joined = platform::TaskResult<void>::of_value({});
    Py_BEGIN_ALLOW_THREADS
    joined = engine.join();
    Py_END_ALLOW_THREADS
    if (signalled) {
        PyErr_Restore(type, value, traceback);
        return Waited::HostError;
    }
    if (!joined.ok()) {
        // The body catches everything, so only a thread that never started gets here.
        to_py(Error::transfer(joined.error().reason.empty() ? std::string("the engine's thread failed")
                                                            : joined.error().reason));
        return Waited::HostError;
    }
    return Waited::Ended;
}

}  // namespace quarry::binding
