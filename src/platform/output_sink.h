#pragma once
// Where a file writer's bytes go (the Parquet and Avro writers): writes in
// file order, no seeking.

#include <cstdint>
#include <span>
#include <vector>

namespace quarry::platform {

class OutputSink {
public:
    virtual ~OutputSink() = default;
    virtual void write(std::span<const uint8_t> bytes) = 0;
};

// A sink that appends to a vector the caller keeps alive.
class VectorSink final : public OutputSink {
public:
    explicit VectorSink(std::vector<uint8_t>& out) noexcept : out_(out) {}
    void write(std::span<const uint8_t> bytes) override { out_.insert(out_.end(), bytes.begin(), bytes.end()); }

private:
    std::vector<uint8_t>& out_;
};

}  // namespace quarry::platform
