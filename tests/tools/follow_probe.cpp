// Runs the follow loop against a replication stream with a stand-in apply
// task, for the integration tests.
//
//   follow_probe URL SLOT PUBLICATION RESUME TARGET TABLES [OPTION...]
//   TABLES: public.t:id,public.u:a+b
//   OPTION: --budget BYTES             window byte budget (default 100000000)
//           --keepalive-ms N           keep-alive period of the waits
//           --apply-ms N               each window's apply takes N ms
//           --take-ms N                the apply waits N ms before taking each window
//           --apply-fail K             the apply of window K fails
//           --follow SECS              follow for SECS seconds
//           --stop-after-ms N          request a stop N ms after the start
//
// The stand-in apply prints "apply end=LSN rows=N" once a window is
// "durable" and publishes its end; the run ends with "result N" (windows
// applied) or "error KIND MESSAGE".

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "core/common/error.h"
#include "core/common/shutdown.h"
#include "core/logbased/follow.h"
#include "core/wire/pg/lsn.h"
#include "core/wire/pg/walsender.h"
#include "key_map_arg.h"
#include "platform/pq.h"
#include "platform/sleep.h"
#include "platform/watch.h"

using quarry::Error;
namespace lb = quarry::logbased;
namespace run = quarry::logbased::run;
namespace platform = quarry::platform;

namespace {

size_t row_count(const lb::DrainOutcome& w) {
    return std::visit(
        [](const auto& mode) {
            size_t n = 0;
            for (const auto& [name, t] : mode.tables) {
                if constexpr (requires { t.body.rows; }) n += t.body.rows.size() + t.body.deletes.size();
                else n += t.body.entries().size();
            }
            return n;
        },
        w.tables);
}

void print_error(const Error& e) {
    std::printf("error %s %s\n", std::string(quarry::error_kind_name(e.kind())).c_str(), e.message().c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 7) {
        std::fprintf(stderr, "usage: follow_probe URL SLOT PUB RESUME TARGET TABLES [OPTION...]\n");
        return 2;
    }
    auto guard = quarry::shutdown::Guard::install();
    run::LoopInput input;
    const uint64_t resume = quarry::wire::lsn_from_string(argv[4]);
    input.resume = resume;
    input.target = quarry::wire::lsn_from_string(argv[5]);
    const lb::KeyMap keys = quarry::probe::parse_tables(argv[6]);
    input.keys = &keys;
    input.budget = 100000000;
    long apply_ms = 0;
    long take_ms = 0;
    long apply_fail = 0;
    long stop_ms = -1;
    for (int i = 7; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) std::exit(2);
            return argv[++i];
        };
        if (a == "--budget") input.budget = std::stoull(next());
        else if (a == "--keepalive-ms") input.keepalive = std::chrono::milliseconds(std::stol(next()));
        else if (a == "--apply-ms") apply_ms = std::stol(next());
        else if (a == "--take-ms") take_ms = std::stol(next());
        else if (a == "--apply-fail") apply_fail = std::stol(next());
        else if (a == "--stop-after-ms") stop_ms = std::stol(next());
        else if (a == "--follow")
            input.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::stol(next()));
        else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return 2;
        }
    }
    std::optional<std::thread> stopper;
    try {
        quarry::wire::Walsender ws = quarry::wire::Walsender::connect(argv[1]);
        ws.start_replication(argv[2], argv[3], resume, false);
        std::printf("started\n");
        std::fflush(stdout);
        if (stop_ms >= 0)
            stopper.emplace([stop_ms] {
                std::this_thread::sleep_for(std::chrono::milliseconds(stop_ms));
                quarry::shutdown::request_stop();
            });
        auto [tx, rx] = platform::channel<lb::DrainOutcome>(1);
        auto [applied_tx, applied_rx] = platform::watch_channel(resume);
        platform::CancelToken cancel;
        auto apply = run::AbortOnDrop<run::ApplyResult>::spawn(
            [rx = std::move(rx), applied_tx = std::move(applied_tx), apply_ms, take_ms,
             apply_fail](const platform::CancelToken& token) mutable -> run::ApplyResult {
                uint64_t windows = 0;
                for (;;) {
                    if (!platform::sleep_for(std::chrono::milliseconds(take_ms), token))
                        throw Error::cancelled("apply cancelled");
                    auto w = rx.recv(token);
                    if (!w) break;
                    ++windows;
                    if (!platform::sleep_for(std::chrono::milliseconds(apply_ms), token))
                        throw Error::cancelled("apply cancelled");
                    if (long(windows) == apply_fail)
                        return Error::transfer("apply failed at window " + std::to_string(windows));
                    std::printf("apply end=%s rows=%zu\n", quarry::wire::lsn_to_string(w->end).c_str(), row_count(*w));
                    std::fflush(stdout);
                    applied_tx.send(w->end);
                }
                return run::MemberTotals{windows};
            });
        std::optional<run::MemberTotals> totals;
        std::optional<Error> failure;
        try {
            totals =
                run::run_overlapped([&] { run::drain_loop(input, ws, std::move(tx), std::move(applied_rx), cancel); },
                                    std::move(apply), cancel);
        } catch (const Error& e) {
            failure = e;
        }
        try {
            ws.stop_replication();
        } catch (const Error&) {
        }
        if (failure) throw *failure;
        std::printf("result %llu\n", static_cast<unsigned long long>(totals->at(0)));
    } catch (const Error& e) {
        print_error(e);
    } catch (const platform::PgError& e) {
        std::printf("error Pg %s\n", e.what());
    }
    std::fflush(stdout);
    if (stopper) stopper->join();
    return 0;
}
