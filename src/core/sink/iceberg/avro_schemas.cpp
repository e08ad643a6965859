#include "core/sink/iceberg/avro_schemas.h"

namespace quarry::sink::iceberg {

namespace {

// Optional fields are unions with null first and a null default; the six
// statistics maps are arrays of key-value records marked "map", as Iceberg
// writes maps whose keys are not strings.
constexpr const char* kManifestEntry =
    R"({"type":"record","name":"manifest_entry","fields":[{"name":"status","type":"int","field-id":0},)"
    R"({"name":"snapshot_id","type":["null","long"],"default":null,"field-id":1},{"name":"sequence_number",)"
    R"("type":["null","long"],"default":null,"field-id":3},{"name":"file_sequence_number","type":["null",)"
    R"("long"],"default":null,"field-id":4},{"name":"data_file","type":{"type":"record","name":"r2",)"
    R"("fields":[{"name":"content","type":"int","field-id":134},{"name":"file_path","type":"string",)"
    R"("field-id":100},{"name":"file_format","type":"string","field-id":101},{"name":"partition",)"
    R"("type":{"type":"record","name":"r102","fields":[]},"field-id":102},{"name":"record_count",)"
    R"("type":"long","field-id":103},{"name":"file_size_in_bytes","type":"long","field-id":104},)"
    R"({"name":"column_sizes","type":["null",{"type":"array","items":{"type":"record","name":"k117_v118",)"
    R"("fields":[{"name":"key","type":"int","field-id":117},{"name":"value","type":"long",)"
    R"("field-id":118}]},"logicalType":"map"}],"default":null,"field-id":108},{"name":"value_counts",)"
    R"("type":["null",{"type":"array","items":{"type":"record","name":"k119_v120","fields":[{"name":"key",)"
    R"("type":"int","field-id":119},{"name":"value","type":"long","field-id":120}]},"logicalType":"map"}],)"
    R"("default":null,"field-id":109},{"name":"null_value_counts","type":["null",{"type":"array",)"
    R"("items":{"type":"record","name":"k121_v122","fields":[{"name":"key","type":"int","field-id":121},)"
    R"({"name":"value","type":"long","field-id":122}]},"logicalType":"map"}],"default":null,)"
    R"("field-id":110},{"name":"nan_value_counts","type":["null",{"type":"array","items":{"type":"record",)"
    R"("name":"k138_v139","fields":[{"name":"key","type":"int","field-id":138},{"name":"value",)"
    R"("type":"long","field-id":139}]},"logicalType":"map"}],"default":null,"field-id":137},)"
    R"({"name":"lower_bounds","type":["null",{"type":"array","items":{"type":"record","name":"k126_v127",)"
    R"("fields":[{"name":"key","type":"int","field-id":126},{"name":"value","type":"bytes",)"
    R"("field-id":127}]},"logicalType":"map"}],"default":null,"field-id":125},{"name":"upper_bounds",)"
    R"("type":["null",{"type":"array","items":{"type":"record","name":"k129_v130","fields":[{"name":"key",)"
    R"("type":"int","field-id":129},{"name":"value","type":"bytes","field-id":130}]},"logicalType":"map"}],)"
    R"("default":null,"field-id":128},{"name":"key_metadata","type":["null","bytes"],"default":null,)"
    R"("field-id":131},{"name":"split_offsets","type":["null",{"type":"array","items":"long",)"
    R"("element-id":133}],"default":null,"field-id":132},{"name":"equality_ids","type":["null",)"
    R"({"type":"array","items":"int","element-id":136}],"default":null,"field-id":135},)"
    R"({"name":"sort_order_id","type":["null","int"],"default":null,"field-id":140},{"name":"first_row_id",)"
    R"("type":["null","long"],"default":null,"field-id":142},{"name":"referenced_data_file","type":["null",)"
    R"("string"],"default":null,"field-id":143},{"name":"content_offset","type":["null","long"],)"
    R"("default":null,"field-id":144},{"name":"content_size_in_bytes","type":["null","long"],)"
    R"("default":null,"field-id":145}]},"field-id":2}]})";

constexpr const char* kManifestFile =
    R"({"type":"record","name":"manifest_file","fields":[{"name":"manifest_path","type":"string",)"
    R"("field-id":500},{"name":"manifest_length","type":"long","field-id":501},{"name":"partition_spec_id",)"
    R"("type":"int","field-id":502},{"name":"content","type":"int","field-id":517},)"
    R"({"name":"sequence_number","type":"long","field-id":515},{"name":"min_sequence_number","type":"long",)"
    R"("field-id":516},{"name":"added_snapshot_id","type":"long","field-id":503},)"
    R"({"name":"added_files_count","type":"int","field-id":504},{"name":"existing_files_count",)"
    R"("type":"int","field-id":505},{"name":"deleted_files_count","type":"int","field-id":506},)"
    R"({"name":"added_rows_count","type":"long","field-id":512},{"name":"existing_rows_count",)"
    R"("type":"long","field-id":513},{"name":"deleted_rows_count","type":"long","field-id":514},)"
    R"({"name":"partitions","type":["null",{"type":"array","items":{"type":"record","name":"r508",)"
    R"("fields":[{"name":"contains_null","type":"boolean","field-id":509},{"name":"contains_nan",)"
    R"("type":["null","boolean"],"default":null,"field-id":518},{"name":"lower_bound","type":["null",)"
    R"("bytes"],"default":null,"field-id":510},{"name":"upper_bound","type":["null","bytes"],)"
    R"("default":null,"field-id":511}]},"element-id":508}],"default":null,"field-id":507},)"
    R"({"name":"key_metadata","type":["null","bytes"],"default":null,"field-id":519}]})";

}  // namespace

const platform::avro::Schema& manifest_entry_schema() {
    static const platform::avro::Schema schema = platform::avro::Schema::parse(kManifestEntry);
    return schema;
}

const platform::avro::Schema& manifest_list_schema() {
    static const platform::avro::Schema schema = platform::avro::Schema::parse(kManifestFile);
    return schema;
}

}  // namespace quarry::sink::iceberg
