// The Iceberg destination's incremental state: the watermark properties of
// the table, and the watermark derived from its data files' Parquet footers
// when the table holds data but no state.

#include <algorithm>
#include <span>
#include <utility>

#include "core/common/error.h"
#include "core/common/state_row.h"
#include "platform/byte_text.h"
#include "platform/utf8.h"
#include "core/sink/iceberg/iceberg.h"
#include "core/sink/iceberg/iceberg_manifest.h"
#include "core/sink/iceberg/manifest_list.h"
#include "core/wire/codec/bqparquet_text.h"
#include "platform/parquet/metadata.h"

namespace quarry::sink::iceberg {
namespace {

namespace pq = platform::parquet;

// What a footer read asks for at once: most footers fit.
constexpr uint64_t kTailRead = 131072;

// Only builds the error; the caller throws it. footer_cursor_max uses it wherever a maximum can't
// be established, so such a file stops the bootstrap instead of being skipped.
Error underivable(std::string_view cursor, std::string_view path) {
    return Error::invalid_input("iceberg: can't derive a bootstrap watermark for '" + std::string(cursor) + "' from " +
                                std::string(path) +
                                " (missing/inexact column statistics) — run once with mode='replace', or use an "
                                "integer/timestamp cursor");
}

// A PLAIN-encoded integer statistic of `width` bytes, read as the column's
// logical type says: unsigned integers by their unsigned value.
std::optional<__int128> plain_int(const std::string& bytes, size_t width, bool is_unsigned) {
    // A statistic of the wrong length gives no value, which footer_cursor_max turns into a
    // refusal.
    if (bytes.size() != width) return std::nullopt;
    uint64_t v = 0;
    // PLAIN integers are little-endian: bytes 2C 01 00 00 give 0x2C + (0x01 << 8) = 300. The inner
    // cast to uint8_t keeps bytes from 0x80 up from being sign-extended over the higher bits.
    for (size_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(bytes[i])) << (8 * i);
    if (width == 4) {
        // The same four bytes FF FF FF FF read as 4294967295 here and as -1 in the signed case
        // below.
        if (is_unsigned) return static_cast<__int128>(static_cast<uint32_t>(v));
        return static_cast<__int128>(static_cast<int32_t>(static_cast<uint32_t>(v)));
    }
    // The 128-bit result holds both the unsigned and the signed 64-bit range, so maxima of
    // different row groups compare correctly whichever way they were read.
    if (is_unsigned) return static_cast<__int128>(v);
    return static_cast<__int128>(static_cast<int64_t>(v));
}

std::string decimal_text(__int128 v) {
    const bool neg = v < 0;
    // Adding 1 before negating keeps the most negative value from overflowing; the 1 is put back
    // in unsigned arithmetic. For v = -5: -(-4) = 4, then 4 + 1 = 5.
    unsigned __int128 u = neg ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
    std::string out;
    // The body runs once even for zero, so 0 gives "0" and not an empty text.
    do {
        out.push_back(static_cast<char>('0' + static_cast<int>(u % 10)));
        u /= 10;
    } while (u != 0);
    // Digits were collected from the lowest up, so the sign goes last and the reversal puts it in
    // front: -120 is built as "021-".
    if (neg) out.push_back('-');
    std::reverse(out.begin(), out.end());
    return out;
}

// How a leaf's values become watermark text.
enum class Render : uint8_t { Integer, Date, TimestampMicros, NonMicros, Text, Refused };

// Chooses the rendering from the physical type and its annotation. The converted type counts only
// when there is no logical type. `utc` and `is_unsigned` are outputs, reset on each call; `utc`
// matters for TimestampMicros and `is_unsigned` for Integer.
Render render_of(const pq::SchemaElement& leaf, bool& utc, bool& is_unsigned) {
    using Kind = pq::LogicalType::Kind;
    const std::optional<int32_t> conv = leaf.converted_type;
    const Kind logical = leaf.logical.kind;
    utc = false;
    is_unsigned = false;
    // An element without a physical type is treated as Boolean, which falls to the default case
    // and is refused.
    switch (leaf.type.value_or(pq::PhysicalType::Boolean)) {
        case pq::PhysicalType::Int32:
        case pq::PhysicalType::Int64: {
            const bool wide = leaf.type == pq::PhysicalType::Int64;
            // A date is a 32-bit day count, so a date annotation on a 64-bit column is refused
            // rather than read as a number.
            if (logical == Kind::Date ||
                (logical == Kind::None && conv == static_cast<int32_t>(pq::ConvertedType::Date)))
                return wide ? Render::Refused : Render::Date;
            if (logical == Kind::Timestamp) {
                if (!wide) return Render::Refused;
                utc = leaf.logical.adjusted_to_utc;
                // Other units get a value of their own, not Refused, so that footer_cursor_max can
                // name the timestamp unit as the reason.
                return leaf.logical.unit == pq::TimeUnit::Micros ? Render::TimestampMicros : Render::NonMicros;
            }
            if (logical == Kind::None && conv == static_cast<int32_t>(pq::ConvertedType::TimestampMicros)) {
                // The legacy annotation means instants, as adjusted_to_utc does.
                utc = true;
                return wide ? Render::TimestampMicros : Render::Refused;
            }
            if (logical == Kind::None && conv == static_cast<int32_t>(pq::ConvertedType::TimestampMillis))
                return wide ? Render::NonMicros : Render::Refused;
            if (logical == Kind::Integer) {
                is_unsigned = !leaf.logical.is_signed;
                return Render::Integer;
            }
            // INT_8 .. UINT_64 (converted 11..22) without a logical type.
            if (logical == Kind::None && (!conv || (*conv >= 11 && *conv <= 22))) {
                // Converted types 11 to 14 are the unsigned ones: 13 is read as unsigned, 17 as
                // signed. A plain integer column without any annotation is read as signed.
                is_unsigned = conv && *conv >= 11 && *conv <= 14;
                return Render::Integer;
            }
            return Render::Refused;
        }
        case pq::PhysicalType::ByteArray:
            if (logical == Kind::String || logical == Kind::Enum || logical == Kind::Json) return Render::Text;
            // A byte array without annotation is accepted as text here; footer_cursor_max still
            // checks that the maximum itself is valid UTF-8.
            if (logical == Kind::None && (!conv || *conv == static_cast<int32_t>(pq::ConvertedType::Utf8)))
                return Render::Text;
            return Render::Refused;
        default: return Render::Refused;
    }
}

}  // namespace

// The cursor property decides whether there is state at all: a watermark stored without it is
// ignored, while a cursor without a watermark gives a row whose watermark is unset.
std::optional<naming::StateRow> state_row_of(const std::map<std::string, std::string>& properties,
                                             std::string_view src) {
    const auto cursor = properties.find("quarry.watermark-cursor." + std::string(src));
    if (cursor == properties.end()) return std::nullopt;
    naming::StateRow row;
    row.cursor_col = cursor->second;
    // The mode isn't stored, so it is told from the cursor's name: "_lsn" is the cursor that the
    // change-capture commits write beside their watermark.
    row.mode = row.cursor_col == "_lsn" ? "log_based" : "append/merge";
    const auto watermark = properties.find(watermark_key(src));
    if (watermark != properties.end()) row.watermark = watermark->second;
    return row;
}

std::string watermark_key(std::string_view src) { return std::string(kWatermarkPrefix) + std::string(src); }

// dest_state asks this before it derives a watermark from the files, because a maximum over the
// table's files can't tell one source's rows from another's.
bool other_sources_state(const std::map<std::string, std::string>& properties, std::string_view src) {
    const std::string own = watermark_key(src);
    for (const auto& [key, value] : properties)
        if (key.starts_with(kWatermarkPrefix) && key != own) return true;
    return false;
}

// Turns a full URI from the table's metadata into a key for `storage`. The connection serves one
// bucket, so a key from another bucket would name the wrong object; hence the check before the key
// is returned.
std::string object_key(const s3::S3Conn& storage, std::string_view uri) {
    S3Uri split = split_s3_uri(uri);
    if (split.bucket != storage.bucket())
        throw Error::invalid_input("iceberg: " + std::string(uri) + " lies outside the table's bucket '" +
                                   storage.bucket() + "' — files in other buckets are not read");
    return std::move(split.key);
}

// Finds where the run resumes, in order of preference: a stored watermark, then the maximum in the
// data files. The merge key is checked before the first catalog request, so a plan that can't be
// merged fails without touching the destination.
DestState IcebergSink::dest_state(std::string_view cursor, std::string_view src, TablePlan& plan, Mode mode,
                                  const platform::CancelToken& cancel) {
    // recheck_resume_point and read_state_row look up the state under this id later and fall back
    // to "default" when it was not set.
    source_id_ = std::string(src);
    staged_.look_again();
    if (mode == Mode::Merge) {
        if (plan.key.empty()) throw Error::invalid_input("iceberg merge needs a primary key on the source table");
        if (plan.key.size() > 1) {
            std::string joined;
            for (const std::string& k : plan.key) joined += (joined.empty() ? "" : ", ") + k;
            throw Error::invalid_input(
                "iceberg merge supports a single-column merge key for now — the source PK is composite (" + joined +
                ")");
        }
    }
    conn_.ensure_namespace(cancel);
    std::optional<TableMetadata> loaded = conn_.load_table(table_, cancel);
    // No table: prepare creates it and the run loads everything, as a replace.
    if (!loaded) return DestState{std::nullopt, false};

    const Schema& schema = loaded->current_schema();
    // Columns are matched by name alone; neither their order nor their types are compared here.
    for (const ColumnPlan& c : plan.columns) {
        const bool found = std::any_of(schema.fields.begin(), schema.fields.end(),
                                       [&](const NestedField& f) { return f.name == c.name; });
        if (!found)
            throw Error::invalid_input("iceberg: destination table has no column '" + c.name +
                                       "' — schema drift; drop the table or align it");
    }
    // The loop above finds only columns the table lacks; the count finds those the source lacks. A
    // plan of id and name against a table of id, name and note passes the loop and stops here with
    // 3 against 2.
    if (plan.columns.size() != schema.fields.size())
        throw Error::invalid_input("iceberg: destination table has " + std::to_string(schema.fields.size()) +
                                   " columns, the source delivers " + std::to_string(plan.columns.size()) +
                                   " — schema drift; drop the table or align it");

    const std::optional<naming::StateRow> row = state_row_of(loaded->properties, src);
    std::optional<std::string> stored = staged_.resume_point(table_, cursor, row);
    if (stored) return DestState{std::move(stored), true};
    refuse_derived_watermark(other_sources_state(loaded->properties, src), "iceberg", src);

    // dest_data_max dereferences storage_, so the binding comes first. A run with a stored
    // watermark has returned by now and reads no data file here.
    bind_storage(*loaded);
    return DestState{dest_data_max(*loaded, cursor, cancel), true};
}

// Walks from the current snapshot through its manifest list and manifests to each live data file's
// footer, and keeps the largest cursor value. One unreadable or unusable footer throws, so a
// maximum over only some of the files is never returned.
std::optional<std::string> IcebergSink::dest_data_max(const TableMetadata& metadata, std::string_view cursor,
                                                      const platform::CancelToken& cancel) const {
    const s3::S3Conn& storage = *storage_;
    const Snapshot* current = metadata.current_snapshot();
    // A table without a snapshot holds no rows, so there is no maximum and no error.
    if (!current) return std::nullopt;
    const std::string list_bytes = storage.get_object(object_key(storage, current->manifest_list), cancel);
    const std::vector<ManifestFile> manifests =
        read_manifest_list(platform::bytes_of(list_bytes), metadata.format_version);

    std::optional<std::string> max;
    for (const ManifestFile& listed : manifests) {
        const std::string bytes = storage.get_object(object_key(storage, listed.manifest_path), cancel);
        ManifestReader reader(platform::bytes_of(bytes), &listed);
        ManifestEntry entry;
        while (reader.next(entry)) {
            // Deleted entries no longer belong to the snapshot, and delete files hold no rows of
            // the table. Deletes are not applied either, so the maximum may come from a row that
            // has since been deleted.
            if (entry.status == EntryStatus::Deleted || entry.data_file.content != FileContent::Data) continue;
            FooterMax found =
                footer_cursor_max(storage, entry.data_file.file_path,
                                  static_cast<uint64_t>(entry.data_file.file_size_in_bytes), cursor, cancel);
            // The flag tells integer watermarks from text ones, since the two order differently:
            // as text, "9" sorts after "10". A file without a value passes nullopt.
            max = wm_max(std::move(max), std::move(found.value), found.is_int);
        }
    }
    return max;
}

// Reads the end of the file, decodes the footer and combines the cursor column's maxima over all
// row groups, so no row data is decoded. `size` comes from the manifest and fixes the offsets of
// the range requests.
FooterMax footer_cursor_max(const s3::S3Conn& storage, std::string_view path, uint64_t size, std::string_view cursor,
                            const platform::CancelToken& cancel) {
    const std::string key = object_key(storage, path);
    const std::string shown(path);
    const auto not_parquet = [&] { return Error::transfer("iceberg: " + shown + " isn't parquet"); };
    // A Parquet file ends with a 4-byte footer length and a 4-byte magic; a shorter file can't
    // hold them, and the subtractions below rely on the size.
    if (size < 8) throw not_parquet();

    // A file of 200000 bytes is read from offset 68928; one smaller than kTailRead is read whole
    // from offset 0.
    const uint64_t want = std::min(size, kTailRead);
    std::string tail = storage.get_range(key, size - want, want, cancel);
    if (tail.size() != want) throw Error::transfer("iceberg: " + shown + " footer: short read");
    const std::optional<uint32_t> length = pq::footer_length(platform::bytes_of(tail));
    if (!length) throw not_parquet();
    // Computed in 64 bits, so a corrupt length near the 32-bit limit can't wrap around and pass
    // the size check.
    const uint64_t whole = uint64_t{*length} + 8;
    if (whole > size) throw Error::transfer("iceberg: " + shown + " footer: longer than the file");
    // A footer larger than the first read costs a second request, for exactly the footer and its 8
    // closing bytes.
    if (tail.size() < whole) {
        tail = storage.get_range(key, size - whole, whole, cancel);
        if (tail.size() != whole) throw Error::transfer("iceberg: " + shown + " footer: short read");
    }

    pq::FileMetadata meta;
    std::vector<size_t> leaves;
    try {
        // The tail may start before the footer, so the footer is cut out from the end: with 131072
        // bytes read and a length of 5000, it starts at 131072 - 5008 = 126064.
        meta =
            pq::decode_file_metadata(platform::bytes_of(std::string_view(tail).substr(tail.size() - whole, *length)));
        leaves = meta.leaves();
    } catch (const Error& e) {
        throw Error::transfer("iceberg: " + shown + " footer: " + e.message());
    } catch (const std::exception& e) {
        throw Error::transfer("iceberg: " + shown + " footer: " + e.what());
    }
    tail = std::string();

    // The position among the leaves, not in the schema, is what indexes a row group's column
    // chunks. The leaf count stands for "not found".
    size_t column = leaves.size();
    for (size_t i = 0; i < leaves.size(); ++i) {
        if (meta.schema[leaves[i]].name == cursor) {
            column = i;
            break;
        }
    }
    if (column == leaves.size())
        throw Error::transfer("iceberg bootstrap: data file " + shown + " has no column '" + std::string(cursor) + "'");
    const pq::SchemaElement& leaf = meta.schema[leaves[column]];
    bool utc = false;
    bool is_unsigned = false;
    const Render render = render_of(leaf, utc, is_unsigned);
    const bool integer = leaf.type == pq::PhysicalType::Int32 || leaf.type == pq::PhysicalType::Int64;

    std::optional<__int128> int_max;
    std::optional<std::string> text_max;
    // A file without row groups is not counted as all NULL; it reaches the switch without a
    // maximum and is refused.
    bool all_null = !meta.row_groups.empty();
    for (const pq::RowGroupMeta& group : meta.row_groups) {
        if (column >= group.columns.size()) throw underivable(cursor, path);
        const pq::ColumnChunkMeta& chunk = group.columns[column];
        if (!chunk.statistics) throw underivable(cursor, path);
        // A row group whose cursor values are all NULL has no maximum and
        // holds no row a later run's predicate could select again.
        if (!chunk.statistics->max_value && chunk.statistics->null_count &&
            *chunk.statistics->null_count == chunk.num_values)
            continue;
        all_null = false;
        if (!chunk.statistics->max_value) throw underivable(cursor, path);
        const std::string& value = *chunk.statistics->max_value;
        // Dates and timestamps take this branch too, since `integer` looks at the physical type.
        // The chunk must have the type the schema gives, or its bytes would be read at the wrong
        // width.
        if (integer && chunk.type == *leaf.type) {
            const std::optional<__int128> v =
                plain_int(value, leaf.type == pq::PhysicalType::Int32 ? 4 : 8, is_unsigned);
            if (!v) throw underivable(cursor, path);
            if (!int_max || *v > *int_max) int_max = v;
        } else if (leaf.type == pq::PhysicalType::ByteArray && chunk.type == pq::PhysicalType::ByteArray &&
                   chunk.statistics->is_max_value_exact == true && platform::is_valid_utf8(value)) {
            if (!text_max || value > *text_max) text_max = value;
        } else {
            throw underivable(cursor, path);
        }
    }

    // Only NULLs means the file adds nothing to the maximum. Types that can't be rendered still go
    // on to their error, so an unsupported cursor is reported even when it holds no values.
    if (all_null && render != Render::Refused && render != Render::NonMicros)
        return {std::nullopt, render == Render::Integer};
    switch (render) {
        case Render::Date:
            if (int_max) return {wire::render_date_days(static_cast<int64_t>(*int_max)), false};
            break;
        case Render::TimestampMicros:
            if (int_max) return {wire::render_ts_micros(static_cast<int64_t>(*int_max), utc), false};
            break;
        case Render::NonMicros:
            throw Error::invalid_input("iceberg bootstrap: '" + std::string(cursor) +
                                       "' uses a non-microsecond timestamp unit — not supported");
        case Render::Integer:
            if (int_max) return {decimal_text(*int_max), true};
            break;
        case Render::Text:
            if (text_max) return {std::move(*text_max), false};
            break;
        case Render::Refused: break;
    }
    throw underivable(cursor, path);
}

void IcebergSink::recheck_resume_point(const TableMetadata& metadata) const {
    staged_.recheck(state_key(), state_row_of(metadata.properties, source_id_.value_or("default")));
}

// Loads the table again, so the row is the state the catalog holds now and not the one dest_state
// saw. A missing table and a table without state for this source both give nullopt.
std::optional<naming::StateRow> IcebergSink::read_state_row(const platform::CancelToken& cancel) const {
    const std::optional<TableMetadata> now = conn_.load_table(table_, cancel);
    if (!now) return std::nullopt;
    return state_row_of(now->properties, source_id_.value_or("default"));
}

}  // namespace quarry::sink::iceberg
