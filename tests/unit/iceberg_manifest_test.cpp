/*
 * Checks that Iceberg manifests and manifest lists survive the trip to Avro container files and
 * back. Small builders make file and manifest values, the writers turn them into bytes held in
 * memory, and the tests read these with the Iceberg readers and, for header metadata, with the
 * generic container reader. The entry returned by a manifest write goes into a list, and a list
 * entry goes back into the manifest reader, which takes from it the snapshot id and sequence
 * numbers that an added entry leaves out. Captured files of other writers and damaged copies take
 * the same reading paths.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "avro_captured.h"
#include "core/common/error.h"
#include "core/sink/iceberg/iceberg_manifest.h"
#include "core/sink/iceberg/manifest_list.h"
#include "core/sink/iceberg/manifest_names.h"
#include "platform/avro/avro_error.h"
#include "platform/avro/container.h"
#include "platform/avro/value.h"

namespace quarry::sink::iceberg {
namespace {

namespace avro = platform::avro;

// Turns each pair of hex digits into one byte, so "4f62" gives 0x4f and 0x62. The bound i + 1 <
// size drops an odd last digit, and std::stoi throws on a pair that does not start with a number.
std::vector<uint8_t> from_hex(std::string_view hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// Schema id 3 with one required long column of field id 1. The header checks spell out both ids,
// and the equality ids {1} used below name this column, so a change here has to be made there too.
const Schema kSchema{3, {NestedField{1, "id", true, Type::of(TypeId::Long), {}, {}, {}}}, {}};
// A default spec has no partition fields; the header test expects it to be written as "[]" with
// spec id 0.
const PartitionSpec kSpec{};

// The size follows from the row count, so files with different counts differ in both numbers: 10
// rows give 107 bytes. The content stays at its default, which the writer accepts in a data
// manifest.
DataFile data_file(const std::string& name, int64_t rows) {
    DataFile f;
    f.file_path = "s3://bucket/t/data/" + name + ".parquet";
    f.record_count = rows;
    f.file_size_in_bytes = rows * 10 + 7;
    return f;
}

// Sets the content and the equality ids together, because the writer refuses equality deletes
// without ids as well as ids on a data file.
DataFile delete_file(const std::string& name, int64_t rows) {
    DataFile f = data_file(name, rows);
    f.content = FileContent::EqualityDeletes;
    f.equality_ids = {1};
    return f;
}

// Returns the Error that f throws, or a stand-by Error with the text "no error" when f returns
// normally. Callers therefore have to compare the message to know that something was thrown.
// Exceptions of other types pass through and fail the test.
template <class F>
Error error_of(F&& f) {
    try {
        f();
    } catch (const Error& e) {
        return e;
    }
    return Error::transfer("no error");
}

TEST(IcebergManifest, ThreeDataFilesAreThreeAddedEntriesWithInheritedSequenceNumbers) {
    MemoryFileStore store;
    const std::vector<DataFile> files = {data_file("a", 10), data_file("b", 20), data_file("c", 12)};
    // The three files hold 10 + 20 + 12 = 42 rows, the total expected in added_rows_count, and 77
    // is the snapshot id that the manifest entry and the file entries must carry.
    const auto m =
        write_manifest_avro(store, "memory://run-m0-a0.avro", kSchema, kSpec, files, 77, ManifestContent::Data);

    EXPECT_EQ(m.entry.manifest_path, "memory://run-m0-a0.avro");
    EXPECT_EQ(m.entry.manifest_length, static_cast<int64_t>(m.bytes.size()));
    EXPECT_EQ(m.entry.content, ManifestContent::Data);
    EXPECT_EQ(m.entry.added_snapshot_id, 77);
    // A fresh manifest has no sequence number of its own. It stays empty until ManifestListWriter
    // assigns one, as the list tests below show.
    EXPECT_FALSE(m.entry.sequence_number.has_value());
    EXPECT_FALSE(m.entry.min_sequence_number.has_value());
    EXPECT_EQ(m.entry.added_files_count, 3);
    EXPECT_EQ(m.entry.added_rows_count, 42);
    EXPECT_EQ(m.entry.existing_files_count, 0);
    EXPECT_EQ(m.entry.deleted_files_count, 0);
    EXPECT_EQ(m.entry.existing_rows_count, 0);
    EXPECT_EQ(m.entry.deleted_rows_count, 0);
    EXPECT_EQ(m.entry.partitions, std::vector<FieldSummary>());
    EXPECT_FALSE(m.entry.key_metadata.has_value());
    EXPECT_EQ(store.read("memory://run-m0-a0.avro"), m.bytes);

    avro::ContainerReader r(m.bytes);
    EXPECT_EQ(r.meta("avro.codec"), "null");
    // The header value is compared as text, so the alphabetical key order and the absence of
    // spaces count as well as the content.
    EXPECT_EQ(r.meta("schema"),
              R"({"fields":[{"id":1,"name":"id","required":true,"type":"long"}],"schema-id":3,"type":"struct"})");
    EXPECT_EQ(r.meta("schema-id"), "3");
    EXPECT_EQ(r.meta("partition-spec"), "[]");
    EXPECT_EQ(r.meta("partition-spec-id"), "0");
    EXPECT_EQ(r.meta("format-version"), "2");
    EXPECT_EQ(r.meta("content"), "data");

    // Read without a list entry there is nothing to inherit from, so the missing sequence numbers
    // stay empty and are not replaced by a default.
    const auto entries = read_manifest(m.bytes);
    ASSERT_EQ(entries.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(entries[i].status, EntryStatus::Added);
        EXPECT_EQ(entries[i].snapshot_id, 77);
        EXPECT_FALSE(entries[i].sequence_number.has_value());
        EXPECT_FALSE(entries[i].file_sequence_number.has_value());
        EXPECT_EQ(entries[i].data_file, files[i]);
    }
    // Listed with sequence number 5, the entries inherit it.
    ManifestFile listed = m.entry;
    listed.sequence_number = 5;
    // These are the same bytes as above. Only the second argument differs, which shows that the 5
    // comes from the list entry and is not stored in the manifest.
    for (const auto& e : read_manifest(m.bytes, &listed)) {
        EXPECT_EQ(e.sequence_number, 5);
        EXPECT_EQ(e.file_sequence_number, 5);
    }
}

// Reads entry by entry through ManifestReader where the test above takes the whole vector. One
// ManifestEntry is reused for both calls, so next() must replace the equality ids and not append
// to them; after the second entry it returns false.
TEST(IcebergManifest, ADeleteManifestSaysDeletesAndCarriesTheEqualityIds) {
    MemoryFileStore store;
    const std::vector<DataFile> files = {delete_file("d1", 3), delete_file("d2", 4)};
    const auto m =
        write_manifest_avro(store, "memory://run-m1-a0.avro", kSchema, kSpec, files, 9, ManifestContent::Deletes);
    EXPECT_EQ(m.entry.content, ManifestContent::Deletes);
    EXPECT_EQ(m.entry.added_rows_count, 7);
    avro::ContainerReader r(m.bytes);
    EXPECT_EQ(r.meta("content"), "deletes");
    EXPECT_EQ(r.meta("format-version"), "2");
    ManifestReader reader(m.bytes);
    EXPECT_EQ(reader.content(), ManifestContent::Deletes);
    ManifestEntry e;
    for (const DataFile& f : files) {
        ASSERT_TRUE(reader.next(e));
        EXPECT_EQ(e.data_file.content, FileContent::EqualityDeletes);
        EXPECT_EQ(e.data_file.equality_ids, std::vector<int32_t>{1});
        EXPECT_EQ(e.data_file, f);
    }
    EXPECT_FALSE(reader.next(e));
}

// Each case hands the writer one thing it cannot write, and the exact message tells which check
// stopped it.
TEST(IcebergManifest, RefusesFilesTablesAndPathsItCannotWrite) {
    struct Case {
        const char* name;
        std::string path;
        PartitionSpec spec;
        std::vector<DataFile> files;
        ManifestContent content;
        std::string message;
    };
    // Starts from a valid delete file and takes the ids away, so the missing ids are the only
    // reason for the refusal. ids_on_data does the opposite to a data file.
    DataFile no_ids = delete_file("d", 1);
    no_ids.equality_ids.clear();
    DataFile ids_on_data = data_file("x", 1);
    ids_on_data.equality_ids = {1};
    const std::vector<Case> cases = {
        {"data file in a delete manifest",
         "memory://a",
         kSpec,
         {data_file("x", 1)},
         ManifestContent::Deletes,
         "iceberg manifest: 's3://bucket/t/data/x.parquet' holds data and does not belong in a deletes manifest"},
        {"delete file in a data manifest",
         "memory://a",
         kSpec,
         {delete_file("d", 1)},
         ManifestContent::Data,
         "iceberg manifest: 's3://bucket/t/data/d.parquet' holds equality deletes and does not belong in a data "
         "manifest"},
        {"equality deletes without ids",
         "memory://a",
         kSpec,
         {no_ids},
         ManifestContent::Deletes,
         "iceberg manifest: the equality-delete file 's3://bucket/t/data/d.parquet' names no equality field ids"},
        {"ids on a data file",
         "memory://a",
         kSpec,
         {ids_on_data},
         ManifestContent::Data,
         "iceberg manifest: 's3://bucket/t/data/x.parquet' names equality field ids but holds data"},
        {"partitioned",
         "memory://a",
         PartitionSpec{1, {PartitionField{{1}, 1000, "id_b", "bucket[4]"}}},
         {data_file("x", 1)},
         ManifestContent::Data,
         "iceberg manifest: partitioned tables are not written"},
        {"not in memory",
         "s3://bucket/m.avro",
         kSpec,
         {},
         ManifestContent::Data,
         "iceberg manifest io: 's3://bucket/m.avro' is not a memory:// path"},
    };
    for (const auto& c : cases) {
        MemoryFileStore store;
        const Error e =
            error_of([&] { (void)write_manifest_avro(store, c.path, kSchema, c.spec, c.files, 1, c.content); });
        EXPECT_EQ(e.kind(), ErrorKind::Transfer) << c.name;
        EXPECT_EQ(e.message(), c.message) << c.name;
    }
    // The first write stands outside error_of, so it must succeed, even with an empty file list.
    // The second one uses the same store and path and has to be refused instead of replacing the
    // bytes.
    MemoryFileStore store;
    (void)write_manifest_avro(store, "memory://m", kSchema, kSpec, {}, 1, ManifestContent::Data);
    EXPECT_EQ(error_of([&] {
                  (void)write_manifest_avro(store, "memory://m", kSchema, kSpec, {}, 1, ManifestContent::Data);
              }).message(),
              "iceberg manifest io: 'memory://m' already exists");
}

// Data manifests are numbered m0 and delete manifests m1, which keeps the two apart within one
// attempt. The staging name puts the manifest number before the attempt (m0-a1), the stored name
// the other way round (a1-m0). An empty key prefix gives a key that starts at "metadata/" without
// a leading slash.
TEST(IcebergManifest, AttemptNumbersAreInEveryName) {
    const auto n = manifest_names("0123abcd", 1, ManifestContent::Data, "wh/ns/t/", "s3://bucket/wh/ns/t");
    EXPECT_EQ(n.staging, "memory://0123abcd-m0-a1.avro");
    EXPECT_EQ(n.key, "wh/ns/t/metadata/0123abcd-a1-m0.avro");
    EXPECT_EQ(n.recorded, "s3://bucket/wh/ns/t/metadata/0123abcd-a1-m0.avro");
    const auto d = manifest_names("0123abcd", 0, ManifestContent::Deletes, "", "s3://bucket");
    EXPECT_EQ(d.staging, "memory://0123abcd-m1-a0.avro");
    EXPECT_EQ(d.key, "metadata/0123abcd-a0-m1.avro");
    EXPECT_EQ(d.recorded, "s3://bucket/metadata/0123abcd-a0-m1.avro");
    const auto l = manifest_list_names("0123abcd", 2, 987654321, "wh/", "s3://b/wh");
    EXPECT_EQ(l.key, "wh/metadata/snap-987654321-2-0123abcd.avro");
    EXPECT_EQ(l.recorded, "s3://b/wh/metadata/snap-987654321-2-0123abcd.avro");
}

// ---- manifest lists --------------------------------------------------------------

ManifestFile carried(const std::string& path, int64_t snapshot, int64_t seq) {
    // Stands for a manifest that already has its numbers from an earlier list; the minimum is one
    // lower than the number itself, so mixing up the two fields would show. For seq 7 they are 7
    // and 6.
    ManifestFile m;
    m.manifest_path = path;
    m.manifest_length = 1234;
    m.added_snapshot_id = snapshot;
    m.sequence_number = seq;
    m.min_sequence_number = seq - 1;
    m.added_files_count = 2;
    m.existing_files_count = 1;
    m.deleted_files_count = 0;
    m.added_rows_count = 20;
    m.existing_rows_count = 5;
    m.deleted_rows_count = 0;
    // The explicit lengths keep the zero bytes inside the bound and the key metadata. Built from
    // the literals alone, the strings would end at the first zero, and the round trip would not
    // prove that binary values survive.
    m.partitions = std::vector<FieldSummary>{{true, false, std::string("\x01\x00", 2), std::nullopt}};
    m.key_metadata = std::string("k\x00y", 3);
    return m;
}

// Builds a complete list file in memory and keeps the order of the manifests, which the tests rely
// on when they index the result. The writer is closed before the bytes are taken from the buffer.
std::vector<uint8_t> list_of(int64_t snapshot, std::optional<int64_t> parent, int64_t seq,
                             const std::vector<ManifestFile>& manifests) {
    SharedWrite buf;
    ManifestListWriter w(buf, snapshot, parent, seq);
    for (const auto& m : manifests) w.add(m);
    w.close();
    return buf.take_all();
}

TEST(IcebergManifestList, AddedManifestsGetTheSnapshotsNumberAndCarriedOnesKeepTheirs) {
    MemoryFileStore store;
    auto added = write_manifest_avro(store, "memory://r-m0-a0.avro", kSchema, kSpec, std::vector{data_file("a", 1)},
                                     500, ManifestContent::Data)
                     .entry;
    added.manifest_path = "s3://bucket/t/metadata/r-a0-m0.avro";
    const auto old = carried("s3://bucket/t/metadata/old.avro", 400, 7);
    // The list belongs to snapshot 500 with sequence number 8. The old manifest brings 7 and must
    // keep it, while the added one has none and comes from the same snapshot 500, so it is given 8
    // for both its number and its minimum.
    const auto bytes = list_of(500, 400, 8, {old, added});

    avro::ContainerReader r(bytes);
    EXPECT_EQ(r.meta("snapshot-id"), "500");
    EXPECT_EQ(r.meta("parent-snapshot-id"), "400");
    EXPECT_EQ(r.meta("sequence-number"), "8");
    EXPECT_EQ(r.meta("format-version"), "2");
    EXPECT_EQ(r.meta("avro.codec"), "null");

    const auto back = read_manifest_list(bytes, 2);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0], old);
    ManifestFile assigned = added;
    assigned.sequence_number = 8;
    assigned.min_sequence_number = 8;
    EXPECT_EQ(back[1], assigned);

    // Written again by the next snapshot, both keep their numbers.
    const auto again = read_manifest_list(list_of(600, 500, 9, back), 2);
    // The writer now has number 9, yet the manifest of snapshot 500 stays at 8, because only
    // entries without a number are given the list's own.
    EXPECT_EQ(again, back);
}

TEST(IcebergManifestList, ATableWithoutSnapshotsHasTheParentNull) {
    // A missing parent is written as the text "null" instead of leaving the key out. The list is
    // also empty here, and a file without records must read back as an empty vector.
    const auto bytes = list_of(1, std::nullopt, 1, {});
    avro::ContainerReader r(bytes);
    EXPECT_EQ(r.meta("parent-snapshot-id"), "null");
    EXPECT_TRUE(read_manifest_list(bytes, 2).empty());
}

// A number can be assigned only if the manifest was added by the snapshot that writes the list.
// Here 41 added it and 42 writes, so giving it 3 would misdate its files; the writer throws
// instead.
TEST(IcebergManifestList, RefusesAnUnnumberedManifestOfAnotherSnapshot) {
    ManifestFile m = carried("s3://b/m.avro", 41, 1);
    m.sequence_number.reset();
    SharedWrite buf;
    ManifestListWriter w(buf, 42, 41, 3);
    const Error e = error_of([&] { w.add(m); });
    EXPECT_EQ(e.kind(), ErrorKind::Transfer);
    EXPECT_EQ(e.message(),
              "iceberg manifest list: manifest 's3://b/m.avro' has no sequence number but was added by snapshot 41, "
              "not by 42");
    // This manifest has its sequence number, so it passes the check above and fails on the missing
    // count. The same writer is used again after the refused add.
    ManifestFile v1 = carried("s3://b/v1.avro", 41, 1);
    v1.added_files_count.reset();
    EXPECT_EQ(error_of([&] { w.add(v1); }).message(),
              "iceberg manifest list: manifest 's3://b/v1.avro' has no added_files_count");
}

// ---- other writers' files --------------------------------------------------------

TEST(IcebergReaders, ReadPyicebergsDeflateListAndManifest) {
    const auto list_bytes = from_hex(testing::kPyicebergList);
    const auto list = read_manifest_list(list_bytes, 2);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].sequence_number, 2);
    EXPECT_EQ(list[0].min_sequence_number, 2);
    EXPECT_EQ(list[0].added_snapshot_id, 5533759446918319347);
    EXPECT_EQ(list[0].added_rows_count, 1);
    EXPECT_EQ(list[0].manifest_length, 4260);
    EXPECT_EQ(list[1].sequence_number, 1);
    EXPECT_EQ(list[1].added_snapshot_id, 4855813432144494145);
    EXPECT_EQ(list[1].added_rows_count, 2);
    EXPECT_EQ(list[0].partitions, std::vector<FieldSummary>());

    const auto manifest = from_hex(testing::kPyicebergManifest);
    // The list says 4260 bytes and the captured manifest has that many, which ties the two
    // captures together before list[0] is used to read the manifest.
    ASSERT_EQ(static_cast<int64_t>(manifest.size()), list[0].manifest_length);
    const auto entries = read_manifest(manifest, &list[0]);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].status, EntryStatus::Added);
    EXPECT_EQ(entries[0].snapshot_id, 5533759446918319347);
    EXPECT_EQ(entries[0].sequence_number, 2);
    EXPECT_EQ(entries[0].file_sequence_number, 2);
    EXPECT_EQ(entries[0].data_file.content, FileContent::Data);
    EXPECT_EQ(entries[0].data_file.file_path,
              "file:///tmp/i71/cap/wh/ns/t/data/00000-0-2be0367c-b3b0-4dcd-b3d9-5def50cb4d7f.parquet");
    EXPECT_EQ(entries[0].data_file.record_count, 1);
    EXPECT_EQ(entries[0].data_file.file_size_in_bytes, 907);

    // Carried into a list of ours, next to a manifest of ours, and read again.
    ManifestFile ours = carried("s3://b/new.avro", 99, 0);
    // Clearing both numbers makes this a manifest newly added by snapshot 99. The list is written
    // for 99 too, so the entry receives the list's 3, while the two captured entries keep 2 and 1.
    ours.sequence_number.reset();
    ours.min_sequence_number.reset();
    const auto back = read_manifest_list(list_of(99, 5533759446918319347, 3, {list[0], list[1], ours}), 2);
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[0], list[0]);
    EXPECT_EQ(back[1], list[1]);
    EXPECT_EQ(back[2].sequence_number, 3);
}

TEST(IcebergReaders, ResolveFastavrosFieldsByIdInTheirOwnOrder) {
    const auto bytes = from_hex(testing::kFastavroZstdManifest);
    // Sets just the two values that the entries of this manifest can inherit, the snapshot id and
    // the sequence number.
    ManifestFile listed;
    listed.added_snapshot_id = 12;
    listed.sequence_number = 4;
    ManifestReader reader(bytes, &listed);
    EXPECT_EQ(reader.content(), ManifestContent::Deletes);
    ManifestEntry e;
    ASSERT_TRUE(reader.next(e));
    EXPECT_EQ(e.status, EntryStatus::Added);
    EXPECT_EQ(e.snapshot_id, 12);          // inherited
    EXPECT_EQ(e.sequence_number, 4);       // inherited
    EXPECT_EQ(e.file_sequence_number, 4);  // no such field: inherited too
    EXPECT_EQ(e.data_file.content, FileContent::EqualityDeletes);
    EXPECT_EQ(e.data_file.file_path, "s3://b/t/data/d1.parquet");
    EXPECT_EQ(e.data_file.record_count, 7);  // an int, promoted
    EXPECT_EQ(e.data_file.file_size_in_bytes, 700);
    EXPECT_EQ(e.data_file.equality_ids, std::vector<int32_t>{1});
    // The entry object still holds the values of the first record, among them file sequence number
    // 4. The second record states none, so next() must clear the field, or the old 4 would show up
    // below.
    ASSERT_TRUE(reader.next(e));
    EXPECT_EQ(e.status, EntryStatus::Existing);
    EXPECT_EQ(e.snapshot_id, 5);
    EXPECT_EQ(e.sequence_number, 3);
    EXPECT_FALSE(e.file_sequence_number.has_value());  // an existing entry inherits nothing
    EXPECT_EQ(e.data_file.equality_ids, (std::vector<int32_t>{1, 2}));
    EXPECT_FALSE(reader.next(e));
}

// ---- malformed files -------------------------------------------------------------

std::string message_of(const std::function<void()>& f) { return error_of(f).message(); }

TEST(IcebergReaders, MalformedFilesEndInTheirParseErrors) {
    MemoryFileStore store;
    const auto manifest =
        write_manifest_avro(store, "memory://m", kSchema, kSpec, std::vector{data_file("a", 1), data_file("b", 2)}, 5,
                            ManifestContent::Data)
            .bytes;
    const auto list = list_of(5, std::nullopt, 1, {carried("s3://b/m.avro", 4, 1)});
    // The inner lambda captures its own copy of the bytes, so the function it returns does not
    // depend on the argument staying alive.
    const auto read_m = [](const std::vector<uint8_t>& b) { return [b] { (void)read_manifest(b); }; };
    const auto read_l = [](const std::vector<uint8_t>& b) { return [b] { (void)read_manifest_list(b, 2); }; };

    auto cut = manifest;
    // An Avro block ends with a 16-byte sync marker, so removing 40 bytes takes the marker and 24
    // bytes of records. The size stated in front of the block then exceeds what remains, and the
    // reader reports that before it looks for a marker.
    cut.resize(cut.size() - 40);
    EXPECT_EQ(message_of(read_m(cut)), "iceberg: manifest didn't parse: a block's size is larger than the bytes left");
    auto sync = list;
    // The last byte of the file belongs to the final block's sync marker, and XOR with a nonzero
    // value is certain to change it.
    sync.back() ^= 0x55;
    EXPECT_EQ(message_of(read_l(sync)),
              "iceberg: manifest list didn't parse: a block's sync marker does not match the header's");
    auto codec = list;
    // In the header the key is followed by the length of its value as a zig-zag varint: 4 is
    // stored as 8, hence \x08. The value starts 10 + 1 = 11 bytes after the match, and "lzo4" has
    // four letters as well, so the length stays right and only the codec name changes.
    const std::string null_codec = "avro.codec\x08null";
    auto at = std::search(codec.begin(), codec.end(), null_codec.begin(), null_codec.end());
    ASSERT_NE(at, codec.end());
    std::copy_n("lzo4", 4, at + 11);
    EXPECT_EQ(message_of(read_l(codec)), "iceberg: manifest list didn't parse: the codec lzo4 is not supported");
    // Both files are valid containers handed to the wrong reader. The refusal has to come from the
    // schema, which lacks a field that the reader needs.
    EXPECT_EQ(message_of(read_l(manifest)), "iceberg: manifest list didn't parse: the schema has no manifest_path");
    EXPECT_EQ(message_of(read_m(list)), "iceberg: manifest didn't parse: the schema has no status");
    EXPECT_EQ(message_of([] { (void)read_manifest_list({}, 2); }),
              "iceberg: manifest list didn't parse: not an Avro object container file");

    // A file path whose length claims 2^40 bytes: the record is refused, nothing is reserved.
    const std::string path = "s3://bucket/t/data/a.parquet";
    auto huge = manifest;
    auto p = std::search(huge.begin(), huge.end(), path.begin(), path.end());
    ASSERT_NE(p, huge.end());
    // The path has 28 characters, so its stored length is 56, which fits in one varint byte. This
    // makes sure that the byte before the match is the length and not something else.
    ASSERT_EQ(*(p - 1), path.size() * 2);  // the length's zig-zag varint, one byte
    *(p - 1) = 0xff;                       // now the start of a long varint
    // Compares only the start of the message, up to the name of the field that failed; rfind with
    // position 0 returns 0 when the text begins with it.
    EXPECT_EQ(message_of(read_m(huge)).rfind("iceberg: manifest didn't parse: file_path: ", 0), 0u);
}

// Random cuts and byte flips of real files end in a value or a parse error.
TEST(IcebergReaders, CutAndFlippedFilesNeverCrash) {
    MemoryFileStore store;
    const std::vector<std::vector<uint8_t>> manifests = {
        from_hex(testing::kPyicebergManifest),
        from_hex(testing::kFastavroZstdManifest),
        write_manifest_avro(store, "memory://d", kSchema, kSpec, std::vector{delete_file("d", 3)}, 5,
                            ManifestContent::Deletes)
            .bytes,
    };
    const std::vector<std::vector<uint8_t>> lists = {
        from_hex(testing::kPyicebergList),
        list_of(5, 4, 2, {carried("s3://b/a.avro", 4, 1), carried("s3://b/b.avro", 3, 1)}),
    };
    // The fixed seed and the plain modulo make every run mutate the same bytes, so a failure can
    // be repeated. A standard distribution could give other values with another library.
    std::mt19937 rng(7);
    size_t parsed = 0;
    size_t refused = 0;
    // Takes the bytes by value, so the originals stay whole for the next round. It makes one to
    // four edits and stops early once the copy is empty, because a modulo by size zero would be
    // undefined.
    const auto mutate = [&](std::vector<uint8_t> b) {
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int i = 0; i < edits && !b.empty(); ++i) {
            const size_t at = rng() % b.size();
            switch (rng() % 3) {
                // Cuts the copy at a random place; when at is 0 nothing remains and the loop ends.
                case 0: b.resize(at); break;
                case 1: b[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
                default: b[at] = static_cast<uint8_t>(rng()); break;
            }
        }
        return b;
    };
    // Counts how each input ended. The prefix "iceberg: manifest" fits the errors of both readers,
    // and any exception other than Error escapes and fails the test. An ASSERT in here leaves only
    // this lambda, not the test.
    const auto attempt = [&](const std::function<void()>& f) {
        try {
            f();
            ++parsed;
        } catch (const Error& e) {
            ASSERT_EQ(e.kind(), ErrorKind::Transfer);
            ASSERT_EQ(e.message().rfind("iceberg: manifest", 0), 0u) << e.message();
            ++refused;
        }
    };
    // Five source files in 1500 rounds make 7500 damaged inputs.
    for (int round = 0; round < 1500; ++round) {
        for (const auto& m : manifests) {
            const auto b = mutate(m);
            attempt([&] { (void)read_manifest(b); });
        }
        for (const auto& l : lists) {
            const auto b = mutate(l);
            attempt([&] { (void)read_manifest_list(b, 2); });
            // The generic reader over the same bytes: a value or an AvroError.
            try {
                avro::ContainerReader r(b);
                while (avro::Decoder* d = r.next_record()) (void)avro::decode_value(*d, r.schema(), r.schema().root());
            } catch (const avro::AvroError&) {
            }
        }
    }
    // Both outcomes must occur. If every input were refused, or none were, the mutations would be
    // exercising only one side of the readers.
    EXPECT_GT(parsed, 0u);
    EXPECT_GT(refused, 0u);
}

}  // namespace
}  // namespace quarry::sink::iceberg
