#pragma once
// The engine error: the only error type that crosses into the host binding.
//
// Lower layers throw it; a layer that adds context catches and rethrows with
// `wrap` ("state write: {}"), keeping the kind. Workers hand it to the driver
// as a value (for example through std::exception_ptr or std::optional<Error>).

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace quarry {

enum class ErrorKind : uint8_t {
    Locked = 0,        // the destination is held by another run
    Connect = 1,       // a source or destination was unreachable or refused the login
    Transfer = 2,      // any failure while a transfer runs
    InvalidInput = 3,  // a refused argument or option of the call
    Cancelled = 4,     // the run was given up: its caller cancelled it, or a sibling failed first
};

class Error : public std::exception {
public:
    Error(ErrorKind kind, std::string message);

    static Error locked(std::string message) { return {ErrorKind::Locked, std::move(message)}; }
    static Error connect(std::string message) { return {ErrorKind::Connect, std::move(message)}; }
    static Error transfer(std::string message) { return {ErrorKind::Transfer, std::move(message)}; }
    static Error invalid_input(std::string message) { return {ErrorKind::InvalidInput, std::move(message)}; }
    static Error cancelled(std::string message) { return {ErrorKind::Cancelled, std::move(message)}; }

    [[nodiscard]] ErrorKind kind() const noexcept { return kind_; }
    [[nodiscard]] const std::string& message() const noexcept { return message_; }

    // "locked: {}", "connect: {}", "transfer: {}", "invalid input: {}" or "cancelled: {}".
    [[nodiscard]] std::string display() const;
    // `Transfer("…")`, the variant name and the message as a quoted, escaped text.
    [[nodiscard]] std::string debug() const;
    // The same kind with "{context}: {message}".
    [[nodiscard]] Error wrap(std::string_view context) const;

    // Marks a refusal whose remedy is a fresh load of its table, the table's
    // state cleared: a change-capture group that meets it adds what that load
    // takes of the group's other tables and of its source. `wrap` keeps it.
    [[nodiscard]] Error asking_reload() && {
        reload_ = true;
        return std::move(*this);
    }
    [[nodiscard]] bool asks_reload() const noexcept { return reload_; }

    // The display form.
    [[nodiscard]] const char* what() const noexcept override { return display_.c_str(); }

private:
    ErrorKind kind_;
    std::string message_;
    std::string display_;
    bool reload_ = false;
};

[[nodiscard]] std::string_view error_kind_name(ErrorKind kind) noexcept;

}  // namespace quarry
