// Test-only driver of the Parquet lane encoder and the footer reader, for
// the integration tests and the benchmark (which read the files it writes
// with independent readers).
//
//   parquet_tool encode [options] INPUT OUT_PREFIX
//       Encodes the binary COPY stream in INPUT into OUT_PREFIX.<n>.parquet
//       (and OUT_PREFIX.<n>.keys.parquet with --key), pushing --chunk bytes
//       at a time and draining the output buffers as a loader does
//       (take_ready after each push, take_all after each finish_file).
//       Options: --col NAME=KIND (once per column, in order), --field-ids
//       1,2,..., --key N, --cursor N[:int], --row-group 0|1|2, --chunk BYTES,
//       --finish-every N (finish a file once N tuples went into it),
//       --target NAME (the destination the files are for, BigQuery by
//       default; Iceberg also writes its decimals narrow),
//       --no-output (drain the buffers without writing files; the total
//       size is reported as out_bytes).
//       KIND: int2 int4 int8 uint8 float4 float8 numeric:P:S bool date
//       timestamp timestamptz uuid json text bytes.
//       Prints one JSON object: rows, files, watermark, encode_ns and cpu_ns
//       (wall and CPU time of the encoding), peak_bytes (growth of the
//       resident set while encoding).
//   parquet_tool encode-many MANIFEST
//       One encode per line of MANIFEST (arguments separated by tabs); one
//       JSON line each.
//   parquet_tool footer FILE
//       The file's footer as the footer reader decodes it, as JSON.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/wire/codec/bqparquet.h"
#include "platform/parquet/metadata.h"
#include "platform/parquet/parquet_error.h"

namespace {

using json = nlohmann::json;
using quarry::Delivered;
using quarry::Error;
namespace pq = quarry::platform::parquet;
namespace wire = quarry::wire;

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::vector<uint8_t> out(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
    return out;
}

Delivered parse_kind(const std::string& k) {
    using Tag = Delivered::Tag;
    if (k == "int2") return Delivered::integer(2);
    if (k == "int4") return Delivered::integer(4);
    if (k == "int8") return Delivered::integer(8);
    if (k == "uint8") return Delivered::integer(8, true);
    if (k == "float4") return Delivered::of(Tag::Float32);
    if (k == "float8") return Delivered::of(Tag::Float64);
    if (k == "bool") return Delivered::of(Tag::Bool);
    if (k == "date") return Delivered::of(Tag::Date);
    if (k == "timestamp") return Delivered::datetime(false);
    if (k == "timestamptz") return Delivered::datetime(true);
    if (k == "uuid") return Delivered::of(Tag::Uuid);
    if (k == "json") return Delivered::of(Tag::Json);
    if (k == "text") return Delivered::of(Tag::Text);
    if (k == "bytes") return Delivered::of(Tag::Bytes);
    if (k.rfind("numeric:", 0) == 0) {
        unsigned p = 0, s = 0;
        if (std::sscanf(k.c_str(), "numeric:%u:%u", &p, &s) == 2) {
            return Delivered::decimal(static_cast<uint16_t>(p), static_cast<uint16_t>(s));
        }
    }
    throw std::runtime_error("unknown kind " + k);
}

int64_t rss_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(field);
    while (std::getline(in, line)) {
        if (line.compare(0, n, field) == 0) return std::stoll(line.substr(n + 1));
    }
    return 0;
}

int64_t cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Bytes drained but not written (--no-output, for timing the encoder alone).
uint64_t discarded = 0;

void write_all(int fd, const std::vector<uint8_t>& bytes) {
    if (fd < 0) {
        discarded += bytes.size();
        return;
    }
    size_t off = 0;
    while (off < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n <= 0) throw std::runtime_error("write failed");
        off += static_cast<size_t>(n);
    }
}

struct OutFile {
    std::string path;
    int fd = -1;
    void open(std::string p) {
        path = std::move(p);
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) throw std::runtime_error("cannot create " + path);
    }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

json encode(const std::vector<std::string>& args) {
    std::vector<std::string> names;
    std::vector<Delivered> kinds;
    std::optional<std::vector<int32_t>> field_ids;
    std::optional<size_t> key;
    std::optional<wire::ParquetCursor> cursor;
    quarry::RowGroupSize row_group = quarry::RowGroupSize::Mib24;
    // The destination the files are for: its name, and Iceberg's narrow decimals.
    std::string target = "BigQuery";
    size_t chunk = 4194304;
    uint64_t finish_every = 0;
    bool no_output = false;
    std::vector<std::string> pos;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto next = [&]() -> const std::string& {
            if (i + 1 >= args.size()) throw std::runtime_error(a + " needs a value");
            return args[++i];
        };
        if (a == "--col") {
            const std::string& v = next();
            const auto eq = v.rfind('=');
            names.push_back(v.substr(0, eq));
            kinds.push_back(parse_kind(v.substr(eq + 1)));
        } else if (a == "--field-ids") {
            field_ids.emplace();
            std::stringstream ss(next());
            std::string item;
            while (std::getline(ss, item, ',')) field_ids->push_back(std::stoi(item));
        } else if (a == "--key") {
            key = std::stoul(next());
        } else if (a == "--cursor") {
            const std::string& v = next();
            cursor = wire::ParquetCursor{std::stoul(v), v.find(":int") != std::string::npos};
        } else if (a == "--target") {
            target = next();
        } else if (a == "--row-group") {
            row_group = static_cast<quarry::RowGroupSize>(std::stoi(next()));
        } else if (a == "--chunk") {
            chunk = std::stoul(next());
        } else if (a == "--finish-every") {
            finish_every = std::stoull(next());
        } else if (a == "--no-output") {
            no_output = true;
        } else {
            pos.push_back(a);
        }
    }
    if (pos.size() != 2) throw std::runtime_error("encode needs INPUT and OUT_PREFIX");
    const std::vector<uint8_t> input = read_file(pos[0]);
    const std::string prefix = pos[1];

    json files = json::array();
    json result;
    const int64_t rss_before = rss_kb("VmRSS:");
    {
        // Reset the peak so that VmHWM afterwards shows the encoder's own.
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";
    }
    const auto t0 = std::chrono::steady_clock::now();
    const int64_t cpu0 = cpu_ns();
    try {
        const wire::ParquetTarget to{target, target == "Iceberg" ? wire::DecimalStore::Narrowest
                                                                 : wire::DecimalStore::Fixed16};
        auto enc = wire::ParquetEncoder::new_ext(names, kinds, cursor, field_ids, key, row_group, to);
        size_t n = 0;
        OutFile data, keys;
        auto open_files = [&] {
            if (no_output) return;
            data.open(prefix + "." + std::to_string(n) + ".parquet");
            if (key) keys.open(prefix + "." + std::to_string(n) + ".keys.parquet");
        };
        uint64_t total = 0, in_file = 0;
        auto finish = [&] {
            const auto k = enc.finish_file();
            write_all(data.fd, enc.out().take_all());
            json f = {{"path", data.path}, {"rows", in_file}};
            data.close();
            if (key) {
                write_all(keys.fd, enc.key_out()->take_all());
                f["key_path"] = keys.path;
                f["keys"] = *k;
                keys.close();
            }
            files.push_back(f);
            in_file = 0;
            ++n;
        };
        open_files();
        for (size_t off = 0; off < input.size(); off += chunk) {
            const size_t len = std::min(chunk, input.size() - off);
            const uint64_t got = enc.push(std::span<const uint8_t>(input.data() + off, len));
            total += got;
            in_file += got;
            if (auto ready = enc.out().take_ready()) write_all(data.fd, *ready);
            if (key) {
                if (auto ready = enc.key_out()->take_ready()) write_all(keys.fd, *ready);
            }
            if (finish_every > 0 && in_file >= finish_every) {
                finish();
                open_files();
            }
        }
        finish();
        result["rows"] = total;
        result["watermark"] = enc.watermark() ? json(*enc.watermark()) : json(nullptr);
    } catch (const Error& e) {
        result["error"] = {{"kind", std::string(quarry::error_kind_name(e.kind()))}, {"message", e.message()}};
    }
    const auto t1 = std::chrono::steady_clock::now();
    result["cpu_ns"] = cpu_ns() - cpu0;
    if (no_output) result["out_bytes"] = discarded;
    result["files"] = files;
    result["encode_ns"] = std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
    result["peak_bytes"] = (rss_kb("VmHWM:") - rss_before) * 1024;
    return result;
}

std::string hex(const std::string& s) {
    static constexpr char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 15]);
    }
    return out;
}

template <class T>
json opt(const std::optional<T>& v) {
    return v ? json(*v) : json(nullptr);
}

json footer(const std::string& path) {
    const auto bytes = read_file(path);
    const pq::FileMetadata m = pq::read_file_metadata(bytes);
    json schema = json::array();
    for (const auto& e : m.schema) {
        json l = {{"kind", static_cast<int>(e.logical.kind)}};
        if (e.logical.kind == pq::LogicalType::Kind::Decimal) {
            l["precision"] = e.logical.precision;
            l["scale"] = e.logical.scale;
        }
        if (e.logical.kind == pq::LogicalType::Kind::Timestamp) {
            l["utc"] = e.logical.adjusted_to_utc;
            l["unit"] = static_cast<int>(e.logical.unit);
        }
        schema.push_back({{"name", e.name},
                          {"type", e.type ? json(static_cast<int>(*e.type)) : json(nullptr)},
                          {"type_length", opt(e.type_length)},
                          {"repetition", e.repetition ? json(static_cast<int>(*e.repetition)) : json(nullptr)},
                          {"num_children", opt(e.num_children)},
                          {"converted_type", opt(e.converted_type)},
                          {"scale", opt(e.scale)},
                          {"precision", opt(e.precision)},
                          {"field_id", opt(e.field_id)},
                          {"logical", l}});
    }
    json groups = json::array();
    for (const auto& g : m.row_groups) {
        json cols = json::array();
        for (const auto& c : g.columns) {
            json enc = json::array();
            for (auto e : c.encodings) enc.push_back(static_cast<int>(e));
            json stats = nullptr;
            if (c.statistics) {
                const auto& s = *c.statistics;
                stats = {{"min", s.min_value ? json(hex(*s.min_value)) : json(nullptr)},
                         {"max", s.max_value ? json(hex(*s.max_value)) : json(nullptr)},
                         {"null_count", opt(s.null_count)},
                         {"nan_count", opt(s.nan_count)},
                         {"min_exact", opt(s.is_min_value_exact)},
                         {"max_exact", opt(s.is_max_value_exact)}};
            }
            cols.push_back({{"path", c.path},
                            {"type", static_cast<int>(c.type)},
                            {"codec", static_cast<int>(c.codec)},
                            {"encodings", enc},
                            {"num_values", c.num_values},
                            {"total_compressed_size", c.total_compressed_size},
                            {"total_uncompressed_size", c.total_uncompressed_size},
                            {"file_offset", c.file_offset},
                            {"data_page_offset", c.data_page_offset},
                            {"dictionary_page_offset", opt(c.dictionary_page_offset)},
                            {"column_index_offset", opt(c.column_index_offset)},
                            {"offset_index_offset", opt(c.offset_index_offset)},
                            {"statistics", stats}});
        }
        groups.push_back({{"num_rows", g.num_rows},
                          {"total_byte_size", g.total_byte_size},
                          {"ordinal", opt(g.ordinal)},
                          {"columns", cols}});
    }
    json leaves = json::array();
    for (size_t i : m.leaves()) leaves.push_back(i);
    return {{"version", m.version}, {"num_rows", m.num_rows}, {"created_by", opt(m.created_by)},
            {"schema", schema},     {"leaves", leaves},       {"column_orders", m.column_orders},
            {"row_groups", groups}};
}

std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> out;
    std::stringstream ss(line);
    std::string item;
    while (std::getline(ss, item, '\t')) out.push_back(item);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc < 2) throw std::runtime_error("usage: parquet_tool encode|encode-many|footer ...");
        const std::string cmd = argv[1];
        std::vector<std::string> args(argv + 2, argv + argc);
        if (cmd == "encode") {
            const json r = encode(args);
            std::puts(r.dump().c_str());
            return r.contains("error") ? 2 : 0;
        }
        if (cmd == "encode-many" && args.size() == 1) {
            std::ifstream in(args[0]);
            std::string line;
            while (std::getline(in, line)) {
                if (!line.empty()) std::puts(encode(split_tabs(line)).dump().c_str());
            }
            return 0;
        }
        if (cmd == "footer" && args.size() == 1) {
            std::puts(footer(args[0]).dump().c_str());
            return 0;
        }
        throw std::runtime_error("unknown command " + cmd);
    } catch (const Error& e) {
        std::puts(json{{"error", {{"kind", std::string(quarry::error_kind_name(e.kind()))}, {"message", e.message()}}}}
                      .dump()
                      .c_str());
        return 2;
    } catch (const quarry::platform::parquet::ParquetError& e) {
        // The footer reader's refusals, reported as the engine reports them.
        std::puts(json{{"error", {{"kind", "Transfer"}, {"message", e.message()}}}}.dump().c_str());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "parquet_tool: %s\n", e.what());
        return 1;
    }
}
