// Runs change-stream drain windows for the integration tests, printing each
// sealed window.
//
//   drain_probe URL ACTION...
//   ACTION: --start SLOT PUBLICATION LSN on|off
//           --tables public.t:id,public.u:a+b   followed tables and their key columns
//           --changelog                          changelog mode (default replica)
//           --applied LSN                        the applied position replies carry
//           --applied-from FIFO                  each line written to FIFO later (an LSN)
//                                                becomes the applied position
//           --follow MIN_BYTES SECS              follow for SECS seconds
//           --window TARGET MAX_SECS BUDGET      one drain call from the last end
//           --stop-after-ms N                    request a stop N ms later
//           --clear-stop                         forget an earlier stop request
//           --spill BYTES                        a transaction holding this much goes out in
//                                                partial windows (before --start: the stream
//                                                then asks for no in-progress streaming)
//           --ramp                               the first windows end sooner (with --spill)
//           --land                               the last windows halve towards the target
//                                                (with --spill)
//           --mark LSN                           a member's stored position: windows end there
//
// A window prints "window start=LSN end=LSN budget_hit=0|1 partial=0|1", then per table
// in name order "row TABLE<TAB>cells" for each final image, "del TABLE<TAB>key"
// for each removed key, "trunc TABLE" (replica), or "chg TABLE OP<TAB>cells"
// (changelog), then "done". Failures print "error KIND MESSAGE".

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/common/error.h"
#include "core/common/shutdown.h"
#include "core/logbased/drain.h"
#include "core/wire/pg/lsn.h"
#include "core/wire/pg/walsender.h"
#include "key_map_arg.h"
#include "platform/pq.h"
#include "platform/watch.h"

using quarry::Error;
using quarry::wire::Walsender;
namespace pgo = quarry::wire::pgoutput;
namespace lb = quarry::logbased;

namespace {

std::string cells(const pgo::Tuple& t) {
    std::string out;
    for (size_t i = 0; i < t.size(); ++i) {
        out.push_back('\t');
        auto c = t.cell(i);
        if (c.kind == pgo::CellKind::Null) out += "\\N";
        else if (c.kind == pgo::CellKind::Unchanged) out += "\\U";
        else out.append(reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size());
    }
    return out;
}

std::string key_text(const lb::Key& k) {
    std::string out;
    for (const auto& part : k) out += "\t" + std::string(part.begin(), part.end());
    return out;
}

void print(const lb::DrainOutcome& o) {
    std::printf("window start=%s end=%s budget_hit=%d partial=%d\n", quarry::wire::lsn_to_string(o.start).c_str(),
                quarry::wire::lsn_to_string(o.end).c_str(), int(o.budget_hit), int(o.partial));
    if (const auto* r = std::get_if<lb::ReplicaTables>(&o.tables)) {
        std::map<std::string, const lb::TableWindow<lb::Collapsed>*> sorted;
        for (const auto& [name, t] : r->tables) sorted[name] = &t;
        for (const auto& [name, t] : sorted) {
            if (t->body.truncate) std::printf("trunc %s\n", name.c_str());
            std::vector<std::string> lines;
            for (const auto& k : t->body.deletes) lines.push_back("del " + name + key_text(k));
            for (const auto& row : t->body.rows) lines.push_back("row " + name + cells(row));
            std::sort(lines.begin(), lines.end());
            for (const auto& l : lines) std::printf("%s\n", l.c_str());
            std::printf("residue %s %zu\n", name.c_str(), t->body.residue.size());
        }
    } else {
        const auto& c = std::get<lb::ChangelogTables>(o.tables);
        std::map<std::string, const lb::TableWindow<lb::changelog::Changes>*> sorted;
        for (const auto& [name, t] : c.tables) sorted[name] = &t;
        static const char* kOps[] = {"I", "U", "D", "T"};
        for (const auto& [name, t] : sorted) {
            for (const auto& ch : t->body.entries())
                std::printf("chg %s %s%s\n", name.c_str(), kOps[int(ch.op)], ch.row ? cells(*ch.row).c_str() : "");
        }
    }
    std::printf("done\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: drain_probe URL ACTION...\n");
        return 2;
    }
    std::optional<quarry::shutdown::Guard> guard;
    guard.emplace(quarry::shutdown::Guard::install());
    std::optional<Walsender> ws;
    try {
        ws.emplace(Walsender::connect(argv[1]));
        std::printf("connected\n");
    } catch (const Error& e) {
        std::printf("error %s %s\n", std::string(quarry::error_kind_name(e.kind())).c_str(), e.message().c_str());
        return 0;
    }
    lb::DrainSession session;
    lb::KeyMap tables;
    bool changelog = false;
    uint64_t position = 0;
    auto [applied_sender, applied_rx] = quarry::platform::watch_channel(0);
    // Shared with the reader of --applied-from, which outlives main's frame.
    auto applied_tx = std::make_shared<quarry::platform::WatchSender>(std::move(applied_sender));
    std::optional<lb::drain::Follow> follow;
    std::vector<std::thread> stoppers;
    std::vector<uint64_t> marks;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        try {
            if (a == "--start") {
                std::string slot = next(), pub = next(), lsn = next(), bin = next();
                position = quarry::wire::lsn_from_string(lsn);
                ws->start_replication(slot, pub, position, bin == "on", session.spill_at == 0);
                std::printf("started binary=%d\n", int(ws->binary_stream()));
            } else if (a == "--tables") {
                tables = quarry::probe::parse_tables(next());
            } else if (a == "--spill") {
                session.spill_at = std::stoull(next());
            } else if (a == "--ramp") {
                session.ramp = true;
            } else if (a == "--land") {
                session.land = true;
            } else if (a == "--mark") {
                marks.push_back(quarry::wire::lsn_from_string(next()));
            } else if (a == "--changelog") {
                changelog = true;
            } else if (a == "--applied") {
                applied_tx->send(quarry::wire::lsn_from_string(next()));
            } else if (a == "--applied-from") {
                std::thread([path = next(), applied_tx] {
                    std::ifstream in(path);
                    std::string line;
                    while (std::getline(in, line)) applied_tx->send(quarry::wire::lsn_from_string(line));
                }).detach();
            } else if (a == "--follow") {
                uint64_t min_bytes = std::stoull(next());
                long secs = std::stol(next());
                follow = lb::drain::Follow{min_bytes, std::chrono::steady_clock::now() + std::chrono::seconds(secs)};
            } else if (a == "--stop-after-ms") {
                long ms = std::stol(next());
                stoppers.emplace_back([ms] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                    quarry::shutdown::request_stop();
                });
            } else if (a == "--clear-stop") {
                for (auto& t : stoppers) t.join();
                stoppers.clear();
                guard.reset();  // the next first guard clears the flag and its descriptor
                guard.emplace(quarry::shutdown::Guard::install());
            } else if (a == "--window") {
                uint64_t target = quarry::wire::lsn_from_string(next());
                uint64_t max_secs = std::stoull(next());
                uint64_t budget = std::stoull(next());
                session.cut_at.reset();
                for (const uint64_t m : marks)
                    if (m > position && (!session.cut_at || m < *session.cut_at)) session.cut_at = m;
                auto out = lb::drain::drain(position, target, max_secs, budget, *ws, session, tables, applied_rx,
                                            follow, changelog, ws->binary_stream());
                position = out.end;
                print(out);
            } else {
                std::fprintf(stderr, "unknown action %s\n", a.c_str());
                return 2;
            }
        } catch (const Error& e) {
            std::printf("error %s %s\n", std::string(quarry::error_kind_name(e.kind())).c_str(), e.message().c_str());
        } catch (const quarry::platform::PgError& e) {
            std::printf("error Pg %s\n", e.what());
        }
        std::fflush(stdout);
    }
    for (auto& t : stoppers) t.join();
    return 0;
}
