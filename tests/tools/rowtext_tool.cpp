// Renders rows given on standard input as lines of the change-apply bulk
// streams, for the round-trip tests through real servers:
//
//   rowtext_tool copy|my-row|my-key OID,OID,...
//
// Input: one row per line, cells separated by ",", each cell in hex or "-"
// for NULL. Output: the rendered lines, as bytes. A failure prints
// "error <message>" on standard error and exits 1.

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/logbased/rowtext.h"
#include "core/wire/pg/pgoutput.h"

namespace pgo = quarry::wire::pgoutput;

namespace {

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t at = s.find(sep, start);
        out.push_back(s.substr(start, at - start));
        if (at == std::string::npos) return out;
        start = at + 1;
    }
}

std::string unhex(const std::string& h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(char(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: rowtext_tool copy|my-row|my-key OIDS\n");
        return 2;
    }
    std::string mode = argv[1];
    std::vector<uint32_t> oids;
    for (const auto& o : split(argv[2], ',')) oids.push_back(static_cast<uint32_t>(std::stoul(o)));
    std::string out, line;
    try {
        while (std::getline(std::cin, line)) {
            std::string buf;
            std::vector<pgo::CellSpan> spans;
            std::vector<std::string> key;
            for (const auto& cell : split(line, ',')) {
                if (cell == "-") {
                    spans.push_back({pgo::CellKind::Null, 0, 0});
                    continue;
                }
                std::string v = unhex(cell);
                key.push_back(v);
                spans.push_back({pgo::CellKind::Value, uint32_t(buf.size()), uint32_t(v.size())});
                buf += v;
            }
            pgo::Tuple row(std::move(spans), quarry::wire::SharedBytes::adopt(std::move(buf)));
            if (mode == "copy") quarry::logbased::render_copy_row(row, out);
            else if (mode == "my-row") quarry::logbased::render_my_row(row, oids, out);
            else quarry::logbased::render_my_key(std::span<const std::string>(key), oids, out);
        }
    } catch (const quarry::Error& e) {
        std::fprintf(stderr, "error %s\n", e.message().c_str());
        return 1;
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}
