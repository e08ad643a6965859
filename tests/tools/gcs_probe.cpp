// Drives the engine's Cloud Storage client for the integration tests and the
// benchmark: parses one URL (which fetches the first token) and runs the
// actions in order on that one connection, one line each.
//
//   gcs_probe URL ACTION...
//   ACTION: --list PREFIX | --delete NAME | --upload NAME TEXT | --begin NAME
//           | --chunk OFFSET LENGTH final|more TOTAL | --put NAME TOTAL CHUNK
//           | --compose DEST SRC... -- | --rewrite SRC DEST | --age SECS
//           | --guard FOLDER | --guard-list TABLE | --guard-marker NAME
//           | --guard-drop NAME | --guard-run TABLE TOKEN
//           | --sink TABLE ROWS... -- | --chunks SIZE... -- NAME
//
// Object names are the full names in the bucket. Chunk bytes are a fixed
// pattern of their offset in the object, so a test can rebuild what was
// sent: byte i is (i * 7 + i / 4093) mod 251. --chunk sends to the session
// of the last --begin; --put streams TOTAL bytes in CHUNK-sized chunks
// through a new session, holding one chunk at a time. --age moves the token
// cache's clock to SECS seconds after the URL was parsed. The --guard-*
// actions use the run guard's store over the staging folder set by --guard;
// --guard-run announces run TOKEN on TABLE, checks for peers and gives the
// marker back.
//
// --sink runs the destination for TABLE with one lane per ROWS (a column
// "id" int8 NOT NULL, the lane sending ids 1..ROWS, in the URL's format)
// and finalizes; a failure discards the run as the engine does. --chunks
// queues SIZE pattern bytes at a time into a lane's pending bytes, sending
// what is ready after each, then the sealed tail, as the upload of NAME.
//
// Lines: "names N" then "name <n>" each, "ok", "session <url>",
// "wait <ms>" (each retry wait, not slept), "rss_kb <start> <peak>",
// "listed <name> | <where>" each, "label <text>",
// "error <Kind> <message>" (the probe stops there).

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/coord/guard.h"
#include "core/sink/gcs/gcs_conn.h"
#include "core/sink/gcs/gcs_guard.h"
#include "core/sink/gcs/gcs_sink.h"
#include "core/sink/resumable_file.h"
#include "core/wire/codec/pgcopy.h"
#include "platform/cancel.h"

using quarry::Error;
namespace gcs = quarry::sink::gcs;

namespace {

long rss_kb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::char_traits<char>::length(field));
    return -1;
}

void fill(std::vector<uint8_t>& buf, uint64_t offset, uint64_t length) {
    buf.resize(length);
    for (uint64_t k = 0; k < length; ++k) {
        const uint64_t i = offset + k;
        buf[k] = static_cast<uint8_t>((i * 7 + i / 4093) % 251);
    }
}

// One lane's rows 1..n of the column "id", in the lane's own form.
std::string id_rows(uint64_t n, bool parquet) {
    std::string out;
    if (!parquet) {
        for (uint64_t k = 1; k <= n; ++k) out += std::to_string(k) + "\n";
        return out;
    }
    quarry::wire::pgcopy::header(out);
    for (uint64_t k = 1; k <= n; ++k) {
        out.append("\x00\x01\x00\x00\x00\x08", 6);
        for (int b = 7; b >= 0; --b) out.push_back(static_cast<char>((k >> (8 * b)) & 0xFF));
    }
    quarry::wire::pgcopy::trailer(out);
    return out;
}

void run_sink(const gcs::GcsConn& conn, const std::string& table, const std::vector<uint64_t>& lanes,
              const quarry::platform::CancelToken& never) {
    const quarry::naming::RunId run =
        quarry::naming::RunId::mint_token(quarry::naming::RunKind::Replace, "postgres://h/db");
    auto sink = gcs::GcsSink::bind(conn.clone(), table, 1, quarry::RowGroupSize::Mib8, run);
    quarry::TablePlan plan;
    quarry::ColumnPlan col;
    col.name = "id";
    col.udt = "int8";
    col.nullable = false;
    plan.columns.push_back(col);
    plan.source = "postgres";
    quarry::Lane lane;
    lane.cols.push_back({"\"id\"", quarry::Delivered::integer(8)});
    const bool parquet = conn.format() == gcs::Format::Parquet;
    try {
        sink->prepare(plan, lane, quarry::Mode::Replace, false, never);
        uint64_t rows = 0;
        for (const uint64_t n : lanes) {
            auto loader = sink->loader(never);
            if (n > 0) loader->send(id_rows(n, parquet), never);
            rows += loader->finish(never);
        }
        sink->finalize(rows, quarry::Mode::Replace, never);
    } catch (...) {
        try {
            sink->discard(never);
        } catch (...) {
        }
        sink->release_lock(never);
        throw;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: gcs_probe URL ACTION...\n");
        return 2;
    }
    std::vector<std::string> args(argv + 2, argv + argc);
    const quarry::platform::CancelToken never;
    gcs::GcsHooks hooks;
    const auto parsed_at = std::chrono::steady_clock::now();
    std::chrono::seconds age{0};
    hooks.now = [&] { return parsed_at + age; };
    const bool real_waits = std::getenv("GCS_PROBE_SLEEP") != nullptr;
    if (!real_waits)
        hooks.wait = [](std::chrono::milliseconds ms, const quarry::platform::CancelToken&) {
            std::printf("wait %lld\n", static_cast<long long>(ms.count()));
        };
    try {
        const gcs::GcsConn conn = gcs::GcsConn::parse(argv[1], never, hooks);
        std::string session;
        std::string folder;
        std::vector<uint8_t> buf;
        for (size_t i = 0; i < args.size(); ++i) {
            const std::string& a = args[i];
            auto next = [&]() -> const std::string& { return args.at(++i); };
            if (a == "--list") {
                const auto names = conn.list(next(), never);
                std::printf("names %zu\n", names.size());
                for (const auto& n : names) std::printf("name %s\n", n.name.c_str());
            } else if (a == "--delete") {
                conn.remove(next(), never);
                std::printf("ok\n");
            } else if (a == "--upload") {
                const std::string name = next();
                conn.simple_upload(name, next(), never);
                std::printf("ok\n");
            } else if (a == "--begin") {
                session = conn.begin_resumable(next(), never);
                std::printf("session %s\n", session.c_str());
            } else if (a == "--chunk") {
                const uint64_t offset = std::stoull(next());
                const uint64_t length = std::stoull(next());
                const bool final = next() == "final";
                const uint64_t total = std::stoull(next());
                fill(buf, offset, length);
                conn.put_chunk(session, offset, buf, final, total, never);
                std::printf("ok\n");
            } else if (a == "--put") {
                const std::string name = next();
                const uint64_t total = std::stoull(next());
                const uint64_t chunk = std::stoull(next());
                // The caller's chunk buffer is there before the upload starts:
                // what grows beyond it is the client's.
                fill(buf, 0, std::min(chunk, total));
                const long start = rss_kb("VmRSS:");
                session = conn.begin_resumable(name, never);
                uint64_t offset = 0;
                do {
                    const uint64_t n = std::min(chunk, total - offset);
                    if (offset > 0) fill(buf, offset, n);
                    conn.put_chunk(session, offset, buf, offset + n == total, total, never);
                    offset += n;
                } while (offset < total);
                std::printf("ok\n");
                std::printf("rss_kb %ld %ld\n", start, rss_kb("VmHWM:"));
            } else if (a == "--compose") {
                const std::string dest = next();
                std::vector<std::string> sources;
                while (next() != "--") sources.push_back(args[i]);
                conn.compose(sources, dest, never);
                std::printf("ok\n");
            } else if (a == "--age") {
                age = std::chrono::seconds(std::stoll(next()));
                std::printf("ok\n");
            } else if (a == "--rewrite") {
                const std::string src = next();
                conn.rewrite(src, next(), never);
                std::printf("ok\n");
            } else if (a == "--guard") {
                folder = next();
                std::printf("label %s\n", gcs::GcsGuard(conn.clone(), folder).dest_label("t").c_str());
            } else if (a == "--guard-list") {
                gcs::GcsGuard store(conn.clone(), folder);
                for (const auto& l : store.list(next(), {}, never))
                    std::printf("listed %s | %s\n", l.name.c_str(), l.handle.c_str());
            } else if (a == "--guard-marker") {
                gcs::GcsGuard(conn.clone(), folder).create_marker(next(), never);
                std::printf("ok\n");
            } else if (a == "--guard-drop") {
                gcs::GcsGuard(conn.clone(), folder).drop_object(next(), never);
                std::printf("ok\n");
            } else if (a == "--guard-run") {
                const std::string table = next();
                const quarry::naming::RunId run{next(), std::nullopt};
                gcs::GcsGuard store(conn.clone(), folder);
                quarry::guard::Announced announced = quarry::guard::announce(store, table, run, never);
                try {
                    quarry::guard::check_peers(store, table, run, false, never);
                } catch (...) {
                    (void)quarry::guard::release_or_abandon(store, std::move(announced), never);
                    throw;
                }
                (void)quarry::guard::release_or_abandon(store, std::move(announced), never);
                std::printf("ok\n");
            } else if (a == "--sink") {
                const std::string table = next();
                std::vector<uint64_t> lanes;
                while (next() != "--") lanes.push_back(std::stoull(args[i]));
                run_sink(conn, table, lanes, never);
                std::printf("ok\n");
            } else if (a == "--chunks") {
                std::vector<uint64_t> sizes;
                while (next() != "--") sizes.push_back(std::stoull(args[i]));
                session = conn.begin_resumable(next(), never);
                quarry::sink::PendingBytes pending;
                const auto put = [&](quarry::sink::FileChunk c) {
                    conn.put_chunk(session, c.offset, c.bytes, c.total.has_value(), c.total.value_or(0), never);
                };
                for (const uint64_t n : sizes) {
                    fill(buf, pending.size(), n);
                    pending.add(buf);
                    pending.drain(put);
                }
                put(pending.seal());
                std::printf("ok\n");
            } else {
                std::fprintf(stderr, "unknown action %s\n", a.c_str());
                return 2;
            }
            std::fflush(stdout);
        }
    } catch (const Error& e) {
        std::printf("error %s %s\n", std::string(quarry::error_kind_name(e.kind())).c_str(), e.message().c_str());
        return 1;
    }
    return 0;
}
