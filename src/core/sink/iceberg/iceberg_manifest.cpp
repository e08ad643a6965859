#include "core/sink/iceberg/iceberg_manifest.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "core/common/error.h"
#include "core/sink/iceberg/avro_schemas.h"
#include "core/sink/iceberg/manifest_fields.h"
#include "platform/avro/avro_error.h"
#include "platform/avro/container.h"
#include "platform/avro/resolve.h"

namespace quarry::sink::iceberg {

namespace avro = platform::avro;
using avro_fields::field_index;
using avro_fields::field_name;
using avro_fields::FieldRef;
using avro_fields::plan_fields;
using avro_fields::read_enum_int;
using avro_fields::read_int_list;
using avro_fields::read_opt;
using avro_fields::read_opt_int;
using avro_fields::read_required;
using avro_fields::read_required_text;
using avro_fields::require;

namespace {

std::string_view content_name(FileContent c) {
    switch (c) {
        case FileContent::Data: return "data";
        case FileContent::PositionDeletes: return "position deletes";
        case FileContent::EqualityDeletes: return "equality deletes";
    }
    return "?";
}

// The messages of these checks are wrapped as "iceberg manifest: {}".
void check_spec(const PartitionSpec& spec) {
    // The entries' partition tuples are always empty: under a spec with
    // fields they would place every file in no partition of it.
    if (!spec.fields.empty()) throw Error::transfer("partitioned tables are not written");
}

void check_file(const DataFile& f, ManifestContent content) {
    const bool deletes = f.content != FileContent::Data;
    if (deletes != (content == ManifestContent::Deletes))
        throw Error::transfer("'" + f.file_path + "' holds " + std::string(content_name(f.content)) +
                              " and does not belong in a " + (deletes ? "data" : "deletes") + " manifest");
    if (f.content == FileContent::EqualityDeletes && f.equality_ids.empty())
        throw Error::transfer("the equality-delete file '" + f.file_path + "' names no equality field ids");
    if (f.content != FileContent::EqualityDeletes && !f.equality_ids.empty())
        throw Error::transfer("'" + f.file_path + "' names equality field ids but holds " +
                              std::string(content_name(f.content)));
    if (f.record_count < 0 || f.file_size_in_bytes < 0)
        throw Error::transfer("'" + f.file_path + "' has a negative record count or size");
}

// One added entry under the schema of avro_schemas.cpp, field by field.
void encode_entry(avro::Encoder& e, const DataFile& f, int64_t snapshot_id) {
    e.write_int(static_cast<int32_t>(EntryStatus::Added));
    e.write_union_index(1);
    e.write_long(snapshot_id);
    e.write_null_branch();  // sequence_number: inherited
    e.write_null_branch();  // file_sequence_number: inherited
    e.write_int(static_cast<int32_t>(f.content));
    e.write_string(f.file_path);
    e.write_string(f.file_format);
    // partition: the empty tuple takes no bytes
    e.write_long(f.record_count);
    e.write_long(f.file_size_in_bytes);
    // The six statistics maps are empty, not null: readers that list a
    // table's entries expect maps there.
    for (int i = 0; i < 6; ++i) {
        e.write_union_index(1);
        e.write_count(0);
    }
    e.write_null_branch();  // key_metadata
    e.write_null_branch();  // split_offsets
    if (f.equality_ids.empty()) {
        e.write_null_branch();
    } else {
        e.write_union_index(1);
        e.write_count(f.equality_ids.size());
        for (const int32_t id : f.equality_ids) e.write_int(id);
        e.write_count(0);
    }
    for (int i = 0; i < 5; ++i) e.write_null_branch();  // sort_order_id and the four newer fields
}

template <class F>
auto io(F&& f) {
    try {
        return f();
    } catch (const Error& e) {
        throw e.wrap("iceberg manifest io");
    }
}

}  // namespace

WrittenManifest write_manifest_avro(MemoryFileStore& store, std::string_view staging_path, const Schema& schema,
                                    const PartitionSpec& spec, std::span<const DataFile> files, int64_t snapshot_id,
                                    ManifestContent content) {
    io([&] { store.create(staging_path); });
    WrittenManifest out;
    std::vector<uint8_t> bytes;
    try {
        check_spec(spec);
        int64_t rows = 0;
        for (const DataFile& f : files) {
            check_file(f, content);
            if (f.record_count > std::numeric_limits<int64_t>::max() - rows)
                throw Error::transfer("the record counts add up past 64 bits");
            rows += f.record_count;
        }
        if (files.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
            throw Error::transfer("too many files for one manifest");
        const avro::Metadata meta = {
            {"schema", schema_json(schema).dump()},
            {"schema-id", std::to_string(schema.schema_id)},
            {"partition-spec", partition_fields_json(spec).dump()},
            {"partition-spec-id", std::to_string(spec.spec_id)},
            {"format-version", "2"},
            {"content", content == ManifestContent::Data ? "data" : "deletes"},
        };
        platform::VectorSink sink(bytes);
        avro::ContainerWriter writer(manifest_entry_schema(), avro::Codec::Null, meta, sink);
        for (const DataFile& f : files) {
            encode_entry(writer.record(), f, snapshot_id);
            writer.end_record();
        }
        writer.close();

        ManifestFile& m = out.entry;
        m.manifest_path = std::string(staging_path);
        m.partition_spec_id = spec.spec_id;
        m.content = content;
        m.added_snapshot_id = snapshot_id;
        m.added_files_count = static_cast<int32_t>(files.size());
        m.existing_files_count = 0;
        m.deleted_files_count = 0;
        m.added_rows_count = rows;
        m.existing_rows_count = 0;
        m.deleted_rows_count = 0;
        m.partitions = std::vector<FieldSummary>();  // one per spec field: none
    } catch (const Error& e) {
        throw e.wrap("iceberg manifest");
    } catch (const avro::AvroError& e) {
        throw Error::transfer("iceberg manifest: " + e.message());
    }
    io([&] { store.store(staging_path, std::move(bytes)); });
    out.bytes = io([&] { return store.read(staging_path); });
    out.entry.manifest_length = static_cast<int64_t>(out.bytes.size());
    return out;
}

// ---- reading --------------------------------------------------------------

namespace {

enum class EntryAct : uint8_t { Skip, Status, SnapshotId, SequenceNumber, FileSequenceNumber, DataFile };
enum class FileAct : uint8_t { Skip, Content, FilePath, FileFormat, RecordCount, FileSize, EqualityIds };

constexpr FieldRef<EntryAct> kEntryFields[] = {
    {0, "status", EntryAct::Status},
    {1, "snapshot_id", EntryAct::SnapshotId},
    {3, "sequence_number", EntryAct::SequenceNumber},
    {4, "file_sequence_number", EntryAct::FileSequenceNumber},
    {2, "data_file", EntryAct::DataFile},
};

constexpr FieldRef<FileAct> kFileFields[] = {
    {134, "content", FileAct::Content},
    {100, "file_path", FileAct::FilePath},
    {101, "file_format", FileAct::FileFormat},
    {103, "record_count", FileAct::RecordCount},
    {104, "file_size_in_bytes", FileAct::FileSize},
    {135, "equality_ids", FileAct::EqualityIds},
};

}  // namespace

struct ManifestReader::Impl {
    Impl(std::span<const uint8_t> bytes, const ManifestFile* listed_entry)
        : reader(bytes), schema(reader.schema()), listed(listed_entry) {
        if (const auto c = reader.meta("content"); c && *c == "deletes") content = ManifestContent::Deletes;
        const avro::NodeId root = schema.root();
        if (schema.node(root).type != avro::Type::Record) throw avro::AvroError("the entry schema is not a record");
        entry_plan = plan_fields(schema, root, kEntryFields);
        const auto df = field_index(entry_plan, EntryAct::DataFile);
        require(field_index(entry_plan, EntryAct::Status), "status");
        require(df, "data_file");
        const auto rec = avro::record_of(schema, schema.node(root).fields[*df].type);
        if (!rec) throw avro::AvroError("data_file is not a record");
        file_record = *rec;
        file_plan = plan_fields(schema, file_record, kFileFields);
        for (const FileAct a : {FileAct::FilePath, FileAct::FileFormat, FileAct::RecordCount, FileAct::FileSize})
            require(field_index(file_plan, a), field_name(kFileFields, a));
        has_sequence_numbers = field_index(entry_plan, EntryAct::SequenceNumber).has_value();
    }

    bool next(ManifestEntry& out) {
        avro::Decoder* d = reader.next_record();
        if (d == nullptr) return false;
        out.status = EntryStatus::Added;
        out.snapshot_id.reset();
        out.sequence_number.reset();
        out.file_sequence_number.reset();
        DataFile& f = out.data_file;
        f.content = FileContent::Data;
        f.equality_ids.clear();
        const avro::Node& root = schema.node(schema.root());
        for (size_t i = 0; i < entry_plan.size(); ++i) {
            const avro::NodeId type = root.fields[i].type;
            switch (entry_plan[i]) {
                case EntryAct::Skip: d->skip(schema, type); break;
                case EntryAct::Status:
                    out.status = static_cast<EntryStatus>(read_enum_int(*d, schema, type, "status", 2));
                    break;
                case EntryAct::SnapshotId: out.snapshot_id = read_opt(*d, schema, type, "snapshot_id"); break;
                case EntryAct::SequenceNumber:
                    out.sequence_number = read_opt(*d, schema, type, "sequence_number");
                    break;
                case EntryAct::FileSequenceNumber:
                    out.file_sequence_number = read_opt(*d, schema, type, "file_sequence_number");
                    break;
                case EntryAct::DataFile:
                    if (avro::read_branch(*d, schema, type) != file_record) throw avro::AvroError("data_file is null");
                    read_file(*d, f);
                    break;
            }
        }
        inherit(out);
        return true;
    }

    void read_file(avro::Decoder& d, DataFile& f) {
        const avro::Node& rec = schema.node(file_record);
        for (size_t i = 0; i < file_plan.size(); ++i) {
            const avro::NodeId type = rec.fields[i].type;
            switch (file_plan[i]) {
                case FileAct::Skip: d.skip(schema, type); break;
                case FileAct::Content:
                    f.content = static_cast<FileContent>(read_enum_int(d, schema, type, "content", 2));
                    break;
                case FileAct::FilePath: f.file_path = read_required_text(d, schema, type, "file_path"); break;
                case FileAct::FileFormat: f.file_format = read_required_text(d, schema, type, "file_format"); break;
                case FileAct::RecordCount: f.record_count = read_required(d, schema, type, "record_count"); break;
                case FileAct::FileSize:
                    f.file_size_in_bytes = read_required(d, schema, type, "file_size_in_bytes");
                    break;
                case FileAct::EqualityIds: read_int_list(d, schema, type, "equality_ids", f.equality_ids); break;
            }
        }
    }

    void inherit(ManifestEntry& e) const {
        if (!has_sequence_numbers) {
            e.sequence_number = 0;
            e.file_sequence_number = 0;
        }
        if (listed == nullptr) return;
        if (!e.snapshot_id) e.snapshot_id = listed->added_snapshot_id;
        if (e.status == EntryStatus::Added) {
            if (!e.sequence_number) e.sequence_number = listed->sequence_number;
            if (!e.file_sequence_number) e.file_sequence_number = listed->sequence_number;
        }
    }

    avro::ContainerReader reader;
    const avro::Schema& schema;
    const ManifestFile* listed;
    ManifestContent content = ManifestContent::Data;
    std::vector<EntryAct> entry_plan;
    std::vector<FileAct> file_plan;
    avro::NodeId file_record = 0;
    bool has_sequence_numbers = false;
};

namespace {

[[noreturn]] void manifest_parse_error(const std::string& what) {
    throw Error::transfer("iceberg: manifest didn't parse: " + what);
}

}  // namespace

ManifestReader::ManifestReader(std::span<const uint8_t> bytes, const ManifestFile* listed) {
    try {
        impl_ = std::make_unique<Impl>(bytes, listed);
    } catch (const avro::AvroError& e) {
        manifest_parse_error(e.message());
    }
}

ManifestReader::~ManifestReader() = default;

ManifestContent ManifestReader::content() const noexcept { return impl_->content; }

bool ManifestReader::next(ManifestEntry& out) {
    try {
        return impl_->next(out);
    } catch (const avro::AvroError& e) {
        manifest_parse_error(e.message());
    }
}

std::vector<ManifestEntry> read_manifest(std::span<const uint8_t> bytes, const ManifestFile* listed) {
    ManifestReader reader(bytes, listed);
    std::vector<ManifestEntry> out;
    ManifestEntry e;
    while (reader.next(e)) out.push_back(e);
    return out;
}

}  // namespace quarry::sink::iceberg
