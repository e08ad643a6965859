/*
 * Checks the Avro encoder, decoder, schema parser, block codecs and container files against
 * hand-written bytes, exact error texts and random round trips. Failures are compared as text
 * through avro_error_of, so rewording a library message breaks tests here. pair_file writes
 * records of kPairSchema, and count_pairs and the broken-file loop read them back field by field,
 * so the schema, the writer and both readers must change together. Generator builds random schemas
 * and matching values for the last round trip, which runs from a fixed seed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <zstd.h>

#include "platform/avro/avro_error.h"
#include "platform/avro/codec.h"
#include "platform/avro/container.h"
#include "platform/avro/decoder.h"
#include "platform/avro/encoder.h"
#include "platform/avro/schema.h"
#include "platform/avro/value.h"

namespace quarry::platform::avro {
namespace {

// Copies the buffer so that it can be compared with a literal list and decoded later. The braces
// pick the iterator-range constructor, because pointers do not convert to uint8_t elements.
std::vector<uint8_t> bytes_of(const ByteBuf& b) { return {b.data(), b.data() + b.size()}; }

// Runs f and turns the outcome into a string, so that one EXPECT_EQ covers both whether it threw
// and what it said. Only AvroError is caught; another exception type goes on to the test framework
// and fails the test.
template <class F>
std::string avro_error_of(F&& f) {
    try {
        f();
    } catch (const AvroError& e) {
        return e.message();
    }
    // Returned when nothing was thrown, so a missing refusal shows up as a plain text mismatch.
    return "no error";
}

// ---- the binary encoding ------------------------------------------------------

struct LongCase {
    int64_t value;
    std::vector<uint8_t> bytes;
};

// ZigZag maps 0, -1, 1, -2 to 0, 1, 2, 3, and a varint then stores seven bits a byte, lowest
// first. So 63 becomes 126 and fits in one byte, while 64 becomes 128 and needs two: 0x80, 0x01.
// The cases sit on both sides of such length changes and at the 32-bit and 64-bit limits.
TEST(AvroEncoding, LongsAreZigZagVarints) {
    const std::vector<LongCase> cases = {
        {0, {0x00}},
        {-1, {0x01}},
        {1, {0x02}},
        {-2, {0x03}},
        {63, {0x7e}},
        {-64, {0x7f}},
        {64, {0x80, 0x01}},
        {-65, {0x81, 0x01}},
        {8192, {0x80, 0x80, 0x01}},
        {std::numeric_limits<int32_t>::max(), {0xfe, 0xff, 0xff, 0xff, 0x0f}},
        {std::numeric_limits<int32_t>::min(), {0xff, 0xff, 0xff, 0xff, 0x0f}},
        {std::numeric_limits<int64_t>::max(), {0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
        {std::numeric_limits<int64_t>::min(), {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
    };
    for (const auto& c : cases) {
        ByteBuf buf;
        // Both directions are held against the literal bytes. A plain round trip would miss an
        // encoder and a decoder that were wrong in the same way.
        Encoder(buf).write_long(c.value);
        EXPECT_EQ(bytes_of(buf), c.bytes) << c.value;
        Decoder d(c.bytes);
        EXPECT_EQ(d.read_long(), c.value);
        EXPECT_TRUE(d.at_end());
    }
}

// The encoding carries no type tags, so the reads below must follow the writes in exactly the same
// order and with the same types. A write added in the middle needs its read in the same place.
TEST(AvroEncoding, PrimitivesRoundTripAtTheirEdges) {
    ByteBuf buf;
    Encoder e(buf);
    e.write_bool(true);
    e.write_bool(false);
    e.write_int(std::numeric_limits<int32_t>::min());
    e.write_float(-0.0f);
    e.write_float(std::numeric_limits<float>::infinity());
    e.write_double(std::numeric_limits<double>::quiet_NaN());
    e.write_double(std::numeric_limits<double>::denorm_min());
    e.write_string("");
    // The length is given because the literal holds a zero byte, at which a plain C string would
    // stop. The 0xff byte is not valid UTF-8 and still has to come back unchanged.
    e.write_string(std::string("a\0b\xff", 4));
    const std::vector<uint8_t> raw = {0, 1, 2, 255};
    e.write_bytes(raw);
    // A fixed value is written without a length, unlike the bytes value before it, so the reader
    // has to supply the 4 itself.
    e.write_fixed(raw);
    const auto all = bytes_of(buf);
    Decoder d(all);
    EXPECT_TRUE(d.read_bool());
    EXPECT_FALSE(d.read_bool());
    EXPECT_EQ(d.read_int(), std::numeric_limits<int32_t>::min());
    const float z = d.read_float();
    // Negative zero compares equal to 0.0f, so the sign bit has to be checked as well.
    EXPECT_TRUE(z == 0.0f && std::signbit(z));
    EXPECT_EQ(d.read_float(), std::numeric_limits<float>::infinity());
    // A NaN is unequal to itself, so EXPECT_EQ could not be used here.
    EXPECT_TRUE(std::isnan(d.read_double()));
    EXPECT_EQ(d.read_double(), std::numeric_limits<double>::denorm_min());
    EXPECT_EQ(d.read_string(), "");
    EXPECT_EQ(d.read_string(), std::string_view("a\0b\xff", 4));
    const auto b = d.read_bytes();
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.end()), raw);
    const auto f = d.read_fixed(4);
    EXPECT_EQ(std::vector<uint8_t>(f.begin(), f.end()), raw);
    EXPECT_TRUE(d.at_end());
}

struct BadInput {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string error;
};

TEST(AvroDecoding, MalformedInputIsRefusedWithoutReadingPastIt) {
    // Nine varint bytes carry 63 bits, which leaves one bit for the tenth. A tenth byte of 0x02
    // therefore overflows, and a tenth byte that asks for an eleventh is too long even if that one
    // is zero.
    const std::vector<BadInput> cases = {
        {"empty long", {}, "the data ends in the middle of a value"},
        {"cut varint", {0x80, 0x80}, "the data ends in the middle of a value"},
        {"eleven bytes",
         {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
         "a long is longer than 64 bits"},
        {"tenth byte too large",
         {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02},
         "a long is longer than 64 bits"},
    };
    for (const auto& c : cases) {
        Decoder d(c.bytes);
        EXPECT_EQ(avro_error_of([&] { (void)d.read_long(); }), c.error) << c.name;
    }
    // The last byte adds 0x10 << 28 = 2^32, which ZigZag halves to 2^31, one more than the largest
    // int.
    const std::vector<uint8_t> big_int = {0x80, 0x80, 0x80, 0x80, 0x10};  // 2^31
    EXPECT_EQ(avro_error_of([&] { (void)Decoder(big_int).read_int(); }), "an int is out of the 32-bit range");
    const std::vector<uint8_t> two = {2};
    EXPECT_EQ(avro_error_of([&] { (void)Decoder(two).read_bool(); }), "a boolean is neither 0 nor 1");
    const std::vector<uint8_t> negative_len = {0x01};
    EXPECT_EQ(avro_error_of([&] { (void)Decoder(negative_len).read_bytes(); }), "a length is negative");
    // A length of 2^62 with three bytes behind it.
    const std::vector<uint8_t> huge_len = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 'a', 'b', 'c'};
    EXPECT_EQ(avro_error_of([&] { (void)Decoder(huge_len).read_string(); }), "the data ends in the middle of a value");
    // The byte 4 decodes to 2. With two branches or two symbols the valid indexes are 0 and 1, so
    // this is the first one out of range.
    const std::vector<uint8_t> branch = {0x04};
    EXPECT_EQ(avro_error_of([&] { (void)Decoder(branch).read_union_index(2); }), "a union branch 2 is out of range");
    EXPECT_EQ(avro_error_of([&] { (void)Decoder(branch).read_enum(2); }), "an enum index 2 is out of range");
    // A count of a million with four bytes left.
    const std::vector<uint8_t> count = {0x80, 0x89, 0x7a, 1, 2, 3, 4};
    // The argument is the fewest bytes an item can take. It lets a count be refused against the
    // bytes left before a caller reserves room for the items.
    EXPECT_EQ(avro_error_of([&] { (void)Decoder(count).read_count(1); }),
              "a block of 1000000 items is larger than the 4 bytes left");
    // A negative count means that the block's size in bytes follows it. 0x03 is -2 and 0x64 is 50,
    // but only two bytes remain.
    const std::vector<uint8_t> sized = {0x03, 0x64, 1, 2};  // -2 items in 50 bytes
    EXPECT_EQ(avro_error_of([&] { (void)Decoder(sized).read_count(1); }), "a block size is larger than the bytes left");
    // This is the smallest 64-bit value. A negative count is normally negated to get the number of
    // items, and this one has no positive counterpart in 64 bits.
    const std::vector<uint8_t> min_count = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01};
    EXPECT_EQ(avro_error_of([&] { (void)Decoder(min_count).read_count(1); }), "a block count is out of range");
    // Items of eight bytes each: two fit in 16 bytes, three do not.
    std::vector<uint8_t> doubles = {0x06};
    // One count byte plus 16 zero bytes. The count 0x06 is 3, and 3 items of 8 bytes need 24.
    doubles.resize(17, 0);
    EXPECT_EQ(avro_error_of([&] { (void)Decoder(doubles).read_count(8); }),
              "a block of 3 items is larger than the 16 bytes left");
}

// ---- schemas ------------------------------------------------------------------

TEST(AvroSchema, KeepsIcebergIdsAndResolvesNamedTypes) {
    // The record k1_v2 is defined inside the field kv and used twice later, once by its short name
    // and once as ns.k1_v2. It states no namespace, so it takes ns from the enclosing record.
    const Schema s = Schema::parse(R"({"type":"record","name":"e","namespace":"ns","fields":[
        {"name":"a","type":{"type":"array","items":"int","element-id":136},"field-id":135},
        {"name":"m","type":{"type":"map","values":"long","key-id":7,"value-id":8},"field-id":6},
        {"name":"kv","type":{"type":"array","logicalType":"map","items":{"type":"record","name":"k1_v2",
            "fields":[{"name":"key","type":"int","field-id":1},{"name":"value","type":"bytes","field-id":2}]}}},
        {"name":"again","type":["null","k1_v2"],"default":null},
        {"name":"full","type":"ns.k1_v2"},
        {"name":"d","type":{"type":"int","logicalType":"date"}},
        {"name":"f","type":{"type":"fixed","name":"f16","size":16}}]})");
    const Node& root = s.node(s.root());
    ASSERT_EQ(root.type, Type::Record);
    EXPECT_EQ(root.name, "ns.e");
    ASSERT_EQ(root.fields.size(), 7u);
    EXPECT_EQ(root.fields[0].field_id, 135);
    EXPECT_EQ(s.node(root.fields[0].type).element_id, 136);
    EXPECT_EQ(s.node(root.fields[1].type).key_id, 7);
    EXPECT_EQ(s.node(root.fields[1].type).value_id, 8);
    EXPECT_EQ(s.node(root.fields[2].type).logical_type, "map");
    const NodeId kv = s.node(root.fields[2].type).items;
    EXPECT_EQ(s.node(kv).name, "ns.k1_v2");
    EXPECT_EQ(s.node(s.node(root.fields[3].type).branches[1]).name, "ns.k1_v2");
    // Comparing node ids, not just names, shows that a reference by name leads to the one node of
    // the definition and not to a copy.
    EXPECT_EQ(s.node(root.fields[3].type).branches[1], kv);
    EXPECT_EQ(root.fields[4].type, kv);
    // A field without a field-id has an empty optional, which keeps it apart from a field whose id
    // is 0.
    EXPECT_FALSE(root.fields[2].field_id.has_value());
    EXPECT_EQ(s.node(root.fields[5].type).logical_type, "date");
    EXPECT_EQ(s.node(root.fields[6].type).fixed_size, 16u);
    // int + int + the union's index and null + the record again + 16.
    EXPECT_EQ(root.min_bytes, 1u + 1u + 1u + 1u + 2u + 1u + 16u);
}

// The name list is used inside its own definition, so the inner reference has to resolve to a
// record that is still being parsed.
TEST(AvroSchema, RecursiveRecordsAreOneNode) {
    const Schema s = Schema::parse(
        R"({"type":"record","name":"list","fields":[{"name":"v","type":"long"},{"name":"next","type":["null","list"]}]})");
    const Node& root = s.node(s.root());
    EXPECT_EQ(s.node(root.fields[1].type).branches[1], s.root());
    // A long list decodes until the depth limit, then is refused.
    ByteBuf buf;
    // Each turn writes one v and then branch 1, which says that another list follows. The data
    // stops after the hundredth, so without a depth limit the error would be about the end of the
    // data instead.
    Encoder e(buf);
    for (int i = 0; i < 100; ++i) {
        e.write_long(i);
        e.write_union_index(1);
    }
    const auto bytes = bytes_of(buf);
    Decoder d(bytes);
    EXPECT_EQ(avro_error_of([&] { (void)decode_value(d, s, s.root()); }), "a value nests deeper than 64 levels");
}

// In the fixed type's case the inner type takes the name r of the record around it, so a name
// counts as taken before its record is finished. The last case also nests unions directly, and yet
// the depth error is the one expected.
TEST(AvroSchema, RefusesWhatIsNotASchema) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{", "schema: not valid JSON"},
        {R"("nope")", "schema: unknown type nope"},
        {R"({"type":"record","name":"r"})", "schema: a record needs a \"fields\" array"},
        {R"({"type":"record","name":"r","fields":[{"name":"a","type":"int"},{"name":"a","type":"int"}]})",
         "schema: the field a appears twice"},
        {R"(["null",["int"]])", "schema: a union directly inside a union"},
        {R"({"type":"record","name":"r","fields":[{"name":"a","type":{"type":"fixed","name":"r","size":1}}]})",
         "schema: the name r is defined twice"},
        {R"({"type":"fixed","name":"f","size":-1})", "schema: a fixed type needs a non-negative \"size\""},
        {R"({"type":"array","items":"int","element-id":"x"})", "schema: \"element-id\" is not an integer"},
        {R"({"type":"enum","name":"e"})", "schema: an enum needs a \"symbols\" array"},
        {std::string(70, '[') + "\"int\"" + std::string(70, ']'), "schema: nested deeper than 64 levels"},
    };
    for (const auto& [json, error] : cases) EXPECT_EQ(avro_error_of([&] { (void)Schema::parse(json); }), error) << json;
}

// ---- container files ----------------------------------------------------------

constexpr const char* kPairSchema =
    R"({"type":"record","name":"pair","fields":[{"name":"k","type":"string"},{"name":"v","type":["null","long"]}]})";

// Writes an uncut container file in memory. Record i holds the key "key-i" and either null, when i
// is divisible by 3, or i * 1000003. The tests that patch bytes by hand depend on this layout.
std::vector<uint8_t> pair_file(Codec codec, int records, size_t block_bytes = ContainerWriter::kBlockBytes,
                               const Metadata& meta = {{"content", "data"}}) {
    const Schema s = Schema::parse(kPairSchema);
    std::vector<uint8_t> out;
    VectorSink sink(out);
    ContainerWriter w(s, codec, meta, sink, block_bytes);
    for (int i = 0; i < records; ++i) {
        // Each record is bracketed by record() and end_record(), with its fields encoded in schema
        // order between them. A union writes its branch index first, and the null branch has
        // nothing after it.
        Encoder& e = w.record();
        e.write_string("key-" + std::to_string(i));
        if (i % 3 == 0) {
            e.write_null_branch();
        } else {
            e.write_union_index(1);
            e.write_long(i * 1000003LL);
        }
        w.end_record();
    }
    // The file is returned only after close(), so that records still gathered in an open block are
    // written out.
    w.close();
    return out;
}

// Checks each record against what pair_file wrote and returns how many there were. The checks are
// EXPECT and not ASSERT because the fatal kind can only be used in functions returning void. An
// error in the file itself leaves as an AvroError.
int count_pairs(std::span<const uint8_t> file) {
    ContainerReader r(file);
    int n = 0;
    while (Decoder* d = r.next_record()) {
        EXPECT_EQ(d->read_string(), "key-" + std::to_string(n));
        const size_t branch = d->read_union_index(2);
        EXPECT_EQ(branch, n % 3 == 0 ? 0u : 1u);
        if (branch == 1) {
            EXPECT_EQ(d->read_long(), n * 1000003LL);
        }
        ++n;
    }
    return n;
}

TEST(AvroContainer, EveryCodecRoundTripsAcrossBlocks) {
    for (const Codec codec : {Codec::Null, Codec::Deflate, Codec::Zstandard}) {
        // The block limit runs from one byte to the writer's default, since the records must come
        // back the same wherever the writer splits them.
        for (const size_t block : {size_t{1}, size_t{100}, ContainerWriter::kBlockBytes}) {
            const auto file = pair_file(codec, 1000, block);
            ContainerReader r(file);
            EXPECT_EQ(r.codec(), codec);
            EXPECT_EQ(r.meta("avro.codec"), codec_name(codec));
            EXPECT_EQ(r.meta("content"), "data");
            EXPECT_EQ(r.meta("avro.schema"), kPairSchema);
            EXPECT_EQ(count_pairs(file), 1000) << codec_name(codec) << " " << block;
        }
    }
    // A file without records must still open and end at once.
    EXPECT_EQ(count_pairs(pair_file(Codec::Null, 0)), 0);
}

TEST(AvroContainer, HeaderKeysAreKeptInOrderAndTheAvroOnesReserved) {
    // The keys are not in alphabetical order, so a container that sorted them would fail the check
    // below. The writer's own two keys come first, then the caller's in the order given.
    const auto file =
        pair_file(Codec::Null, 1, 64, {{"schema", "{}"}, {"format-version", "2"}, {"content", "deletes"}});
    ContainerReader r(file);
    std::vector<std::string> keys;
    for (const auto& [k, v] : r.metadata()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"avro.schema", "avro.codec", "schema", "format-version", "content"}));
    EXPECT_EQ(avro_error_of([] {
                  (void)pair_file(Codec::Null, 1, 64, {{"avro.codec", "x"}});
              }),
              "the metadata key avro.codec is reserved");
    EXPECT_EQ(avro_error_of([] {
                  (void)pair_file(Codec::Null, 1, 64, {{"a", "1"}, {"a", "2"}});
              }),
              "the metadata key a is given twice");
    // A fresh sync marker for every file.
    EXPECT_NE(std::vector<uint8_t>(file.end() - 16, file.end()), [] {
        const auto other = pair_file(Codec::Null, 1, 64);
        return std::vector<uint8_t>(other.end() - 16, other.end());
    }());
}

// The first block of a file: where its count starts, and where its data starts and ends.
struct BlockAt {
    // Offsets from the start of the file. The block's count is at start, its byte size lies
    // between the count and data, and its sync marker begins at end.
    size_t start;
    size_t data;
    size_t end;
};

// Finds the first block without parsing the metadata. The file must hold at least one block, as
// there is nothing to decode after the header otherwise. For the ten uncompressed records used
// below, the count takes one byte and the size 93 takes two, so data is start + 3 and end is start
// + 96.
BlockAt first_block(std::span<const uint8_t> file) {
    // The header ends with the sync marker; find where it first recurs.
    const auto sync = file.subspan(file.size() - 16);
    size_t header_end = 0;
    // The search starts after the four magic bytes. The first match is the header's own marker, so
    // the first block begins 16 bytes further on.
    for (size_t i = 4; i + 16 <= file.size(); ++i) {
        if (std::equal(sync.begin(), sync.end(), file.begin() + static_cast<ptrdiff_t>(i))) {
            header_end = i + 16;
            break;
        }
    }
    Decoder d(file.subspan(header_end));
    (void)d.read_long();
    const auto size = static_cast<size_t>(d.read_long());
    // What the decoder has used so far is the header plus the two numbers, so this is the offset
    // of the first data byte.
    const size_t data = file.size() - d.remaining();
    return {header_end, data, data + size};
}

TEST(AvroContainer, BrokenFilesEndInTheirErrors) {
    // No compression, so that the records lie in the file as plain encoded bytes and changing the
    // count affects nothing else.
    const auto good = pair_file(Codec::Null, 10);
    const BlockAt b = first_block(good);
    struct Broken {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string error;
    };
    std::vector<Broken> cases;
    cases.push_back({"no magic", {'O', 'b', 'j', 2}, "not an Avro object container file"});
    // Forty bytes end inside the schema text in the header, so this one fails before any block is
    // reached.
    cases.push_back({"cut header", std::vector<uint8_t>(good.begin(), good.begin() + 40),
                     "the data ends in the middle of a value"});
    {
        auto v = good;
        v[v.size() - 1] ^= 1;  // the block's sync marker
        cases.push_back({"wrong sync", v, "a block's sync marker does not match the header's"});
    }
    // Drops the block's marker and the last three bytes of its data, so the stated size reaches
    // past the end of the file.
    cases.push_back({"cut block", std::vector<uint8_t>(good.begin(), good.begin() + static_cast<ptrdiff_t>(b.end - 3)),
                     "a block's size is larger than the bytes left"});
    {
        // The block claims 2^62 bytes.
        std::vector<uint8_t> v(good.begin(), good.begin() + static_cast<ptrdiff_t>(b.start));
        v.push_back(0x14);  // 10 records
        // Nine bytes of 0x80 and a final 0x01 set only bit 63, which ZigZag turns into 2^62. The
        // real size is left out by copying on from data and not from start.
        for (int i = 0; i < 9; ++i) v.push_back(0x80);
        v.push_back(0x01);
        v.insert(v.end(), good.begin() + static_cast<ptrdiff_t>(b.data), good.end());
        cases.push_back({"huge block size", v, "a block's size is larger than the bytes left"});
    }
    {
        // The block claims a million records.
        std::vector<uint8_t> v(good.begin(), good.begin() + static_cast<ptrdiff_t>(b.start));
        v.insert(v.end(), {0x80, 0x89, 0x7a});
        // Skipping a single byte is right only because the count of ten records fits in one. With
        // 64 records or more the old count would take two bytes and part of it would stay behind.
        v.insert(v.end(), good.begin() + static_cast<ptrdiff_t>(b.start + 1), good.end());
        cases.push_back({"huge record count", v, "a block of 1000000 records is larger than its "});
    }
    {
        // One record fewer than the block holds.
        auto v = good;
        // The tenth record is then left over: a length byte, the five characters of "key-9" and
        // the null branch, seven bytes in all.
        v[b.start] = 0x12;  // 9 records
        cases.push_back({"bytes past the records", v, "a block holds bytes past its records"});
    }
    for (const auto& c : cases) {
        // The reader is built inside the lambda because a bad header already throws from its
        // constructor, while the block errors come from next_record().
        const std::string err = avro_error_of([&] {
            int n = 0;
            ContainerReader r(c.bytes);
            while (Decoder* d = r.next_record()) {
                (void)d->read_string();
                if (d->read_union_index(2) == 1) (void)d->read_long();
                ++n;
            }
        });
        // Only the start of the message is compared, because the text for the huge record count
        // goes on with details that the case leaves out.
        EXPECT_EQ(err.substr(0, c.error.size()), c.error) << c.name << ": " << err;
    }
}

// Builds a header by hand, since the writer refuses reserved keys and could not produce these. It
// has the magic bytes, a metadata map of two entries and a sync marker, with no block after it.
std::vector<uint8_t> with_header_value(std::string_view key, std::string_view value) {
    ByteBuf buf;
    Encoder e(buf);
    const uint8_t magic[4] = {'O', 'b', 'j', 1};
    buf.append(magic, 4);
    e.write_count(2);
    e.write_string("avro.schema");
    e.write_string(R"("long")");
    e.write_string(key);
    e.write_string(value);
    // A map is a run of counted blocks, and a zero count ends it. Without this the reader would
    // take the marker for more entries.
    e.write_count(0);
    const uint8_t sync[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    buf.append(sync, 16);
    return bytes_of(buf);
}

TEST(AvroContainer, RefusesUnknownCodecsAndHeadersWithoutSchema) {
    EXPECT_EQ(avro_error_of([] { ContainerReader r(with_header_value("avro.codec", "snappy")); }),
              "the codec snappy is not supported");
    // A header whose only schema entry is something else.
    auto v = with_header_value("x", "y");
    const std::string k = "avro.schema";
    // Turns the key into "avro._chema". The length stays the same, so the rest of the header still
    // parses and only the lookup of the schema fails.
    std::search(v.begin(), v.end(), k.begin(), k.end())[5] = '_';
    EXPECT_EQ(avro_error_of([&] { ContainerReader r(v); }), "the header has no avro.schema");
    // An empty file of a header alone reads no record.
    ContainerReader r(with_header_value("avro.codec", "null"));
    EXPECT_EQ(r.next_record(), nullptr);
}

// Each decompressor has to tell a block that stops early from one that is damaged, and both must
// stop at the shared size limit.
TEST(AvroCodec, CorruptAndOversizedBlocksAreRefused) {
    ByteBuf packed;
    const std::vector<uint8_t> text(100000, 'x');
    compress(Codec::Deflate, text, packed);
    ByteBuf out;
    decompress(Codec::Deflate, {packed.data(), packed.size()}, out);
    EXPECT_EQ(out.size(), text.size());
    EXPECT_EQ(avro_error_of([&] {
                  decompress(Codec::Deflate, {packed.data(), packed.size() / 2}, out);
              }),
              "deflate: the block is cut short");
    // In DEFLATE the low three bits of the first byte mark the last block and its type. Here they
    // are all set, which gives type 3, a reserved value.
    const std::vector<uint8_t> junk = {0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(avro_error_of([&] { decompress(Codec::Deflate, junk, out); }), "deflate: the block is corrupt");
    ByteBuf z;
    compress(Codec::Zstandard, text, z);
    EXPECT_EQ(avro_error_of([&] {
                  decompress(Codec::Zstandard, {z.data(), z.size() - 4}, out);
              }),
              "zstandard: the block is cut short");
    // Tests only that the message starts with the codec's name, so the wording after it is free to
    // change.
    EXPECT_EQ(avro_error_of([&] { decompress(Codec::Zstandard, junk, out); }).rfind("zstandard: ", 0), 0u);
    // A few kilobytes that would inflate past the limit stop at it.
    const std::vector<uint8_t> zeros(kMaxBlockBytes + 1, 0);
    for (const Codec c : {Codec::Deflate, Codec::Zstandard}) {
        ByteBuf bomb;
        compress(c, zeros, bomb);
        // Shows that the input is small, under 1 MiB, although it inflates to one byte more than
        // the limit. A check on the packed size alone would let it through.
        EXPECT_LT(bomb.size(), size_t{1} << 20);
        EXPECT_EQ(avro_error_of([&] {
                      decompress(c, {bomb.data(), bomb.size()}, out);
                  }),
                  "a block inflates past 67108864 bytes");
    }
}

// ---- randomised round trip ----------------------------------------------------

class Generator {
public:
    // The same seed starts the same sequence of random numbers, so a failing round can be run
    // again. A new draw anywhere shifts what the later rounds see.
    explicit Generator(uint32_t seed) : rng_(seed) {}

    // Returns a random schema as JSON text. Kinds 0 to 7 are primitives and the rest contain or
    // name something. From depth 3 on only primitives are drawn, which ends the recursion.
    std::string schema(int depth = 0) {
        const int kind = pick(depth >= 3 ? 8 : 14);
        switch (kind) {
            case 0: return R"("null")";
            case 1: return R"("boolean")";
            case 2: return R"("int")";
            case 3: return R"("long")";
            case 4: return R"("float")";
            case 5: return R"("double")";
            case 6: return R"("bytes")";
            case 7: return R"("string")";
            case 8: {
                // The counter runs on for the life of the generator, because a name defined twice
                // in one schema is refused. Field names and ids start again at 0 in each record.
                std::string s = R"({"type":"record","name":"r)" + std::to_string(names_++) + R"(","fields":[)";
                const int n = pick(4);
                for (int i = 0; i < n; ++i)
                    s += std::string(i ? "," : "") + R"({"name":"f)" + std::to_string(i) + R"(","type":)" +
                         schema(depth + 1) + R"(,"field-id":)" + std::to_string(i) + "}";
                return s + "]}";
            }
            case 9: return R"({"type":"enum","name":"e)" + std::to_string(names_++) + R"(","symbols":["A","B","C"]})";
            case 10:
                // The size is 0 to 4, so a fixed type can take no bytes, as can a record without
                // fields.
                return R"({"type":"fixed","name":"x)" + std::to_string(names_++) + R"(","size":)" +
                       std::to_string(pick(5)) + "}";
            case 11: return R"({"type":"array","items":)" + item_schema(depth) + "}";
            // Map values may take no bytes, unlike array items, because the key of each entry
            // takes at least one.
            case 12: return R"({"type":"map","values":)" + schema(depth + 1) + "}";
            default: return R"(["null",)" + non_null(depth) + "]";
        }
    }

    // Builds a value that fits the given node, following the schema downwards. Generated schemas
    // do not refer back to an enclosing type, so this ends without a depth check.
    Value value(const Schema& s, NodeId node) {
        const Node& n = s.node(node);
        Value v;
        switch (n.type) {
            case Type::Null: break;
            case Type::Boolean: v.boolean = pick(2) == 1; break;
            case Type::Int: v.integer = static_cast<int32_t>(rng_()); break;
            case Type::Long: v.integer = edge_long(); break;
            // An int divided by 7 is always finite. That matters because the test compares values
            // for equality, and a NaN would not equal itself.
            case Type::Float: v.f32 = static_cast<float>(static_cast<int32_t>(rng_())) / 7.0f; break;
            case Type::Double: v.f64 = static_cast<double>(edge_long()) / 3.0; break;
            case Type::Bytes:
            case Type::String: v.bytes = text(); break;
            case Type::Fixed: v.bytes = std::string(n.fixed_size, static_cast<char>(pick(256))); break;
            case Type::Enum: v.integer = pick(static_cast<int>(n.symbols.size())); break;
            case Type::Record:
                for (const Field& f : n.fields) v.items.push_back(value(s, f.type));
                break;
            case Type::Union: {
                const size_t b = static_cast<size_t>(pick(static_cast<int>(n.branches.size())));
                v = value(s, n.branches[b]);
                // The branch is set after the assignment, which replaces the whole value. It holds
                // one index only, which is enough because a union is not placed directly inside
                // another.
                v.branch = b;
                break;
            }
            case Type::Array:
                for (int i = pick(4); i > 0; --i) v.items.push_back(value(s, n.items));
                break;
            case Type::Map:
                // Counting down gives distinct keys, such as k3, k2, k1 for three entries.
                for (int i = pick(4); i > 0; --i) v.entries.emplace_back("k" + std::to_string(i), value(s, n.items));
                break;
        }
        return v;
    }

    // Returns 0 to n - 1. n must be above zero, since the remainder by zero is undefined.
    int pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }

private:
    // Array items that take at least one byte: a count is never larger than
    // the bytes left.
    std::string item_schema(int depth) {
        while (true) {
            std::string s = schema(depth + 1);
            if (Schema::parse(s).node(0).min_bytes > 0) return s;
        }
    }
    // Draws until the schema can stand next to "null" in a union. A second null would repeat a
    // branch, and text starting with '[' is itself a union, which may not be nested directly.
    std::string non_null(int depth) {
        while (true) {
            std::string s = schema(depth + 1);
            if (s != R"("null")" && s.front() != '[') return s;
        }
    }
    // About half of the results are the smallest or the largest value, which purely random bits
    // would almost never hit.
    int64_t edge_long() {
        switch (pick(4)) {
            case 0: return std::numeric_limits<int64_t>::min();
            case 1: return std::numeric_limits<int64_t>::max();
            default: return static_cast<int64_t>((static_cast<uint64_t>(rng_()) << 32) | rng_());
        }
    }
    // Any byte can occur, including zero and invalid UTF-8, and the length is 0 to 19.
    std::string text() {
        std::string s(static_cast<size_t>(pick(20)), ' ');
        for (char& c : s) c = static_cast<char>(pick(256));
        return s;
    }

    std::mt19937 rng_;
    int names_ = 0;
};

TEST(AvroRoundTrip, GeneratedSchemasAndValuesComeBackEqual) {
    Generator gen(20240611);
    int written = 0;
    for (int round = 0; round < 2000; ++round) {
        const Schema s = Schema::parse(gen.schema());
        // The writer refuses a schema whose values may take no bytes, so such rounds are skipped
        // and not counted in written.
        if (s.node(s.root()).min_bytes == 0) continue;
        ++written;
        std::vector<Value> values;
        for (int i = gen.pick(30); i > 0; --i) values.push_back(gen.value(s, s.root()));
        // The cast relies on the three codecs being numbered 0, 1 and 2. If that numbering
        // changes, this line has to follow.
        const Codec codec = static_cast<Codec>(gen.pick(3));
        std::vector<uint8_t> file;
        {
            VectorSink sink(file);
            // Limits of 1 to 200 bytes put block boundaries in many different places among at most
            // 29 records.
            ContainerWriter w(s, codec, {}, sink, static_cast<size_t>(1 + gen.pick(200)));
            for (const Value& v : values) {
                encode_value(w.record(), s, s.root(), v);
                w.end_record();
            }
            w.close();
        }
        // Decoding uses the schema that the reader took from the header and not s, so the round
        // trip covers the stored schema too.
        ContainerReader r(file);
        std::vector<Value> back;
        while (Decoder* d = r.next_record()) back.push_back(decode_value(*d, r.schema(), r.schema().root()));
        ASSERT_EQ(back, values) << s.json();
    }
    // The generator must not drift into schemas the writer refuses.
    EXPECT_GT(written, 1500);
}

// One value is made wrong in a single way at a time, and each fault is mended before the next is
// set. The encoder's buffer may keep parts of the failed attempts, which does no harm because
// nothing reads it.
TEST(AvroValue, ValuesThatDoNotFitTheirSchemaAreRefused) {
    const Schema s = Schema::parse(
        R"({"type":"record","name":"r","fields":[{"name":"i","type":"int"},{"name":"f","type":{"type":"fixed","name":"f","size":2}}]})");
    ByteBuf buf;
    Encoder e(buf);
    Value v;
    v.items.resize(2);
    v.items[0].integer = int64_t{1} << 40;
    v.items[1].bytes = "ab";
    EXPECT_EQ(avro_error_of([&] { encode_value(e, s, s.root(), v); }), "an int is out of the 32-bit range");
    v.items[0].integer = 1;
    v.items[1].bytes = "abc";
    EXPECT_EQ(avro_error_of([&] { encode_value(e, s, s.root(), v); }), "a fixed value of 3 bytes for f of 2");
    // The remaining field is valid, so only the number of fields can be at fault.
    v.items.pop_back();
    EXPECT_EQ(avro_error_of([&] { encode_value(e, s, s.root(), v); }), "a record r value has 1 fields, not 2");
    const Schema nulls = Schema::parse(R"({"type":"array","items":"null"})");
    Value three;
    // Three nulls would be written as a count of 3 with nothing behind it, and a decoder that
    // checks counts against the bytes left could not accept that.
    three.items.resize(3);
    EXPECT_EQ(avro_error_of([&] { encode_value(e, nulls, nulls.root(), three); }),
              "an array of values that take no bytes could not be read back");
    std::vector<uint8_t> out;
    VectorSink sink(out);
    // The same rule for a whole file, applied in the constructor, so the refusal comes before a
    // single record is written.
    EXPECT_EQ(avro_error_of([&] { ContainerWriter w(Schema::parse(R"("null")"), Codec::Null, {}, sink); }),
              "the schema's values take no bytes, so their count could not be read back");
}

}  // namespace
}  // namespace quarry::platform::avro
