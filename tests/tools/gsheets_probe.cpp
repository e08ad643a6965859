// Drives the Google Sheets source for the integration tests: opens the
// source of a gsheets:// URL the way the route does (key file, token, base
// URL and page size from the environment) and runs the actions in order on
// that one source, one output line per result.
//
//   gsheets_probe URL ACTION...
//   ACTION: catalog | catalog-of NAME,NAME... | probe TAB | get RANGE | values RANGE
//           | read TAB (copy|rowbinary|mysql|pgtext) CHUNK
//
// Lines: "entry <name> <estimate>", "col <name>", "json <document>",
// "row <cells as a JSON array>", "buffer <hex>" per hand-over then
// "rows <n>", "error <Kind> <message>". catalog lists the whole
// spreadsheet; catalog-of asks for the named tabs ("" for none).

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/schemes/gsheets.h"
#include "core/lane/pipe.h"
#include "core/sink/sink.h"
#include "core/source/gsheets/gsheets.h"
#include "platform/cancel.h"

using quarry::Error;
namespace gs = quarry::source::gsheets;

namespace {

class CaptureLoader final : public quarry::sink::Loader {
public:
    explicit CaptureLoader(std::vector<std::string>& out) : out_(out) {}
    void send(std::string buf, const quarry::platform::CancelToken& /*cancel*/) override {
        out_.push_back(std::move(buf));
    }
    uint64_t finish(const quarry::platform::CancelToken& /*cancel*/) override { return 0; }
    Error abort(Error reason) override { return reason; }

private:
    std::vector<std::string>& out_;
};

std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        out.push_back(digits[u >> 4]);
        out.push_back(digits[u & 0xf]);
    }
    return out;
}

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t comma = text.find(',', start);
        out.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

quarry::LaneDialect dialect_of(const std::string& name) {
    if (name == "copy") return quarry::LaneDialect::BinaryCopy;
    if (name == "rowbinary") return quarry::LaneDialect::RowBinary;
    if (name == "mysql") return quarry::LaneDialect::MySqlText;
    return quarry::LaneDialect::PgText;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: gsheets_probe URL ACTION...\n");
        return 2;
    }
    const quarry::platform::CancelToken cancel;
    std::unique_ptr<quarry::source::Source> opened;
    try {
        opened = quarry::schemes::GsFrom::connect(argv[1], 1, cancel);
    } catch (const Error& e) {
        std::printf("error %s %s\n", std::string(quarry::error_kind_name(e.kind())).c_str(), e.message().c_str());
        return 0;
    }
    auto& s = static_cast<gs::GsheetsSource&>(*opened);
    for (int i = 2; i < argc; ++i) {
        const std::string action = argv[i];
        try {
            if (action == "catalog" || action == "catalog-of") {
                quarry::TableSelection sel = quarry::TableSelection::of_schema(std::nullopt);
                if (action == "catalog-of") {
                    const std::string names = argv[++i];
                    sel = quarry::TableSelection::of_tables(names.empty() ? std::vector<std::string>() : split(names));
                }
                for (const auto& e : s.catalog(sel, cancel))
                    std::printf("entry %s %lld\n", e.table.c_str(), static_cast<long long>(e.estimate));
            } else if (action == "probe") {
                const auto plan = s.probe(argv[++i], cancel);
                for (const auto& c : plan.columns) std::printf("col %s\n", c.name.c_str());
            } else if (action == "get") {
                std::printf("json %s\n", s.get_json(argv[++i], {}, cancel).dump().c_str());
            } else if (action == "values") {
                for (const auto& row : s.values(argv[++i], cancel))
                    std::printf("row %s\n", nlohmann::json(row).dump().c_str());
            } else if (action == "read") {
                const std::string tab = argv[++i];
                const quarry::LaneDialect dialect = dialect_of(argv[++i]);
                const uint64_t chunk = std::strtoull(argv[++i], nullptr, 10);
                const auto plan = s.probe(tab, cancel);
                const auto lane = s.plan_lane(plan, dialect);
                std::vector<std::string> buffers;
                std::vector<std::unique_ptr<quarry::sink::Loader>> loaders;
                loaders.push_back(std::make_unique<CaptureLoader>(buffers));
                std::string failure;
                uint64_t rows = 0;
                try {
                    rows = s.run_workers(plan, lane, s.span_stmts(tab, plan, lane, 1, std::nullopt, cancel),
                                         quarry::Pipes::for_read(std::move(loaders)), chunk, cancel);
                } catch (const Error& e) {
                    failure = "error " + std::string(quarry::error_kind_name(e.kind())) + " " + e.message();
                }
                for (const auto& b : buffers) std::printf("buffer %s\n", hex(b).c_str());
                if (failure.empty()) {
                    std::printf("rows %llu\n", static_cast<unsigned long long>(rows));
                } else {
                    std::printf("%s\n", failure.c_str());
                }
            } else {
                std::printf("error usage unknown action %s\n", action.c_str());
            }
        } catch (const Error& e) {
            std::printf("error %s %s\n", std::string(quarry::error_kind_name(e.kind())).c_str(), e.message().c_str());
        }
    }
    return 0;
}
