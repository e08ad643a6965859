// Drives the engine's HTTP client for the integration tests: builds one
// client the way every web client does and runs the actions given on the
// command line in order, through that one client, printing one line each.
//
//   http_probe [--idle SECS] [--cancel-after-ms N] ACTION...
//   ACTION: --settings | --get URL | --stream URL | --post URL BODY
//           | --upload URL MIB | --upload-chunked URL MIB | --sleep-ms N
//           | --peak-memory | --token KEY_FILE SCOPE
//
// Lines: "settings connect=<s> read=<s|none> idle=<s>",
// "status <code line> bytes=<n> sha256=<hex> [pieces=<n>] [body=<text>]",
// "sent bytes=<n> sha256=<hex>", "peak_rss_kb=<n>", "error <Kind> <message>"
// (followed by "failed before-sending", "failed stale" or
// "failed body-broken <status>" for those three kinds of failure), "kept <n>" (the body of a non-2xx answer that
// --stream did not hand over),
// "token sha256=<hex>" (a Google access token is shown only by its hash).
// --stream hands the body over piece by piece; --upload produces a body of
// MIB mebibytes one piece at a time, so the client never holds it whole.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/common/error.h"
#include "core/net/gcp.h"
#include "core/net/http.h"
#include "platform/cancel.h"
#include "platform/digest.h"

using quarry::Error;
namespace http = quarry::http;

namespace {

void print_error(const Error& e) {
    std::printf("error %s %s\n", std::string(quarry::error_kind_name(e.kind())).c_str(), e.message().c_str());
    if (dynamic_cast<const http::NotConnected*>(&e) != nullptr) std::printf("failed before-sending\n");
    if (dynamic_cast<const http::StaleConnection*>(&e) != nullptr) std::printf("failed stale\n");
    if (const auto* broken = dynamic_cast<const http::BodyBroken*>(&e))
        std::printf("failed body-broken %u\n", static_cast<unsigned>(broken->head().status));
}

void print_response(const http::Response& r, uint64_t bytes, quarry::platform::Sha256& h,
                    std::optional<uint64_t> pieces) {
    std::printf("status %s bytes=%llu sha256=%s", r.status_line().c_str(), static_cast<unsigned long long>(bytes),
                quarry::platform::hex_lower(h.finish()).c_str());
    if (pieces) std::printf(" pieces=%llu", static_cast<unsigned long long>(*pieces));
    std::printf("\n");
}

long peak_rss_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// MIB mebibytes of a repeating pattern, produced one mebibyte at a time.
http::BodyProducer pattern_body(uint64_t mib, quarry::platform::Sha256& sent_hash, uint64_t& sent) {
    auto left = std::make_shared<uint64_t>(mib);
    return [left, &sent_hash, &sent](std::string& piece) {
        if (*left == 0) return false;
        piece.resize(1 << 20);
        for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>('a' + (i + *left) % 26);
        --*left;
        sent_hash.update(piece);
        sent += piece.size();
        return true;
    };
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    uint64_t idle = 90;
    long cancel_after_ms = -1;
    size_t i = 0;
    for (; i < args.size(); ++i) {
        if (args[i] == "--idle" && i + 1 < args.size()) {
            idle = std::strtoull(args[++i].c_str(), nullptr, 10);
        } else if (args[i] == "--cancel-after-ms" && i + 1 < args.size()) {
            cancel_after_ms = std::atol(args[++i].c_str());
        } else {
            break;
        }
    }
    const http::Client client = http::client_idle(idle);
    quarry::platform::CancelToken cancel;
    std::thread canceller;
    if (cancel_after_ms >= 0) {
        canceller = std::thread([&cancel, cancel_after_ms] {
            std::this_thread::sleep_for(std::chrono::milliseconds(cancel_after_ms));
            cancel.cancel();
        });
    }

    int rc = 0;
    for (; i < args.size(); ++i) {
        const std::string& action = args[i];
        auto next = [&]() -> std::string { return i + 1 < args.size() ? args[++i] : std::string(); };
        try {
            if (action == "--settings") {
                const http::Settings& s = client.settings();
                const std::string read = s.read_timeout ? std::to_string(s.read_timeout->count()) : "none";
                std::printf("settings connect=%lld read=%s idle=%lld\n",
                            static_cast<long long>(s.connect_timeout.count()), read.c_str(),
                            static_cast<long long>(s.idle.count()));
            } else if (action == "--sleep-ms") {
                std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(next().c_str())));
            } else if (action == "--token") {
                const std::string path = next();
                const std::string scope = next();
                const quarry::gcp::KeyFile key = quarry::gcp::read_key_file(path, "gcs");
                quarry::gcp::check_key(key);
                const std::string token = quarry::gcp::fetch_access_token(client, key.text, scope, cancel);
                std::printf("token sha256=%s\n", quarry::platform::hex_lower(quarry::platform::sha256(token)).c_str());
            } else if (action == "--peak-memory") {
                std::printf("peak_rss_kb=%ld\n", peak_rss_kb());
            } else if (action == "--get" || action == "--post") {
                http::Request req;
                req.url = next();
                req.cancel = &cancel;
                if (action == "--post") {
                    req.method = "POST";
                    req.body = next();
                    req.headers.emplace_back("content-type", "text/plain");
                }
                const http::Response r = client.send(req);
                quarry::platform::Sha256 h;
                h.update(r.body);
                print_response(r, r.body.size(), h, std::nullopt);
                if (r.body.size() <= 200) std::printf("body %s\n", r.body.c_str());
            } else if (action == "--stream") {
                http::Request req;
                req.url = next();
                req.cancel = &cancel;
                quarry::platform::Sha256 h;
                uint64_t bytes = 0;
                uint64_t pieces = 0;
                const http::Response r = client.send(req, [&](std::string_view piece) {
                    h.update(piece);
                    bytes += piece.size();
                    ++pieces;
                });
                print_response(r, bytes, h, pieces);
                if (!r.body.empty()) std::printf("kept %zu\n", r.body.size());
            } else if (action == "--upload" || action == "--upload-chunked") {
                http::Request req;
                req.method = "PUT";
                req.url = next();
                req.cancel = &cancel;
                const uint64_t mib = std::strtoull(next().c_str(), nullptr, 10);
                quarry::platform::Sha256 sent_hash;
                uint64_t sent = 0;
                req.producer = pattern_body(mib, sent_hash, sent);
                if (action == "--upload") req.length = mib << 20;
                const http::Response r = client.send(req);
                std::printf("sent bytes=%llu sha256=%s\n", static_cast<unsigned long long>(sent),
                            quarry::platform::hex_lower(sent_hash.finish()).c_str());
                std::printf("status %s body=%s\n", r.status_line().c_str(), r.body.c_str());
            } else {
                std::printf("error usage unknown action %s\n", action.c_str());
                rc = 2;
                break;
            }
        } catch (const Error& e) {
            print_error(e);
        }
        std::fflush(stdout);
    }
    if (canceller.joinable()) canceller.join();
    return rc;
}
