#pragma once
// Object keys of the object-store destinations (S3, Cloud Storage, Iceberg
// table storage): how a key or a query text goes into a request path.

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

}  // namespace quarry::sink
