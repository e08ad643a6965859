#pragma once
// Test-only clients of the private servers for the Live* suites: enough of
// libpq and MariaDB Connector/C to run statements, move COPY data in and
// out, and feed LOAD DATA LOCAL INFILE from memory.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarry::testing {

using TextRow = std::vector<std::optional<std::string>>;  // none is NULL

class LivePg {
public:
    // Connects to QUARRY_TEST_PG_URL with TimeZone UTC and DateStyle ISO.
    LivePg();
    ~LivePg();
    LivePg(const LivePg&) = delete;
    LivePg& operator=(const LivePg&) = delete;

    void exec(const std::string& sql);
    [[nodiscard]] std::vector<TextRow> query(const std::string& sql);
    // The COPY data of a COPY ... TO STDOUT, one piece per message as the
    // server sent it.
    [[nodiscard]] std::vector<std::string> copy_out(const std::string& sql);
    // Runs a COPY ... FROM STDIN with `data`.
    void copy_in(const std::string& sql, std::string_view data);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class LiveMy {
public:
    // Connects to the MariaDB of QUARRY_TEST_MY_URL with utf8mb4 and local infile on.
    LiveMy();
    ~LiveMy();
    LiveMy(const LiveMy&) = delete;
    LiveMy& operator=(const LiveMy&) = delete;

    void exec(const std::string& sql);
    [[nodiscard]] std::vector<TextRow> query(const std::string& sql);
    // Runs a LOAD DATA LOCAL INFILE statement whose file is `data`; returns
    // the number of warnings the server reported.
    [[nodiscard]] unsigned load_local(const std::string& sql, std::string_view data);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quarry::testing
