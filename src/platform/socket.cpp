#include "platform/socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace quarry::platform {

IoError IoError::from_errno(int code) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    const char* text = strerror_r(code, buf, sizeof buf);
    return {code, std::string(text) + " (os error " + std::to_string(code) + ")"};
}

IoError IoError::unexpected_eof() { return {0, "unexpected end of stream", true}; }

Interrupt::Interrupt() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error("eventfd failed");
}

Interrupt::~Interrupt() { ::close(fd_); }

void Interrupt::fire() noexcept {
    fired_.store(true, std::memory_order_release);
    uint64_t one = 1;
    // The counter only needs to become non-zero; a full counter is still non-zero.
    [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
}

bool Interrupt::fired() const noexcept { return fired_.load(std::memory_order_acquire); }

void ByteStream::write_all(std::span<const uint8_t> buf) {
    while (!buf.empty()) {
        size_t n = write_some(buf);
        if (n == 0) throw IoError(0, "failed to write whole buffer");
        buf = buf.subspan(n);
    }
}

namespace {

// Waits for `events` on fd, or the interrupt, or the deadline. A wake or
// the deadline throws, or, when `soft`, is returned.
EarlyEnd wait_fd(int fd, short events, const Interrupt* interrupt, std::optional<Clock::time_point> deadline,
                 int wake_fd = -1, int other_wake_fd = -1, int third_wake_fd = -1, bool soft = false) {
    for (;;) {
        pollfd fds[5] = {{fd, events, 0},
                         {interrupt ? interrupt->fd() : -1, POLLIN, 0},
                         {wake_fd, POLLIN, 0},
                         {other_wake_fd, POLLIN, 0},
                         {third_wake_fd, POLLIN, 0}};
        int timeout = -1;
        if (deadline) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0) {
                if (soft) return EarlyEnd::Deadline;
                throw IoError::from_errno(ETIMEDOUT);
            }
            timeout = left.count() > INT32_MAX ? INT32_MAX : static_cast<int>(left.count());
        }
        int r = ::poll(fds, 5, timeout);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw IoError::from_errno(errno);
        }
        if (interrupt && fds[1].revents != 0) throw IoError::from_errno(ECANCELED);
        if (r > 0 && fds[0].revents != 0) return EarlyEnd::None;  // ready, or an error the next call reports
        if (fds[2].revents != 0 || fds[3].revents != 0 || fds[4].revents != 0) {
            if (soft) return EarlyEnd::Woken;
            throw IoError(EINTR, "woken");
        }
    }
}

}  // namespace

TcpSocket::TcpSocket(int fd, std::shared_ptr<Interrupt> interrupt) : fd_(fd), interrupt_(std::move(interrupt)) {}

TcpSocket::~TcpSocket() { ::close(fd_); }

std::unique_ptr<TcpSocket> TcpSocket::connect(std::string_view host, uint16_t port,
                                              std::shared_ptr<Interrupt> interrupt,
                                              std::optional<Clock::time_point> deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* res = nullptr;
    std::string host_z(host), port_z = std::to_string(port);
    int rc = ::getaddrinfo(host_z.c_str(), port_z.c_str(), &hints, &res);
    if (rc != 0) {
        if (rc == EAI_SYSTEM) throw IoError::from_errno(errno);
        throw IoError(0, ::gai_strerror(rc));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(res, &::freeaddrinfo);
    std::optional<IoError> last;
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        if (interrupt && interrupt->fired()) throw IoError::from_errno(ECANCELED);
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            last = IoError::from_errno(errno);
            continue;
        }
        auto sock = std::make_unique<TcpSocket>(fd, interrupt);
        sock->deadline_ = deadline;
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return sock;
        if (errno != EINPROGRESS) {
            last = IoError::from_errno(errno);
            continue;
        }
        try {
            sock->wait(Wait::Write);
        } catch (const IoError& e) {
            // Cancellation and the deadline end the whole connect, not one address.
            if (e.os_code() == ECANCELED || e.os_code() == ETIMEDOUT) throw;
            last = e;
            continue;
        }
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err == 0) return sock;
        last = IoError::from_errno(err);
    }
    if (!last) throw IoError(0, "could not resolve to any address");
    throw *last;
}

EarlyEnd TcpSocket::wait(Wait what) {
    const bool soft = soft_reads_ && what == Wait::Read;
    const EarlyEnd end = wait_fd(fd_, what == Wait::Read ? POLLIN : POLLOUT, interrupt_.get(), deadline_, wake_fd_,
                                 other_wake_fd_, third_wake_fd_, soft);
    if (soft) early_end_ = end;
    return end;
}

std::optional<size_t> TcpSocket::try_read(std::span<uint8_t> buf) {
    for (;;) {
        ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
        throw IoError::from_errno(errno);
    }
}

std::optional<size_t> TcpSocket::try_write(std::span<const uint8_t> buf) {
    for (;;) {
        ssize_t n = ::send(fd_, buf.data(), buf.size(), MSG_NOSIGNAL);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
        throw IoError::from_errno(errno);
    }
}

void TcpSocket::check_cancel() const {
    if (interrupt_ && interrupt_->fired()) throw IoError::from_errno(ECANCELED);
}

size_t TcpSocket::read_some(std::span<uint8_t> buf) {
    if (buf.empty()) return 0;
    // A cancel must win even when data keeps arriving.
    check_cancel();
    clear_early_end();
    for (;;) {
        if (auto n = try_read(buf)) return *n;
        if (wait(Wait::Read) != EarlyEnd::None) return 0;
    }
}

size_t TcpSocket::write_some(std::span<const uint8_t> buf) {
    if (buf.empty()) return 0;
    check_cancel();
    for (;;) {
        if (auto n = try_write(buf)) return *n;
        wait(Wait::Write);
    }
}

void TcpSocket::set_nodelay() noexcept {
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void TcpSocket::set_keepalive(const KeepAlive& keepalive) noexcept { apply_keepalive(fd_, keepalive); }

void apply_keepalive(int fd, const KeepAlive& keepalive) noexcept {
    if (fd < 0) return;
    const int one = 1;
    const int idle = static_cast<int>(keepalive.idle.count());
    const int interval = static_cast<int>(keepalive.interval.count());
    const unsigned int user_timeout = static_cast<unsigned int>(keepalive.user_timeout.count());
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &keepalive.count, sizeof keepalive.count);
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
}

}  // namespace quarry::platform
