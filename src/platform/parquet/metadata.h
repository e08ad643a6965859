#pragma once
// The Parquet file metadata model: what the footer of a file holds. The
// writer fills it while it writes and serialises it as the footer; the footer
// reader decodes a footer back into it. Enum values are those of the format.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quarry::platform::parquet {

enum class PhysicalType : int32_t {
    Boolean = 0,
    Int32 = 1,
    Int64 = 2,
    Int96 = 3,
    Float = 4,
    Double = 5,
    ByteArray = 6,
    FixedLenByteArray = 7,
};

enum class Repetition : int32_t { Required = 0, Optional = 1, Repeated = 2 };

enum class Encoding : int32_t {
    Plain = 0,
    PlainDictionary = 2,
    Rle = 3,
    BitPacked = 4,
    DeltaBinaryPacked = 5,
    DeltaLengthByteArray = 6,
    DeltaByteArray = 7,
    RleDictionary = 8,
    ByteStreamSplit = 9,
};

enum class Codec : int32_t {
    Uncompressed = 0,
    Snappy = 1,
    Gzip = 2,
    Lzo = 3,
    Brotli = 4,
    Lz4 = 5,
    Zstd = 6,
    Lz4Raw = 7,
};

enum class PageType : int32_t { DataPage = 0, IndexPage = 1, DictionaryPage = 2, DataPageV2 = 3 };

// The legacy annotations that the writer sets beside the logical types.
enum class ConvertedType : int32_t {
    Utf8 = 0,
    Decimal = 5,
    Date = 6,
    TimestampMillis = 9,
    TimestampMicros = 10,
};

enum class TimeUnit : uint8_t { Millis = 1, Micros = 2, Nanos = 3 };

// The logical type annotation of a leaf; Kind holds the format's union member id.
struct LogicalType {
    enum class Kind : uint8_t {
        None = 0,
        String = 1,
        Map = 2,
        List = 3,
        Enum = 4,
        Decimal = 5,
        Date = 6,
        Time = 7,
        Timestamp = 8,
        Integer = 10,
        Unknown = 11,
        Json = 12,
        Bson = 13,
        Uuid = 14,
        Float16 = 15,
        Other = 255,  // a member this model does not know
    };
    Kind kind = Kind::None;
    int32_t precision = 0;             // Decimal
    int32_t scale = 0;                 // Decimal
    bool adjusted_to_utc = false;      // Time, Timestamp
    TimeUnit unit = TimeUnit::Micros;  // Time, Timestamp
    int8_t bit_width = 0;              // Integer
    bool is_signed = true;             // Integer

    static LogicalType none() { return {}; }
    static LogicalType of(Kind k) {
        LogicalType t;
        t.kind = k;
        return t;
    }
    static LogicalType decimal(int32_t precision, int32_t scale) {
        LogicalType t = of(Kind::Decimal);
        t.precision = precision;
        t.scale = scale;
        return t;
    }
    static LogicalType timestamp(bool utc, TimeUnit unit) {
        LogicalType t = of(Kind::Timestamp);
        t.adjusted_to_utc = utc;
        t.unit = unit;
        return t;
    }
    friend bool operator==(const LogicalType&, const LogicalType&) = default;
};

// One node of the flattened schema tree (depth first, the root first).
struct SchemaElement {
    std::string name;
    std::optional<PhysicalType> type;       // leaves only
    std::optional<int32_t> type_length;     // FIXED_LEN_BYTE_ARRAY
    std::optional<Repetition> repetition;   // every node but the root
    std::optional<int32_t> num_children;    // groups only
    std::optional<int32_t> converted_type;  // a ConvertedType value
    std::optional<int32_t> scale;
    std::optional<int32_t> precision;
    std::optional<int32_t> field_id;
    LogicalType logical;
};

// Column chunk or page statistics. Values are PLAIN encoded, byte arrays
// without their length prefix.
struct Statistics {
    std::optional<std::string> max_value;
    std::optional<std::string> min_value;
    std::optional<int64_t> null_count;
    std::optional<int64_t> distinct_count;
    std::optional<bool> is_max_value_exact;
    std::optional<bool> is_min_value_exact;
    std::optional<int64_t> nan_count;
    // The deprecated signed-order fields, kept so that older files read back.
    std::optional<std::string> legacy_max;
    std::optional<std::string> legacy_min;
};

struct PageEncodingStats {
    PageType page_type = PageType::DataPage;
    Encoding encoding = Encoding::Plain;
    int32_t count = 0;
};

struct ColumnChunkMeta {
    // ColumnChunk
    int64_t file_offset = 0;
    std::optional<int64_t> offset_index_offset;
    std::optional<int32_t> offset_index_length;
    std::optional<int64_t> column_index_offset;
    std::optional<int32_t> column_index_length;
    // ColumnMetaData
    PhysicalType type = PhysicalType::Boolean;
    std::vector<Encoding> encodings;
    std::vector<std::string> path;
    Codec codec = Codec::Uncompressed;
    int64_t num_values = 0;
    int64_t total_uncompressed_size = 0;
    int64_t total_compressed_size = 0;
    int64_t data_page_offset = 0;
    std::optional<int64_t> dictionary_page_offset;
    std::optional<Statistics> statistics;
    std::vector<PageEncodingStats> encoding_stats;
};

struct RowGroupMeta {
    std::vector<ColumnChunkMeta> columns;
    int64_t total_byte_size = 0;
    int64_t num_rows = 0;
    std::optional<int64_t> file_offset;
    std::optional<int64_t> total_compressed_size;
    std::optional<int16_t> ordinal;
};

struct KeyValue {
    std::string key;
    std::optional<std::string> value;
};

struct FileMetadata {
    int32_t version = 1;
    std::vector<SchemaElement> schema;
    int64_t num_rows = 0;
    std::vector<RowGroupMeta> row_groups;
    std::vector<KeyValue> key_value_metadata;
    std::optional<std::string> created_by;
    // One entry per leaf: the ColumnOrder union member (1 = the order of the
    // column's type), 0 for a member this model does not know.
    std::vector<uint8_t> column_orders;

    // Indexes into `schema` of the leaf columns, in column order (the order of
    // the column chunks of every row group). Throws on a malformed tree.
    [[nodiscard]] std::vector<size_t> leaves() const;
};

// Serialises the metadata as a compact-protocol FileMetaData (the footer body).
void encode_file_metadata(const FileMetadata& meta, std::vector<uint8_t>& out);

// Decodes a footer body. A malformed one fails with a Transfer error whose
// message names what was wrong.
[[nodiscard]] FileMetadata decode_file_metadata(std::span<const uint8_t> footer);

// The length of the footer body that a file's last bytes announce: the 4-byte
// little-endian number before the closing "PAR1". None when `tail` is shorter
// than 8 bytes or does not end with "PAR1".
[[nodiscard]] std::optional<uint32_t> footer_length(std::span<const uint8_t> tail);

// The metadata of a whole file held in memory; fails when the file is not
// Parquet or its footer does not decode.
[[nodiscard]] FileMetadata read_file_metadata(std::span<const uint8_t> file);

}  // namespace quarry::platform::parquet
