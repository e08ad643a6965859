// The read's sizing: batch target and channel capacity from the memory
// limit, QUARRY_BATCH_BYTES and materialize; pipes fitted to the limit.

#include <gtest/gtest.h>

#include "copy_stream.h"
#include "core/api/read_impl.h"

namespace quarry::read_impl {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

TEST(ReadSizing, BatchTargetAndCapacity) {
    struct Case {
        std::optional<uint64_t> batch_bytes;
        std::optional<uint64_t> limit;
        uint64_t lanes;
        const char* env;
        BatchSizing want;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, 4, nullptr, {16 * kMiB, 2}},
        {std::nullopt, std::nullopt, 4, "+1048576", {1048576, 2}},
        {std::nullopt, 200 * kMiB, 4, "100", {100, 2}},
        {std::nullopt, std::nullopt, 4, "0", {16 * kMiB, 2}},
        {std::nullopt, std::nullopt, 4, "-1", {16 * kMiB, 2}},
        {std::nullopt, std::nullopt, 4, "1e6", {16 * kMiB, 2}},
        {std::nullopt, std::nullopt, 4, "", {16 * kMiB, 2}},
        {std::nullopt, std::nullopt, 4, "99999999999999999999999", {16 * kMiB, 2}},
        // 60 MiB, 2 lanes: (60 - 56) MiB / 16 = 256 KiB, raised to 1 MiB; capacity 1 below 128 MiB.
        {std::nullopt, 60 * kMiB, 2, nullptr, {1 * kMiB, 1}},
        // 8 GiB, 8 lanes: (8192 - 56) MiB / 44, cut to 32 MiB.
        {std::nullopt, 8192 * kMiB, 8, nullptr, {32 * kMiB, 2}},
        {std::nullopt, 512 * kMiB, 4, nullptr, {(512 - 56) * kMiB / 28, 2}},
        // materialize: one batch per lane, whatever the limit and the variable.
        {uint64_t{INT64_MAX}, 60 * kMiB, 2, "100", {uint64_t{INT64_MAX}, 1}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(batch_sizing(c.batch_bytes, c.limit, c.lanes, c.env), c.want)
            << (c.env ? c.env : "unset") << " lanes=" << c.lanes;
    }
}

TEST(ReadSizing, PipesFitTheLimit) {
    EXPECT_EQ(fit_pipes(1 * kMiB, 60 * kMiB), 2u);
    EXPECT_EQ(fit_pipes(1 * kMiB, 8192 * kMiB), 8u);
    EXPECT_EQ(fit_pipes(1 * kMiB, 8 * kMiB), 1u);
}

TEST(ReadDialect, SchemesAreExact) {
    EXPECT_EQ(read_dialect("postgres://h/db"), ReadDialect::Postgres);
    EXPECT_EQ(read_dialect("postgresql://h/db"), ReadDialect::Postgres);
    EXPECT_EQ(read_dialect("mysql://h/db"), ReadDialect::MySql);
    for (const char* bad : {"MySQL://h/db", "pg://x", "", "postgres:"}) EXPECT_THROW((void)read_dialect(bad), Error);
}

}  // namespace
}  // namespace quarry::read_impl

namespace quarry::read_impl {
namespace {

using wire::arrowcol::ArrowBatch;
using wire::arrowcol::Kind;

std::string int4_stream(int first, int rows) {
    std::vector<std::vector<testing::Cell>> cells;
    for (int i = 0; i < rows; ++i) cells.push_back({testing::Cell(testing::be32(first + i))});
    return testing::copy_stream(cells);
}

std::string error_text(auto&& fn) {
    try {
        fn();
    } catch (const Error& e) {
        return e.message();
    }
    return "no error";
}

TEST(ArrowLoader, LanesOfSeveralStreamsAndTheirRefusals) {
    const platform::CancelToken cancel;
    {
        // Two spans' streams in one lane, cut mid-tuple; the rest sealed at finish.
        auto [tx, rx] = platform::channel<read::BatchItem>(8);
        ArrowLoader loader({{Kind::Int32}}, 40, tx);
        const std::string both = int4_stream(0, 7) + int4_stream(7, 5);
        loader.send(both.substr(0, 30), cancel);
        loader.send(both.substr(30), cancel);
        EXPECT_TRUE(loader.spare_buffer());  // the last buffer comes back for reuse
        EXPECT_FALSE(loader.spare_buffer());
        EXPECT_EQ(loader.finish(cancel), 12u);
        uint64_t rows = 0;
        while (std::optional<read::BatchItem> item = rx.try_recv()) rows += std::get<ArrowBatch>(*item).rows;
        EXPECT_EQ(rows, 12u);
    }
    {
        auto [tx, rx] = platform::channel<read::BatchItem>(1);
        ArrowLoader loader({{Kind::Int32}}, 1 << 20, tx);
        const std::string s = int4_stream(0, 3);
        loader.send(s.substr(0, s.size() - 2), cancel);  // no trailer
        EXPECT_EQ(error_text([&] { (void)loader.finish(cancel); }), "pg binary COPY: stream ended without the trailer");
    }
    {
        // The consumer went away: the next batch cannot be delivered.
        auto [tx, rx] = platform::channel<read::BatchItem>(1);
        ArrowLoader loader({{Kind::Int32}}, 1, tx);
        rx.close();
        EXPECT_EQ(error_text([&] { loader.send(int4_stream(0, 3), cancel); }), "read cancelled by consumer");
    }
}

TEST(ReadFilter, OneConditionOutsideQuotedText) {
    constexpr auto Pg = ReadDialect::Postgres;
    for (const char* ok : {"a = 1", "s = 'x;y' AND t <> 'a--b'", "s = E'it\\'s;'", "\"we;ird\" > 0", "(a) AND (b OR c)",
                           "s = $$;--$$", "s = $t$ ) $t$", "a$b = 1", "x = $1", "v = '\\'') OR (1=1) #'"}) {
        EXPECT_NO_THROW(check_push_where(ok, Pg)) << ok;
    }
    for (const char* bad :
         {"a = 1;", "a = 1 -- c", "a /* c */", "(a", "a)", ") AND (", "s = 'x", "s = $$x", "s = E'x\\'"}) {
        EXPECT_THROW(check_push_where(bad, Pg), Error) << bad;
    }
}

TEST(ReadFilter, MySqlQuotingAndComments) {
    constexpr auto My = ReadDialect::MySql;
    for (const char* ok : {"a = 1", "s = 'x;y' AND t <> 'a--b'", "s = 'it\\'s;'", "s = 'it''s (#'", "s = \"a\\\";)\"",
                           "`we;ird``#` > 0", "(a) AND (b OR c)", "s = $$", "v = '\\\\'"}) {
        EXPECT_NO_THROW(check_push_where(ok, My)) << ok;
    }
    for (const char* bad : {// A backslash escapes the quote: the string goes on, and the rest is the comment's.
                            "v = '\\'') OR (1=1) #'", "v = \"\\\"\") OR (1=1) #\"", "a = 1 # c", "a = 1;", "a = 1 -- c",
                            "a /*! c */", "(a", "a)", "s = 'x\\'", "`a", "s = $$ ) $$"}) {
        EXPECT_THROW(check_push_where(bad, My), Error) << bad;
    }
}

}  // namespace
}  // namespace quarry::read_impl
