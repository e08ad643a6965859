// Throughput of the wire transcoders on one COPY stream, next to a plain
// memcpy of the same bytes, on one core.
//
// Usage: bench_encoders BINARY_COPY_FILE TEXT_COPY_FILE COLUMNS
//   COLUMNS: comma-separated PostgreSQL type names, numeric as numeric:P:S
//   (for example int8,text,numeric:12:2,timestamptz).
// bench/bench_encoders.py makes both files from a real server.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/common/plan.h"
#include "core/wire/codec/byte_order.h"
#include "core/wire/codec/csvout.h"
#include "core/wire/codec/pgbindec.h"
#include "core/wire/codec/pgcopy.h"
#include "core/wire/codec/pgmytsv.h"
#include "core/wire/codec/rowbinary.h"
#include "core/wire/codec/textrow.h"

namespace {

using namespace quarry;
using namespace quarry::wire;

struct Col {
    std::string udt;
    std::optional<int32_t> p, s;
};

std::string read_file(const char* path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<Col> parse_columns(const std::string& spec) {
    std::vector<Col> cols;
    std::stringstream ss(spec);
    std::string item;
    while (std::getline(ss, item, ',')) {
        Col c;
        const size_t a = item.find(':');
        c.udt = item.substr(0, a);
        if (a != std::string::npos) {
            const size_t b = item.find(':', a + 1);
            c.p = std::stoi(item.substr(a + 1, b - a - 1));
            if (b != std::string::npos) c.s = std::stoi(item.substr(b + 1));
        }
        cols.push_back(c);
    }
    return cols;
}

uint32_t oid_of(const std::string& udt) {
    static const std::pair<const char*, uint32_t> oids[] = {
        {"bool", 16}, {"bytea", 17}, {"int8", 20}, {"int2", 21}, {"int4", 23}, {"text", 25}, {"json", 114},
        {"float4", 700}, {"float8", 701}, {"bpchar", 1042}, {"varchar", 1043}, {"date", 1082},
        {"timestamp", 1114}, {"timestamptz", 1184}, {"numeric", 1700}, {"uuid", 2950}, {"jsonb", 3802}};
    for (const auto& [name, oid] : oids) {
        if (udt == name) return oid;
    }
    return 25;
}

Delivered delivered_of(const Col& c) {
    using Tag = Delivered::Tag;
    if (c.udt == "int2") return Delivered::integer(2);
    if (c.udt == "int4") return Delivered::integer(4);
    if (c.udt == "int8") return Delivered::integer(8);
    if (c.udt == "float4") return Delivered::of(Tag::Float32);
    if (c.udt == "float8") return Delivered::of(Tag::Float64);
    if (c.udt == "numeric") return Delivered::decimal(static_cast<uint16_t>(c.p.value_or(38)), static_cast<uint16_t>(c.s.value_or(0)));
    if (c.udt == "bool") return Delivered::of(Tag::Bool);
    if (c.udt == "date") return Delivered::of(Tag::Date);
    if (c.udt == "timestamp") return Delivered::datetime(false);
    if (c.udt == "timestamptz") return Delivered::datetime(true);
    if (c.udt == "uuid") return Delivered::of(Tag::Uuid);
    if (c.udt == "json" || c.udt == "jsonb") return Delivered::of(Tag::Json);
    if (c.udt == "bytea") return Delivered::of(Tag::Bytes);
    return Delivered::of(Tag::Text);
}

// Best of a few runs, in MB/s of input.
template <class F>
double measure(size_t bytes, F&& run) {
    double best = 0;
    for (int round = 0; round < 5; ++round) {
        const auto t0 = std::chrono::steady_clock::now();
        run();
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::max(best, static_cast<double>(bytes) / 1e6 / secs);
    }
    return best;
}

// Feeds `stream` in lane-sized pieces, the output buffer emptied after each
// as a lane hands it to its loader.
template <class Push>
void in_pieces(const std::string& stream, std::string& out, Push&& push) {
    constexpr size_t kPiece = 64 * 1024;
    for (size_t at = 0; at < stream.size(); at += kPiece) {
        push(std::string_view(stream).substr(at, kPiece), out);
        out.clear();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s BINARY_COPY_FILE TEXT_COPY_FILE COLUMNS\n", argv[0]);
        return 2;
    }
    const std::string binary = read_file(argv[1]);
    const std::string text = read_file(argv[2]);
    const std::vector<Col> cols = parse_columns(argv[3]);

    std::vector<rowbinary::RbColumn> rb_cols;
    std::vector<pgmytsv::MyColumn> my_cols;
    std::vector<uint32_t> oids;
    std::vector<Delivered> types;
    for (const Col& c : cols) {
        rb_cols.push_back({rowbinary::rb_type(c.udt, c.p, c.s).value(), true});
        my_cols.push_back({pgmytsv::my_tsv_type(c.udt, c.p, c.s).value(), c.udt});
        oids.push_back(oid_of(c.udt));
        types.push_back(delivered_of(c));
    }

    std::string out;
    out.reserve(4 << 20);
    volatile size_t keep = 0;  // keeps the work from being optimised away

    // The same pieces copied into the same reused output buffer.
    const auto copy_pieces = [&](const std::string& stream) {
        in_pieces(stream, out, [&](std::string_view p, std::string& o) { o.append(p); });
        keep = keep + out.capacity();
    };
    copy_pieces(binary);  // warm the buffers up before anything is timed
    const double memcpy_mbs = measure(binary.size(), [&] { copy_pieces(binary); });

    struct Result {
        const char* name;
        double mbs;
    };
    std::vector<Result> results;

    results.push_back({"binary COPY pass-through (pgcopy::Reframer)", measure(binary.size(), [&] {
                           pgcopy::Reframer r;
                           in_pieces(binary, out, [&](std::string_view p, std::string& o) { r.push(p, o); });
                       })});
    results.push_back({"RowBinary (rowbinary::Transcoder)", measure(binary.size(), [&] {
                           rowbinary::Transcoder t(rb_cols);
                           in_pieces(binary, out, [&](std::string_view p, std::string& o) { t.push(p, o); });
                           keep = keep + t.take_tuples();
                       })});
    results.push_back({"MySQL text (pgmytsv::Transcoder)", measure(binary.size(), [&] {
                           pgmytsv::Transcoder t(my_cols);
                           in_pieces(binary, out, [&](std::string_view p, std::string& o) { t.push(p, o); });
                       })});
    results.push_back({"PostgreSQL text of every value (pgbindec::render)", measure(binary.size(), [&] {
                           std::string_view rest = std::string_view(binary).substr(*pgcopy::header_length(binary));
                           while (load_be16(rest.data()) != 0xFFFF) {
                               rest.remove_prefix(2);
                               for (uint32_t oid : oids) {
                                   const auto len = static_cast<int32_t>(load_be32(rest.data()));
                                   rest.remove_prefix(4);
                                   if (len < 0) continue;
                                   pgbindec::render(oid, rest.substr(0, static_cast<size_t>(len)), out);
                                   rest.remove_prefix(static_cast<size_t>(len));
                               }
                               if (out.size() > (1 << 20)) out.clear();
                           }
                           out.clear();
                       })});
    const double text_memcpy = measure(text.size(), [&] { copy_pieces(text); });
    const double csv_mbs = measure(text.size(), [&] {
        std::string scratch;
        std::optional<std::string> max;
        size_t at = 0;
        while (at < text.size()) {
            // Whole lines of about 64 KiB, as a loader's buffers hold them.
            size_t end = std::min(at + 64 * 1024, text.size());
            end = text.find('\n', end);
            end = end == std::string::npos ? text.size() : end + 1;
            keep = keep + csvout::tsv_to_csv(std::string_view(text).substr(at, end - at), types, false, 0,
                                             csvout::CursorKind::Int, max, out, scratch);
            out.clear();
            at = end;
        }
    });
    const double cells_mbs = measure(text.size(), [&] {
        const textrow::TextEnc enc(LaneDialect::BinaryCopy);
        size_t at = 0;
        while (at < text.size()) {
            const size_t nl = text.find('\n', at);
            const size_t end = nl == std::string::npos ? text.size() : nl;
            pgcopy::tuple_start(static_cast<int16_t>(cols.size()), out);
            size_t i = 0;
            for (size_t f = at; f <= end; ++i) {
                size_t tab = text.find('\t', f);
                if (tab == std::string::npos || tab > end) tab = end;
                enc.cell(i, std::string_view(text).substr(f, tab - f), out);
                f = tab + 1;
            }
            if (out.size() > (1 << 20)) out.clear();
            at = end + 1;
        }
        out.clear();
    });

    std::printf("binary COPY stream: %.1f MB, text COPY stream: %.1f MB, %zu columns\n", binary.size() / 1e6,
                text.size() / 1e6, cols.size());
    std::printf("%-52s %10s %10s\n", "encoder (one core)", "MB/s", "vs memcpy");
    std::printf("%-52s %10.0f %10s\n", "memcpy of the binary COPY bytes", memcpy_mbs, "1.000");
    for (const Result& r : results) {
        std::printf("%-52s %10.0f %10.3f\n", r.name, r.mbs, r.mbs / memcpy_mbs);
    }
    std::printf("%-52s %10.0f %10s\n", "memcpy of the text COPY bytes", text_memcpy, "1.000");
    std::printf("%-52s %10.0f %10.3f\n", "CSV from text rows (csvout::tsv_to_csv)", csv_mbs, csv_mbs / text_memcpy);
    std::printf("%-52s %10.0f %10.3f\n", "text cells to binary COPY (textrow::TextEnc)", cells_mbs,
                cells_mbs / text_memcpy);
    return keep == 42 ? 1 : 0;
}
