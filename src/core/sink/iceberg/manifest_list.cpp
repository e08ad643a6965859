#include "core/sink/iceberg/manifest_list.h"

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

[[noreturn]] void list_error(const std::string& what) { throw Error::transfer("iceberg manifest list: " + what); }

template <class T>
T needed(const std::optional<T>& v, const ManifestFile& m, const char* name) {
    if (!v) list_error("manifest '" + m.manifest_path + "' has no " + name);
    return *v;
}

std::span<const uint8_t> string_bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

void write_optional_bytes(avro::Encoder& e, const std::optional<std::string>& v) {
    if (!v) {
        e.write_null_branch();
        return;
    }
    e.write_union_index(1);
    e.write_bytes(string_bytes(*v));
}

}  // namespace

struct ManifestListWriter::Impl {
    Impl(SharedWrite out, int64_t snapshot, std::optional<int64_t> parent, int64_t sequence)
        : sink(std::move(out)),
          writer(manifest_list_schema(), avro::Codec::Null,
                 {{"snapshot-id", std::to_string(snapshot)},
                  {"parent-snapshot-id", parent ? std::to_string(*parent) : "null"},
                  {"sequence-number", std::to_string(sequence)},
                  {"format-version", "2"}},
                 sink),
          snapshot_id(snapshot),
          sequence_number(sequence) {}

    wire::SharedBufSink sink;
    avro::ContainerWriter writer;
    int64_t snapshot_id;
    int64_t sequence_number;
    bool closed = false;
};

ManifestListWriter::ManifestListWriter(SharedWrite out, int64_t snapshot_id, std::optional<int64_t> parent_snapshot_id,
                                       int64_t sequence_number) {
    try {
        impl_ = std::make_unique<Impl>(std::move(out), snapshot_id, parent_snapshot_id, sequence_number);
    } catch (const avro::AvroError& e) {
        list_error(e.message());
    }
}

ManifestListWriter::~ManifestListWriter() = default;

void ManifestListWriter::add(const ManifestFile& m) {
    Impl& s = *impl_;
    if (s.closed) list_error("the list is closed");
    // Sequence-number inheritance: a manifest is written once, before its
    // snapshot's number is known, and gets the number here, in the list of
    // each commit attempt. Only the snapshot that added it may do that.
    const auto assign = [&](const std::optional<int64_t>& v, const char* name) {
        if (v) return *v;
        if (m.added_snapshot_id != s.snapshot_id)
            list_error("manifest '" + m.manifest_path + "' has no " + name + " but was added by snapshot " +
                       std::to_string(m.added_snapshot_id) + ", not by " + std::to_string(s.snapshot_id));
        return s.sequence_number;
    };
    const int64_t seq = assign(m.sequence_number, "sequence number");
    const int64_t min_seq = assign(m.min_sequence_number, "minimum sequence number");
    const int32_t added_files = needed(m.added_files_count, m, "added_files_count");
    const int32_t existing_files = needed(m.existing_files_count, m, "existing_files_count");
    const int32_t deleted_files = needed(m.deleted_files_count, m, "deleted_files_count");
    const int64_t added_rows = needed(m.added_rows_count, m, "added_rows_count");
    const int64_t existing_rows = needed(m.existing_rows_count, m, "existing_rows_count");
    const int64_t deleted_rows = needed(m.deleted_rows_count, m, "deleted_rows_count");

    avro::Encoder& e = s.writer.record();
    e.write_string(m.manifest_path);
    e.write_long(m.manifest_length);
    e.write_int(m.partition_spec_id);
    e.write_int(static_cast<int32_t>(m.content));
    e.write_long(seq);
    e.write_long(min_seq);
    e.write_long(m.added_snapshot_id);
    e.write_int(added_files);
    e.write_int(existing_files);
    e.write_int(deleted_files);
    e.write_long(added_rows);
    e.write_long(existing_rows);
    e.write_long(deleted_rows);
    if (!m.partitions) {
        e.write_null_branch();
    } else {
        e.write_union_index(1);
        if (!m.partitions->empty()) {
            e.write_count(m.partitions->size());
            for (const FieldSummary& p : *m.partitions) {
                e.write_bool(p.contains_null);
                if (p.contains_nan) {
                    e.write_union_index(1);
                    e.write_bool(*p.contains_nan);
                } else {
                    e.write_null_branch();
                }
                write_optional_bytes(e, p.lower_bound);
                write_optional_bytes(e, p.upper_bound);
            }
        }
        e.write_count(0);
    }
    write_optional_bytes(e, m.key_metadata);
    try {
        s.writer.end_record();
    } catch (const avro::AvroError& err) {
        list_error(err.message());
    }
}

void ManifestListWriter::close() {
    if (impl_->closed) return;
    try {
        impl_->writer.close();
    } catch (const avro::AvroError& e) {
        list_error(e.message());
    }
    impl_->closed = true;
}

// ---- reading --------------------------------------------------------------

namespace {

enum class ListAct : uint8_t {
    Skip,
    Path,
    Length,
    SpecId,
    Content,
    Sequence,
    MinSequence,
    AddedSnapshot,
    AddedFiles,
    ExistingFiles,
    DeletedFiles,
    AddedRows,
    ExistingRows,
    DeletedRows,
    Partitions,
    KeyMetadata,
};

constexpr FieldRef<ListAct> kListFields[] = {
    {500, "manifest_path", ListAct::Path},
    {501, "manifest_length", ListAct::Length},
    {502, "partition_spec_id", ListAct::SpecId},
    {517, "content", ListAct::Content},
    {515, "sequence_number", ListAct::Sequence},
    {516, "min_sequence_number", ListAct::MinSequence},
    {503, "added_snapshot_id", ListAct::AddedSnapshot},
    {504, "added_files_count", ListAct::AddedFiles},
    {505, "existing_files_count", ListAct::ExistingFiles},
    {506, "deleted_files_count", ListAct::DeletedFiles},
    {512, "added_rows_count", ListAct::AddedRows},
    {513, "existing_rows_count", ListAct::ExistingRows},
    {514, "deleted_rows_count", ListAct::DeletedRows},
    {507, "partitions", ListAct::Partitions},
    {519, "key_metadata", ListAct::KeyMetadata},
};

enum class SummaryAct : uint8_t { Skip, ContainsNull, ContainsNan, Lower, Upper };

constexpr FieldRef<SummaryAct> kSummaryFields[] = {
    {509, "contains_null", SummaryAct::ContainsNull},
    {518, "contains_nan", SummaryAct::ContainsNan},
    {510, "lower_bound", SummaryAct::Lower},
    {511, "upper_bound", SummaryAct::Upper},
};

std::optional<std::string> read_opt_bytes(avro::Decoder& d, const avro::Schema& schema, avro::NodeId node,
                                          const char* name) {
    try {
        const auto v = avro::read_text(d, schema, node);
        if (!v) return std::nullopt;
        return std::string(*v);
    } catch (const avro::AvroError& e) {
        throw avro::AvroError(std::string(name) + ": " + e.message());
    }
}

class ListReader {
public:
    ListReader(const avro::Schema& schema, int format_version) : schema_(schema), v1_(format_version == 1) {
        const avro::NodeId root = schema.root();
        if (schema.node(root).type != avro::Type::Record) throw avro::AvroError("the list schema is not a record");
        plan_ = plan_fields(schema, root, kListFields);
        for (const ListAct a : {ListAct::Path, ListAct::Length, ListAct::SpecId, ListAct::AddedSnapshot})
            require(field_index(plan_, a), field_name(kListFields, a));
        if (const auto p = field_index(plan_, ListAct::Partitions)) {
            const auto list = avro::array_of(schema, schema.node(root).fields[*p].type);
            const auto rec = list ? avro::record_of(schema, schema.node(*list).items) : std::nullopt;
            if (!rec) throw avro::AvroError("partitions is not a list of records");
            summary_record_ = *rec;
            summary_plan_ = plan_fields(schema, summary_record_, kSummaryFields);
            require(field_index(summary_plan_, SummaryAct::ContainsNull), "contains_null");
        }
    }

    ManifestFile read(avro::Decoder& d) const {
        ManifestFile m;
        // What a list without these fields (format version 1) means.
        m.sequence_number = 0;
        m.min_sequence_number = 0;
        const avro::Node& root = schema_.node(schema_.root());
        for (size_t i = 0; i < plan_.size(); ++i) {
            const avro::NodeId t = root.fields[i].type;
            switch (plan_[i]) {
                case ListAct::Skip: d.skip(schema_, t); break;
                case ListAct::Path: m.manifest_path = read_required_text(d, schema_, t, "manifest_path"); break;
                case ListAct::Length: m.manifest_length = read_required(d, schema_, t, "manifest_length"); break;
                case ListAct::SpecId: m.partition_spec_id = required_int(d, t, "partition_spec_id"); break;
                case ListAct::Content: {
                    const auto c = read_enum_int(d, schema_, t, "content", 1);
                    if (!v1_) m.content = static_cast<ManifestContent>(c);
                    break;
                }
                case ListAct::Sequence: {
                    const int64_t v = read_required(d, schema_, t, "sequence_number");
                    if (!v1_) m.sequence_number = v;
                    break;
                }
                case ListAct::MinSequence: {
                    const int64_t v = read_required(d, schema_, t, "min_sequence_number");
                    if (!v1_) m.min_sequence_number = v;
                    break;
                }
                case ListAct::AddedSnapshot:
                    m.added_snapshot_id = read_required(d, schema_, t, "added_snapshot_id");
                    break;
                case ListAct::AddedFiles: m.added_files_count = read_opt_int(d, schema_, t, "added_files_count"); break;
                case ListAct::ExistingFiles:
                    m.existing_files_count = read_opt_int(d, schema_, t, "existing_files_count");
                    break;
                case ListAct::DeletedFiles:
                    m.deleted_files_count = read_opt_int(d, schema_, t, "deleted_files_count");
                    break;
                case ListAct::AddedRows: m.added_rows_count = read_opt(d, schema_, t, "added_rows_count"); break;
                case ListAct::ExistingRows:
                    m.existing_rows_count = read_opt(d, schema_, t, "existing_rows_count");
                    break;
                case ListAct::DeletedRows: m.deleted_rows_count = read_opt(d, schema_, t, "deleted_rows_count"); break;
                case ListAct::Partitions: read_partitions(d, t, m); break;
                case ListAct::KeyMetadata: m.key_metadata = read_opt_bytes(d, schema_, t, "key_metadata"); break;
            }
        }
        return m;
    }

private:
    int32_t required_int(avro::Decoder& d, avro::NodeId t, const char* name) const {
        const auto v = read_opt_int(d, schema_, t, name);
        if (!v) throw avro::AvroError(std::string(name) + " is null");
        return *v;
    }

    void read_partitions(avro::Decoder& d, avro::NodeId t, ManifestFile& m) const {
        const avro::Node& n = schema_.node(avro::read_branch(d, schema_, t));
        if (n.type == avro::Type::Null) return;
        m.partitions.emplace();
        const avro::Node& rec = schema_.node(summary_record_);
        const size_t item = schema_.node(n.items).min_bytes;
        for (size_t count = d.read_count(item); count != 0; count = d.read_count(item)) {
            for (size_t k = 0; k < count; ++k) {
                if (avro::read_branch(d, schema_, n.items) != summary_record_)
                    throw avro::AvroError("partitions: a summary is null");
                FieldSummary s;
                for (size_t i = 0; i < summary_plan_.size(); ++i) {
                    const avro::NodeId f = rec.fields[i].type;
                    switch (summary_plan_[i]) {
                        case SummaryAct::Skip: d.skip(schema_, f); break;
                        case SummaryAct::ContainsNull: {
                            const auto v = avro::read_boolean(d, schema_, f);
                            if (!v) throw avro::AvroError("partitions: contains_null is null");
                            s.contains_null = *v;
                            break;
                        }
                        case SummaryAct::ContainsNan: s.contains_nan = avro::read_boolean(d, schema_, f); break;
                        case SummaryAct::Lower: s.lower_bound = read_opt_bytes(d, schema_, f, "lower_bound"); break;
                        case SummaryAct::Upper: s.upper_bound = read_opt_bytes(d, schema_, f, "upper_bound"); break;
                    }
                }
                m.partitions->push_back(std::move(s));
            }
        }
    }

    const avro::Schema& schema_;
    bool v1_;
    std::vector<ListAct> plan_;
    avro::NodeId summary_record_ = 0;
    std::vector<SummaryAct> summary_plan_;
};

}  // namespace

std::vector<ManifestFile> read_manifest_list(std::span<const uint8_t> bytes, int format_version) {
    try {
        if (format_version < 1 || format_version > 3)
            throw avro::AvroError("format version " + std::to_string(format_version) + " is not supported");
        avro::ContainerReader reader(bytes);
        const ListReader list(reader.schema(), format_version);
        std::vector<ManifestFile> out;
        while (avro::Decoder* d = reader.next_record()) out.push_back(list.read(*d));
        return out;
    } catch (const avro::AvroError& e) {
        throw Error::transfer("iceberg: manifest list didn't parse: " + e.message());
    }
}

}  // namespace quarry::sink::iceberg
