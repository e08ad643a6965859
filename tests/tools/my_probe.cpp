// Drives the engine's own MySQL client for the integration tests: opens one
// connection and runs the actions given on the command line in order,
// printing one line per outcome.
//
//   my_probe URL [--limit-ms N] [--cancel-after-ms N] ACTION...
//   ACTION: --exec SQL | --rows SQL (prepare, execute, every row, close)
//           | --rows-padded N (--rows of "SELECT 1" padded with spaces to N bytes)
//           | --binlog FILE:POS (dump from there, print the events until the end)
//
// Lines: "connected", "prepared id=<n> columns=<n>", "row <hex of the row packet>"
// (rows past 1 KiB: "row bytes=<n> sha256=<hex>"),
// "event <hex>", "done", "error <Kind> <message>".

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/common/error.h"
#include "core/wire/my/mywire.h"
#include "platform/cancel.h"
#include "platform/digest.h"
#include "platform/sleep.h"

using quarry::Error;
using quarry::wire::MyWire;

namespace {

void print_error(const Error& e) {
    std::printf("error %s %s\n", std::string(quarry::error_kind_name(e.kind())).c_str(), e.message().c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: my_probe URL [options] ACTION...\n");
        return 2;
    }
    const std::string url = argv[1];
    quarry::wire::MyConnectControl control;
    quarry::platform::CancelToken token;
    control.cancel = token;
    long cancel_after_ms = -1;
    std::vector<std::pair<std::string, std::string>> actions;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) {
            std::fprintf(stderr, "missing value for %s\n", a.c_str());
            return 2;
        }
        if (a == "--limit-ms") control.time_limit = std::chrono::milliseconds(std::atol(argv[++i]));
        else if (a == "--cancel-after-ms") cancel_after_ms = std::atol(argv[++i]);
        else actions.emplace_back(a, argv[++i]);
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    std::thread canceller;
    if (cancel_after_ms >= 0) {
        canceller = std::thread([token, cancel_after_ms] {
            (void)quarry::platform::sleep_for(std::chrono::milliseconds(cancel_after_ms), token);
            token.cancel();
        });
    }
    int rc = 0;
    try {
        MyWire wire = MyWire::connect(url, control);
        std::printf("connected\n");
        for (auto& [a, v] : actions) {
            try {
                if (a == "--exec") {
                    wire.exec(v);
                } else if (a == "--rows" || a == "--rows-padded") {
                    std::string sql = v;
                    if (a == "--rows-padded") {
                        sql = "SELECT 1";
                        sql.resize(std::stoul(v), ' ');
                    }
                    const auto st = wire.prepare(sql);
                    std::printf("prepared id=%u columns=%u\n", st.id, st.columns);
                    wire.execute(st.id);
                    while (auto row = wire.next_row()) {
                        if (row->size() > 1024) {
                            std::printf("row bytes=%zu sha256=%s\n", row->size(),
                                        quarry::platform::hex_lower(quarry::platform::sha256(*row)).c_str());
                        } else {
                            std::printf("row %s\n", quarry::platform::hex_lower(*row).c_str());
                        }
                    }
                    wire.close_stmt(st.id);
                } else if (a == "--binlog") {
                    const size_t colon = v.rfind(':');
                    wire.binlog_dump(v.substr(0, colon), static_cast<uint32_t>(std::stoul(v.substr(colon + 1))), 77, 0);
                    while (auto event = wire.next_binlog_event()) {
                        std::printf("event %s\n", quarry::platform::hex_lower(*event).c_str());
                    }
                } else {
                    std::fprintf(stderr, "unknown action %s\n", a.c_str());
                    rc = 2;
                    continue;
                }
                std::printf("done\n");
            } catch (const Error& e) {
                print_error(e);
            }
        }
    } catch (const Error& e) {
        print_error(e);
    }
    if (canceller.joinable()) {
        token.cancel();
        canceller.join();
    }
    return rc;
}
