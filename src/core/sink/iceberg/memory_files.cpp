#include "core/sink/iceberg/memory_files.h"

#include "core/common/error.h"

namespace quarry::sink::iceberg {

namespace {

constexpr std::string_view kScheme = "memory://";

}  // namespace

void MemoryFileStore::create(std::string_view path) {
    if (path.substr(0, kScheme.size()) != kScheme || path.size() == kScheme.size())
        throw Error::transfer("'" + std::string(path) + "' is not a memory:// path");
    if (files_.find(path) != files_.end()) throw Error::transfer("'" + std::string(path) + "' already exists");
    files_.emplace(std::string(path), std::vector<uint8_t>());
}

void MemoryFileStore::store(std::string_view path, std::vector<uint8_t> bytes) {
    const auto it = files_.find(path);
    if (it == files_.end()) throw Error::transfer("'" + std::string(path) + "' was never created");
    it->second = std::move(bytes);
}

std::vector<uint8_t> MemoryFileStore::read(std::string_view path) const {
    const auto it = files_.find(path);
    if (it == files_.end()) throw Error::transfer("'" + std::string(path) + "' does not exist");
    return it->second;
}

}  // namespace quarry::sink::iceberg
