#include "core/sink/resumable_file.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace quarry::sink {
namespace {

using Tag = Delivered::Tag;

TEST(ResumableFile, ChunksAreWholeUnitsOnceEightMibWait) {
    constexpr size_t kMib8 = 8388608;
    constexpr size_t kUnit = 262144;
    struct Case {
        size_t pending;
        size_t chunk;
    };
    const std::vector<Case> cases = {
        {0, 0},
        {kMib8 - 1, 0},
        {kMib8, kMib8},
        {kMib8 + 1, kMib8},
        {kMib8 + kUnit - 1, kMib8},
        {kMib8 + kUnit, kMib8 + kUnit},
        {47 * kUnit, 47 * kUnit},
        {47 * kUnit + kUnit - 1, 47 * kUnit},
    };
    for (const Case& c : cases) EXPECT_EQ(ResumableFile::chunk_size(c.pending), c.chunk) << c.pending;
}

std::string gunzip(const std::vector<uint8_t>& in) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    std::string out(1 << 20, '\0');
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
}

FileSetup csv_setup() {
    FileSetup s;
    s.cols = {"id", "note"};
    s.types = {Delivered::integer(8), Delivered::of(Tag::Text)};
    return s;
}

// A line cut at the end of a buffer is converted once the next buffer
// completes it; a last line without its end counts as it is.
TEST(ResumableFile, ACutLineWaitsForTheBufferThatCompletesIt) {
    ResumableFile file(csv_setup());
    std::vector<FileChunk> sent;
    const auto put = [&](FileChunk c) { sent.push_back(std::move(c)); };
    EXPECT_EQ(file.send("1\tab", put), 0u);
    EXPECT_EQ(file.send("cd\n2\t", put), 1u);
    EXPECT_EQ(file.send("x\\ty\n3\tz", put), 1u);
    EXPECT_EQ(file.end_lines(), 1u);
    EXPECT_TRUE(sent.empty());
    const FileChunk last = file.seal();
    EXPECT_EQ(last.offset, 0u);
    ASSERT_TRUE(last.total.has_value());
    EXPECT_EQ(*last.total, last.bytes.size());
    EXPECT_EQ(gunzip(last.bytes), "1,abcd\n2,x\ty\n3,z\n");
}

// A lane without rows still closes a valid file: an empty gzip member, a
// Parquet file without rows.
TEST(ResumableFile, AnEmptyFileIsStillAValidFile) {
    {
        ResumableFile file(csv_setup());
        const FileChunk last = file.seal();
        EXPECT_EQ(gunzip(last.bytes), "");
        EXPECT_EQ(last.total, last.bytes.size());
    }
    FileSetup s = csv_setup();
    s.parquet = true;
    ResumableFile file(std::move(s));
    const FileChunk last = file.seal();
    ASSERT_GE(last.bytes.size(), 8u);
    EXPECT_EQ(std::string(last.bytes.begin(), last.bytes.begin() + 4), "PAR1");
    EXPECT_EQ(std::string(last.bytes.end() - 4, last.bytes.end()), "PAR1");
    EXPECT_EQ(last.total, last.bytes.size());
}

}  // namespace
}  // namespace quarry::sink
