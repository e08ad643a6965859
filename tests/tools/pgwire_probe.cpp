// Drives the engine's own PostgreSQL client for the integration tests: opens
// one connection and runs the actions given on the command line in order,
// printing one line per outcome.
//
//   pgwire_probe URL [--limit-ms N] [--cancel-after-ms N] [--replication]
//                    [--options TEXT] ACTION...
//   ACTION: --query SQL | --copy SQL | --copy-window SQL | --libpq-copy SQL
//           | --want N (target of the following --copy actions)
//
// Lines: "connected", "row <cells, tab-separated, \N for NULL>", "done",
// "copy bytes=<n> sha256=<hex>", "error <Kind> <message>".

#include <libpq-fe.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/common/error.h"
#include "core/wire/pg/walsender.h"
#include "platform/cancel.h"
#include "platform/digest.h"
#include "platform/sleep.h"

using quarry::Error;
using quarry::wire::Walsender;

namespace {

void print_error(const Error& e) {
    std::printf("error %s %s\n", std::string(quarry::error_kind_name(e.kind())).c_str(), e.message().c_str());
}

// Shared by all three copy paths, so their lines can be compared as text. The digest covers the
// bytes in order, so the same stream gives the same line however it was cut into pieces.
void print_copy(uint64_t bytes, quarry::platform::Sha256& h) {
    std::printf("copy bytes=%llu sha256=%s\n", static_cast<unsigned long long>(bytes),
                quarry::platform::hex_lower(h.finish()).c_str());
}

// Reads through a buffer that is reused for each call, with want handed on to the reader. The
// whole of buf is hashed and counted every round, so the sums hold only if each call replaces its
// contents.
void copy_reader(Walsender& ws, const std::string& sql, size_t want) {
    ws.copy_out_start(sql);
    std::vector<uint8_t> buf;
    quarry::platform::Sha256 h;
    uint64_t total = 0;
    while (ws.copy_out_next(buf, want)) {
        h.update(buf);
        total += buf.size();
    }
    print_copy(total, h);
}

// The window reader driven the way a caller that takes the payload does.
void copy_window(Walsender& ws, const std::string& sql) {
    ws.copy_out_start(sql);
    quarry::platform::Sha256 h;
    uint64_t total = 0;
    // Carried from one co_payload() call to the next and never changed here, so it has to live
    // outside the loop. An empty run ends the copy.
    uint64_t left = 0;
    for (auto run = ws.co_payload(left); !run.empty(); run = ws.co_payload(left)) {
        h.update(run);
        total += run.size();
    }
    print_copy(total, h);
}

// The reference: the same statement through libpq's PQgetCopyData.
void libpq_copy(const std::string& url, const std::string& sql) {
    // Opens a connection of its own, apart from the Walsender. Failures here are printed, not
    // thrown, so the caller's catch blocks don't see them.
    PGconn* conn = PQconnectdb(url.c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
        std::printf("error libpq %s\n", PQerrorMessage(conn));
        // PQconnectdb gives back a connection object even when connecting failed, and it still has
        // to be freed.
        PQfinish(conn);
        return;
    }
    PGresult* res = PQexec(conn, sql.c_str());
    if (PQresultStatus(res) != PGRES_COPY_OUT) {
        std::printf("error libpq %s\n", PQerrorMessage(conn));
        PQclear(res);
        PQfinish(conn);
        return;
    }
    PQclear(res);
    quarry::platform::Sha256 h;
    uint64_t total = 0;
    char* data = nullptr;
    int n;
    // With async 0 the call blocks until a row is there. A positive result is the row's length; -1
    // (finished) and -2 (failed) both end the loop, and the final result below tells them apart.
    while ((n = PQgetCopyData(conn, &data, 0)) > 0) {
        h.update(std::string_view(data, static_cast<size_t>(n)));
        total += static_cast<uint64_t>(n);
        // libpq allocates a new buffer for each row, and it has to be freed with PQfreemem.
        PQfreemem(data);
    }
    // A copy can still fail after rows have arrived, so the digest is printed only once the
    // command's final status is good.
    res = PQgetResult(conn);
    if (PQresultStatus(res) != PGRES_COMMAND_OK) std::printf("error libpq %s\n", PQerrorMessage(conn));
    else print_copy(total, h);
    PQclear(res);
    PQfinish(conn);
}

}  // namespace

// Reads the whole command line before doing anything, so an option given after an action applies
// to it as well.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: pgwire_probe URL [options] ACTION...\n");
        return 2;
    }
    std::string url = argv[1];
    quarry::wire::walsender::ConnectControl control;
    quarry::platform::CancelToken token;
    // The connection and the canceller thread get copies of this token; cancelling relies on the
    // copies sharing one state.
    control.cancel = token;
    long cancel_after_ms = -1;
    bool replication = false;
    std::optional<std::string> options;
    std::vector<std::pair<std::string, std::string>> actions;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        // Every argument but --replication takes a value, unknown ones included, so this one check
        // covers all the argv[++i] below.
        if (i + 1 >= argc && a != "--replication") {
            std::fprintf(stderr, "missing value for %s\n", a.c_str());
            return 2;
        }
        if (a == "--limit-ms") control.time_limit = std::chrono::milliseconds(std::atol(argv[++i]));
        else if (a == "--cancel-after-ms") cancel_after_ms = std::atol(argv[++i]);
        else if (a == "--replication") replication = true;
        else if (a == "--options") options = argv[++i];
        else actions.emplace_back(a, argv[++i]);
    }
    // Line buffering makes each line visible as soon as it is printed, even into a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    std::thread canceller;
    // The default -1 means no canceller, while 0 cancels at once. The clock starts before
    // connecting, so a short delay can hit the connection attempt itself.
    if (cancel_after_ms >= 0) {
        canceller = std::thread([token, cancel_after_ms] {
            (void)quarry::platform::sleep_for(std::chrono::milliseconds(cancel_after_ms), token);
            token.cancel();
        });
    }
    int rc = 0;
    try {
        // Starts false for an empty list, so a URL alone still connects and prints "connected".
        // When every action is --libpq-copy, no Walsender is opened and that line is not printed.
        bool libpq_only = !actions.empty();
        for (auto& [a, v] : actions) libpq_only = libpq_only && a == "--libpq-copy";
        if (libpq_only) {
            for (auto& [a, v] : actions) libpq_copy(url, v);
        } else {
            // connect() is used only for --replication without --options; with both,
            // connect_with() gets the two together.
            Walsender ws = replication && !options ? Walsender::connect(url, control)
                                                   : Walsender::connect_with(url, options, replication, control);
            std::printf("connected\n");
            // Stays in force until the next --want: "--want 1000 --copy A --copy B" uses 1000 for
            // both copies.
            size_t want = 262144;
            for (auto& [a, v] : actions) {
                // A failed action prints its error and the next one still runs on the same
                // connection; the outer catch is left with failures to connect. Neither changes
                // rc.
                try {
                    if (a == "--query") {
                        for (const auto& row : ws.simple_query(v)) {
                            std::string line = "row";
                            for (size_t c = 0; c < row.size(); ++c) {
                                line += c == 0 ? " " : "\t";
                                line += row[c] ? *row[c] : "\\N";
                            }
                            std::printf("%s\n", line.c_str());
                        }
                        std::printf("done\n");
                    } else if (a == "--copy") {
                        copy_reader(ws, v, want);
                    } else if (a == "--copy-window") {
                        copy_window(ws, v);
                    } else if (a == "--libpq-copy") {
                        libpq_copy(url, v);
                    } else if (a == "--want") {
                        want = std::strtoul(v.c_str(), nullptr, 10);
                    } else {
                        std::fprintf(stderr, "unknown action %s\n", a.c_str());
                        rc = 2;
                    }
                } catch (const Error& e) {
                    print_error(e);
                }
            }
        }
    } catch (const Error& e) {
        print_error(e);
    }
    // Destroying a joinable std::thread would terminate the program. Cancelling first wakes the
    // sleep, which watches the same token, so a run with --cancel-after-ms 60000 that finishes
    // early doesn't wait out the minute.
    if (canceller.joinable()) {
        token.cancel();
        canceller.join();
    }
    return rc;
}
