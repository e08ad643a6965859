// Reads and decodes a logical-replication stream until a transaction ends at
// or past a given position, for bench_pgrepl_stream.py:
//
//   bench_pgrepl_stream URL SLOT PUBLICATION START_LSN END_LSN on|off
//
// Prints "messages=N bytes=N seconds=S allocs=N" (allocations counted from the
// start of the stream, on this thread and any other).

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <variant>

#include "alloc_count.h"
#include "core/common/error.h"
#include "core/wire/pg/lsn.h"
#include "core/wire/pg/pgoutput.h"
#include "core/wire/pg/walsender.h"

namespace pgo = quarry::wire::pgoutput;
namespace ws = quarry::wire::walsender;

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: bench_pgrepl_stream URL SLOT PUBLICATION START_LSN END_LSN on|off\n");
        return 2;
    }
    try {
        auto conn = quarry::wire::Walsender::connect(argv[1]);
        uint64_t end = quarry::wire::lsn_from_string(argv[5]);
        bool binary = std::string(argv[6]) == "on";
        auto t0 = std::chrono::steady_clock::now();
        conn.start_replication(argv[2], argv[3], quarry::wire::lsn_from_string(argv[4]), binary);
        uint64_t allocs0 = g_allocs.load();
        pgo::RelationTypes types;
        bool in_stream = false;
        uint64_t messages = 0, bytes = 0;
        for (bool done = false; !done;) {
            auto ev = conn.next_event();
            if (!ev) break;
            if (auto* k = std::get_if<ws::Keepalive>(&*ev)) {
                if (k->reply_requested) conn.standby_status(0, false);
                continue;
            }
            auto& x = std::get<ws::XLogData>(*ev);
            if (x.data.empty()) continue;
            ++messages;
            bytes += x.data.size();
            auto d = pgo::decode(x.data, in_stream, types, false);
            if (auto* r = std::get_if<pgo::Relation>(&d.message)) types[r->id] = pgo::type_list(*r);
            else if (std::holds_alternative<pgo::StreamStart>(d.message)) in_stream = true;
            else if (std::holds_alternative<pgo::StreamStop>(d.message)) in_stream = false;
            else if (auto* c = std::get_if<pgo::Commit>(&d.message)) done = c->end_lsn >= end;
            else if (auto* sc = std::get_if<pgo::StreamCommit>(&d.message)) done = sc->end_lsn >= end;
        }
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        uint64_t allocs = g_allocs.load() - allocs0;
        conn.stop_replication();
        std::printf("messages=%llu bytes=%llu seconds=%.3f allocs=%llu\n", (unsigned long long)messages,
                    (unsigned long long)bytes, secs, (unsigned long long)allocs);
    } catch (const quarry::Error& e) {
        std::fprintf(stderr, "%s\n", e.message().c_str());
        return 1;
    }
    return 0;
}
