// Drives the repository-file client for the integration tests: opens the
// source of a github:// URL the way the route does (token and base URLs from
// the environment) and runs the actions in order on that one source, one
// output line per result.
//
//   github_files_probe URL ACTION...
//   ACTION: ref | listing | tables | resolve NAME | raw PATH [CONSUMER_WAIT_MS]
//           | parallel N (ref|listing) | catalog-schema SCHEMA | catalog-tables NAME,...
//           | probe NAME | spans NAME
//
// Lines: "ref <ref>", "file <path> <size>", "table <name> <repo path> <weight>"
// (or "table-error <message>"), "path <repo path>",
// "raw bytes=<n> sha256=<hex> pieces=<n>", "entry <name> <weight>" (or
// "entries none"), "column <name> <type>", "span <statement>",
// "error <Kind> <message>". A SCHEMA of "-" is none; NAME,... of "" is an
// empty list.
// raw's consumer waits CONSUMER_WAIT_MS on the first piece, as a consumer
// held up by a full pipe would. parallel runs the action on N threads at once
// and prints each thread's result line.

#include <cctype>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/common/error.h"
#include "core/pipeline/web_urls.h"
#include "core/source/csv_tables.h"
#include "core/source/github_files.h"
#include "platform/cancel.h"
#include "platform/digest.h"

using quarry::Error;
using quarry::source::github::GithubSource;

namespace {

std::string error_line(const Error& e) {
    return "error " + std::string(quarry::error_kind_name(e.kind())) + " " + e.message();
}

template <class F>
std::string guarded(F&& f) {
    try {
        return f();
    } catch (const Error& e) {
        return error_line(e);
    }
}

std::string ref_line(GithubSource& s, const quarry::platform::CancelToken& cancel) {
    return guarded([&] { return "ref " + s.ref(cancel); });
}

std::string listing_lines(GithubSource& s, const quarry::platform::CancelToken& cancel) {
    return guarded([&] {
        std::string out;
        for (const auto& [path, size] : s.listing(cancel))
            out += (out.empty() ? "" : "\n") + ("file " + path + " " + std::to_string(size));
        return out.empty() ? std::string("files none") : out;
    });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: github_files_probe URL ACTION...\n");
        return 2;
    }
    const quarry::platform::CancelToken cancel;
    std::unique_ptr<GithubSource> source;
    try {
        source = quarry::pipeline::dispatch::open_github_files(argv[1]);
    } catch (const Error& e) {
        std::printf("%s\n", error_line(e).c_str());
        return 0;
    }
    GithubSource& s = *source;
    for (int i = 2; i < argc; ++i) {
        const std::string action = argv[i];
        std::string out;
        if (action == "ref") {
            out = ref_line(s, cancel);
        } else if (action == "listing") {
            out = listing_lines(s, cancel);
        } else if (action == "tables") {
            out = guarded([&] {
                const auto files = s.tables(cancel);
                std::string lines;
                for (const auto& f : files) {
                    std::string line = guarded([&] {
                        return "table " + quarry::source::csvfile::canonical_name(files, f, s.where().dir) + " " +
                               f.repo_path + " " + std::to_string(f.weight);
                    });
                    if (line.starts_with("error ")) line = "table-error " + line.substr(line.find(' ', 6) + 1);
                    lines += (lines.empty() ? "" : "\n") + line;
                }
                return lines.empty() ? std::string("tables none") : lines;
            });
        } else if (action == "resolve" && i + 1 < argc) {
            const std::string name = argv[++i];
            out = guarded([&] { return "path " + s.resolve(name, cancel); });
        } else if (action == "raw" && i + 1 < argc) {
            const std::string path = argv[++i];
            long wait_ms = 0;
            if (i + 1 < argc && std::isdigit(static_cast<unsigned char>(argv[i + 1][0])) != 0)
                wait_ms = std::strtol(argv[++i], nullptr, 10);
            out = guarded([&] {
                quarry::platform::Sha256 h;
                uint64_t bytes = 0;
                uint64_t pieces = 0;
                const auto res = s.raw(
                    path,
                    [&](std::string_view piece) {
                        if (pieces++ == 0 && wait_ms > 0)
                            std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
                        bytes += piece.size();
                        h.update(piece);
                    },
                    cancel);
                (void)res;
                const auto digest = h.finish();
                return "raw bytes=" + std::to_string(bytes) + " sha256=" + quarry::platform::hex_lower(digest) +
                       " pieces=" + std::to_string(pieces);
            });
        } else if ((action == "catalog-schema" || action == "catalog-tables") && i + 1 < argc) {
            const std::string arg = argv[++i];
            quarry::TableSelection sel;
            if (action == "catalog-schema") {
                sel = quarry::TableSelection::of_schema(arg == "-" ? std::nullopt : std::optional<std::string>(arg));
            } else {
                std::vector<std::string> names;
                for (size_t at = 0; !arg.empty() && at <= arg.size();) {
                    const size_t comma = std::min(arg.find(',', at), arg.size());
                    names.push_back(arg.substr(at, comma - at));
                    at = comma + 1;
                }
                sel = quarry::TableSelection::of_tables(std::move(names));
            }
            out = guarded([&] {
                std::string lines;
                for (const auto& e : s.catalog(sel, cancel))
                    lines += (lines.empty() ? "" : "\n") + ("entry " + e.table + " " + std::to_string(e.estimate));
                return lines.empty() ? std::string("entries none") : lines;
            });
        } else if (action == "probe" && i + 1 < argc) {
            const std::string name = argv[++i];
            out = guarded([&] {
                std::string lines;
                for (const auto& c : s.probe(name, cancel).columns)
                    lines += (lines.empty() ? "" : "\n") + ("column " + c.name + " " + c.udt);
                return lines;
            });
        } else if (action == "spans" && i + 1 < argc) {
            const std::string name = argv[++i];
            out = guarded([&] {
                std::string lines;
                for (const auto& st : s.span_stmts(name, {}, {}, 8, std::nullopt, cancel))
                    lines += (lines.empty() ? "" : "\n") + ("span " + st);
                return lines;
            });
        } else if (action == "parallel" && i + 2 < argc) {
            const int n = std::atoi(argv[++i]);
            const std::string what = argv[++i];
            std::mutex mu;
            std::vector<std::string> lines;
            std::vector<std::thread> threads;
            for (int t = 0; t < n; ++t)
                threads.emplace_back([&] {
                    std::string line = what == "ref" ? ref_line(s, cancel) : listing_lines(s, cancel);
                    const std::lock_guard lock(mu);
                    lines.push_back(std::move(line));
                });
            for (auto& t : threads) t.join();
            for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
        } else {
            std::fprintf(stderr, "unknown action %s\n", action.c_str());
            return 2;
        }
        std::printf("%s\n", out.c_str());
        std::fflush(stdout);
    }
    return 0;
}
