#include "platform/parquet/thrift_compact.h"

#include "platform/parquet/parquet_error.h"

namespace quarry::platform::parquet::thrift {

namespace {

// Nested structs and lists deeper than this are refused: Parquet's own
// metadata nests a handful of levels, and a hostile footer must not be able
// to exhaust the stack through skip().
constexpr size_t kMaxDepth = 64;

[[noreturn]] void fail(const char* what) { throw ParquetError(std::string("thrift: ") + what); }

}  // namespace

// --- Writer -----------------------------------------------------------------

void Writer::varint(uint64_t v) {
    while (v >= 0x80) {
        out_.push_back(static_cast<uint8_t>(v | 0x80));
        v >>= 7;
    }
    out_.push_back(static_cast<uint8_t>(v));
}

void Writer::field_header(int16_t id, Type t) {
    const int delta = id - last_;
    if (delta > 0 && delta <= 15) {
        out_.push_back(static_cast<uint8_t>((delta << 4) | static_cast<int>(t)));
    } else {
        out_.push_back(static_cast<uint8_t>(t));
        zigzag(id);
    }
    last_ = id;
}

void Writer::field_bool(int16_t id, bool v) { field_header(id, v ? Type::BoolTrue : Type::BoolFalse); }

void Writer::field_byte(int16_t id, int8_t v) {
    field_header(id, Type::Byte);
    out_.push_back(static_cast<uint8_t>(v));
}

void Writer::field_i16(int16_t id, int16_t v) {
    field_header(id, Type::I16);
    zigzag(v);
}

void Writer::field_i32(int16_t id, int32_t v) {
    field_header(id, Type::I32);
    zigzag(v);
}

void Writer::field_i64(int16_t id, int64_t v) {
    field_header(id, Type::I64);
    zigzag(v);
}

void Writer::field_binary(int16_t id, std::string_view v) {
    field_header(id, Type::Binary);
    elem_binary(v);
}

void Writer::begin_struct(int16_t id) {
    field_header(id, Type::Struct);
    begin_struct_elem();
}

void Writer::begin_struct_elem() {
    stack_.push_back(last_);
    last_ = 0;
}

void Writer::end_struct() {
    out_.push_back(static_cast<uint8_t>(Type::Stop));
    if (!stack_.empty()) {
        last_ = stack_.back();
        stack_.pop_back();
    }
}

void Writer::begin_list(int16_t id, Type elem, size_t size) {
    field_header(id, Type::List);
    if (size < 15) {
        out_.push_back(static_cast<uint8_t>((size << 4) | static_cast<size_t>(elem)));
    } else {
        out_.push_back(static_cast<uint8_t>(0xF0 | static_cast<int>(elem)));
        varint(size);
    }
}

// Booleans inside lists travel as one byte each: 1 for true, 2 for false.
void Writer::elem_bool(bool v) { out_.push_back(v ? 1 : 2); }
void Writer::elem_i32(int32_t v) { zigzag(v); }
void Writer::elem_i64(int64_t v) { zigzag(v); }

void Writer::elem_binary(std::string_view v) {
    varint(v.size());
    out_.insert(out_.end(), reinterpret_cast<const uint8_t*>(v.data()),
                reinterpret_cast<const uint8_t*>(v.data()) + v.size());
}

// --- Reader -----------------------------------------------------------------

uint8_t Reader::byte() {
    if (pos_ >= in_.size()) fail("truncated input");
    return in_[pos_++];
}

uint64_t Reader::varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        const uint8_t b = byte();
        v |= static_cast<uint64_t>(b & 0x7F) << shift;
        if (!(b & 0x80)) return v;
    }
    fail("varint too long");
}

int64_t Reader::zigzag() {
    const uint64_t u = varint();
    return static_cast<int64_t>((u >> 1) ^ (~(u & 1) + 1));
}

Reader::Field Reader::next_field() {
    const uint8_t b = byte();
    const auto type = static_cast<Type>(b & 0x0F);
    if (type == Type::Stop) return {Type::Stop, 0};
    if (static_cast<uint8_t>(type) > static_cast<uint8_t>(Type::Struct)) fail("unknown field type");
    const int delta = b >> 4;
    int64_t id = 0;
    if (delta != 0) {
        id = last_ + delta;
    } else {
        id = zigzag();
    }
    if (id < INT16_MIN || id > INT16_MAX) fail("field id out of range");
    last_ = static_cast<int16_t>(id);
    return {type, last_};
}

void Reader::enter_struct() {
    if (stack_.size() >= kMaxDepth) fail("nesting too deep");
    stack_.push_back(last_);
    last_ = 0;
}

void Reader::leave_struct() {
    if (stack_.empty()) return;
    last_ = stack_.back();
    stack_.pop_back();
}

bool Reader::read_bool_elem() { return byte() == 1; }

int32_t Reader::read_i32() {
    const int64_t v = zigzag();
    if (v < INT32_MIN || v > INT32_MAX) fail("i32 out of range");
    return static_cast<int32_t>(v);
}

int64_t Reader::read_i64() { return zigzag(); }

int8_t Reader::read_byte() { return static_cast<int8_t>(byte()); }

std::string Reader::read_binary() {
    const uint64_t n = varint();
    if (n > in_.size() - pos_) fail("truncated binary");
    std::string s(reinterpret_cast<const char*>(in_.data() + pos_), n);
    pos_ += n;
    return s;
}

Reader::ListHeader Reader::read_list() {
    const uint8_t b = byte();
    const auto elem = static_cast<Type>(b & 0x0F);
    uint64_t size = b >> 4;
    if (size == 15) size = varint();
    // Every element takes at least one byte, so a larger count is a lie.
    if (size > in_.size() - pos_) fail("list longer than its input");
    return {elem, static_cast<size_t>(size)};
}

void Reader::skip(Type t) {
    switch (t) {
        case Type::BoolTrue:
        case Type::BoolFalse: return;
        case Type::Byte: (void)byte(); return;
        case Type::I16:
        case Type::I32:
        case Type::I64: (void)varint(); return;
        case Type::Double:
            if (in_.size() - pos_ < 8) fail("truncated double");
            pos_ += 8;
            return;
        case Type::Binary: (void)read_binary(); return;
        case Type::List:
        case Type::Set: {
            if (stack_.size() >= kMaxDepth) fail("nesting too deep");
            const ListHeader h = read_list();
            stack_.push_back(last_);
            for (size_t i = 0; i < h.size; ++i) {
                // A boolean element is a byte of its own, unlike a boolean field.
                if (h.elem == Type::BoolTrue || h.elem == Type::BoolFalse) {
                    (void)byte();
                } else {
                    skip(h.elem);
                }
            }
            leave_struct();
            return;
        }
        case Type::Map: {
            if (stack_.size() >= kMaxDepth) fail("nesting too deep");
            const uint64_t size = varint();
            if (size == 0) return;
            if (size > in_.size() - pos_) fail("map longer than its input");
            const uint8_t kv = byte();
            const auto kt = static_cast<Type>(kv >> 4);
            const auto vt = static_cast<Type>(kv & 0x0F);
            stack_.push_back(last_);
            for (uint64_t i = 0; i < size; ++i) {
                for (Type e : {kt, vt}) {
                    if (e == Type::BoolTrue || e == Type::BoolFalse) {
                        (void)byte();
                    } else {
                        skip(e);
                    }
                }
            }
            leave_struct();
            return;
        }
        case Type::Struct: {
            enter_struct();
            for (;;) {
                const Field f = next_field();
                if (f.type == Type::Stop) break;
                skip(f.type);
            }
            leave_struct();
            return;
        }
        case Type::Stop: break;
    }
    fail("unknown value type");
}

}  // namespace quarry::platform::parquet::thrift
