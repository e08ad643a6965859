#pragma once
// What the Avro layer throws: a schema it cannot take, a value that does not
// fit its schema, or a file that is malformed or cut short. The message is one
// line; whoever reads or writes the file adds its own context.

#include <stdexcept>
#include <string>

namespace quarry::platform::avro {

class AvroError : public std::runtime_error {
public:
    explicit AvroError(const std::string& message) : std::runtime_error(message) {}
    [[nodiscard]] std::string message() const { return what(); }
};

}  // namespace quarry::platform::avro
