#pragma once
// A scripted MySQL server on 127.0.0.1 for the binlog drain: it logs one
// client in (no TLS, no password), answers every COM_QUERY with OK, keeps
// the COM_BINLOG_DUMP payload it receives, and then sends the test's packets
// as they are, in steps (each after an optional pause), and finally either
// closes the connection or holds it open until the server is dropped.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quarry::testing {

inline void put_le(std::string& out, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// One packet: 3-byte length, sequence id, payload.
inline std::string my_packet(std::string_view payload, uint8_t seq) {
    std::string out;
    put_le(out, payload.size(), 3);
    out.push_back(static_cast<char>(seq));
    out.append(payload);
    return out;
}

struct FakeStep {
    std::string bytes;
    std::chrono::milliseconds pause{0};
};

class FakeBinlogServer {
public:
    FakeBinlogServer(std::vector<FakeStep> script, bool close_at_end)
        : script_(std::move(script)), close_at_end_(close_at_end) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 4);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::pipe(stop_);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeBinlogServer() {
        char c = 1;
        [[maybe_unused]] ssize_t n = ::write(stop_[1], &c, 1);
        thread_.join();
        ::close(listener_);
        ::close(stop_[0]);
        ::close(stop_[1]);
    }
    FakeBinlogServer(const FakeBinlogServer&) = delete;
    FakeBinlogServer& operator=(const FakeBinlogServer&) = delete;

    [[nodiscard]] std::string url() const {
        return "mysql://u@127.0.0.1:" + std::to_string(port_) + "/db?ssl-mode=disabled";
    }
    // The COM_BINLOG_DUMP payload received, empty before it came.
    [[nodiscard]] std::string dump_request() const {
        std::lock_guard lock(mu_);
        return dump_;
    }
    [[nodiscard]] std::vector<std::string> queries() const {
        std::lock_guard lock(mu_);
        return queries_;
    }

private:
    // False when the test ends first.
    bool wait(int fd, short events, int ms = -1) {
        pollfd p[2] = {{fd, events, 0}, {stop_[0], POLLIN, 0}};
        return ::poll(p, 2, ms) >= 0 && p[1].revents == 0;
    }
    bool read_exact(int fd, char* out, size_t n) {
        while (n > 0) {
            if (!wait(fd, POLLIN)) return false;
            const ssize_t k = ::recv(fd, out, n, 0);
            if (k <= 0) return false;
            out += k;
            n -= static_cast<size_t>(k);
        }
        return true;
    }
    bool send_all(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            if (!wait(fd, POLLOUT)) return false;
            const ssize_t k = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (k <= 0) return false;
            bytes.remove_prefix(static_cast<size_t>(k));
        }
        return true;
    }
    bool read_packet(int fd, std::string& payload) {
        char h[4];
        if (!read_exact(fd, h, 4)) return false;
        const size_t n = static_cast<uint8_t>(h[0]) | static_cast<uint8_t>(h[1]) << 8 |
                         static_cast<size_t>(static_cast<uint8_t>(h[2])) << 16;
        payload.resize(n);
        return read_exact(fd, payload.data(), n);
    }

    void serve() {
        if (!wait(listener_, POLLIN)) return;
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        run(fd);
        ::close(fd);
    }

    void run(int fd) {
        const std::string ok("\x00\x00\x00\x02\x00\x00\x00", 7);
        std::string greeting("\x0a", 1);
        greeting += std::string("5.7.99-fake") + '\0';
        put_le(greeting, 7, 4);
        greeting += "abcdefgh";
        greeting.push_back('\0');
        put_le(greeting, 0xF7FF, 2);  // PROTOCOL_41, SECURE_CONNECTION and the rest of the low flags
        greeting.push_back(45);
        put_le(greeting, 2, 2);
        put_le(greeting, 0x0008, 2);  // PLUGIN_AUTH
        greeting.push_back(21);
        greeting.append(10, '\0');
        greeting += "ijklmnopqrst";
        greeting.push_back('\0');
        greeting += std::string("mysql_native_password") + '\0';
        if (!send_all(fd, my_packet(greeting, 0))) return;
        std::string p;
        if (!read_packet(fd, p) || !send_all(fd, my_packet(ok.substr(0, 7), 2))) return;
        for (;;) {
            if (!read_packet(fd, p) || p.empty()) return;
            if (p[0] == 0x03) {
                {
                    std::lock_guard lock(mu_);
                    queries_.push_back(p.substr(1));
                }
                if (!send_all(fd, my_packet(ok, 1))) return;
                continue;
            }
            if (p[0] == 0x12) {
                std::lock_guard lock(mu_);
                dump_ = p;
                break;
            }
            return;
        }
        for (const FakeStep& step : script_) {
            if (step.pause.count() > 0 && !wait(-1, 0, static_cast<int>(step.pause.count()))) return;
            if (!send_all(fd, step.bytes)) return;
        }
        if (close_at_end_) return;
        wait(-1, 0);
    }

    std::vector<FakeStep> script_;
    bool close_at_end_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::thread thread_;
    mutable std::mutex mu_;
    std::string dump_;
    std::vector<std::string> queries_;
};

}  // namespace quarry::testing
