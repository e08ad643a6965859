// Throughput of the wire transcoders on one COPY stream, next to a plain
// memcpy of the same bytes, on one core; then the cost per cell of each MySQL
// converter on generated cells, next to appending the cells unchanged.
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
#include "core/wire/codec/mycell.h"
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
        {"bool", 16},      {"bytea", 17},  {"int8", 20},        {"int2", 21},          {"int4", 23},
        {"text", 25},      {"json", 114},  {"float4", 700},     {"float8", 701},       {"bpchar", 1042},
        {"varchar", 1043}, {"date", 1082}, {"timestamp", 1114}, {"timestamptz", 1184}, {"numeric", 1700},
        {"uuid", 2950},    {"jsonb", 3802}};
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
    if (c.udt == "numeric")
        return Delivered::decimal(static_cast<uint16_t>(c.p.value_or(38)), static_cast<uint16_t>(c.s.value_or(0)));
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

// MySQL cells of one column type, as either reading plane hands them over.
struct MyCells {
    const char* name;
    ColumnPlan col;
    std::vector<std::string> cells;
};

std::vector<MyCells> my_samples() {
    const auto plan = [](std::string udt, std::string native, std::optional<int32_t> p = {},
                         std::optional<int32_t> s = {}) {
        ColumnPlan c;
        c.udt = std::move(udt);
        c.native = std::move(native);
        c.p = p;
        c.s = s;
        return c;
    };
    std::vector<MyCells> out = {
        {"int", plan("int", "int(11)"), {}},
        {"bigint unsigned", plan("bigint", "bigint(20) unsigned"), {}},
        {"double", plan("double", "double"), {}},
        {"decimal(12,2)", plan("decimal", "decimal(12,2)", 12, 2), {}},
        {"date", plan("date", "date"), {}},
        {"datetime(6)", plan("datetime", "datetime(6)"), {}},
        {"varchar(64)", plan("varchar", "varchar(64)"), {}},
        {"blob", plan("blob", "blob"), {}},
    };
    uint64_t x = 88172645463325252ull;
    const auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    constexpr size_t kCells = 1 << 16;
    for (MyCells& m : out) {
        m.cells.reserve(kCells);
        for (size_t i = 0; i < kCells; ++i) {
            const uint64_t r = next();
            std::string c;
            const std::string_view n = m.name;
            if (n == "int") {
                c.assign(reinterpret_cast<const char*>(&r), 4);
            } else if (n == "bigint unsigned") {
                c.assign(reinterpret_cast<const char*>(&r), 8);
            } else if (n == "double") {
                const double d = static_cast<double>(r % 100000000) / 100.0;
                c.assign(reinterpret_cast<const char*>(&d), 8);
            } else if (n == "decimal(12,2)") {
                c = std::to_string(r % 10000000000ull) + "." + std::to_string(10 + r % 90);
            } else if (n == "date" || n == "datetime(6)") {
                const auto y = static_cast<uint16_t>(1990 + r % 40);
                c = {static_cast<char>(y & 0xFF), static_cast<char>(y >> 8), static_cast<char>(1 + r % 12),
                     static_cast<char>(1 + r % 28)};
                if (n == "datetime(6)") {
                    c += {static_cast<char>(r % 24), static_cast<char>(r % 60), static_cast<char>((r >> 8) % 60)};
                    const auto us = static_cast<uint32_t>(r % 1000000);
                    c.append(reinterpret_cast<const char*>(&us), 4);
                }
            } else if (n == "varchar(64)") {
                c = "customer " + std::to_string(r % 1000000) + std::string(r % 40, 'x');
            } else {
                c.assign(32, static_cast<char>(r));
            }
            m.cells.push_back(std::move(c));
        }
    }
    return out;
}

// Best of a few runs, in nanoseconds per cell.
template <class F>
double ns_per_cell(size_t cells, F&& run) {
    double best = 1e300;
    for (int round = 0; round < 5; ++round) {
        const auto t0 = std::chrono::steady_clock::now();
        run();
        const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
        best = std::min(best, ns / static_cast<double>(cells));
    }
    return best;
}

// Each MySQL converter over cells of each type, next to appending the cell's
// bytes as they are.
void print_my_cell_costs() {
    std::string out;
    out.reserve(4 << 20);
    size_t sink = 0;
    std::printf("\n%-20s %12s %12s %12s %12s\n", "mysql cells (ns/cell)", "append", "RowBinary", "binary COPY",
                "MySQL text");
    for (const MyCells& m : my_samples()) {
        const rowbinary::RbColumn rb{mycell::my_rb(m.col).kind, true};
        const mycell::PgKind pg = mycell::my_pg(m.col).kind;
        const mycell::TsvKind tsv = mycell::my_tsv(m.col);
        const auto run = [&](auto&& encode) {
            return ns_per_cell(m.cells.size(), [&] {
                for (const std::string& c : m.cells) {
                    encode(std::string_view(c));
                    if (out.size() > (1 << 20)) {
                        sink += out.size();
                        out.clear();
                    }
                }
                out.clear();
            });
        };
        const double plain = run([&](std::string_view c) { out.append(c); });
        const double rb_ns = run([&](std::string_view c) { mycell::encode_value(c, 0, rb, out); });
        const double pg_ns = run([&](std::string_view c) { mycell::encode_pg(c, 0, pg, out); });
        const double tsv_ns = run([&](std::string_view c) { mycell::tsv_write(tsv, c, out); });
        std::printf("%-20s %12.1f %12.1f %12.1f %12.1f\n", m.name, plain, rb_ns, pg_ns, tsv_ns);
    }
    if (sink == 42) std::printf("\n");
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
    print_my_cell_costs();
    return keep == 42 ? 1 : 0;
}
