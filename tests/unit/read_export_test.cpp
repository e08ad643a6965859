// A consumer of the read's Arrow C stream, written against the interface
// alone: the schema it describes, batches, the end, a failure that stays,
// and the ownership rules (release order, children moved out, double
// releases, arrays that outlive the stream, a release while the producer
// waits). Run under the sanitizers, a leak or a use after free fails it.

#include "core/api/read_export.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/api/read.h"
#include "platform/task.h"

namespace quarry::read {
namespace {

using wire::arrowcol::ArrowBatch;
using wire::arrowcol::ArrowCell;
using wire::arrowcol::BatchBuilder;
using wire::arrowcol::ColumnKind;
using wire::arrowcol::Kind;

const std::vector<ArrowField> kFields = {
    {"id", false, Kind::Int64, 0, 0},
    {"name", true, Kind::Text, 0, 0},
    {"amount", true, Kind::Decimal, 10, -2},
    {std::string("bad\0name", 8), true, Kind::Bool, 0, 0},
};

// A batch of `rows` rows; every third name is NULL.
ArrowBatch make_batch(int64_t first, size_t rows) {
    BatchBuilder b({{Kind::Int64}, {Kind::Text}, {Kind::Decimal, 10, 0}, {Kind::Bool}}, INT64_MAX);
    for (size_t i = 0; i < rows; ++i) {
        const int64_t id = first + static_cast<int64_t>(i);
        const std::string name = "n" + std::to_string(id);
        b.append_cell(0, ArrowCell{id});
        b.append_cell(1, i % 3 == 2 ? ArrowCell{} : ArrowCell{std::string_view(name)});
        b.append_cell(2, ArrowCell{static_cast<__int128>(id) * 100});
        b.append_cell(3, ArrowCell{id % 2 == 0});
        b.end_row();
    }
    return b.seal();
}

// A read whose producer sends `batches` of 10 rows, then an error or the end.
ReadHandle fake_read(int batches, bool fail, size_t capacity = 2) {
    auto [tx, rx] = platform::channel<BatchItem>(capacity);
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto task = platform::Task<void>::spawn(
        [tx = std::move(tx), done, batches, fail](const platform::CancelToken& token) mutable {
            for (int i = 0; i < batches; ++i) {
                if (tx.send(BatchItem(make_batch(i * 10, 10)), token) != platform::QueueStatus::Ok) return;
            }
            if (fail) (void)tx.send(BatchItem(Error::transfer("lane failed: boom")), token);
            done->store(true);
            tx.close();
        });
    return ReadHandle(kFields, std::move(rx), std::move(task), std::move(done));
}

struct StreamOwner {
    ArrowArrayStream* stream;
    ~StreamOwner() {
        if (stream->release != nullptr) stream->release(stream);
        std::free(stream);
    }
};

template <class T>
T value_at(const ArrowArray* a, size_t buffer, size_t i) {
    T v;
    std::memcpy(&v, static_cast<const uint8_t*>(a->buffers[buffer]) + i * sizeof(T), sizeof(T));
    return v;
}

TEST(ReadExport, SchemaDescribesTheColumnsAndOwnsItsTexts) {
    StreamOwner s{export_stream(fake_read(0, false))};
    ArrowSchema one{};
    ArrowSchema two{};
    ASSERT_EQ(s.stream->get_schema(s.stream, &one), 0);
    ASSERT_EQ(s.stream->get_schema(s.stream, &two), 0);
    EXPECT_STREQ(one.format, "+s");
    EXPECT_EQ(one.name, nullptr);
    EXPECT_EQ(one.flags, 0);
    ASSERT_EQ(one.n_children, 4);
    const char* formats[] = {"l", "u", "d:10,-2", "b"};
    const char* names[] = {"id", "name", "amount", ""};
    const int64_t flags[] = {0, ARROW_FLAG_NULLABLE, ARROW_FLAG_NULLABLE, ARROW_FLAG_NULLABLE};
    for (int i = 0; i < 4; ++i) {
        EXPECT_STREQ(one.children[i]->format, formats[i]);
        EXPECT_STREQ(one.children[i]->name, names[i]);
        EXPECT_EQ(one.children[i]->flags, flags[i]);
    }
    // A consumer may move children out and release the parent first: each
    // moved child keeps its own texts until its own release.
    ArrowSchema decimal = *one.children[2];
    one.children[2]->release = nullptr;
    ArrowSchema name = *one.children[1];
    one.children[1]->release = nullptr;
    one.children[0]->release(one.children[0]);  // one released in place first
    EXPECT_EQ(one.children[0]->release, nullptr);
    one.release(&one);
    EXPECT_EQ(one.release, nullptr);
    EXPECT_STREQ(decimal.format, "d:10,-2");
    EXPECT_STREQ(decimal.name, "amount");
    EXPECT_STREQ(name.format, "u");
    EXPECT_STREQ(name.name, "name");
    decimal.release(&decimal);
    EXPECT_EQ(decimal.release, nullptr);
    name.release(&name);
    // The other schema is independent, and outlives the stream.
    const auto release_stream = s.stream->release;
    release_stream(s.stream);
    release_stream(s.stream);  // a second release does nothing
    EXPECT_STREQ(two.children[1]->name, "name");
    two.release(&two);
}

TEST(ReadExport, BatchesThenTheEndWithMovedChildrenAndLateReleases) {
    StreamOwner s{export_stream(fake_read(3, false))};
    std::vector<ArrowArray> arrays(3);
    for (ArrowArray& a : arrays) ASSERT_EQ(s.stream->get_next(s.stream, &a), 0);
    ArrowArray end{};
    end.release = reinterpret_cast<void (*)(ArrowArray*)>(1);  // must be overwritten
    ASSERT_EQ(s.stream->get_next(s.stream, &end), 0);
    EXPECT_EQ(end.release, nullptr);
    EXPECT_EQ(end.length, 0);
    ASSERT_EQ(s.stream->get_next(s.stream, &end), 0);  // the end again
    EXPECT_EQ(end.release, nullptr);

    const ArrowArray& a = arrays[1];
    EXPECT_EQ(a.length, 10);
    EXPECT_EQ(a.null_count, 0);
    EXPECT_EQ(a.n_buffers, 1);
    EXPECT_EQ(a.buffers[0], nullptr);
    ASSERT_EQ(a.n_children, 4);
    EXPECT_EQ(a.children[0]->n_buffers, 2);
    EXPECT_EQ(a.children[1]->n_buffers, 3);
    EXPECT_EQ(a.children[0]->buffers[0], nullptr);  // no NULL: no bitmap
    EXPECT_EQ(a.children[1]->null_count, 3);        // rows 2, 5, 8
    EXPECT_EQ(value_at<int64_t>(a.children[0], 1, 4), 14);
    EXPECT_EQ(static_cast<int64_t>(value_at<__int128>(a.children[2], 1, 3)), 1300);

    // Move the text child out, release the parent, then read the child.
    ArrowArray moved = *arrays[0].children[1];
    arrays[0].children[1]->release = nullptr;
    const auto release_array = arrays[0].release;
    release_array(&arrays[0]);
    release_array(&arrays[0]);  // a second release does nothing
    // The stream goes before the remaining arrays: they do not depend on it.
    s.stream->release(s.stream);
    const auto* offsets = static_cast<const int32_t*>(moved.buffers[1]);
    const auto* bytes = static_cast<const char*>(moved.buffers[2]);
    EXPECT_EQ(std::string(bytes + offsets[1], bytes + offsets[2]), "n1");
    moved.release(&moved);
    for (size_t i = 1; i < arrays.size(); ++i) arrays[i].release(&arrays[i]);
}

TEST(ReadExport, AFailureStaysTheStreamsError) {
    StreamOwner s{export_stream(fake_read(1, true))};
    ArrowArray a{};
    ASSERT_EQ(s.stream->get_next(s.stream, &a), 0);
    a.release(&a);
    EXPECT_EQ(s.stream->get_last_error(s.stream), nullptr);
    ArrowArray untouched{};
    untouched.length = 77;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(s.stream->get_next(s.stream, &untouched), EIO);
        EXPECT_EQ(untouched.length, 77);
        EXPECT_STREQ(s.stream->get_last_error(s.stream), "transfer: lane failed: boom");
    }
}

TEST(ReadExport, ReleaseWhileTheProducerWaitsCancelsIt) {
    // Capacity 1 and many batches: the producer blocks on the full channel
    // until the release closes it; the release then joins it.
    StreamOwner s{export_stream(fake_read(1000, false, 1))};
    ArrowArray a{};
    ASSERT_EQ(s.stream->get_next(s.stream, &a), 0);
    s.stream->release(s.stream);
    EXPECT_EQ(s.stream->release, nullptr);
    EXPECT_EQ(value_at<int64_t>(a.children[0], 1, 9), 9);
    a.release(&a);
}

TEST(ReadExport, AStreamThatEndsBeforeTheScanCompletedSaysSo) {
    auto [tx, rx] = platform::channel<BatchItem>(1);
    tx.close();  // the producer went away without marking the scan complete
    ReadHandle handle(kFields, std::move(rx), platform::Task<void>(), std::make_shared<std::atomic<bool>>(false));
    StreamOwner s{export_stream(std::move(handle))};
    ArrowArray a{};
    EXPECT_EQ(s.stream->get_next(s.stream, &a), EIO);
    EXPECT_STREQ(s.stream->get_last_error(s.stream), "transfer: read: stream ended before the scan completed");
}

}  // namespace
}  // namespace quarry::read
