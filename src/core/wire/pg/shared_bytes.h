#pragma once
// An immutable byte range whose storage is shared and reference-counted:
// copying or slicing it shares the storage, which lives as long as any view.
// Frames of the replication stream and the row images decoded from them are
// such views over one read buffer, so nothing is copied on the way.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace quarry::wire {

class SharedBytes {
public:
    SharedBytes() = default;
    // A view of `size` bytes at `data`, kept alive by `owner`.
    SharedBytes(std::shared_ptr<const void> owner, const uint8_t* data, size_t size) noexcept
        : owner_(std::move(owner)), data_(data), size_(size) {}

    [[nodiscard]] static SharedBytes copy_of(std::span<const uint8_t> bytes);
    [[nodiscard]] static SharedBytes adopt(std::string text);

    [[nodiscard]] const uint8_t* data() const noexcept { return data_; }
    [[nodiscard]] size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    [[nodiscard]] std::span<const uint8_t> span() const noexcept { return {data_, size_}; }
    [[nodiscard]] std::string_view text() const noexcept { return {reinterpret_cast<const char*>(data_), size_}; }
    // The sub-range [offset, offset + len); the caller keeps it inside.
    [[nodiscard]] SharedBytes slice(size_t offset, size_t len) const noexcept { return {owner_, data_ + offset, len}; }
    [[nodiscard]] SharedBytes slice(size_t offset) const noexcept { return slice(offset, size_ - offset); }
    // Whether both views keep the same storage alive.
    [[nodiscard]] bool shares_storage_with(const SharedBytes& other) const noexcept {
        return !owner_.owner_before(other.owner_) && !other.owner_.owner_before(owner_);
    }

private:
    std::shared_ptr<const void> owner_;
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// One allocation holds the count and the bytes.
inline SharedBytes SharedBytes::copy_of(std::span<const uint8_t> bytes) {
    std::shared_ptr<uint8_t[]> store = std::make_shared_for_overwrite<uint8_t[]>(bytes.size());
    if (!bytes.empty()) std::memcpy(store.get(), bytes.data(), bytes.size());
    const uint8_t* p = store.get();
    return {std::move(store), p, bytes.size()};
}

inline SharedBytes SharedBytes::adopt(std::string text) {
    auto store = std::make_shared<std::string>(std::move(text));
    const auto* p = reinterpret_cast<const uint8_t*>(store->data());
    size_t n = store->size();
    return {std::move(store), p, n};
}

}  // namespace quarry::wire
