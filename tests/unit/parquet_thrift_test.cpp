/*
 * Exercises the Thrift compact protocol writer and reader against each other and against hand-made
 * bytes. One test writes a struct and reads it back field by field, one steps over values with
 * skip, and one expects ParquetError for broken input. Field headers hold the distance from the
 * previous field id, so both sides must save that id on entering a nested struct and restore it on
 * leaving.
 */
#include <gtest/gtest.h>

#include "platform/parquet/parquet_error.h"
#include "platform/parquet/thrift_compact.h"

namespace quarry::platform::parquet::thrift {
namespace {

TEST(ThriftCompact, FieldsRoundTripInShortAndLongHeaderForms) {
    std::vector<uint8_t> buf;
    Writer w(buf);
    w.field_i32(1, -3);
    w.field_i64(2, INT64_MIN);
    w.field_bool(3, true);
    w.field_bool(4, false);
    // The explicit length keeps the zero byte and the 'c' after it; a plain literal would end at
    // "ab".
    w.field_binary(5, std::string("ab\0c", 4));
    w.field_i32(40, INT32_MAX);  // delta above 15: long form
    w.field_i16(7, -1);          // going back: long form
    w.field_byte(8, -2);
    w.begin_struct(9);
    w.field_i32(1, 5);
    w.end_struct();
    w.begin_list(10, Type::I64, 20);  // 15 or more elements: long list header
    for (int i = 0; i < 20; ++i) w.elem_i64(i - 10);
    w.begin_list(11, Type::BoolTrue, 3);
    w.elem_bool(true);
    w.elem_bool(false);
    w.elem_bool(true);
    // Closes the outermost struct, which was never opened by a call, by writing its stop byte.
    w.end_struct();

    Reader r(buf);
    r.enter_struct();
    auto f = r.next_field();
    EXPECT_EQ(f.id, 1);
    EXPECT_EQ(r.read_i32(), -3);
    f = r.next_field();
    EXPECT_EQ(f.id, 2);
    EXPECT_EQ(r.read_i64(), INT64_MIN);
    f = r.next_field();
    EXPECT_EQ(f.id, 3);
    // A bool field has no value bytes: its value sits in the type bits of the header, so the
    // reader needs f itself.
    EXPECT_TRUE(r.read_bool(f));
    f = r.next_field();
    EXPECT_EQ(f.id, 4);
    EXPECT_FALSE(r.read_bool(f));
    f = r.next_field();
    EXPECT_EQ(r.read_binary(), std::string("ab\0c", 4));
    f = r.next_field();
    EXPECT_EQ(f.id, 40);
    EXPECT_EQ(r.read_i32(), INT32_MAX);
    f = r.next_field();
    EXPECT_EQ(f.id, 7);
    EXPECT_EQ(f.type, Type::I16);
    EXPECT_EQ(r.read_i32(), -1);
    f = r.next_field();
    EXPECT_EQ(f.type, Type::Byte);
    EXPECT_EQ(r.read_byte(), -2);
    f = r.next_field();
    EXPECT_EQ(f.type, Type::Struct);
    r.enter_struct();
    f = r.next_field();
    EXPECT_EQ(f.id, 1);
    EXPECT_EQ(r.read_i32(), 5);
    EXPECT_EQ(r.next_field().type, Type::Stop);
    r.leave_struct();
    f = r.next_field();
    EXPECT_EQ(f.id, 10);
    auto h = r.read_list();
    ASSERT_EQ(h.size, 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(r.read_i64(), i - 10);
    f = r.next_field();
    EXPECT_EQ(f.id, 11);
    h = r.read_list();
    ASSERT_EQ(h.size, 3u);
    // Inside a list a bool takes a byte of its own, hence a different call than for a bool field.
    EXPECT_TRUE(r.read_bool_elem());
    EXPECT_FALSE(r.read_bool_elem());
    EXPECT_TRUE(r.read_bool_elem());
    EXPECT_EQ(r.next_field().type, Type::Stop);
    EXPECT_EQ(r.position(), buf.size());
}

TEST(ThriftCompact, SkipsEveryValueType) {
    std::vector<uint8_t> buf;
    Writer w(buf);
    w.field_binary(1, "x");
    w.begin_list(2, Type::Struct, 2);
    for (int i = 0; i < 2; ++i) {
        w.begin_struct_elem();
        w.field_i64(3, i);
        w.begin_list(4, Type::BoolTrue, 1);
        w.elem_bool(true);
        w.end_struct();
    }
    w.field_byte(3, 1);
    w.field_i32(4, 99);
    w.end_struct();
    // A map<i32,binary> and a double, which the writer never emits, by hand:
    // field 5 (map, 1 entry: key 7, value "v"), field 6 (double).
    buf.pop_back();
    // 0x1B is id step 1 with type 11 (map), 0x58 gives key type 5 and value type 8, and 0x0E is
    // zigzag for 7. 0x17 starts the double, whose eight little-endian bytes are 1.0, and 0x00 is
    // the stop byte.
    for (uint8_t b :
         std::initializer_list<uint8_t>{0x1B, 0x01, 0x58, 0x0E, 0x01, 'v', 0x17, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0x00}) {
        buf.push_back(b);
    }

    Reader r(buf);
    r.enter_struct();
    int32_t last = 0;
    for (;;) {
        const auto f = r.next_field();
        if (f.type == Type::Stop) break;
        // Id 4 also occurs inside the list's structs, so reading 99 here shows that skip restored
        // the outer field id.
        if (f.id == 4) {
            last = r.read_i32();
        } else {
            r.skip(f.type);
        }
    }
    EXPECT_EQ(last, 99);
    EXPECT_EQ(r.position(), buf.size());
}

TEST(ThriftCompact, RefusesMalformedInput) {
    auto fails = [](std::vector<uint8_t> bytes) {
        Reader r(bytes);
        try {
            r.skip(Type::Struct);
        } catch (const ParquetError&) {
            return true;
        }
        return false;
    };
    EXPECT_TRUE(fails({}));                                    // no stop byte
    EXPECT_TRUE(fails({0x18, 0x05, 'a'}));                     // binary shorter than its length
    EXPECT_TRUE(fails({0x15, 0xFF, 0xFF, 0xFF}));              // varint runs off the end
    EXPECT_TRUE(fails({0x19, 0xF5, 0xFF, 0xFF, 0xFF, 0x0F}));  // list claims more elements than bytes
    EXPECT_TRUE(fails({0x1D}));                                // type 13 does not exist
    std::vector<uint8_t> deep;
    for (int i = 0; i < 200; ++i) deep.push_back(0x1C);  // struct in struct in ...
    EXPECT_TRUE(fails(deep));
    // The control case: field 1 as an i32 of value 2, then the stop byte, is accepted.
    EXPECT_FALSE(fails({0x15, 0x04, 0x00}));
}

}  // namespace
}  // namespace quarry::platform::parquet::thrift
