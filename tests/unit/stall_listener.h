#pragma once
// A TCP listener on 127.0.0.1 that never says a word: connections complete in
// the kernel's backlog and then wait forever for the server's greeting.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace quarry::testing {

class StallListener {
public:
    StallListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            throw std::runtime_error("stall listener");
        }
        port_ = ntohs(a.sin_port);
    }
    ~StallListener() { ::close(fd_); }
    StallListener(const StallListener&) = delete;
    StallListener& operator=(const StallListener&) = delete;

    [[nodiscard]] uint16_t port() const noexcept { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

}  // namespace quarry::testing
