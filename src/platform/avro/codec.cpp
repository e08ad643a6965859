#include "platform/avro/codec.h"

#include <zlib.h>
#include <zstd.h>

#include <limits>
#include <memory>
#include <string>

#include "platform/avro/avro_error.h"

namespace quarry::platform::avro {

std::string_view codec_name(Codec codec) noexcept {
    switch (codec) {
        case Codec::Null: return "null";
        case Codec::Deflate: return "deflate";
        case Codec::Zstandard: return "zstandard";
    }
    return "?";
}

std::optional<Codec> codec_from_name(std::string_view name) noexcept {
    if (name == "null") return Codec::Null;
    if (name == "deflate") return Codec::Deflate;
    if (name == "zstandard") return Codec::Zstandard;
    return std::nullopt;
}

namespace {

constexpr int kZstdLevel = 3;
constexpr size_t kChunk = 64 * 1024;

struct ZstdDCtxFree {
    void operator()(ZSTD_DCtx* c) const noexcept { ZSTD_freeDCtx(c); }
};

void deflate_block(std::span<const uint8_t> in, ByteBuf& out) {
    z_stream z{};
    // Raw deflate: negative window bits leave out the zlib header and trailer.
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw AvroError("deflate: the compressor could not start");
    const uLong bound = deflateBound(&z, static_cast<uLong>(in.size()));
    const size_t start = out.size();
    uint8_t* dst = out.grow(bound);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = dst;
    z.avail_out = static_cast<uInt>(bound);
    const int rc = deflate(&z, Z_FINISH);
    const size_t written = bound - z.avail_out;
    deflateEnd(&z);
    if (rc != Z_STREAM_END) throw AvroError("deflate: the block did not compress");
    out.truncate(start + written);
}

void inflate_block(std::span<const uint8_t> in, ByteBuf& out) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) throw AvroError("deflate: the decompressor could not start");
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    while (true) {
        if (out.size() >= kMaxBlockBytes) {
            inflateEnd(&z);
            throw AvroError("a block inflates past " + std::to_string(kMaxBlockBytes) + " bytes");
        }
        const size_t room = std::min(kChunk, kMaxBlockBytes - out.size());
        z.next_out = out.grow(room);
        z.avail_out = static_cast<uInt>(room);
        const int rc = inflate(&z, Z_NO_FLUSH);
        out.truncate(out.size() - z.avail_out);
        if (rc == Z_STREAM_END) break;
        // Room was left and every input byte was taken, yet the stream has
        // not ended; or no progress was possible at all.
        const bool starved = (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) || rc == Z_BUF_ERROR;
        if (starved || rc != Z_OK) {
            inflateEnd(&z);
            throw AvroError(starved ? "deflate: the block is cut short" : "deflate: the block is corrupt");
        }
    }
    inflateEnd(&z);
}

void zstd_block(std::span<const uint8_t> in, ByteBuf& out) {
    const size_t bound = ZSTD_compressBound(in.size());
    const size_t start = out.size();
    uint8_t* dst = out.grow(bound);
    const size_t n = ZSTD_compress(dst, bound, in.data(), in.size(), kZstdLevel);
    if (ZSTD_isError(n)) throw AvroError(std::string("zstandard: ") + ZSTD_getErrorName(n));
    out.truncate(start + n);
}

void unzstd_block(std::span<const uint8_t> in, ByteBuf& out) {
    std::unique_ptr<ZSTD_DCtx, ZstdDCtxFree> ctx(ZSTD_createDCtx());
    if (!ctx) throw AvroError("zstandard: the decompressor could not start");
    ZSTD_inBuffer src{in.data(), in.size(), 0};
    size_t rc = 1;
    while (true) {
        if (out.size() >= kMaxBlockBytes)
            throw AvroError("a block inflates past " + std::to_string(kMaxBlockBytes) + " bytes");
        const size_t room = std::min(kChunk, kMaxBlockBytes - out.size());
        const size_t before = out.size();
        ZSTD_outBuffer dst{out.grow(room), room, 0};
        rc = ZSTD_decompressStream(ctx.get(), &dst, &src);
        out.truncate(before + dst.pos);
        if (ZSTD_isError(rc)) throw AvroError(std::string("zstandard: ") + ZSTD_getErrorName(rc));
        // Done when every input byte is used and no frame is left open.
        if (rc == 0 && src.pos == src.size) return;
        if (src.pos == src.size && dst.pos < room) throw AvroError("zstandard: the block is cut short");
    }
}

}  // namespace

void compress(Codec codec, std::span<const uint8_t> in, ByteBuf& out) {
    switch (codec) {
        case Codec::Null: out.append(in.data(), in.size()); return;
        case Codec::Deflate: deflate_block(in, out); return;
        case Codec::Zstandard: zstd_block(in, out); return;
    }
}

void decompress(Codec codec, std::span<const uint8_t> in, ByteBuf& out) {
    out.clear();
    if (in.size() > std::numeric_limits<uInt>::max()) throw AvroError("a block is too large");
    switch (codec) {
        case Codec::Null: out.append(in.data(), in.size()); return;
        case Codec::Deflate: inflate_block(in, out); return;
        case Codec::Zstandard: unzstd_block(in, out); return;
    }
}

}  // namespace quarry::platform::avro
