#pragma once
// The Cloud Storage destination's object operations, over its client: what
// the shared staging, publication and run guard of the object stores ask of
// Cloud Storage. Versions are generations.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sink/gcs/gcs_conn.h"
#include "core/sink/object_store.h"

namespace quarry::sink::gcs {

// The most objects one compose takes.
inline constexpr size_t kComposeLimit = 32;

class GcsObjects final : public ObjectStore {
public:
    explicit GcsObjects(GcsConn conn) : conn_(std::move(conn)) {}

    [[nodiscard]] std::unique_ptr<ObjectStore> clone() const override {
        return std::make_unique<GcsObjects>(conn_.clone());
    }
    // Sizes are not listed (a rewrite needs none); times are.
    [[nodiscard]] std::vector<ListedObject> list(std::string_view prefix,
                                                const platform::CancelToken& cancel) const override;
    [[nodiscard]] std::optional<VersionedBody> read(std::string_view key,
                                                   const platform::CancelToken& cancel) const override;
    [[nodiscard]] std::optional<std::string> version(std::string_view key,
                                                    const platform::CancelToken& cancel) const override {
        return conn_.generation(key, cancel);
    }
    void put(std::string_view key, std::string_view body, const platform::CancelToken& cancel) const override {
        conn_.simple_upload(key, body, cancel);
    }
    [[nodiscard]] std::optional<std::string> write_if(std::string_view key, std::string_view body,
                                                      const std::optional<std::string>& version,
                                                      const platform::CancelToken& cancel) const override {
        // The new generation is read when next needed.
        if (!conn_.upload_if(key, body, version.value_or("0"), cancel)) return std::nullopt;
        return std::string();
    }
    void remove(std::string_view key, const platform::CancelToken& cancel) const override { conn_.remove(key, cancel); }
    void remove_if(std::string_view key, std::string_view version,
                   const platform::CancelToken& cancel) const override {
        conn_.remove_if(key, version, cancel);
    }
    void copy(const ListedObject& source, std::string_view target,
              const platform::CancelToken& cancel) const override {
        conn_.rewrite(source.key, target, cancel);
    }
    void compose(const std::vector<std::string>& sources, std::string_view target,
                 const platform::CancelToken& cancel) const override {
        conn_.compose(sources, target, cancel);
    }
    [[nodiscard]] size_t compose_limit() const noexcept override { return kComposeLimit; }
    // A resumable upload needs no sweep: its loader cancels it, and a
    // session left open expires by itself.
    void abort_uploads(std::string_view /*prefix*/, const platform::CancelToken& /*cancel*/) const noexcept override {}

private:
    GcsConn conn_;
};

}  // namespace quarry::sink::gcs
