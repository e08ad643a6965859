#pragma once
// The Avro schemas of the files the engine writes: the manifest entry of an
// unpartitioned table and the manifest list, both of table format version 2,
// with Iceberg's field ids, record names ("r{field id}", "k{key id}_v{value
// id}") and array-backed maps.

#include "platform/avro/schema.h"

namespace quarry::sink::iceberg {

[[nodiscard]] const platform::avro::Schema& manifest_entry_schema();
[[nodiscard]] const platform::avro::Schema& manifest_list_schema();

}  // namespace quarry::sink::iceberg
