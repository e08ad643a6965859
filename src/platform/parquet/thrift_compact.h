#pragma once
// The Thrift compact protocol, as far as Parquet footers and page headers use
// it: structs, lists, booleans, integers and binaries. The writer appends to a
// byte vector; the reader checks every read against the end of its input, so a
// corrupt or hostile footer ends in a ParquetError, never in a read past the buffer.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarry::platform::parquet::thrift {

// Wire type nibbles of the compact protocol.
enum class Type : uint8_t {
    Stop = 0,
    BoolTrue = 1,
    BoolFalse = 2,
    Byte = 3,
    I16 = 4,
    I32 = 5,
    I64 = 6,
    Double = 7,
    Binary = 8,
    List = 9,
    Set = 10,
    Map = 11,
    Struct = 12,
};

class Writer {
public:
    explicit Writer(std::vector<uint8_t>& out) : out_(out) {}

    void field_bool(int16_t id, bool v);
    void field_byte(int16_t id, int8_t v);
    void field_i16(int16_t id, int16_t v);
    void field_i32(int16_t id, int32_t v);
    void field_i64(int16_t id, int64_t v);
    void field_binary(int16_t id, std::string_view v);
    // A nested struct field; close it with end_struct().
    void begin_struct(int16_t id);
    // A list field; its `size` elements follow through the element writers.
    void begin_list(int16_t id, Type elem, size_t size);
    // Ends the innermost struct (the outermost one too: it writes its stop byte).
    void end_struct();

    // List elements.
    void elem_bool(bool v);
    void elem_i32(int32_t v);
    void elem_i64(int64_t v);
    void elem_binary(std::string_view v);
    // A struct element of a list; close it with end_struct().
    void begin_struct_elem();

private:
    void field_header(int16_t id, Type t);
    void varint(uint64_t v);
    void zigzag(int64_t v) { varint((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63)); }

    std::vector<uint8_t>& out_;
    int16_t last_ = 0;
    std::vector<int16_t> stack_;
};

class Reader {
public:
    explicit Reader(std::span<const uint8_t> in) : in_(in) {}

    struct Field {
        Type type;
        int16_t id;
    };
    // The next field header of the current struct; type Stop at its end.
    [[nodiscard]] Field next_field();
    // Enters a nested struct (after its field header or as a list element).
    void enter_struct();
    // Leaves the struct whose Stop has just been read.
    void leave_struct();

    [[nodiscard]] bool read_bool(const Field& f) const { return f.type == Type::BoolTrue; }
    [[nodiscard]] bool read_bool_elem();
    [[nodiscard]] int32_t read_i32();
    [[nodiscard]] int64_t read_i64();
    [[nodiscard]] int8_t read_byte();
    [[nodiscard]] std::string read_binary();
    struct ListHeader {
        Type elem;
        size_t size;
    };
    [[nodiscard]] ListHeader read_list();
    // Skips a value of the given type (fields of unknown ids).
    void skip(Type t);

    [[nodiscard]] size_t position() const noexcept { return pos_; }

private:
    [[nodiscard]] uint8_t byte();
    [[nodiscard]] uint64_t varint();
    [[nodiscard]] int64_t zigzag();

    std::span<const uint8_t> in_;
    size_t pos_ = 0;
    int16_t last_ = 0;
    std::vector<int16_t> stack_;
};

}  // namespace quarry::platform::parquet::thrift
