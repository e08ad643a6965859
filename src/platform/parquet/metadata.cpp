/*
 * Translates between FileMetadata and the thrift compact bytes of a Parquet footer, and finds that
 * footer in a file. Encoding runs from the file level down through schema elements, row groups and
 * column chunks, with put_ helpers writing fields in ascending id order. Decoding mirrors it with
 * get_ helpers built on each_field and each_elem, which share one reader, so a helper has to
 * consume exactly the value it was called for. Unknown field ids are skipped, while missing
 * required fields and most wrong types throw. The tree shape of the schema is checked later, when
 * leaves() walks it.
 */
#include "platform/parquet/metadata.h"

#include <cstring>

#include "platform/parquet/parquet_error.h"
#include "platform/parquet/thrift_compact.h"

namespace quarry::platform::parquet {

using thrift::Type;

namespace {

[[noreturn]] void malformed(const std::string& what) { throw ParquetError("malformed footer: " + what); }

// --- encoding ---------------------------------------------------------------

void put_statistics(thrift::Writer& w, const Statistics& s) {
    // Fields that are not set are left out instead of being written as zero or as an empty string,
    // so a reader can tell an unknown null count from a count of 0.
    if (s.legacy_max) w.field_binary(1, *s.legacy_max);
    if (s.legacy_min) w.field_binary(2, *s.legacy_min);
    if (s.null_count) w.field_i64(3, *s.null_count);
    if (s.distinct_count) w.field_i64(4, *s.distinct_count);
    if (s.max_value) w.field_binary(5, *s.max_value);
    if (s.min_value) w.field_binary(6, *s.min_value);
    if (s.is_max_value_exact) w.field_bool(7, *s.is_max_value_exact);
    if (s.is_min_value_exact) w.field_bool(8, *s.is_min_value_exact);
    if (s.nan_count) w.field_i64(9, *s.nan_count);
}

// A thrift union is a struct with one field set, and here the choice is carried by the field id
// alone: the enumerator's value becomes the id of an empty struct. get_time_unit casts the id
// back, so the values of TimeUnit are part of the file format.
void put_time_unit(thrift::Writer& w, int16_t id, TimeUnit unit) {
    w.begin_struct(id);
    w.begin_struct(static_cast<int16_t>(unit));
    w.end_struct();
    w.end_struct();
}

void put_logical(thrift::Writer& w, const LogicalType& t) {
    using K = LogicalType::Kind;
    // Neither kind has a union member to write. A type that was decoded as Other is therefore
    // dropped when the metadata is encoded again.
    if (t.kind == K::None || t.kind == K::Other) return;
    w.begin_struct(10);
    // The value of Kind is used directly as the union's field id, so renumbering the enumerators
    // would change the files written. get_logical relies on the same numbering.
    w.begin_struct(static_cast<int16_t>(t.kind));
    switch (t.kind) {
        case K::Decimal:
            w.field_i32(1, t.scale);
            w.field_i32(2, t.precision);
            break;
        case K::Time:
        case K::Timestamp:
            w.field_bool(1, t.adjusted_to_utc);
            put_time_unit(w, 2, t.unit);
            break;
        case K::Integer:
            w.field_byte(1, t.bit_width);
            w.field_bool(2, t.is_signed);
            break;
        // The other kinds have no parameters; the empty struct's id says it all.
        default: break;
    }
    w.end_struct();
    w.end_struct();
}

// Absent optional fields carry meaning here: leaves() takes an element without a child count for a
// leaf. The name is written unconditionally because get_schema_element rejects an element that
// lacks one.
void put_schema_element(thrift::Writer& w, const SchemaElement& e) {
    w.begin_struct_elem();
    if (e.type) w.field_i32(1, static_cast<int32_t>(*e.type));
    if (e.type_length) w.field_i32(2, *e.type_length);
    if (e.repetition) w.field_i32(3, static_cast<int32_t>(*e.repetition));
    w.field_binary(4, e.name);
    if (e.num_children) w.field_i32(5, *e.num_children);
    if (e.converted_type) w.field_i32(6, *e.converted_type);
    if (e.scale) w.field_i32(7, *e.scale);
    if (e.precision) w.field_i32(8, *e.precision);
    if (e.field_id) w.field_i32(9, *e.field_id);
    put_logical(w, e.logical);
    w.end_struct();
}

void put_column_chunk(thrift::Writer& w, const ColumnChunkMeta& c) {
    w.begin_struct_elem();
    w.field_i64(2, c.file_offset);
    // Field 3 opens the nested column metadata, where ids start again from 1. Ids 8 and 10 of that
    // struct are not written, and get_column_meta skips them, so they do not survive decoding and
    // encoding again.
    w.begin_struct(3);
    w.field_i32(1, static_cast<int32_t>(c.type));
    // The element count goes out ahead of the elements, so exactly that many have to follow;
    // otherwise the reader would take the next field's bytes for list elements.
    w.begin_list(2, Type::I32, c.encodings.size());
    for (Encoding e : c.encodings) w.elem_i32(static_cast<int32_t>(e));
    w.begin_list(3, Type::Binary, c.path.size());
    for (const auto& p : c.path) w.elem_binary(p);
    w.field_i32(4, static_cast<int32_t>(c.codec));
    w.field_i64(5, c.num_values);
    w.field_i64(6, c.total_uncompressed_size);
    w.field_i64(7, c.total_compressed_size);
    w.field_i64(9, c.data_page_offset);
    if (c.dictionary_page_offset) w.field_i64(11, *c.dictionary_page_offset);
    if (c.statistics) {
        w.begin_struct(12);
        put_statistics(w, *c.statistics);
        w.end_struct();
    }
    if (!c.encoding_stats.empty()) {
        w.begin_list(13, Type::Struct, c.encoding_stats.size());
        for (const auto& s : c.encoding_stats) {
            w.begin_struct_elem();
            w.field_i32(1, static_cast<int32_t>(s.page_type));
            w.field_i32(2, static_cast<int32_t>(s.encoding));
            w.field_i32(3, s.count);
            w.end_struct();
        }
    }
    // Closes the nested metadata. The ids below belong to the chunk again and go on after its
    // field 3, so moving one of these writes above this line would put it into the wrong struct.
    w.end_struct();
    if (c.offset_index_offset) w.field_i64(4, *c.offset_index_offset);
    if (c.offset_index_length) w.field_i32(5, *c.offset_index_length);
    if (c.column_index_offset) w.field_i64(6, *c.column_index_offset);
    if (c.column_index_length) w.field_i32(7, *c.column_index_length);
    w.end_struct();
}

// --- decoding ---------------------------------------------------------------

void expect(const thrift::Reader::Field& f, Type t, const char* what) {
    // The compact protocol stores a boolean field's value in its type code, so there are two codes
    // for one type. Callers ask for BoolTrue and a field that holds false passes as well;
    // read_bool then takes the value from the field header.
    const bool ok = f.type == t || (t == Type::BoolTrue && f.type == Type::BoolFalse);
    if (!ok) malformed(std::string(what) + " has the wrong type");
}

// Walks the fields of the struct just entered, calling on(field) for each,
// then leaves it. `on` returns false for ids it does not know (skipped).
template <class F>
void each_field(thrift::Reader& r, F&& on) {
    r.enter_struct();
    for (;;) {
        const auto f = r.next_field();
        if (f.type == Type::Stop) break;
        // The callback's result decides who consumes the value. On true it must have read the
        // value completely, and on false it must not have touched it. Reading and then returning
        // false would skip a second value and shift everything after it.
        if (!on(f)) r.skip(f.type);
    }
    r.leave_struct();
}

// Runs on() once per element of a list field. The callback takes no argument and has to read one
// whole element from the reader itself, since nothing here moves past an element it leaves unread.
template <class F>
void each_elem(thrift::Reader& r, const thrift::Reader::Field& f, Type elem, const char* what, F&& on) {
    expect(f, Type::List, what);
    const auto h = r.read_list();
    const bool elem_ok = h.elem == elem || (elem == Type::BoolTrue && h.elem == Type::BoolFalse);
    // The element type of an empty list does not matter, as no element will be read with it, so
    // such a list is accepted whatever type it declares.
    if (!elem_ok && h.size > 0) malformed(std::string(what) + " has elements of the wrong type");
    for (size_t i = 0; i < h.size; ++i) on();
}

// No statistics field is required, so an empty struct gives a result with nothing set. A known id
// with an unexpected type throws instead of being skipped.
Statistics get_statistics(thrift::Reader& r) {
    Statistics s;
    each_field(r, [&](const auto& f) {
        switch (f.id) {
            case 1:
                expect(f, Type::Binary, "Statistics.max");
                s.legacy_max = r.read_binary();
                return true;
            case 2:
                expect(f, Type::Binary, "Statistics.min");
                s.legacy_min = r.read_binary();
                return true;
            case 3:
                expect(f, Type::I64, "Statistics.null_count");
                s.null_count = r.read_i64();
                return true;
            case 4:
                expect(f, Type::I64, "Statistics.distinct_count");
                s.distinct_count = r.read_i64();
                return true;
            case 5:
                expect(f, Type::Binary, "Statistics.max_value");
                s.max_value = r.read_binary();
                return true;
            case 6:
                expect(f, Type::Binary, "Statistics.min_value");
                s.min_value = r.read_binary();
                return true;
            case 7:
                expect(f, Type::BoolTrue, "Statistics.is_max_value_exact");
                s.is_max_value_exact = r.read_bool(f);
                return true;
            case 8:
                expect(f, Type::BoolTrue, "Statistics.is_min_value_exact");
                s.is_min_value_exact = r.read_bool(f);
                return true;
            case 9:
                expect(f, Type::I64, "Statistics.nan_count");
                s.nan_count = r.read_i64();
                return true;
            default: return false;
        }
    });
    return s;
}

TimeUnit get_time_unit(thrift::Reader& r) {
    TimeUnit unit = TimeUnit::Micros;
    // Tells a unit that was read from the initial Micros, which only gives the variable a value
    // and is not a fallback.
    bool seen = false;
    each_field(r, [&](const auto& f) {
        // Ids outside 1 to 3 are skipped without setting `seen`. A union that holds only an
        // unknown unit, say id 4, therefore ends in the error below, and the whole footer is
        // refused rather than read with a wrong scale.
        if (f.id < 1 || f.id > 3 || f.type != Type::Struct) return false;
        unit = static_cast<TimeUnit>(f.id);
        seen = true;
        r.skip(Type::Struct);
        return true;
    });
    if (!seen) malformed("TimeUnit without a unit");
    return unit;
}

// Reads the union written by put_logical: the field id selects the kind, and the struct inside
// holds its parameters, if it has any. If several members are present, the last one decides the
// kind.
LogicalType get_logical(thrift::Reader& r) {
    using K = LogicalType::Kind;
    LogicalType t;
    each_field(r, [&](const auto& f) {
        if (f.type != Type::Struct) return false;
        switch (f.id) {
            // These kinds have no parameters to read. Skipping the struct still matters, because
            // its end marker has to be consumed before the next field header can be read.
            case 1:
            case 2:
            case 3:
            case 4:
            case 6:
            case 11:
            case 12:
            case 13:
            case 14:
            case 15:
                t.kind = static_cast<K>(f.id);
                r.skip(Type::Struct);
                return true;
            case 5:
                t.kind = K::Decimal;
                each_field(r, [&](const auto& g) {
                    if (g.id == 1) {
                        expect(g, Type::I32, "DecimalType.scale");
                        t.scale = r.read_i32();
                        return true;
                    }
                    if (g.id == 2) {
                        expect(g, Type::I32, "DecimalType.precision");
                        t.precision = r.read_i32();
                        return true;
                    }
                    return false;
                });
                // The inner each_field has already read the struct to its end, so the outer one
                // must not skip it again. The same holds for the time and integer cases.
                return true;
            case 7:
            case 8:
                t.kind = f.id == 7 ? K::Time : K::Timestamp;
                each_field(r, [&](const auto& g) {
                    if (g.id == 1) {
                        expect(g, Type::BoolTrue, "isAdjustedToUTC");
                        t.adjusted_to_utc = r.read_bool(g);
                        return true;
                    }
                    if (g.id == 2) {
                        expect(g, Type::Struct, "TimeUnit");
                        t.unit = get_time_unit(r);
                        return true;
                    }
                    return false;
                });
                return true;
            case 10:
                t.kind = K::Integer;
                each_field(r, [&](const auto& g) {
                    if (g.id == 1) {
                        expect(g, Type::Byte, "IntType.bitWidth");
                        t.bit_width = r.read_byte();
                        return true;
                    }
                    if (g.id == 2) {
                        expect(g, Type::BoolTrue, "IntType.isSigned");
                        t.is_signed = r.read_bool(g);
                        return true;
                    }
                    return false;
                });
                return true;
            // An unknown logical type does not make the file unreadable. The kind is recorded as
            // Other, and returning false lets each_field skip the struct's content.
            default: t.kind = K::Other; return false;
        }
    });
    return t;
}

// Only the name is required. Whether an element is a group or a leaf is not decided here; leaves()
// does that from the child count.
SchemaElement get_schema_element(thrift::Reader& r) {
    SchemaElement e;
    bool has_name = false;
    each_field(r, [&](const auto& f) {
        switch (f.id) {
            case 1:
                expect(f, Type::I32, "SchemaElement.type");
                e.type = static_cast<PhysicalType>(r.read_i32());
                return true;
            case 2:
                expect(f, Type::I32, "SchemaElement.type_length");
                e.type_length = r.read_i32();
                return true;
            case 3:
                expect(f, Type::I32, "SchemaElement.repetition_type");
                e.repetition = static_cast<Repetition>(r.read_i32());
                return true;
            case 4:
                expect(f, Type::Binary, "SchemaElement.name");
                e.name = r.read_binary();
                has_name = true;
                return true;
            case 5:
                expect(f, Type::I32, "SchemaElement.num_children");
                e.num_children = r.read_i32();
                return true;
            case 6:
                expect(f, Type::I32, "SchemaElement.converted_type");
                e.converted_type = r.read_i32();
                return true;
            case 7:
                expect(f, Type::I32, "SchemaElement.scale");
                e.scale = r.read_i32();
                return true;
            case 8:
                expect(f, Type::I32, "SchemaElement.precision");
                e.precision = r.read_i32();
                return true;
            case 9:
                expect(f, Type::I32, "SchemaElement.field_id");
                e.field_id = r.read_i32();
                return true;
            case 10:
                expect(f, Type::Struct, "SchemaElement.logicalType");
                e.logical = get_logical(r);
                return true;
            default: return false;
        }
    });
    if (!has_name) malformed("SchemaElement without a name");
    return e;
}

// Fills the chunk passed in, since the nested metadata and the outer chunk fields share one
// ColumnChunkMeta. Each required field sets its own bit in `seen`, from 1 for the type to 32 for
// the data page offset.
void get_column_meta(thrift::Reader& r, ColumnChunkMeta& c) {
    unsigned seen = 0;
    each_field(r, [&](const auto& f) {
        switch (f.id) {
            case 1:
                expect(f, Type::I32, "ColumnMetaData.type");
                c.type = static_cast<PhysicalType>(r.read_i32());
                seen |= 1;
                return true;
            case 2:
                each_elem(r, f, Type::I32, "ColumnMetaData.encodings",
                          [&] { c.encodings.push_back(static_cast<Encoding>(r.read_i32())); });
                seen |= 2;
                return true;
            case 3:
                each_elem(r, f, Type::Binary, "ColumnMetaData.path_in_schema",
                          [&] { c.path.push_back(r.read_binary()); });
                seen |= 4;
                return true;
            case 4:
                expect(f, Type::I32, "ColumnMetaData.codec");
                c.codec = static_cast<Codec>(r.read_i32());
                seen |= 8;
                return true;
            case 5:
                expect(f, Type::I64, "ColumnMetaData.num_values");
                c.num_values = r.read_i64();
                seen |= 16;
                return true;
            case 6:
                // The two size fields set no bit in `seen`, so a chunk without them is still
                // accepted.
                expect(f, Type::I64, "ColumnMetaData.total_uncompressed_size");
                c.total_uncompressed_size = r.read_i64();
                return true;
            case 7:
                expect(f, Type::I64, "ColumnMetaData.total_compressed_size");
                c.total_compressed_size = r.read_i64();
                return true;
            case 9:
                expect(f, Type::I64, "ColumnMetaData.data_page_offset");
                c.data_page_offset = r.read_i64();
                seen |= 32;
                return true;
            case 11:
                expect(f, Type::I64, "ColumnMetaData.dictionary_page_offset");
                c.dictionary_page_offset = r.read_i64();
                return true;
            case 12:
                expect(f, Type::Struct, "ColumnMetaData.statistics");
                c.statistics = get_statistics(r);
                return true;
            case 13:
                each_elem(r, f, Type::Struct, "ColumnMetaData.encoding_stats", [&] {
                    PageEncodingStats s;
                    each_field(r, [&](const auto& g) {
                        // Fields of another type are left unread for each_field to skip. An i32 is
                        // read before its id is looked at, so one with an unknown id is already
                        // consumed and is dropped by returning true.
                        if (g.type != Type::I32) return false;
                        const int32_t v = r.read_i32();
                        if (g.id == 1) s.page_type = static_cast<PageType>(v);
                        if (g.id == 2) s.encoding = static_cast<Encoding>(v);
                        if (g.id == 3) s.count = v;
                        return true;
                    });
                    c.encoding_stats.push_back(s);
                });
                return true;
            default: return false;
        }
    });
    // 63 is 1 + 2 + 4 + 8 + 16 + 32, the bits of the six required fields. Without the codec, for
    // example, `seen` would be 55. A new required field needs the next bit and a new sum here.
    if (seen != 63) malformed("ColumnMetaData lacks a required field");
}

ColumnChunkMeta get_column_chunk(thrift::Reader& r) {
    ColumnChunkMeta c;
    // Needed because get_column_meta checks its own required fields only if field 3 occurs at all.
    // Without this flag, a chunk with no metadata would pass as a default one.
    bool has_meta = false;
    each_field(r, [&](const auto& f) {
        switch (f.id) {
            case 2:
                expect(f, Type::I64, "ColumnChunk.file_offset");
                c.file_offset = r.read_i64();
                return true;
            case 3:
                expect(f, Type::Struct, "ColumnChunk.meta_data");
                get_column_meta(r, c);
                has_meta = true;
                return true;
            case 4:
                expect(f, Type::I64, "ColumnChunk.offset_index_offset");
                c.offset_index_offset = r.read_i64();
                return true;
            case 5:
                expect(f, Type::I32, "ColumnChunk.offset_index_length");
                c.offset_index_length = r.read_i32();
                return true;
            case 6:
                expect(f, Type::I64, "ColumnChunk.column_index_offset");
                c.column_index_offset = r.read_i64();
                return true;
            case 7:
                expect(f, Type::I32, "ColumnChunk.column_index_length");
                c.column_index_length = r.read_i32();
                return true;
            default: return false;
        }
    });
    if (!has_meta) malformed("ColumnChunk without meta_data");
    return c;
}

// Columns, byte size and row count are required and set the bits 1, 2 and 4, which add up to the 7
// checked at the end. File offset, compressed size and ordinal may be absent and then stay unset.
RowGroupMeta get_row_group(thrift::Reader& r) {
    RowGroupMeta g;
    unsigned seen = 0;
    each_field(r, [&](const auto& f) {
        switch (f.id) {
            case 1:
                each_elem(r, f, Type::Struct, "RowGroup.columns", [&] { g.columns.push_back(get_column_chunk(r)); });
                seen |= 1;
                return true;
            case 2:
                expect(f, Type::I64, "RowGroup.total_byte_size");
                g.total_byte_size = r.read_i64();
                seen |= 2;
                return true;
            case 3:
                expect(f, Type::I64, "RowGroup.num_rows");
                g.num_rows = r.read_i64();
                seen |= 4;
                return true;
            case 5:
                expect(f, Type::I64, "RowGroup.file_offset");
                g.file_offset = r.read_i64();
                return true;
            case 6:
                expect(f, Type::I64, "RowGroup.total_compressed_size");
                g.total_compressed_size = r.read_i64();
                return true;
            case 7: {
                expect(f, Type::I16, "RowGroup.ordinal");
                const int32_t v = r.read_i32();
                // The value is read into 32 bits and checked before it is narrowed. An ordinal of
                // 40000 is refused here, where the cast alone would turn it into -25536.
                if (v < INT16_MIN || v > INT16_MAX) malformed("RowGroup.ordinal out of range");
                g.ordinal = static_cast<int16_t>(v);
                return true;
            }
            default: return false;
        }
    });
    if (seen != 7) malformed("RowGroup lacks a required field");
    return g;
}

}  // namespace

// Writes the lists in the order of the vectors, so row groups, columns and schema elements keep
// their positions. The schema has to be in depth-first order already, because the elements carry
// child counts but no links to their parents.
void encode_file_metadata(const FileMetadata& meta, std::vector<uint8_t>& out) {
    thrift::Writer w(out);
    w.field_i32(1, meta.version);
    w.begin_list(2, Type::Struct, meta.schema.size());
    for (const auto& e : meta.schema) put_schema_element(w, e);
    w.field_i64(3, meta.num_rows);
    w.begin_list(4, Type::Struct, meta.row_groups.size());
    for (const auto& g : meta.row_groups) {
        w.begin_struct_elem();
        w.begin_list(1, Type::Struct, g.columns.size());
        for (const auto& c : g.columns) put_column_chunk(w, c);
        w.field_i64(2, g.total_byte_size);
        w.field_i64(3, g.num_rows);
        if (g.file_offset) w.field_i64(5, *g.file_offset);
        if (g.total_compressed_size) w.field_i64(6, *g.total_compressed_size);
        if (g.ordinal) w.field_i16(7, *g.ordinal);
        w.end_struct();
    }
    // An empty list is left out altogether. The decoder returns an empty vector for a missing
    // field, so both forms read back alike.
    if (!meta.key_value_metadata.empty()) {
        w.begin_list(5, Type::Struct, meta.key_value_metadata.size());
        for (const auto& kv : meta.key_value_metadata) {
            w.begin_struct_elem();
            w.field_binary(1, kv.key);
            if (kv.value) w.field_binary(2, *kv.value);
            w.end_struct();
        }
    }
    if (meta.created_by) w.field_binary(6, *meta.created_by);
    if (!meta.column_orders.empty()) {
        w.begin_list(7, Type::Struct, meta.column_orders.size());
        for (uint8_t member : meta.column_orders) {
            w.begin_struct_elem();
            // The stored number is the field id of the union member, and its struct is empty. The
            // outer struct is the list element, the inner one the chosen member, hence the two
            // ends.
            w.begin_struct(member);
            w.end_struct();
            w.end_struct();
        }
    }
    // Ends the file-level struct. It has no matching begin_struct here, because no enclosing
    // struct gives it a field id.
    w.end_struct();
}

// Version, schema, row count and row groups are required and set the bits 1, 2, 4 and 8, which
// make 15. An empty schema list still counts as present; it is leaves() that refuses it.
FileMetadata decode_file_metadata(std::span<const uint8_t> footer) {
    thrift::Reader r(footer);
    FileMetadata m;
    unsigned seen = 0;
    each_field(r, [&](const auto& f) {
        switch (f.id) {
            case 1:
                expect(f, Type::I32, "FileMetaData.version");
                m.version = r.read_i32();
                seen |= 1;
                return true;
            case 2:
                each_elem(r, f, Type::Struct, "FileMetaData.schema",
                          [&] { m.schema.push_back(get_schema_element(r)); });
                seen |= 2;
                return true;
            case 3:
                expect(f, Type::I64, "FileMetaData.num_rows");
                m.num_rows = r.read_i64();
                seen |= 4;
                return true;
            case 4:
                each_elem(r, f, Type::Struct, "FileMetaData.row_groups",
                          [&] { m.row_groups.push_back(get_row_group(r)); });
                seen |= 8;
                return true;
            case 5:
                each_elem(r, f, Type::Struct, "FileMetaData.key_value_metadata", [&] {
                    KeyValue kv;
                    each_field(r, [&](const auto& g) {
                        if (g.type != Type::Binary) return false;
                        if (g.id == 1) kv.key = r.read_binary();
                        else if (g.id == 2) kv.value = r.read_binary();
                        else return false;
                        return true;
                    });
                    m.key_value_metadata.push_back(std::move(kv));
                });
                return true;
            case 6:
                expect(f, Type::Binary, "FileMetaData.created_by");
                m.created_by = r.read_binary();
                return true;
            case 7:
                each_elem(r, f, Type::Struct, "FileMetaData.column_orders", [&] {
                    // Stays 0 unless the union holds member 1. An entry is appended even for an
                    // unknown order, so that the later entries keep their positions in the list.
                    uint8_t member = 0;
                    each_field(r, [&](const auto& g) {
                        if (g.type != Type::Struct) return false;
                        member = g.id == 1 ? 1 : 0;
                        r.skip(Type::Struct);
                        return true;
                    });
                    m.column_orders.push_back(member);
                });
                return true;
            default: return false;
        }
    });
    if (seen != 15) malformed("FileMetaData lacks a required field");
    return m;
}

// Returns the schema indices of the leaves in file order, without the root at index 0. For a root
// with two children, a leaf `a` and a group `g` that holds one leaf `x`, the elements are root, a,
// g, x. The stack goes [2], [1], [0, 1], [0, 0] and then empties, which gives indices 1 and 3.
std::vector<size_t> FileMetadata::leaves() const {
    std::vector<size_t> out;
    if (schema.empty()) malformed("empty schema");
    // Depth-first walk: a stack of the children still expected per open group.
    std::vector<int64_t> open{schema[0].num_children.value_or(0)};
    size_t i = 1;
    while (!open.empty()) {
        if (open.back() == 0) {
            open.pop_back();
            continue;
        }
        // Each pass either closes a group or uses up one element, so a huge child count cannot
        // keep the loop running beyond the end of the schema. A negative count on the root does
        // not reach 0 and ends here too.
        if (i >= schema.size()) malformed("schema tree shorter than its child counts");
        // The parent's count has to go down before a child group is pushed, because afterwards
        // back() is the child's own count.
        --open.back();
        const auto& e = schema[i];
        // A missing, zero or negative child count makes the element a leaf, so a group declared
        // with 0 children is returned as one too.
        if (e.num_children && *e.num_children > 0) {
            open.push_back(*e.num_children);
        } else {
            out.push_back(i);
        }
        ++i;
    }
    // Elements left over after the last group closed belong to no parent.
    if (i != schema.size()) malformed("schema tree longer than its child counts");
    return out;
}

// Works on any span that ends where the file ends, so the last 8 bytes are enough to learn how
// much to read for the footer. A short span or a wrong end marker gives nullopt and leaves the
// error to the caller.
std::optional<uint32_t> footer_length(std::span<const uint8_t> tail) {
    if (tail.size() < 8) return std::nullopt;
    const uint8_t* end = tail.data() + tail.size();
    if (std::memcmp(end - 4, "PAR1", 4) != 0) return std::nullopt;
    // The length is little-endian: the bytes 2C 01 00 00 give 44 + 256 = 300. Each byte is widened
    // to unsigned before the shift, since a byte of 0x80 or more shifted by 24 would not fit a
    // signed int.
    return static_cast<uint32_t>(end[-8]) | static_cast<uint32_t>(end[-7]) << 8 | static_cast<uint32_t>(end[-6]) << 16 |
           static_cast<uint32_t>(end[-5]) << 24;
}

FileMetadata read_file_metadata(std::span<const uint8_t> file) {
    const auto len = footer_length(file);
    // 12 bytes are the least a file can have: the marker at the start, the footer length and the
    // marker at the end, 4 bytes each. This check also keeps the subtraction below from wrapping
    // around.
    if (!len || file.size() < 12 || std::memcmp(file.data(), "PAR1", 4) != 0) {
        throw ParquetError("not a parquet file");
    }
    if (*len > file.size() - 12) throw ParquetError("footer length exceeds the file");
    // The footer ends 8 bytes before the end of the file. With 1000 bytes and a length of 300 it
    // starts at 692 and ends at 992. The largest length allowed, 988, starts it at 4, right behind
    // the opening marker.
    return decode_file_metadata(file.subspan(file.size() - 8 - *len, *len));
}

}  // namespace quarry::platform::parquet
