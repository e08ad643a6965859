#pragma once
// The in-memory file store of one commit attempt: manifests are written to
// "memory://" paths and read back before they are uploaded. It lives only as
// long as the attempt and is used by one task.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quarry::sink::iceberg {

class MemoryFileStore {
public:
    // Creates an empty file; refuses a path that is not "memory://…" or that
    // already exists (a Transfer error naming the path).
    void create(std::string_view path);
    // Replaces a created file's bytes.
    void store(std::string_view path, std::vector<uint8_t> bytes);
    // A copy of a created file's bytes.
    [[nodiscard]] std::vector<uint8_t> read(std::string_view path) const;

private:
    std::map<std::string, std::vector<uint8_t>, std::less<>> files_;
};

}  // namespace quarry::sink::iceberg
