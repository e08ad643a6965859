/*
 * Tests the Parquet writer from its run-length encoder up to whole files. Files are written into a
 * byte vector, then the footer is read back and checked; two helpers also decode the offset index
 * and the column index straight from the file bytes to see where pages end and what bounds they
 * carry. The calls follow a fixed order: begin a row group, write and close its columns, end the
 * row group, close the writer. Further tests break that order, or pass mismatched data, and expect
 * ParquetError.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/parquet/metadata.h"
#include "platform/parquet/parquet_error.h"
#include "platform/parquet/rle.h"
#include "platform/parquet/thrift_compact.h"
#include "platform/parquet/writer.h"

namespace quarry::platform::parquet {
namespace {

std::shared_ptr<const Schema> schema_of(std::vector<Field> fields) {
    return std::make_shared<const Schema>(Schema::make("schema", std::move(fields)));
}

// The length matters only for FixedLenByteArray columns; the other types leave it at 0.
Field field(std::string name, PhysicalType type, LogicalType logical = {}, int32_t length = 0) {
    Field f;
    f.name = std::move(name);
    f.type = type;
    f.logical = logical;
    f.type_length = length;
    return f;
}

// The raw memory of a value, used as the expected text of a statistic. Parquet stores these little
// endian, so the comparison relies on a little-endian host.
template <class T>
std::string plain(T v) {
    return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

// Two parallel lists with one entry per data page, in page order.
struct Pages {
    std::vector<int64_t> first_rows;
    std::vector<int32_t> sizes;
};

// The offset index of a column chunk, decoded from the file bytes.
Pages offset_index(const std::vector<uint8_t>& file, const ColumnChunkMeta& c) {
    Pages p;
    // Both optionals are dereferenced unchecked, so the chunk must have an offset index.
    thrift::Reader r(std::span<const uint8_t>(file).subspan(*c.offset_index_offset, *c.offset_index_length));
    r.enter_struct();
    auto f = r.next_field();
    EXPECT_EQ(f.id, 1);
    const auto h = r.read_list();
    for (size_t i = 0; i < h.size; ++i) {
        r.enter_struct();
        for (auto g = r.next_field(); g.type != thrift::Type::Stop; g = r.next_field()) {
            // In a page location, field 2 is the page's compressed size and field 3 its first row,
            // counted from the start of the row group. Field 1, the file offset, is skipped.
            if (g.id == 2) {
                p.sizes.push_back(r.read_i32());
            } else if (g.id == 3) {
                p.first_rows.push_back(r.read_i64());
            } else {
                r.skip(g.type);
            }
        }
        r.leave_struct();
    }
    return p;
}

TEST(ParquetRle, EncodesRunsAndBitPackedGroupsAsTheFormatSays) {
    // 100 equal levels: one RLE run, header 100 << 1 as a varint, value byte.
    std::vector<uint8_t> out;
    // 100 << 1 is 200, which needs two varint bytes: the low seven bits 0x48 with the continuation
    // bit give 0xC8, then 0x01.
    std::vector<uint8_t> ones(100, 1);
    rle_encode(ones, 1, out);
    EXPECT_EQ(out, (std::vector<uint8_t>{0xC8, 0x01, 0x01}));
    // 0..7 at width 3: one bit-packed group, LSB first (the format's example).
    out.clear();
    // The header 0x03 is one group shifted left by one, with the low bit marking bit packing.
    // Eight values of three bits fill exactly three bytes.
    std::vector<uint32_t> seq{0, 1, 2, 3, 4, 5, 6, 7};
    rle_encode(seq, 3, out);
    EXPECT_EQ(out, (std::vector<uint8_t>{0x03, 0x88, 0xC6, 0xFA}));
    // Mixed: 3 values bit-packed (padded to a group), then a run of 9 sevens.
    out.clear();
    // Five of the nine sevens complete the first group of eight. The four left are too few for
    // another full group, so they are padded into a second one.
    std::vector<uint32_t> mixed{1, 2, 3, 7, 7, 7, 7, 7, 7, 7, 7, 7};
    rle_encode(mixed, 3, out);
    // The first group holds 1 2 3 7 7 7 7 7; the rest (one 7) is a group too.
    EXPECT_EQ(out[0], 0x05);  // two groups
    // One header byte, then two groups of three bytes each: 7 bytes in all.
    EXPECT_EQ(out.size(), 1u + 2 * 3);
    // A maximum of 0 still gets one bit, so the width is never 0 here.
    EXPECT_EQ(bit_width_for(0), 1);
    EXPECT_EQ(bit_width_for(1), 1);
    EXPECT_EQ(bit_width_for(2), 2);
    EXPECT_EQ(bit_width_for(255), 8);
}

// Reads `n` values of the RLE / bit-packing hybrid back, as a reader does.
std::vector<uint32_t> rle_decode(const std::vector<uint8_t>& in, int width, size_t n) {
    // Each round reads a varint header whose low bit selects the kind of run and whose other bits
    // give its length. Reads go through at(), so a truncated stream throws instead of running past
    // the end.
    std::vector<uint32_t> out;
    size_t at = 0;
    auto varint = [&] {
        uint64_t v = 0;
        for (int shift = 0;; shift += 7) {
            const uint8_t b = in.at(at++);
            v |= static_cast<uint64_t>(b & 0x7F) << shift;
            if ((b & 0x80) == 0) return v;
        }
    };
    while (out.size() < n) {
        const uint64_t header = varint();
        if ((header & 1) == 0) {
            uint32_t value = 0;
            // A repeated value is stored once, little endian, in as many whole bytes as the width
            // needs: width 9 takes 2 bytes.
            for (int b = 0; b < (width + 7) / 8; ++b) value |= static_cast<uint32_t>(in.at(at++)) << (8 * b);
            out.insert(out.end(), header >> 1, value);
        } else {
            // Bit-packed lengths count groups of eight values, so header 0x05 announces 16 values.
            const size_t values = 8 * (header >> 1);
            for (size_t i = 0; i < values; ++i) {
                uint32_t value = 0;
                for (int bit = 0; bit < width; ++bit) {
                    // Value i starts at bit i * width, least significant bit first. At width 3,
                    // value 2 covers bits 6 to 8 and so crosses from the first byte into the
                    // second.
                    const size_t pos = i * static_cast<size_t>(width) + static_cast<size_t>(bit);
                    value |= static_cast<uint32_t>((in.at(at + pos / 8) >> (pos % 8)) & 1) << bit;
                }
                out.push_back(value);
            }
            // Eight values of width bits are width bytes per group.
            at += (header >> 1) * static_cast<size_t>(width);
        }
    }
    // The last group may be padded up to eight values, so the surplus is cut off. The encoding
    // does not store the true count, which the caller must supply.
    out.resize(n);
    return out;
}

TEST(ParquetRle, ReadsBackAtEveryWidth) {
    // The fixed seed makes a failing round repeat on the next run.
    std::mt19937 rng(5);
    for (int width = 1; width <= 32; ++width) {
        // The limit is 64 bits wide so that limit + 1 below is 2^32 at width 32; in 32 bits it
        // would wrap to 0 and the modulo would divide by zero.
        const uint64_t limit = width == 32 ? UINT32_MAX : (uint64_t{1} << width) - 1;
        for (int round = 0; round < 20; ++round) {
            // Stretches of distinct values between runs of equal ones.
            std::vector<uint32_t> v;
            // n can be 0, which covers empty input. The last run may overshoot n, so the check
            // below uses v.size().
            const size_t n = rng() % 300;
            while (v.size() < n) {
                const auto x = static_cast<uint32_t>(rng() % (limit + 1));
                // About one draw in four adds a run of 1 to 20 equal values, the others a single
                // value.
                v.insert(v.end(), rng() % 4 == 0 ? 1 + rng() % 20 : 1, x);
            }
            std::vector<uint8_t> out;
            rle_encode(v, width, out);
            ASSERT_EQ(rle_decode(out, width, v.size()), v) << "width " << width;
        }
    }
}

TEST(ParquetMetadata, EncodesAndDecodesEveryField) {
    FileMetadata m;
    m.version = 1;
    m.num_rows = 7;
    m.created_by = "test";
    // The second key has no value at all, which must come back as nullopt and not as an empty
    // text.
    m.key_value_metadata = {{"k", "v"}, {"only", std::nullopt}};
    SchemaElement root;
    root.name = "schema";
    // The schema is a flat list in which the root claims the next two elements as children. That
    // is why leaves() later gives the indices 1 and 2.
    root.num_children = 2;
    SchemaElement a;
    a.name = "a";
    a.type = PhysicalType::FixedLenByteArray;
    a.type_length = 16;
    a.repetition = Repetition::Optional;
    a.converted_type = static_cast<int32_t>(ConvertedType::Decimal);
    a.scale = 2;
    a.precision = 20;
    a.field_id = -4;
    a.logical = LogicalType::decimal(20, 2);
    SchemaElement b;
    b.name = "b";
    b.type = PhysicalType::Int64;
    b.repetition = Repetition::Optional;
    b.logical = LogicalType::timestamp(true, TimeUnit::Nanos);
    m.schema = {root, a, b};
    m.column_orders = {1, 1};
    RowGroupMeta g;
    g.num_rows = 7;
    g.total_byte_size = 100;
    g.file_offset = 4;
    g.total_compressed_size = 90;
    g.ordinal = 0;
    ColumnChunkMeta c;
    c.file_offset = 4;
    c.type = PhysicalType::Int64;
    c.encodings = {Encoding::Plain, Encoding::Rle, Encoding::RleDictionary};
    c.path = {"b"};
    c.codec = Codec::Zstd;
    c.num_values = 7;
    c.total_compressed_size = 90;
    c.total_uncompressed_size = 100;
    c.data_page_offset = 30;
    c.dictionary_page_offset = 4;
    c.offset_index_offset = 200;
    c.offset_index_length = 10;
    c.column_index_offset = 150;
    c.column_index_length = 50;
    Statistics s;
    s.min_value = plain<int64_t>(-1);
    s.max_value = plain<int64_t>(9);
    s.null_count = 2;
    s.is_min_value_exact = true;
    // An explicit false must survive as false, distinct from a flag that was never set.
    s.is_max_value_exact = false;
    s.nan_count = 0;
    c.statistics = s;
    c.encoding_stats = {{PageType::DictionaryPage, Encoding::Plain, 1},
                        {PageType::DataPage, Encoding::RleDictionary, 3}};
    // The chunk is stored twice and the checks look at the second copy, so they also show that the
    // decoder stopped at the right byte after the first.
    g.columns = {c, c};
    m.row_groups = {g};

    std::vector<uint8_t> bytes;
    // Only the Thrift struct is encoded here, without the length and magic that follow it in a
    // file.
    encode_file_metadata(m, bytes);
    const FileMetadata d = decode_file_metadata(bytes);
    EXPECT_EQ(d.version, 1);
    EXPECT_EQ(d.num_rows, 7);
    EXPECT_EQ(d.created_by, "test");
    ASSERT_EQ(d.key_value_metadata.size(), 2u);
    EXPECT_EQ(d.key_value_metadata[1].value, std::nullopt);
    ASSERT_EQ(d.schema.size(), 3u);
    EXPECT_EQ(d.schema[1].field_id, -4);
    EXPECT_EQ(d.schema[1].logical, LogicalType::decimal(20, 2));
    EXPECT_EQ(d.schema[1].type_length, 16);
    EXPECT_EQ(d.schema[2].logical, LogicalType::timestamp(true, TimeUnit::Nanos));
    EXPECT_EQ(d.leaves(), (std::vector<size_t>{1, 2}));
    EXPECT_EQ(d.column_orders, (std::vector<uint8_t>{1, 1}));
    ASSERT_EQ(d.row_groups.size(), 1u);
    const auto& dc = d.row_groups[0].columns[1];
    EXPECT_EQ(d.row_groups[0].ordinal, 0);
    EXPECT_EQ(dc.encodings, c.encodings);
    EXPECT_EQ(dc.dictionary_page_offset, 4);
    EXPECT_EQ(dc.column_index_length, 50);
    ASSERT_TRUE(dc.statistics);
    EXPECT_EQ(dc.statistics->min_value, plain<int64_t>(-1));
    EXPECT_EQ(dc.statistics->is_max_value_exact, false);
    EXPECT_EQ(dc.statistics->null_count, 2);
    ASSERT_EQ(dc.encoding_stats.size(), 2u);
    EXPECT_EQ(dc.encoding_stats[1].count, 3);
}

TEST(ParquetMetadata, RefusesWhatIsNotAFooter) {
    // The four bytes before the closing magic are the footer length, little endian, here 3. The
    // footer itself, 0x15 0x02 0x00, is a well-formed struct that sets field 1 to 1 and stops.
    const std::vector<uint8_t> junk{'P', 'A', 'R', '1', 0x15, 0x02, 0x00, 3, 0, 0, 0, 'P', 'A', 'R', '1'};
    EXPECT_EQ(footer_length(junk), 3u);
    EXPECT_THROW((void)read_file_metadata(junk), ParquetError);  // lacks the required fields
    // Too short to hold a length and a magic, and below it a wrong closing magic: both give no
    // length instead of throwing.
    EXPECT_EQ(footer_length(std::vector<uint8_t>{'P', 'A', 'R'}), std::nullopt);
    EXPECT_EQ(footer_length(std::vector<uint8_t>{0, 0, 0, 0, 'P', 'A', 'R', '2'}), std::nullopt);
    // The length claims 200 bytes, but the whole input has only 12.
    EXPECT_THROW((void)read_file_metadata(std::vector<uint8_t>{'P', 'A', 'R', '1', 200, 0, 0, 0, 'P', 'A', 'R', '1'}),
                 ParquetError);
}

// Gives each test a byte vector as its output file and helpers to open a writer on it. A test may
// open several writers one after another, but not side by side, since they share the vector.
class WriterTest : public ::testing::Test {
protected:
    // Receives the output of the current writer through its sink; open() empties it, so a result
    // needed later must be copied first.
    std::vector<uint8_t> file;
    std::unique_ptr<FileWriter> open(std::vector<Field> fields, WriterProps props = {}) {
        file.clear();
        return std::make_unique<FileWriter>(std::make_unique<VectorSink>(file), schema_of(std::move(fields)),
                                            std::make_shared<const WriterProps>(props));
    }
    // A file of one row group of the one column that `write` fills; its footer.
    template <class Write>
    FileMetadata one_column_file(Field f, WriterProps props, Write&& write) {
        // The footer is written by close(), so reading it back has to come last.
        auto w = open({std::move(f)}, props);
        w->begin_row_group();
        auto& c = w->next_column();
        write(c);
        c.close();
        w->end_row_group();
        w->close();
        return read_file_metadata(file);
    }
};

TEST_F(WriterTest, WritesNothingUntilTheFirstRowGroupOrTheClose) {
    auto w = open({field("a", PhysicalType::Int64)});
    // Opening alone puts out no bytes, not even the leading magic.
    EXPECT_TRUE(file.empty());
    w->close();
    const FileMetadata m = read_file_metadata(file);
    EXPECT_EQ(m.num_rows, 0);
    EXPECT_TRUE(m.row_groups.empty());
    // Adjacent literals are joined at compile time, so QUARRY_VERSION has to be a string literal.
    EXPECT_EQ(m.created_by, "quarry version " QUARRY_VERSION);
    // The root element and the one column.
    EXPECT_EQ(m.schema.size(), 2u);
}

TEST_F(WriterTest, StatisticsAreExactInEachTypesOrder) {
    // Level 0 marks a NULL, so there are five rows but only four values in each array below.
    const std::vector<int16_t> defs{1, 0, 1, 1, 1};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<uint8_t> data{'z', 0xC3, 0xA9, 'a', 'b'};  // "z", "é", "a", "ab"
    // One offset more than there are values: the cuts 0, 1, 3, 4, 5 give the four texts "z", "é",
    // "a" and "b".
    std::vector<uint64_t> offs{0, 1, 3, 4, 5};
    // Two's complement big endian: -1, 1, 2, 3; a signed order puts -1 first.
    std::vector<uint8_t> dec(64, 0);
    std::memset(dec.data(), 0xFF, 16);
    dec[31] = 1;
    dec[47] = 2;
    dec[63] = 3;

    auto w = open({field("i", PhysicalType::Int64), field("d", PhysicalType::Double),
                   field("s", PhysicalType::ByteArray, LogicalType::of(LogicalType::Kind::String)),
                   field("m", PhysicalType::FixedLenByteArray, LogicalType::decimal(38, 0), 16),
                   field("b", PhysicalType::Boolean), field("n", PhysicalType::Int32)});
    w->begin_row_group();
    // The next column can be fetched only once the previous one is closed, so each write is paired
    // with its close.
    auto close_after = [](ColumnWriter& c, auto&& write) {
        write(c);
        c.close();
    };
    close_after(w->next_column(), [&](ColumnWriter& c) {
        c.write_int64(defs, std::vector<int64_t>{5, INT64_MIN, INT64_MAX, -7});
    });
    close_after(w->next_column(), [&](ColumnWriter& c) {
        // NaN comes first on purpose: a bound started from it would stay NaN, because every
        // comparison with NaN is false.
        c.write_double(defs, std::vector<double>{nan, 0.0, 2.5, -1.5});
    });
    close_after(w->next_column(), [&](ColumnWriter& c) { c.write_bytes(defs, ByteArrays{data, offs}); });
    close_after(w->next_column(), [&](ColumnWriter& c) { c.write_fixed(defs, dec); });
    close_after(w->next_column(), [&](ColumnWriter& c) { c.write_bool(defs, std::vector<uint8_t>{1, 1, 1, 1}); });
    close_after(w->next_column(), [&](ColumnWriter& c) {
        // Five NULL rows come with an empty value array.
        c.write_int32(std::vector<int16_t>{0, 0, 0, 0, 0}, std::vector<int32_t>{});
    });
    w->end_row_group();
    w->close();

    const FileMetadata m = read_file_metadata(file);
    ASSERT_EQ(m.row_groups.size(), 1u);
    EXPECT_EQ(m.num_rows, 5);
    const auto& cols = m.row_groups[0].columns;
    auto stats = [&](size_t i) { return *cols[i].statistics; };
    EXPECT_EQ(stats(0).min_value, plain<int64_t>(INT64_MIN));
    EXPECT_EQ(stats(0).max_value, plain<int64_t>(INT64_MAX));
    EXPECT_EQ(stats(0).null_count, 1);
    EXPECT_EQ(stats(0).is_min_value_exact, true);
    EXPECT_EQ(stats(0).is_max_value_exact, true);
    // NaN stays out of the bounds and is counted.
    EXPECT_EQ(stats(1).min_value, plain<double>(-1.5));
    EXPECT_EQ(stats(1).max_value, plain<double>(2.5));
    EXPECT_EQ(stats(1).nan_count, 1);
    // Unsigned byte order: "é" (0xC3...) sorts after "z".
    EXPECT_EQ(stats(2).min_value, "a");
    EXPECT_EQ(stats(2).max_value, "\xC3\xA9");
    // Sixteen 0xFF bytes are -1. Compared as unsigned bytes they would be the maximum, so this
    // tells the two orders apart.
    EXPECT_EQ(stats(3).min_value, std::string(16, '\xFF'));
    EXPECT_EQ(stats(3).max_value, std::string(15, '\0') + "\x03");
    EXPECT_EQ(stats(4).min_value, std::string(1, '\1'));
    EXPECT_EQ(stats(4).max_value, std::string(1, '\1'));
    // A column of NULLs only: a null count and no bounds.
    EXPECT_EQ(stats(5).null_count, 5);
    EXPECT_FALSE(stats(5).min_value);
    for (const auto& c : cols) {
        EXPECT_EQ(c.codec, Codec::Zstd);
        // The value count of a chunk includes its NULLs: four values and one NULL, or five NULLs
        // in the last column.
        EXPECT_EQ(c.num_values, 5);
        EXPECT_TRUE(c.offset_index_offset);
    }
    // Index 0 is the root, so the decimal column "m", the fourth one, is element 4.
    EXPECT_EQ(m.schema[4].converted_type, static_cast<int32_t>(ConvertedType::Decimal));
    EXPECT_EQ(m.schema[4].precision, 38);
}

TEST_F(WriterTest, FloatZeroBoundsFollowTheFormatsRule) {
    auto w = open({field("f", PhysicalType::Float)});
    w->begin_row_group();
    auto& c = w->next_column();
    // The two zeros compare equal, so a plain minimum and maximum would keep whichever came first.
    // The format wants -0.0 as the lower bound and +0.0 as the upper.
    c.write_float(std::vector<int16_t>{1, 1}, std::vector<float>{0.0f, -0.0f});
    c.close();
    w->end_row_group();
    w->close();
    const auto s = *read_file_metadata(file).row_groups[0].columns[0].statistics;
    // Comparing bytes is what separates the zeros; as floats they would be equal.
    EXPECT_EQ(s.min_value, plain<float>(-0.0f));
    EXPECT_EQ(s.max_value, plain<float>(0.0f));
}

TEST_F(WriterTest, PagesEndAtTheRowAndByteLimits) {
    auto w = open({field("i", PhysicalType::Int64), field("s", PhysicalType::ByteArray)});
    const size_t rows = 50000;
    std::vector<int16_t> defs(rows, 1);
    std::vector<int64_t> ints(rows);
    // Seven distinct values keep the dictionary tiny, so only the row limit ends these pages.
    for (size_t i = 0; i < rows; ++i) ints[i] = static_cast<int64_t>(i % 7);
    // 100-byte distinct values: about 10,000 fit a 1 MiB page.
    std::vector<uint8_t> data;
    // Offsets start with 0 and end with the total size, so value i spans offs[i] to offs[i + 1].
    std::vector<uint64_t> offs{0};
    for (size_t i = 0; i < rows; ++i) {
        std::string v = std::to_string(i);
        v.resize(100, '.');
        data.insert(data.end(), v.begin(), v.end());
        offs.push_back(data.size());
    }
    w->begin_row_group();
    auto& a = w->next_column();
    a.write_int64(defs, ints);
    a.close();
    auto& b = w->next_column();
    b.write_bytes(defs, ByteArrays{data, offs});
    b.close();
    w->end_row_group();
    w->close();
    const FileMetadata m = read_file_metadata(file);
    const auto& c0 = m.row_groups[0].columns[0];
    const auto& c1 = m.row_groups[0].columns[1];
    // The default limit is 20,000 rows a page, which leaves 10,000 rows for the last.
    EXPECT_EQ(offset_index(file, c0).first_rows, (std::vector<int64_t>{0, 20000, 40000}));
    // The repeating integers stay dictionary encoded, the distinct texts do not.
    EXPECT_TRUE(c0.dictionary_page_offset);
    EXPECT_FALSE(c1.dictionary_page_offset);
    const Pages p1 = offset_index(file, c1);
    // 10,083 rows fill a page, so four full pages cover 40,332 rows and the rest goes into a
    // fifth.
    ASSERT_GE(p1.first_rows.size(), 5u);
    for (size_t i = 1; i < p1.first_rows.size(); ++i) {
        const int64_t n = p1.first_rows[i] - p1.first_rows[i - 1];
        // A PLAIN text costs 104 bytes: 100 of data and a 4-byte length. A page ends with the row
        // that reaches 1 MiB: 10,083 * 104 is 1,048,632, while one row less stays below 1,048,576.
        // The last, shorter page has no successor and is not compared.
        EXPECT_GE(n * 104, 1 << 20);
        EXPECT_LT((n - 1) * 104, 1 << 20);
    }
}

TEST_F(WriterTest, DictionaryFallsBackToPlainPastItsLimit) {
    WriterProps props;
    props.dictionary_page_limit = 8 * 1000;  // 1000 int64 entries
    // Pairs of equal values: a dictionary halves the data until it outgrows
    // its limit after 2000 rows.
    const size_t rows = 60000;
    std::vector<int16_t> defs(rows, 1);
    std::vector<int64_t> v(rows);
    for (size_t i = 0; i < rows; ++i) v[i] = static_cast<int64_t>(i / 2);
    const auto m =
        one_column_file(field("i", PhysicalType::Int64), props, [&](ColumnWriter& c) { c.write_int64(defs, v); });
    const auto& cc = m.row_groups[0].columns[0];
    ASSERT_TRUE(cc.dictionary_page_offset);
    bool dict_data = false, plain_data = false;
    // The page type has to be checked too: the dictionary page is itself PLAIN encoded and would
    // otherwise pass for a plain data page.
    for (const auto& s : cc.encoding_stats) {
        if (s.page_type == PageType::DataPage && s.encoding == Encoding::RleDictionary) dict_data = true;
        if (s.page_type == PageType::DataPage && s.encoding == Encoding::Plain) plain_data = true;
    }
    EXPECT_TRUE(dict_data);
    EXPECT_TRUE(plain_data);
    // The largest value, 59999 / 2, comes long after the fallback, so the statistics must cover
    // both the dictionary and the plain pages.
    EXPECT_EQ(cc.statistics->max_value, plain<int64_t>(29999));
}

TEST_F(WriterTest, RowsSplitIntoCallsAndColumnsFedInTurnGiveTheSameFile) {
    // Columns whose pages end at each kind of limit: rows, PLAIN bytes, a
    // dictionary outgrowing its limit (mid-slice for the integers), a
    // key-like chunk leaving its dictionary early; with NULLs in between.
    WriterProps props;
    // Room for 3000 integers of 8 bytes, which "pairs" exceeds around row 6000.
    props.dictionary_page_limit = 8 * 3000;
    const auto fields = std::vector<Field>{field("pairs", PhysicalType::Int64),
                                           field("ids", PhysicalType::Int64),
                                           field("f", PhysicalType::Double),
                                           field("s", PhysicalType::ByteArray),
                                           field("few", PhysicalType::ByteArray),
                                           field("d", PhysicalType::FixedLenByteArray, LogicalType::decimal(38, 2), 16),
                                           field("b", PhysicalType::Boolean)};
    const size_t rows = 45000;
    std::vector<int16_t> defs(rows);
    std::vector<int64_t> pairs, ids;
    std::vector<double> f;
    std::vector<uint8_t> s_data, few_data, dec, bools;
    std::vector<uint64_t> s_offs{0}, few_offs{0};
    for (size_t i = 0; i < rows; ++i) {
        // Rows 3, 14, 25 and so on are NULL. They add nothing to the value arrays, which are
        // therefore shorter than defs.
        defs[i] = i % 11 == 3 ? 0 : 1;
        if (defs[i] == 0) continue;
        pairs.push_back(static_cast<int64_t>(i / 2));
        ids.push_back(static_cast<int64_t>(i * 7919));
        // 5000 distinct doubles repeat, more than the dictionary limit has room for.
        f.push_back(static_cast<double>(i % 5000) / 3);
        std::string v = std::to_string(i * 31);
        v.resize(60 + i % 50, 'x');
        s_data.insert(s_data.end(), v.begin(), v.end());
        s_offs.push_back(s_data.size());
        const std::string w = "k" + std::to_string(i % 40);
        few_data.insert(few_data.end(), w.begin(), w.end());
        few_offs.push_back(few_data.size());
        // Big-endian decimals: a first byte of 0xFF makes every third row negative, and the last
        // byte follows the row number, so at most 512 distinct values occur.
        for (int b = 0; b < 16; ++b)
            dec.push_back(static_cast<uint8_t>(b == 15 ? i : b == 0 ? (i % 3 == 0 ? 0xFF : 0) : 7));
        bools.push_back(static_cast<uint8_t>(i % 3 == 0));
    }
    // Running totals translate row numbers into value positions. Row 3 is NULL, so before[4] is 3.
    std::vector<size_t> before(rows + 1, 0);  // values before each row
    for (size_t i = 0; i < rows; ++i) before[i + 1] = before[i] + static_cast<size_t>(defs[i]);
    // Rows [from, to) of column c, with the values of its non-NULL rows.
    auto feed = [&](ColumnWriter& w, size_t c, size_t from, size_t to) {
        // Levels are cut by row, values by position: k0 is the first value of the stretch and k1
        // the one after its last.
        const size_t k0 = before[from], k1 = before[to];
        const auto d = std::span<const int16_t>(defs).subspan(from, to - from);
        switch (c) {
            case 0: w.write_int64(d, std::span<const int64_t>(pairs).subspan(k0, k1 - k0)); break;
            case 1: w.write_int64(d, std::span<const int64_t>(ids).subspan(k0, k1 - k0)); break;
            case 2: w.write_double(d, std::span<const double>(f).subspan(k0, k1 - k0)); break;
            case 3:
                // k1 - k0 values need one offset more. The offsets stay relative to the whole data
                // buffer, so a later stretch does not start at 0.
                w.write_bytes(d, ByteArrays{s_data, std::span<const uint64_t>(s_offs).subspan(k0, k1 - k0 + 1)});
                break;
            case 4:
                w.write_bytes(d, ByteArrays{few_data, std::span<const uint64_t>(few_offs).subspan(k0, k1 - k0 + 1)});
                break;
            case 5: w.write_fixed(d, std::span<const uint8_t>(dec).subspan(16 * k0, 16 * (k1 - k0))); break;
            default: w.write_bool(d, std::span<const uint8_t>(bools).subspan(k0, k1 - k0)); break;
        }
    };
    // Two row groups, each column written whole and closed in turn.
    auto w = open(fields, props);
    // The second row group is shorter, 15,000 rows, and shows that no column state leaks over from
    // the first.
    for (auto [from, to] : {std::pair<size_t, size_t>{0, 30000}, {30000, rows}}) {
        w->begin_row_group();
        for (size_t c = 0; c < fields.size(); ++c) {
            auto& col = w->next_column();
            feed(col, c, from, to);
            col.close();
        }
        w->end_row_group();
    }
    w->close();
    // A copy is needed because the next open() clears the shared vector.
    const std::vector<uint8_t> whole = file;
    const auto m = read_file_metadata(whole);
    // Makes sure the reference file really has page breaks and a dictionary, as the comparison
    // below would prove little without them.
    EXPECT_GT(offset_index(whole, m.row_groups[0].columns[3]).first_rows.size(), 2u);
    EXPECT_TRUE(m.row_groups[0].columns[0].dictionary_page_offset);

    // The same rows in stretches of other lengths, the columns taking turns.
    for (size_t step : {1, 13, 1024, 1500, 4099}) {
        w = open(fields, props);
        for (auto [from, to] : {std::pair<size_t, size_t>{0, 30000}, {30000, rows}}) {
            w->begin_row_group();
            for (size_t at = from; at < to; at += step) {
                // column(c) reaches any open column by index, so all seven stay open and advance
                // together, unlike next_column().
                for (size_t c = 0; c < fields.size(); ++c) feed(w->column(c), c, at, std::min(to, at + step));
            }
            w->close_columns();
            w->end_row_group();
        }
        w->close();
        // Compared as a bool, so a mismatch reports the step and not the bytes.
        EXPECT_TRUE(file == whole) << "stretches of " << step;
    }
}

// The per-page minima and maxima of a column chunk's column index.
std::pair<std::vector<std::string>, std::vector<std::string>> page_bounds(const std::vector<uint8_t>& file,
                                                                          const ColumnChunkMeta& c) {
    std::pair<std::vector<std::string>, std::vector<std::string>> out;
    thrift::Reader r(std::span<const uint8_t>(file).subspan(*c.column_index_offset, *c.column_index_length));
    r.enter_struct();
    for (auto f = r.next_field(); f.type != thrift::Type::Stop; f = r.next_field()) {
        // Fields 2 and 3 of a column index are the lists of minima and maxima, one entry per page
        // in page order. The other fields are skipped.
        if (f.id == 2 || f.id == 3) {
            const auto h = r.read_list();
            for (size_t i = 0; i < h.size; ++i) (f.id == 2 ? out.first : out.second).push_back(r.read_binary());
        } else {
            r.skip(f.type);
        }
    }
    return out;
}

TEST_F(WriterTest, DictionaryPagesBoundTheValuesOfEachPage) {
    // A value met in an earlier page still bounds a later page it is in.
    WriterProps props;
    props.page_row_limit = 4;
    // Four rows a page give "m c m c", "m m x m" and "b b b b". In the second page only "x" is new
    // to the dictionary, so bounds taken from new entries alone would miss the minimum "m".
    const std::vector<std::string> values = {"m", "c", "m", "c", "m", "m", "x", "m", "b", "b", "b", "b"};
    std::vector<uint8_t> data;
    std::vector<uint64_t> offs{0};
    for (const auto& v : values) {
        data.insert(data.end(), v.begin(), v.end());
        offs.push_back(data.size());
    }
    const auto m = one_column_file(field("s", PhysicalType::ByteArray), props, [&](ColumnWriter& c) {
        c.write_bytes(std::vector<int16_t>(values.size(), 1), ByteArrays{data, offs});
    });
    const auto& cc = m.row_groups[0].columns[0];
    // Without a dictionary the bounds would be right for another reason and the test would say
    // nothing.
    ASSERT_TRUE(cc.dictionary_page_offset);
    const auto [mins, maxs] = page_bounds(file, cc);
    EXPECT_EQ(mins, (std::vector<std::string>{"c", "m", "b"}));
    EXPECT_EQ(maxs, (std::vector<std::string>{"m", "x", "b"}));
}

TEST_F(WriterTest, RefusesMisuse) {
    auto w = open({field("i", PhysicalType::Int64), field("s", PhysicalType::ByteArray)});
    EXPECT_THROW((void)w->next_column(), ParquetError);  // no row group
    w->begin_row_group();
    auto& c = w->next_column();
    EXPECT_THROW(c.write_double(std::vector<int16_t>{1}, std::vector<double>{1.0}), ParquetError);
    // Two rows marked as present need two values, but only one is given.
    EXPECT_THROW(c.write_int64(std::vector<int16_t>{1, 1}, std::vector<int64_t>{1}), ParquetError);
    // An optional flat column knows the levels 0 and 1 only.
    EXPECT_THROW(c.write_int64(std::vector<int16_t>{2}, std::vector<int64_t>{1}), ParquetError);
    EXPECT_THROW((void)w->next_column(), ParquetError);  // the previous column is still open
    // The unfinished writer is dropped before open() clears and reuses the vector it writes to.
    w.reset();
    w = open({field("s", PhysicalType::ByteArray)});
    w->begin_row_group();
    const std::vector<uint8_t> data{'a', 'b'};
    // The middle offset lies past the two data bytes, and the last one goes backwards.
    const std::vector<uint64_t> offs{0, 100, 1};
    EXPECT_THROW(w->next_column().write_bytes(std::vector<int16_t>{1, 1}, ByteArrays{data, offs}), ParquetError);
    w.reset();

    w = open({field("i", PhysicalType::Int64), field("j", PhysicalType::Int64)});
    w->begin_row_group();
    auto& a = w->next_column();
    a.write_int64(std::vector<int16_t>{1, 1}, std::vector<int64_t>{1, 2});
    a.close();
    EXPECT_THROW(w->end_row_group(), ParquetError);  // a column is missing
    // The refused end leaves the row group open, so the missing column can still be fetched.
    auto& b = w->next_column();
    b.write_int64(std::vector<int16_t>{1}, std::vector<int64_t>{1});
    EXPECT_THROW(b.close(), ParquetError);           // another row count than the first column
    EXPECT_THROW((void)w->column(0), ParquetError);  // closed
    EXPECT_THROW((void)w->column(2), ParquetError);  // no such column
    // 16 bytes of two's complement hold any number of 38 digits, but not any of 39.
    EXPECT_THROW(
        (void)Schema::make("s", {field("d", PhysicalType::FixedLenByteArray, LogicalType::decimal(39, 0), 16)}),
        ParquetError);
    // A text type needs a byte array column, and below, a fixed-length column needs a length above
    // 0.
    EXPECT_THROW((void)Schema::make("s", {field("d", PhysicalType::Int32, LogicalType::of(LogicalType::Kind::String))}),
                 ParquetError);
    EXPECT_THROW((void)Schema::make("s", {field("d", PhysicalType::FixedLenByteArray)}), ParquetError);
}

TEST_F(WriterTest, ManyRowGroupsCarryTheirOrdinalsAndOffsets) {
    auto w = open({field("i", PhysicalType::Int32, LogicalType::of(LogicalType::Kind::Date))});
    for (int g = 0; g < 5; ++g) {
        w->begin_row_group();
        auto& c = w->next_column();
        // Three rows with a NULL in the middle, so two values are passed. The smaller one, -g,
        // differs in each row group and ties the statistics to their group.
        c.write_int32(std::vector<int16_t>{1, 0, 1}, std::vector<int32_t>{g, -g});
        c.close();
        w->end_row_group();
    }
    w->close();
    const auto m = read_file_metadata(file);
    ASSERT_EQ(m.row_groups.size(), 5u);
    EXPECT_EQ(m.num_rows, 15);
    for (int g = 0; g < 5; ++g) {
        const auto& rg = m.row_groups[g];
        EXPECT_EQ(rg.ordinal, g);
        EXPECT_EQ(rg.num_rows, 3);
        // A row group starts where its first column chunk does.
        EXPECT_EQ(rg.file_offset, rg.columns[0].file_offset);
        EXPECT_EQ(rg.columns[0].statistics->min_value, plain<int32_t>(-g));
    }
    EXPECT_EQ(m.schema[1].converted_type, static_cast<int32_t>(ConvertedType::Date));
}

}  // namespace
}  // namespace quarry::platform::parquet
