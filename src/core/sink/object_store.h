#pragma once
// The object operations the object-store destinations (S3, Cloud Storage)
// build their staging, publication and run guard on: each service supplies
// them over its own client. Keys are full keys inside the destination's
// bucket. Every operation throws quarry::Error (Transfer, or Cancelled on a
// cancel) unless it says otherwise.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarry::platform {
class CancelToken;
}

namespace quarry::sink {

// One object of a listing.
struct ListedObject {
    std::string key;
    uint64_t size = 0;
    // When the object was last written, in microseconds since the epoch on
    // the service's own clock; none where the listing does not say.
    std::optional<int64_t> modified = std::nullopt;
};

// An object's body and the version a conditional write names (an S3 ETag,
// a Cloud Storage generation).
struct VersionedBody {
    std::string body;
    std::string version;
};

class ObjectStore {
public:
    ObjectStore() = default;
    ObjectStore(const ObjectStore&) = delete;
    ObjectStore& operator=(const ObjectStore&) = delete;
    virtual ~ObjectStore() = default;

    // Another store over the same client.
    [[nodiscard]] virtual std::unique_ptr<ObjectStore> clone() const = 0;

    // Every object whose key starts with `prefix`, over every page.
    [[nodiscard]] virtual std::vector<ListedObject> list(std::string_view prefix,
                                                        const platform::CancelToken& cancel) const = 0;
    // The body and version of `key`; none when there is no such object.
    [[nodiscard]] virtual std::optional<VersionedBody> read(std::string_view key,
                                                           const platform::CancelToken& cancel) const = 0;
    // The version of `key` alone; none when there is no such object.
    [[nodiscard]] virtual std::optional<std::string> version(std::string_view key,
                                                            const platform::CancelToken& cancel) const = 0;
    virtual void put(std::string_view key, std::string_view body, const platform::CancelToken& cancel) const = 0;
    // Writes `body` to `key` only while the object is at `version` (none:
    // while there is no such object), giving the version written ("" when
    // the service's answer does not name it). None, writing nothing, when it
    // is not.
    [[nodiscard]] virtual std::optional<std::string> write_if(std::string_view key, std::string_view body,
                                                              const std::optional<std::string>& version,
                                                              const platform::CancelToken& cancel) const = 0;
    // Deletes `key`; an object already gone counts as deleted.
    virtual void remove(std::string_view key, const platform::CancelToken& cancel) const = 0;
    // Deletes `key` only while it is at `version`; one that is not, or is
    // gone, stays as it is.
    virtual void remove_if(std::string_view key, std::string_view version,
                           const platform::CancelToken& cancel) const = 0;
    // Copies `source` to `target` inside the bucket, on the server.
    virtual void copy(const ListedObject& source, std::string_view target,
                      const platform::CancelToken& cancel) const = 0;
    // Concatenates `sources`, in order, into `target` on the server: at most
    // `compose_limit()` of them (0 where the service has no compose, whose
    // destinations never ask for one).
    virtual void compose(const std::vector<std::string>& sources, std::string_view target,
                         const platform::CancelToken& cancel) const = 0;
    [[nodiscard]] virtual size_t compose_limit() const noexcept = 0;
    // Aborts the open multipart uploads under `prefix`, where the service
    // has them. Never fails: what stays is left to the bucket's rules.
    virtual void abort_uploads(std::string_view prefix, const platform::CancelToken& cancel) const noexcept = 0;
};

}  // namespace quarry::sink
