#include "platform/avro/container.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "platform/avro/avro_error.h"

namespace quarry::platform::avro {

namespace {

constexpr uint8_t kMagic[4] = {'O', 'b', 'j', 1};

std::span<const uint8_t> u8_span(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace

ContainerWriter::ContainerWriter(const Schema& schema, Codec codec, const Metadata& metadata, OutputSink& out,
                                 size_t block_bytes)
    : out_(out), codec_(codec), block_bytes_(block_bytes == 0 ? 1 : block_bytes) {
    // Readers check a block's record count against its bytes, so records
    // that take no bytes at all could not be read back.
    if (schema.node(schema.root()).min_bytes == 0)
        throw AvroError("the schema's values take no bytes, so their count could not be read back");
    for (size_t i = 0; i < metadata.size(); ++i) {
        if (metadata[i].first.rfind("avro.", 0) == 0)
            throw AvroError("the metadata key " + metadata[i].first + " is reserved");
        for (size_t j = 0; j < i; ++j)
            if (metadata[j].first == metadata[i].first)
                throw AvroError("the metadata key " + metadata[i].first + " is given twice");
    }
    if (RAND_bytes(sync_.data(), static_cast<int>(sync_.size())) != 1)
        throw AvroError("the random generator failed to draw a sync marker");
    ByteBuf header;
    Encoder e(header);
    header.append(kMagic, sizeof kMagic);
    e.write_count(metadata.size() + 2);
    e.write_string("avro.schema");
    e.write_bytes(u8_span(schema.json()));
    e.write_string("avro.codec");
    e.write_bytes(u8_span(codec_name(codec)));
    for (const auto& [key, value] : metadata) {
        e.write_string(key);
        e.write_bytes(u8_span(value));
    }
    e.write_count(0);
    header.append(sync_.data(), sync_.size());
    out_.write({header.data(), header.size()});
    block_.reserve(block_bytes_ + 1024);
}

void ContainerWriter::flush_block() {
    if (block_records_ == 0) return;
    frame_.clear();
    Encoder e(frame_);
    e.write_long(static_cast<int64_t>(block_records_));
    if (codec_ == Codec::Null) {
        e.write_long(static_cast<int64_t>(block_.size()));
        frame_.append(block_.data(), block_.size());
    } else {
        packed_.clear();
        compress(codec_, {block_.data(), block_.size()}, packed_);
        e.write_long(static_cast<int64_t>(packed_.size()));
        frame_.append(packed_.data(), packed_.size());
    }
    frame_.append(sync_.data(), sync_.size());
    out_.write({frame_.data(), frame_.size()});
    block_.clear();
    block_records_ = 0;
}

void ContainerWriter::close() {
    if (closed_) return;
    flush_block();
    closed_ = true;
}

ContainerReader::ContainerReader(std::span<const uint8_t> file) : file_(file) {
    if (file.size() < sizeof kMagic || std::memcmp(file.data(), kMagic, sizeof kMagic) != 0)
        throw AvroError("not an Avro object container file");
    Decoder d(file.subspan(sizeof kMagic));
    std::optional<std::string> schema_text;
    std::optional<std::string> codec_text;
    // Each entry takes at least two bytes: an empty key and an empty value.
    for (size_t count = d.read_count(2); count != 0; count = d.read_count(2)) {
        for (size_t i = 0; i < count; ++i) {
            std::string key(d.read_string());
            std::string value(d.read_string());
            if (key == "avro.schema") {
                schema_text = value;
            } else if (key == "avro.codec") {
                codec_text = value;
            }
            metadata_.emplace_back(std::move(key), std::move(value));
        }
    }
    const auto sync = d.read_fixed(sync_.size());
    std::copy(sync.begin(), sync.end(), sync_.begin());
    pos_ = file.size() - d.remaining();
    if (!schema_text) throw AvroError("the header has no avro.schema");
    schema_ = Schema::parse(*schema_text);
    if (codec_text && !codec_text->empty()) {
        const auto c = codec_from_name(*codec_text);
        if (!c) throw AvroError("the codec " + *codec_text + " is not supported");
        codec_ = *c;
    }
}

std::optional<std::string_view> ContainerReader::meta(std::string_view key) const {
    for (const auto& [k, v] : metadata_)
        if (k == key) return std::string_view(v);
    return std::nullopt;
}

bool ContainerReader::next_block() {
    if (pos_ == file_.size()) return false;
    Decoder d(file_.subspan(pos_));
    const int64_t count = d.read_long();
    const int64_t size = d.read_long();
    if (count < 0) throw AvroError("a block's record count is negative");
    if (size < 0 || static_cast<uint64_t>(size) > d.remaining())
        throw AvroError("a block's size is larger than the bytes left");
    const auto data = d.read_fixed(static_cast<size_t>(size));
    const auto sync = d.read_fixed(sync_.size());
    if (!std::equal(sync.begin(), sync.end(), sync_.begin()))
        throw AvroError("a block's sync marker does not match the header's");
    pos_ = file_.size() - d.remaining();
    std::span<const uint8_t> records = data;
    if (codec_ != Codec::Null) {
        decompress(codec_, data, inflated_);
        records = {inflated_.data(), inflated_.size()};
    }
    const size_t per_record = std::max<size_t>(schema_.node(schema_.root()).min_bytes, 1);
    if (static_cast<uint64_t>(count) > records.size() / per_record)
        throw AvroError("a block of " + std::to_string(count) + " records is larger than its " +
                        std::to_string(records.size()) + " bytes");
    block_ = Decoder(records);
    left_ = static_cast<size_t>(count);
    return true;
}

Decoder* ContainerReader::next_record() {
    while (left_ == 0) {
        if (!block_.at_end()) throw AvroError("a block holds bytes past its records");
        if (!next_block()) return nullptr;
    }
    --left_;
    return &block_;
}

}  // namespace quarry::platform::avro
