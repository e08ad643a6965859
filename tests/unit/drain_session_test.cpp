#include "core/logbased/drain_session.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/logbased/residue_plan.h"
#include "core/logbased/window.h"

#include "row_image.h"
#include "scoped_env.h"

namespace quarry::logbased {
namespace {

using testing::row_image;
using testing::ScopedEnv;

TableName name(const char* n) { return std::make_shared<const std::string>(n); }
StreamOp ins(const std::string& v) { return stream_op::Insert{row_image({v})}; }
std::string first_cell(const TxEntry& e) {
    const auto& row = std::get<stream_op::Insert>(e.op).row;
    const auto b = row.cell(0).bytes;
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// A change weighs its entry, its images as the heap holds them and what the
// collapse keeps of it; the heap rounds each allocation.
TEST(StreamOpWeight, CountsTheEntryItsImagesAndWhatTheCollapseKeeps) {
    const struct {
        uint64_t asked;
        uint64_t taken;
    } chunks[] = {{0, 32}, {1, 32}, {24, 32}, {25, 48}, {40, 48}, {100, 112}, {4096, 4112}};
    for (const auto& c : chunks) EXPECT_EQ(heap_chunk(c.asked), c.taken) << c.asked;

    const uint64_t small = weight(ins("abcd"));
    EXPECT_GE(small, sizeof(TxEntry) + 4 + 12);
    EXPECT_EQ(weight(ins(std::string(1000, 'x'))) - small, heap_chunk(1000 + 16) - heap_chunk(4 + 16));
    const wire::pgoutput::Tuple old = row_image({"x", "-"});
    EXPECT_EQ(weight(StreamOp{stream_op::Update{row_image({"ab"}), old}}),
              weight(StreamOp{stream_op::Update{row_image({"ab"}), std::nullopt}}) + weight(old));
    EXPECT_EQ(weight(StreamOp{stream_op::Delete{row_image({"ab"})}}),
              weight(StreamOp{stream_op::Insert{row_image({"ab"})}}));
    EXPECT_EQ(weight(StreamOp{stream_op::Truncate{}}), sizeof(TxEntry));
}

// The heap the process holds now (glibc's count of bytes in allocated
// chunks, those it mapped on their own included).
uint64_t heap_in_use() {
    const auto m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// Which form the images of a case are made in: the cells apart from their
// bytes, the bytes in one allocation with its count (as the PostgreSQL
// decoder renders binary cells), or both in one block (as the binary-log
// decoder makes them).
bool g_packed = false;

// A row image as the decoders make them: text cells, "~" for an
// unchanged-TOAST cell and "-" for NULL.
wire::pgoutput::Tuple image(const std::vector<std::string>& cells) {
    namespace pgo = wire::pgoutput;
    std::string buf;
    std::vector<pgo::CellSpan> spans;
    for (const auto& c : cells) {
        if (c == "~" || c == "-") {
            spans.push_back({c == "~" ? pgo::CellKind::Unchanged : pgo::CellKind::Null, 0, 0});
            continue;
        }
        spans.push_back({pgo::CellKind::Value, uint32_t(buf.size()), uint32_t(c.size())});
        buf += c;
    }
    const std::span<const uint8_t> bytes{reinterpret_cast<const uint8_t*>(buf.data()), buf.size()};
    if (g_packed) return pgo::Tuple::packed(spans, bytes);
    return {std::move(spans), wire::SharedBytes::copy_of(bytes)};
}

// What a transaction's changes weigh covers what they hold on the heap: as
// buffered entries, and as their window once collapsed and planned for the
// apply (the residue of updates that left a value unchanged included), so
// that windows measured by weight keep memory within the setting.
TEST(StreamOpWeight, CoversWhatTheChangesAndTheirWindowHold) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator keeps its own books: mallinfo2 does not see what these changes hold";
#endif
    const auto table = name("public.t");
    auto layout = std::make_shared<Layout>();
    layout->columns = {"id", "n", "big"};
    layout->type_ids = {20, 20, 25};
    layout->key_columns = {"id"};
    layout->key_idx = {0};
    const std::string text(200, 'x');
    const struct {
        const char* what;
        std::function<StreamOp(const std::string& id)> change;
    } cases[] = {
        {"insert",
         [&](const std::string& id) {
             return StreamOp{stream_op::Insert{image({id, "7", text})}};
         }},
        {"update leaving a value unchanged",
         [](const std::string& id) {
             return StreamOp{stream_op::Update{image({id, "8", "~"}), std::nullopt}};
         }},
        {"update changing the key, leaving a value unchanged",
         [](const std::string& id) {
             return StreamOp{stream_op::Update{image({id + "0", "8", "~"}), image({id, "-", "-"})}};
         }},
        {"update with both whole images",
         [&](const std::string& id) {
             return StreamOp{stream_op::Update{image({id, "8", text}), image({id, "7", text})}};
         }},
        {"delete",
         [](const std::string& id) {
             return StreamOp{stream_op::Delete{image({id, "-", "-"})}};
         }},
    };
    constexpr int kChanges = 20000;
    for (const bool packed : {false, true}) {
        g_packed = packed;
        for (const bool changelog : {false, true}) {
            for (const auto& c : cases) {
                const uint64_t before = heap_in_use();
                uint64_t weighed = 0;
                uint64_t held_most = 0;
                {
                    TxEntries entries;
                    for (int i = 1; i <= kChanges; ++i) {
                        StreamOp op = c.change(std::to_string(1000000 + i));
                        weighed += weight(op, !changelog);
                        entries.push_back(TxEntry{table, std::move(op)});
                    }
                    held_most = heap_in_use() - before;
                    Bodies bodies;
                    bodies.add(std::move(entries), changelog, [&](const std::string&) { return layout; });
                    held_most = std::max(held_most, heap_in_use() - before);
                    const WindowTables sealed = std::move(bodies).seal(changelog);
                    if (!changelog) {
                        const auto& part = std::get<ReplicaTables>(sealed).tables.at(*table);
                        const ResiduePlan plan = ResiduePlan::make(part.body, *layout);
                        held_most = std::max(held_most, heap_in_use() - before);
                    }
                }
                const char* form = packed ? " (one block)" : " (cells apart)";
                EXPECT_LE(held_most, weighed) << c.what << (changelog ? " (change log)" : "") << form;
                // Counted closely enough that windows are not needlessly small.
                EXPECT_GE(held_most, weighed / 3) << c.what << (changelog ? " (change log)" : "") << form;
            }
        }
    }
    g_packed = false;
}

TEST(TxBufLimit, Table) {
    const struct {
        const char* value;
        uint64_t want;
    } cases[] = {{nullptr, 268435456},         {"0", 268435456},    {"abc", 268435456}, {"-5", 268435456},
                 {"\xff", 268435456},          {"512m", 536870912}, {" 64K ", 65536},   {"+2G", 2147483648ULL},
                 {"99999999999G", UINT64_MAX}, {"2M", 2097152}};
    for (const auto& c : cases) {
        ScopedEnv env("QUARRY_TX_BUF_BYTES", c.value);
        EXPECT_EQ(tx_buf_limit(), c.want) << (c.value ? c.value : "(unset)");
    }
}

TEST(TxTooBig, ExactText) {
    EXPECT_EQ(tx_too_big("public.t", 3 * 1048576 + 5, 2 * 1048576).message(),
              "log_based: one transaction's changes for public.t have buffered 3 MiB (QUARRY_TX_BUF_BYTES = 2 "
              "MiB) \u2014 Postgres ships a transaction whole, so it cannot land in parts, and continuing would "
              "OOM. Split the write on the source, or raise QUARRY_TX_BUF_BYTES (bytes, or a K/M/G suffix) if "
              "this process really has that much memory. The watermark is untouched: the next run re-reads the "
              "transaction.");
}

TEST(StreamBuffers, CommitKeepsArrivalOrderAcrossBlocksAndShares) {
    DrainSession s;
    const TableName t = name("public.t");
    s.begin_stream(10);
    s.buffer_streamed(10, t, ins("a"), 10, UINT64_MAX);
    s.begin_stream(20);
    s.buffer_streamed(20, t, ins("x"), 20, UINT64_MAX);
    s.begin_stream(10);  // a second block of the same transaction keeps the first block's rows
    s.buffer_streamed(10, t, ins("b"), 10, UINT64_MAX);
    EXPECT_EQ(s.stream_bytes, 3 * weight(ins("a")));

    auto [entries, w] = s.take_stream(10);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(first_cell(entries[0]), "a");
    EXPECT_EQ(first_cell(entries[1]), "b");
    EXPECT_EQ(entries[0].table.get(), t.get());  // the name is shared, not copied
    EXPECT_EQ(w, 2 * weight(ins("a")));
    EXPECT_EQ(s.stream_bytes, weight(ins("x")));
    EXPECT_FALSE(s.streams.contains(10));

    auto [none, zero] = s.take_stream(99);  // unknown id: an empty commit
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(zero, 0u);
}

TEST(StreamBuffers, SubtransactionAbortDropsOnlyItsRows) {
    ScopedEnv debug("QUARRY_DEBUG", "1");
    DrainSession s;
    const TableName t = name("public.t");
    s.begin_stream(5);
    s.buffer_streamed(5, t, ins("top"), 5, UINT64_MAX);
    s.buffer_streamed(5, t, ins("sub7"), 7, UINT64_MAX);
    s.buffer_streamed(5, t, ins("sub8"), 8, UINT64_MAX);
    const uint64_t before = s.stream_bytes;

    ::testing::internal::CaptureStderr();
    s.abort_stream(5, 7, true);
    s.abort_stream(5, 9, true);    // matches nothing: drops and prints nothing
    s.abort_stream(77, 77, true);  // unknown transaction: ignored
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[log_based] stream 5: subtransaction 7 rolled back, dropped 1 of 3 buffered rows\n");
    EXPECT_EQ(s.stream_bytes, before - weight(ins("sub7")));

    ASSERT_EQ(s.streams.at(5).size(), 2u);
    auto [entries, w] = s.take_stream(5);
    EXPECT_EQ(first_cell(entries[0]), "top");
    EXPECT_EQ(first_cell(entries[1]), "sub8");
}

TEST(StreamBuffers, WholeAbortRemovesTheListAndCountsTruncates) {
    DrainSession s;
    const TableName t = name("public.t");
    s.begin_stream(5);
    s.buffer_streamed(5, t, ins("a"), 5, UINT64_MAX);
    s.buffer_streamed(5, t, StreamOp{stream_op::Truncate{}}, 6, UINT64_MAX);
    ::testing::internal::CaptureStderr();
    s.abort_stream(5, 5, true);
    s.abort_stream(6, 6, false);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[log_based] stream 5: subtransaction 5 rolled back, dropped 2 of 2 buffered rows\n");
    EXPECT_TRUE(s.streams.empty());
    EXPECT_EQ(s.stream_bytes, 0u);
    EXPECT_TRUE(s.take_stream(5).first.empty());
}

TEST(StreamBuffers, LimitCoversAllOpenStreamsAndIsStrict) {
    DrainSession s;
    const uint64_t w = weight(ins("a"));
    s.begin_stream(1);
    s.begin_stream(2);
    s.buffer_streamed(1, name("public.one"), ins("a"), 1, 2 * w);
    s.buffer_streamed(2, name("public.two"), ins("a"), 2, 2 * w);  // equal to the limit: accepted
    try {
        s.buffer_streamed(2, name("public.three"), ins("a"), 2, 2 * w);
        FAIL() << "no refusal";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Transfer);
        EXPECT_NE(e.message().find("changes for public.three have buffered 0 MiB"), std::string::npos);
    }
    EXPECT_EQ(s.stream_bytes, 3 * w);  // the weight stays counted, the change is not buffered
    EXPECT_EQ(s.streams.at(2).size(), 1u);
}

TEST(StreamBuffers, AMissingListIsAnErrorNotACrash) {
    DrainSession s;
    EXPECT_THROW(s.buffer_streamed(3, name("public.t"), ins("a"), 3, UINT64_MAX), Error);
}

}  // namespace
}  // namespace quarry::logbased
