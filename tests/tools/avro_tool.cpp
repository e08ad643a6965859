// Test-only driver of the Avro layer and the Iceberg manifest files, for the
// integration tests and the benchmark, which read what it writes with
// fastavro and pyiceberg and hand it files those wrote.
//
//   avro_tool write-manifest REQUEST OUT
//       REQUEST (JSON): staging_path, schema and spec (as table metadata
//       holds them),
//       snapshot_id, content ("data" or "deletes"), files [{content, path,
//       format, records, size, equality_ids}], and optionally taken (staging
//       paths created in the store beforehand). Writes the manifest's bytes
//       to OUT and prints {"entry": the manifest-list entry}.
//   avro_tool write-list REQUEST OUT
//       REQUEST: snapshot_id, parent (or null), sequence_number, manifests
//       [list entries]. Writes the list to OUT.
//   avro_tool read-list FILE FORMAT_VERSION
//       Prints {"manifests": [list entries]}.
//   avro_tool read-manifest FILE [LISTED]
//       Prints {"content", "entries"}; LISTED is a JSON file with the
//       manifest's list entry, whose values the entries inherit.
//   avro_tool roundtrip CASES OUTDIR
//       CASES holds one JSON case a line: schema (an Avro schema), codec,
//       records, and optionally block_bytes. Each case is written to
//       OUTDIR/<n>.avro through the container writer, read back through the
//       reader, and printed as {"records": [...]}. Values are given and
//       printed as JSON with bytes and fixed in hex and a union's value as
//       [branch, value].
//
// Every command prints {"error": {"kind", "message"}} and exits with 2 on a
// failure of the code under test.

#include <cstdio>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/sink/iceberg/iceberg_manifest.h"
#include "core/sink/iceberg/manifest_list.h"
#include "platform/avro/avro_error.h"
#include "platform/avro/container.h"
#include "platform/avro/value.h"

namespace {

using json = nlohmann::json;
using quarry::Error;
namespace avro = quarry::platform::avro;
namespace ice = quarry::sink::iceberg;

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::vector<uint8_t> out(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
    return out;
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

json read_json(const std::string& path) {
    const auto bytes = read_file(path);
    return json::parse(bytes.begin(), bytes.end());
}

std::string hex(std::string_view b) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : b) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

std::string unhex(const std::string& h) {
    if (h.size() % 2 != 0) throw std::runtime_error("odd hex");
    std::string out;
    for (size_t i = 0; i < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

template <class T>
json opt(const std::optional<T>& v) {
    return v ? json(*v) : json(nullptr);
}

json opt_hex(const std::optional<std::string>& v) { return v ? json(hex(*v)) : json(nullptr); }

json manifest_file_json(const ice::ManifestFile& m) {
    json parts = nullptr;
    if (m.partitions) {
        parts = json::array();
        for (const auto& p : *m.partitions)
            parts.push_back({{"contains_null", p.contains_null},
                             {"contains_nan", opt(p.contains_nan)},
                             {"lower_bound", opt_hex(p.lower_bound)},
                             {"upper_bound", opt_hex(p.upper_bound)}});
    }
    return {{"manifest_path", m.manifest_path},
            {"manifest_length", m.manifest_length},
            {"partition_spec_id", m.partition_spec_id},
            {"content", static_cast<int>(m.content)},
            {"sequence_number", opt(m.sequence_number)},
            {"min_sequence_number", opt(m.min_sequence_number)},
            {"added_snapshot_id", m.added_snapshot_id},
            {"added_files_count", opt(m.added_files_count)},
            {"existing_files_count", opt(m.existing_files_count)},
            {"deleted_files_count", opt(m.deleted_files_count)},
            {"added_rows_count", opt(m.added_rows_count)},
            {"existing_rows_count", opt(m.existing_rows_count)},
            {"deleted_rows_count", opt(m.deleted_rows_count)},
            {"partitions", parts},
            {"key_metadata", opt_hex(m.key_metadata)}};
}

template <class T>
std::optional<T> opt_of(const json& j, const char* key) {
    if (!j.contains(key) || j[key].is_null()) return std::nullopt;
    return j[key].get<T>();
}

std::optional<std::string> opt_unhex(const json& j, const char* key) {
    if (!j.contains(key) || j[key].is_null()) return std::nullopt;
    return unhex(j[key].get<std::string>());
}

ice::ManifestFile manifest_file_of(const json& j) {
    ice::ManifestFile m;
    m.manifest_path = j.at("manifest_path").get<std::string>();
    m.manifest_length = j.at("manifest_length").get<int64_t>();
    m.partition_spec_id = j.at("partition_spec_id").get<int32_t>();
    m.content = static_cast<ice::ManifestContent>(j.at("content").get<int>());
    m.sequence_number = opt_of<int64_t>(j, "sequence_number");
    m.min_sequence_number = opt_of<int64_t>(j, "min_sequence_number");
    m.added_snapshot_id = j.at("added_snapshot_id").get<int64_t>();
    m.added_files_count = opt_of<int32_t>(j, "added_files_count");
    m.existing_files_count = opt_of<int32_t>(j, "existing_files_count");
    m.deleted_files_count = opt_of<int32_t>(j, "deleted_files_count");
    m.added_rows_count = opt_of<int64_t>(j, "added_rows_count");
    m.existing_rows_count = opt_of<int64_t>(j, "existing_rows_count");
    m.deleted_rows_count = opt_of<int64_t>(j, "deleted_rows_count");
    if (j.contains("partitions") && !j["partitions"].is_null()) {
        m.partitions.emplace();
        for (const auto& p : j["partitions"])
            m.partitions->push_back({p.at("contains_null").get<bool>(), opt_of<bool>(p, "contains_nan"),
                                     opt_unhex(p, "lower_bound"), opt_unhex(p, "upper_bound")});
    }
    m.key_metadata = opt_unhex(j, "key_metadata");
    return m;
}

json entry_json(const ice::ManifestEntry& e) {
    const ice::DataFile& f = e.data_file;
    return {{"status", static_cast<int>(e.status)},
            {"snapshot_id", opt(e.snapshot_id)},
            {"sequence_number", opt(e.sequence_number)},
            {"file_sequence_number", opt(e.file_sequence_number)},
            {"data_file",
             {{"content", static_cast<int>(f.content)},
              {"file_path", f.file_path},
              {"file_format", f.file_format},
              {"record_count", f.record_count},
              {"file_size_in_bytes", f.file_size_in_bytes},
              {"equality_ids", f.equality_ids}}}};
}

json write_manifest(const std::string& request, const std::string& out) {
    const json r = read_json(request);
    ice::MemoryFileStore store;
    if (r.contains("taken"))
        for (const auto& p : r["taken"]) store.create(p.get<std::string>());
    std::vector<ice::DataFile> files;
    for (const auto& f : r.at("files")) {
        ice::DataFile d;
        d.content = static_cast<ice::FileContent>(f.value("content", 0));
        d.file_path = f.at("path").get<std::string>();
        d.file_format = f.value("format", std::string("PARQUET"));
        d.record_count = f.at("records").get<int64_t>();
        d.file_size_in_bytes = f.at("size").get<int64_t>();
        if (f.contains("equality_ids")) d.equality_ids = f["equality_ids"].get<std::vector<int32_t>>();
        files.push_back(std::move(d));
    }
    const ice::Schema schema = ice::parse_schema(r.at("schema"));
    const ice::PartitionSpec spec = ice::parse_partition_spec(r.at("spec"));
    const auto content =
        r.at("content").get<std::string>() == "deletes" ? ice::ManifestContent::Deletes : ice::ManifestContent::Data;
    const auto written = ice::write_manifest_avro(store, r.at("staging_path").get<std::string>(), schema, spec, files,
                                                  r.at("snapshot_id").get<int64_t>(), content);
    write_file(out, written.bytes);
    return {{"entry", manifest_file_json(written.entry)}};
}

json write_list(const std::string& request, const std::string& out) {
    const json r = read_json(request);
    ice::SharedWrite buf;
    ice::ManifestListWriter writer(buf, r.at("snapshot_id").get<int64_t>(), opt_of<int64_t>(r, "parent"),
                                   r.at("sequence_number").get<int64_t>());
    for (const auto& m : r.at("manifests")) writer.add(manifest_file_of(m));
    writer.close();
    write_file(out, buf.take_all());
    return json::object();
}

json read_list(const std::string& path, int version) {
    const auto bytes = read_file(path);
    json out = json::array();
    for (const auto& m : ice::read_manifest_list(bytes, version)) out.push_back(manifest_file_json(m));
    return {{"manifests", out}};
}

json read_manifest(const std::vector<std::string>& args) {
    const auto bytes = read_file(args[0]);
    std::optional<ice::ManifestFile> listed;
    if (args.size() > 1) listed = manifest_file_of(read_json(args[1]));
    ice::ManifestReader reader(bytes, listed ? &*listed : nullptr);
    json entries = json::array();
    ice::ManifestEntry e;
    while (reader.next(e)) entries.push_back(entry_json(e));
    return {{"content", reader.content() == ice::ManifestContent::Deletes ? "deletes" : "data"}, {"entries", entries}};
}

// ---- generic values ---------------------------------------------------------

avro::Value value_of(const json& j, const avro::Schema& s, avro::NodeId node) {
    const avro::Node& n = s.node(node);
    avro::Value v;
    switch (n.type) {
        case avro::Type::Null: break;
        case avro::Type::Boolean: v.boolean = j.get<bool>(); break;
        case avro::Type::Int:
        case avro::Type::Long: v.integer = j.get<int64_t>(); break;
        case avro::Type::Float: v.f32 = j.get<float>(); break;
        case avro::Type::Double: v.f64 = j.get<double>(); break;
        case avro::Type::String: v.bytes = j.get<std::string>(); break;
        case avro::Type::Bytes:
        case avro::Type::Fixed: v.bytes = unhex(j.get<std::string>()); break;
        case avro::Type::Enum: {
            const auto sym = j.get<std::string>();
            for (size_t i = 0; i < n.symbols.size(); ++i)
                if (n.symbols[i] == sym) v.integer = static_cast<int64_t>(i);
            break;
        }
        case avro::Type::Record:
            for (const auto& f : n.fields) v.items.push_back(value_of(j.at(f.name), s, f.type));
            break;
        case avro::Type::Union: {
            const size_t b = j.at(0).get<size_t>();
            v = value_of(j.at(1), s, n.branches.at(b));
            v.branch = b;
            break;
        }
        case avro::Type::Array:
            for (const auto& item : j) v.items.push_back(value_of(item, s, n.items));
            break;
        case avro::Type::Map:
            for (const auto& [k, item] : j.items()) v.entries.emplace_back(k, value_of(item, s, n.items));
            break;
    }
    return v;
}

json json_of(const avro::Value& v, const avro::Schema& s, avro::NodeId node) {
    const avro::Node& n = s.node(node);
    switch (n.type) {
        case avro::Type::Null: return nullptr;
        case avro::Type::Boolean: return v.boolean;
        case avro::Type::Int:
        case avro::Type::Long: return v.integer;
        case avro::Type::Float: return static_cast<double>(v.f32);
        case avro::Type::Double: return v.f64;
        case avro::Type::String: return v.bytes;
        case avro::Type::Bytes:
        case avro::Type::Fixed: return hex(v.bytes);
        case avro::Type::Enum: return n.symbols.at(static_cast<size_t>(v.integer));
        case avro::Type::Record: {
            json o = json::object();
            for (size_t i = 0; i < n.fields.size(); ++i) o[n.fields[i].name] = json_of(v.items[i], s, n.fields[i].type);
            return o;
        }
        case avro::Type::Union: return json::array({v.branch, json_of(v, s, n.branches[v.branch])});
        case avro::Type::Array: {
            json a = json::array();
            for (const auto& item : v.items) a.push_back(json_of(item, s, n.items));
            return a;
        }
        case avro::Type::Map: {
            json o = json::object();
            for (const auto& [k, item] : v.entries) o[k] = json_of(item, s, n.items);
            return o;
        }
    }
    return nullptr;
}

json roundtrip_case(const json& c, const std::string& out) {
    const avro::Schema schema = avro::Schema::parse(c.at("schema").dump());
    const auto codec = avro::codec_from_name(c.at("codec").get<std::string>());
    if (!codec) throw std::runtime_error("unknown codec");
    std::vector<uint8_t> bytes;
    {
        quarry::platform::VectorSink sink(bytes);
        avro::ContainerWriter w(schema, *codec, {{"case", "roundtrip"}}, sink,
                                c.value("block_bytes", avro::ContainerWriter::kBlockBytes));
        for (const auto& r : c.at("records")) {
            avro::encode_value(w.record(), schema, schema.root(), value_of(r, schema, schema.root()));
            w.end_record();
        }
        w.close();
    }
    write_file(out, bytes);
    avro::ContainerReader reader(bytes);
    json records = json::array();
    while (avro::Decoder* d = reader.next_record()) {
        const avro::Value v = avro::decode_value(*d, reader.schema(), reader.schema().root());
        records.push_back(json_of(v, reader.schema(), reader.schema().root()));
    }
    return {{"records", records}};
}

json error_json(std::string_view kind, const std::string& message) {
    return {{"error", {{"kind", std::string(kind)}, {"message", message}}}};
}

json guarded(const std::function<json()>& f) {
    try {
        return f();
    } catch (const Error& e) {
        return error_json(quarry::error_kind_name(e.kind()), e.message());
    } catch (const avro::AvroError& e) {
        return error_json("Avro", e.message());
    }
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc < 2) throw std::runtime_error("usage: avro_tool COMMAND ...");
        const std::string cmd = argv[1];
        const std::vector<std::string> args(argv + 2, argv + argc);
        json r;
        if (cmd == "write-manifest" && args.size() == 2) {
            r = guarded([&] { return write_manifest(args[0], args[1]); });
        } else if (cmd == "write-list" && args.size() == 2) {
            r = guarded([&] { return write_list(args[0], args[1]); });
        } else if (cmd == "read-list" && args.size() == 2) {
            r = guarded([&] { return read_list(args[0], std::stoi(args[1])); });
        } else if (cmd == "read-manifest" && (args.size() == 1 || args.size() == 2)) {
            r = guarded([&] { return read_manifest(args); });
        } else if (cmd == "roundtrip" && args.size() == 2) {
            std::ifstream in(args[0]);
            std::string line;
            for (size_t n = 0; std::getline(in, line);) {
                if (line.empty()) continue;
                const json c = json::parse(line);
                const std::string out = args[1] + "/" + std::to_string(n++) + ".avro";
                std::puts(guarded([&] { return roundtrip_case(c, out); }).dump().c_str());
            }
            return 0;
        } else {
            throw std::runtime_error("unknown command or arguments: " + cmd);
        }
        std::puts(r.dump().c_str());
        return r.contains("error") ? 2 : 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "avro_tool: %s\n", e.what());
        return 1;
    }
}
