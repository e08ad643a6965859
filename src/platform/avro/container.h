#pragma once
// Avro object container files: the header (magic, key-value metadata with the
// schema and the codec, a 16-byte sync marker), then blocks of records, each
// followed by the sync marker.
//
// The writer fills one block at a time and hands each finished block to its
// sink. The reader works on a whole file in memory but holds only one
// decompressed block at a time; every count, length and block size in the
// file is checked against the bytes that hold it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/avro/codec.h"
#include "platform/avro/decoder.h"
#include "platform/avro/encoder.h"
#include "platform/avro/schema.h"
#include "platform/byte_buf.h"
#include "platform/output_sink.h"

namespace quarry::platform::avro {

using Metadata = std::vector<std::pair<std::string, std::string>>;
using SyncMarker = std::array<uint8_t, 16>;

class ContainerWriter {
public:
    static constexpr size_t kBlockBytes = 64 * 1024;

    // Writes the header at once: "avro.schema" (the schema's text),
    // "avro.codec", then `metadata` in its order (keys beginning with "avro."
    // are reserved and refused), and a fresh random sync marker. A schema
    // whose values take no bytes is refused: the reader checks each block's
    // record count against the block's bytes.
    ContainerWriter(const Schema& schema, Codec codec, const Metadata& metadata, OutputSink& out,
                    size_t block_bytes = kBlockBytes);
    ContainerWriter(const ContainerWriter&) = delete;
    ContainerWriter& operator=(const ContainerWriter&) = delete;

    // The encoder for the next record; `end_record` once it is written.
    [[nodiscard]] Encoder& record() noexcept { return encoder_; }
    void end_record() {
        ++block_records_;
        if (block_.size() >= block_bytes_) flush_block();
    }
    // Writes the last block; records written without a close are lost.
    // Nothing may be written after it.
    void close();

    [[nodiscard]] const SyncMarker& sync() const noexcept { return sync_; }

private:
    void flush_block();

    OutputSink& out_;
    Codec codec_;
    size_t block_bytes_;
    SyncMarker sync_{};
    ByteBuf block_;
    ByteBuf frame_;
    ByteBuf packed_;
    Encoder encoder_{block_};
    size_t block_records_ = 0;
    bool closed_ = false;
};

class ContainerReader {
public:
    // Parses the header; a file that is not an object container file, whose
    // schema does not parse or whose codec is not null, deflate or zstandard
    // is an AvroError. The file must outlive the reader.
    explicit ContainerReader(std::span<const uint8_t> file);
    ContainerReader(const ContainerReader&) = delete;
    ContainerReader& operator=(const ContainerReader&) = delete;

    [[nodiscard]] const Schema& schema() const noexcept { return schema_; }
    [[nodiscard]] Codec codec() const noexcept { return codec_; }
    [[nodiscard]] const Metadata& metadata() const noexcept { return metadata_; }
    [[nodiscard]] std::optional<std::string_view> meta(std::string_view key) const;

    // The decoder at the next record, nothing after the last one. The caller
    // reads exactly one record of the schema's root from it before it asks
    // again; bytes a block holds past its records are an AvroError.
    [[nodiscard]] Decoder* next_record();

private:
    bool next_block();

    std::span<const uint8_t> file_;
    size_t pos_ = 0;
    Schema schema_;
    Codec codec_ = Codec::Null;
    Metadata metadata_;
    SyncMarker sync_{};
    ByteBuf inflated_;
    Decoder block_{{}};
    size_t left_ = 0;
};

}  // namespace quarry::platform::avro
