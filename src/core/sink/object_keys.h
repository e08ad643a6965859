#pragma once
// Object keys of the object-store destinations (S3, Cloud Storage, Iceberg
// table storage): how a key or a query text goes into a request path, the
// names of a table's objects and what a bucket may be called.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarry::sink {

// One path segment or query text percent-encoded: ASCII letters, digits and
// "-._~" stay, every other byte ("/" and space included) becomes "%XX" with
// upper-case digits. The same set as the query encoding of the S3 signer, so
// what goes out on the request line and what is signed agree.
[[nodiscard]] std::string enc_seg(std::string_view text);

// The name the object-store destinations give the table `dest_table`: its
// last part as the source names it, a double-quoted part ("x.y", inner quotes
// doubled) being one name. Throws InvalidInput, asking for dest_table, for a
// name that cannot be one key segment (empty, "." or "..", or holding "/"),
// and for one of the engine's own names.
[[nodiscard]] std::string object_table_name(std::string_view dest_table);

// Why `bucket` is no S3 bucket name, as a message ("'{name}' is not an S3
// bucket name: {what is wrong}"), by the service's rules: 3 to 63 lower-case
// letters, digits, "." and "-", starting and ending with a letter or digit,
// no "..", not an IPv4 address, none of the reserved prefixes. None for a
// name that keeps them.
[[nodiscard]] std::optional<std::string> s3_bucket_fault(std::string_view bucket);
// The same by Cloud Storage's rules ("… is not a Cloud Storage bucket name:
// …"): lower-case letters, digits, "-", "_" and ".", starting and ending
// with a letter or digit; 3 to 63 characters, or up to 222 in dot-separated
// parts of at most 63; not an IPv4 address; not beginning with "goog" nor
// holding "google".
[[nodiscard]] std::optional<std::string> gcs_bucket_fault(std::string_view bucket);

// Refuses (Transfer) a key that a listing of `prefix` answered with but that
// does not start with it: the run deletes and publishes what its listings
// name, so a key from elsewhere in the bucket (a broken or hostile endpoint
// or proxy) must never count as one of its objects. `what` names the call
// ("s3 list", "gcs list").
void check_listed(std::string_view what, std::string_view prefix, std::string_view key);

// The key of numbered part `n` in `folder`: "{folder}part-{n:05}.{ext}".
[[nodiscard]] std::string part_key(std::string_view folder, uint64_t n, std::string_view ext = "parquet");

// Whether the key's last segment (the text after its last "/", the whole key
// without one) is a numbered part of a file destination's table:
// "part-", five ASCII digits, ".parquet". "part-7.parquet" and
// "part-000001.parquet" are not.
[[nodiscard]] bool is_part_object(std::string_view key) noexcept;

// The numbered parts of an earlier run among `listed` (a listing of the
// table's `folder`, "…/") that a publication which wrote `written` leaves
// stale: part objects directly in the folder, not among `written`. Objects of
// deeper folders are never among them: "{folder}sub/part-00000.parquet" is
// the table "sub" of the destination whose prefix is the folder.
[[nodiscard]] std::vector<std::string> stale_parts(std::span<const std::string> listed, std::string_view folder,
                                                   std::span<const std::string> written);

// The first of `count` consecutive part numbers that no part object directly
// in `folder` among `listed` has: where a publication puts its parts so that
// it overwrites none a reader of the table may be reading. Just above the
// highest number in use, so that no number comes back soon after its part was
// deleted (a publication cut short and finished by another run may still
// delete what it found stale); from 0 again once the five digits run out.
// Throws Transfer when no such numbers are left.
[[nodiscard]] uint64_t free_part_numbers(std::span<const std::string> listed, std::string_view folder,
                                         uint64_t count);

}  // namespace quarry::sink
