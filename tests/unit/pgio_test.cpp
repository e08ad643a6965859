// The buffered halves of the wire client over an in-memory stream.

#include "core/wire/pg/pgio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/socket.h"

namespace quarry::wire::walsender {
namespace {

// Records every write; serves reads from `input`, at most `step` bytes each.
class MemoryStream final : public platform::ByteStream {
public:
    size_t read_some(std::span<uint8_t> buf) override {
        const size_t n = std::min({buf.size(), input.size() - pos, step});
        std::copy_n(input.begin() + static_cast<long>(pos), n, buf.begin());
        pos += n;
        return n;
    }
    size_t write_some(std::span<const uint8_t> buf) override {
        writes.emplace_back(buf.begin(), buf.end());
        return buf.size();
    }
    void flush() override {}

    std::string input;
    size_t pos = 0;
    size_t step = SIZE_MAX;
    std::vector<std::string> writes;
};

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(PgWriteBuffer, EmptyPiecesLargeBodiesAndOrder) {
    MemoryStream stream;
    WriteBuffer w(stream, 8);
    w.write(bytes(std::string_view("c\0\0\0\4", 5)));
    w.write({});  // an empty body, as CopyDone has: no data pointer at all
    w.flush();
    ASSERT_EQ(stream.writes.size(), 1u);
    EXPECT_EQ(stream.writes[0], std::string("c\0\0\0\4", 5));

    // The buffered bytes leave first; a piece as large as the buffer goes straight out.
    stream.writes.clear();
    w.write(bytes("ab"));
    w.write(bytes("0123456789"));
    w.write(bytes("xy"));
    w.flush();
    EXPECT_EQ(stream.writes, (std::vector<std::string>{"ab", "0123456789", "xy"}));
}

TEST(PgReadBuffer, ExactReadsAcrossRefillsAndPastTheBuffer) {
    MemoryStream stream;
    stream.input = "0123456789abcdefghij";
    stream.step = 3;
    ReadBuffer r(stream, 4);
    std::string got(2, '\0');
    r.read_exact({reinterpret_cast<uint8_t*>(got.data()), got.size()});
    EXPECT_EQ(got, "01");
    got.assign(12, '\0');  // the rest of the buffer, then reads straight into `got`
    r.read_exact({reinterpret_cast<uint8_t*>(got.data()), got.size()});
    EXPECT_EQ(got, "23456789abcd");
    got.assign(9, '\0');
    try {
        r.read_exact({reinterpret_cast<uint8_t*>(got.data()), got.size()});
        ADD_FAILURE() << "read past the end";
    } catch (const platform::IoError& e) {
        EXPECT_TRUE(e.eof());
    }
}

}  // namespace
}  // namespace quarry::wire::walsender
