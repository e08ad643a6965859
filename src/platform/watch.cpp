#include "platform/watch.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <stdexcept>

namespace quarry::platform::watch_detail {

int make_signal() {
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) throw std::runtime_error("eventfd failed");
    return fd;
}

void ring_signal(int fd) noexcept {
    if (fd < 0) return;
    const uint64_t one = 1;
    // The counter only needs to become non-zero; a full counter is still non-zero.
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

void clear_signal(int fd) noexcept {
    if (fd < 0) return;
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(fd, &count, sizeof count);
}

void close_signal(int fd) noexcept {
    if (fd >= 0) ::close(fd);
}

}  // namespace quarry::platform::watch_detail
