#pragma once
// Strict reading of the members of Iceberg JSON documents (table metadata,
// schemas, catalog answers): a member is there with its JSON type or the
// document is refused with a MetaError that names it. Included by the
// Iceberg .cpp files only.

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/sink/iceberg/iceberg_schema.h"

namespace quarry::sink::iceberg::json_read {

[[nodiscard]] inline std::string kind_of(const Json& v) {
    if (v.is_number_integer()) return "an integer";
    if (v.is_number_float()) return "a fractional number";
    if (v.is_string()) return "a string";
    if (v.is_boolean()) return "a boolean";
    if (v.is_array()) return "an array";
    if (v.is_object()) return "an object";
    return "null";
}

// The member, or null when it is missing; `obj` must be an object.
[[nodiscard]] inline const Json* member(const Json& obj, std::string_view key) {
    const auto it = obj.find(key);
    return it == obj.end() || it->is_null() ? nullptr : &*it;
}

[[nodiscard]] inline const Json& required(const Json& obj, std::string_view key) {
    const Json* v = member(obj, key);
    if (v == nullptr) throw MetaError("'" + std::string(key) + "' is missing");
    return *v;
}

inline void expect_object(const Json& v, std::string_view what) {
    if (!v.is_object()) throw MetaError(std::string(what) + " must be an object, not " + kind_of(v));
}

template <class Int>
[[nodiscard]] Int as_int(const Json& v, std::string_view key) {
    if (!v.is_number_integer()) throw MetaError("'" + std::string(key) + "' must be an integer, not " + kind_of(v));
    if (v.is_number_unsigned()) {
        const auto u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max()))
            throw MetaError("'" + std::string(key) + "' " + std::to_string(u) + " is out of range");
        return static_cast<Int>(u);
    }
    const auto i = v.get<int64_t>();
    if (i < static_cast<int64_t>(std::numeric_limits<Int>::min()) ||
        i > static_cast<int64_t>(std::numeric_limits<Int>::max()))
        throw MetaError("'" + std::string(key) + "' " + std::to_string(i) + " is out of range");
    return static_cast<Int>(i);
}

template <class Int>
[[nodiscard]] Int req_int(const Json& obj, std::string_view key) {
    return as_int<Int>(required(obj, key), key);
}

template <class Int>
[[nodiscard]] std::optional<Int> opt_int(const Json& obj, std::string_view key) {
    const Json* v = member(obj, key);
    if (v == nullptr) return std::nullopt;
    return as_int<Int>(*v, key);
}

[[nodiscard]] inline const std::string& as_str(const Json& v, std::string_view key) {
    if (!v.is_string()) throw MetaError("'" + std::string(key) + "' must be a string, not " + kind_of(v));
    return v.get_ref<const std::string&>();
}

[[nodiscard]] inline const std::string& req_str(const Json& obj, std::string_view key) {
    return as_str(required(obj, key), key);
}

[[nodiscard]] inline std::optional<std::string> opt_str(const Json& obj, std::string_view key) {
    const Json* v = member(obj, key);
    if (v == nullptr) return std::nullopt;
    return as_str(*v, key);
}

[[nodiscard]] inline bool req_bool(const Json& obj, std::string_view key) {
    const Json& v = required(obj, key);
    if (!v.is_boolean()) throw MetaError("'" + std::string(key) + "' must be a boolean, not " + kind_of(v));
    return v.get<bool>();
}

[[nodiscard]] inline const Json& req_array(const Json& obj, std::string_view key) {
    const Json& v = required(obj, key);
    if (!v.is_array()) throw MetaError("'" + std::string(key) + "' must be an array, not " + kind_of(v));
    return v;
}

// The member as an array, or null when it is missing.
[[nodiscard]] inline const Json* opt_array(const Json& obj, std::string_view key) {
    const Json* v = member(obj, key);
    if (v != nullptr && !v->is_array())
        throw MetaError("'" + std::string(key) + "' must be an array, not " + kind_of(*v));
    return v;
}

// Runs `read` and puts `where` in front of the message of what it throws.
template <class Fn>
decltype(auto) within(std::string_view where, Fn&& read) {
    try {
        return read();
    } catch (const MetaError& e) {
        throw MetaError(std::string(where) + ": " + e.what());
    }
}

}  // namespace quarry::sink::iceberg::json_read
