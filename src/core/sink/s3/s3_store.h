#pragma once
// The S3 destination's object operations, over its client: what the shared
// staging, publication and run guard of the object stores ask of S3.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sink/object_store.h"
#include "core/sink/s3/s3_conn.h"

namespace quarry::sink::s3 {

class S3Objects final : public ObjectStore {
public:
    explicit S3Objects(S3Conn conn) : conn_(std::move(conn)) {}

    [[nodiscard]] std::unique_ptr<ObjectStore> clone() const override {
        return std::make_unique<S3Objects>(conn_.clone());
    }
    [[nodiscard]] std::vector<ListedObject> list(std::string_view prefix,
                                                const platform::CancelToken& cancel) const override {
        return conn_.list_objects(prefix, cancel);
    }
    // The version is the object's ETag.
    [[nodiscard]] std::optional<VersionedBody> read(std::string_view key,
                                                   const platform::CancelToken& cancel) const override;
    [[nodiscard]] std::optional<std::string> version(std::string_view key,
                                                    const platform::CancelToken& cancel) const override;
    void put(std::string_view key, std::string_view body, const platform::CancelToken& cancel) const override {
        conn_.put_object(key, std::string(body), cancel);
    }
    // A PUT with "If-Match" (or "If-None-Match: *"); one the service reports
    // as crossing another conditional write is sent again. The version
    // written is the answer's ETag ("" when it names none).
    [[nodiscard]] std::optional<std::string> write_if(std::string_view key, std::string_view body,
                                                      const std::optional<std::string>& version,
                                                      const platform::CancelToken& cancel) const override;
    void remove(std::string_view key, const platform::CancelToken& cancel) const override {
        conn_.delete_object(key, cancel);
    }
    void remove_if(std::string_view key, std::string_view version, const platform::CancelToken& cancel) const override;
    void copy(const ListedObject& source, std::string_view target,
              const platform::CancelToken& cancel) const override {
        conn_.copy(source.key, target, source.size, cancel);
    }
    // S3 has none.
    void compose(const std::vector<std::string>& sources, std::string_view target,
                 const platform::CancelToken& cancel) const override;
    [[nodiscard]] size_t compose_limit() const noexcept override { return 0; }
    void abort_uploads(std::string_view prefix, const platform::CancelToken& cancel) const noexcept override;

private:
    S3Conn conn_;
};

}  // namespace quarry::sink::s3
