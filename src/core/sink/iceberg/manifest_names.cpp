#include "core/sink/iceberg/manifest_names.h"

namespace quarry::sink::iceberg {

ManifestNames manifest_names(std::string_view stem, int attempt, ManifestContent content, std::string_view key_prefix,
                             std::string_view location) {
    const std::string m = content == ManifestContent::Data ? "m0" : "m1";
    const std::string a = "a" + std::to_string(attempt);
    const std::string file = std::string(stem) + "-" + a + "-" + m + ".avro";
    return {"memory://" + std::string(stem) + "-" + m + "-" + a + ".avro", std::string(key_prefix) + "metadata/" + file,
            std::string(location) + "/metadata/" + file};
}

ManifestNames manifest_list_names(std::string_view stem, int attempt, int64_t snapshot_id, std::string_view key_prefix,
                                  std::string_view location) {
    const std::string file =
        "snap-" + std::to_string(snapshot_id) + "-" + std::to_string(attempt) + "-" + std::string(stem) + ".avro";
    return {std::string(), std::string(key_prefix) + "metadata/" + file, std::string(location) + "/metadata/" + file};
}

}  // namespace quarry::sink::iceberg
