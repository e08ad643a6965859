/*
 * An acceptor thread polls the loopback listener and gives each accepted socket a thread of its
 * own, which performs the start-up exchange, records each query and sends back the bytes the
 * test's function returns. The free functions build those bytes: pg_msg frames one message and the
 * helpers above it join frames into replies that end in ReadyForQuery. The connection threads
 * share the query list under one mutex, and a stop flag read between short polls lets the
 * destructor join them. The answer function runs outside that mutex, so one that keeps state
 * across several connections must lock it itself.
 */
#pragma once
// A scripted PostgreSQL server on 127.0.0.1 for worker tests that need what
// a real server never does (a COPY cut short, a failing COMMIT). It accepts
// any number of connections, logs every client in without a password, and
// answers each simple query with the bytes a test's function returns for it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quarry::testing {

// One backend message: tag, length counting itself, body.
inline std::string pg_msg(char tag, std::string_view body = {}) {
    std::string m(1, tag);
    const uint32_t len = static_cast<uint32_t>(body.size() + 4);
    // High byte first, as the protocol wants. pg_msg('Z', "I") has a body of 1, so its length is 5
    // and the bytes are 5A 00 00 00 05 49.
    for (int s = 24; s >= 0; s -= 8) m.push_back(static_cast<char>(len >> s));
    m.append(body);
    return m;
}

inline std::string pg_ready() { return pg_msg('Z', "I"); }

inline std::string pg_command_ok(std::string_view tag) { return pg_msg('C', std::string(tag) + '\0') + pg_ready(); }

inline std::string pg_error(std::string_view message) {
    std::string body = "SERROR";
    // Each field is a type byte and a zero-terminated string, and one more zero ends the list.
    // Severity and SQLSTATE are fixed, so only the message varies.
    body += '\0';
    body += "C42000";
    body += '\0';
    body += 'M';
    body += message;
    body += '\0';
    body += '\0';
    return pg_msg('E', body) + pg_ready();
}

// CopyOutResponse (binary or text, `columns` columns), then `data` in one
// CopyData message per piece, then CopyDone, CommandComplete and ReadyForQuery.
inline std::string pg_copy(const std::vector<std::string>& pieces, bool binary = true, int columns = 1) {
    std::string body(1, binary ? '\1' : '\0');
    // Column count and format codes are 16-bit, high byte first: one binary column gives the body
    // 01 00 01 00 01.
    body.push_back(static_cast<char>(columns >> 8));
    body.push_back(static_cast<char>(columns));
    for (int i = 0; i < columns; ++i) {
        body.push_back('\0');
        body.push_back(binary ? '\1' : '\0');
    }
    std::string out = pg_msg('H', body);
    for (const std::string& p : pieces) out += pg_msg('d', p);
    out += pg_msg('c');
    out += pg_command_ok("COPY 1");
    return out;
}

class FakePg {
public:
    using Answer = std::function<std::string(const std::string& sql)>;

    explicit FakePg(Answer answer) : answer_(std::move(answer)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        // The bind used port 0, so the kernel picked a free port; it is read back here for url().
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~FakePg() {
        stop_ = true;
        // The acceptor goes first, so no thread can be added to conns_ once the list is taken.
        acceptor_.join();
        ::close(listener_);
        std::list<std::thread> conns;
        {
            std::lock_guard lock(mu_);
            // Taken under the lock but joined outside it: serve() locks mu_ to record a query, and
            // joining while holding it could deadlock.
            conns.swap(conns_);
        }
        for (std::thread& t : conns) t.join();
    }

    FakePg(const FakePg&) = delete;
    FakePg& operator=(const FakePg&) = delete;

    [[nodiscard]] std::string url() const {
        return "postgres://u@127.0.0.1:" + std::to_string(port_) + "/d?sslmode=disable&gssencmode=disable";
    }
    // Every query received, in arrival order, over all connections.
    [[nodiscard]] std::vector<std::string> queries() const {
        std::lock_guard lock(mu_);
        return queries_;
    }
    [[nodiscard]] int connections() const { return accepted_.load(); }

private:
    void accept_loop() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) continue;
            ++accepted_;
            std::lock_guard lock(mu_);
            conns_.emplace_back([this, fd] { serve(fd); });
        }
    }

    bool read_exact(int fd, char* buf, size_t n) {
        size_t got = 0;
        while (got < n) {
            pollfd p{fd, POLLIN, 0};
            // The stop flag is looked at only when nothing arrived for 20 ms, so bytes already
            // waiting are still read. A request for 0 bytes succeeds at once, which messages
            // without a body need.
            if (::poll(&p, 1, 20) == 0) {
                if (stop_) return false;
                continue;
            }
            const ssize_t r = ::recv(fd, buf + got, n - got, 0);
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
        }
        return true;
    }

    static void send_all(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            // Without MSG_NOSIGNAL a client that hung up would raise SIGPIPE and end the test
            // process.
            const ssize_t w = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (w <= 0) return;
            bytes.remove_prefix(static_cast<size_t>(w));
        }
    }

    static uint32_t be32(const char* p) {
        return (uint32_t(uint8_t(p[0])) << 24) | (uint32_t(uint8_t(p[1])) << 16) | (uint32_t(uint8_t(p[2])) << 8) |
               uint32_t(uint8_t(p[3]));
    }

    void serve(int fd) {
        for (;;) {  // SSLRequest or GSSENCRequest first, then the start-up packet
            char head[8];
            if (!read_exact(fd, head, 8)) return finish(fd);
            const uint32_t len = be32(head);
            const uint32_t code = be32(head + 4);
            if (code == 80877103 || code == 80877104) {
                // "N" declines encryption; the client then sends its next packet in plain text on
                // the same socket, hence the loop.
                send_all(fd, "N");
                continue;
            }
            // The length counts the 8 bytes already read. The start-up parameters are read only to
            // be dropped.
            std::string rest(len - 8, '\0');
            if (!read_exact(fd, rest.data(), rest.size())) return finish(fd);
            break;
        }
        // The explicit 20 keeps the zeros inside the literal: 15 bytes of name and 5 of value.
        send_all(fd, pg_msg('R', std::string(4, '\0')) +
                         pg_msg('S', std::string("server_version\0"
                                                 "15.0\0",
                                                 20)) +
                         pg_msg('K', std::string(8, '\1')) + pg_ready());
        for (;;) {
            char head[5];
            if (!read_exact(fd, head, 5)) break;
            std::string body(be32(head + 1) - 4, '\0');
            if (!read_exact(fd, body.data(), body.size())) break;
            if (head[0] == 'X') break;
            if (head[0] != 'Q') continue;
            std::string sql = body.substr(0, body.find('\0'));
            {
                // Recorded before the answer goes out, so a test that has its reply also finds the
                // query in queries().
                std::lock_guard lock(mu_);
                queries_.push_back(sql);
            }
            if (sql.empty()) {
                send_all(fd, pg_msg('I') + pg_ready());
            } else {
                send_all(fd, answer_(sql));
            }
        }
        finish(fd);
    }

    static void finish(int fd) { ::close(fd); }

    Answer answer_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread acceptor_;
    mutable std::mutex mu_;
    std::list<std::thread> conns_;
    std::vector<std::string> queries_;
};

}  // namespace quarry::testing
