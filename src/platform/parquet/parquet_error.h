#pragma once
// What the Parquet writer and footer reader throw: a malformed footer, a
// value the format cannot hold, or a call the writer's state does not allow.
// The message is one line; whoever calls the writer adds its own context.

#include <stdexcept>
#include <string>

namespace quarry::platform::parquet {

class ParquetError : public std::runtime_error {
public:
    explicit ParquetError(const std::string& message) : std::runtime_error(message) {}
    [[nodiscard]] std::string message() const { return what(); }
};

}  // namespace quarry::platform::parquet
