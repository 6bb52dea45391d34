/*
 * Looks up one key of a JSON object and turns it into an optional C++ value. The typed readers
 * share one path: find the member, give no value for a missing or null one, check its kind, then
 * convert it or build the error text. No state is kept between calls.
 */
#pragma once

// Members of an IPC argument object, read through the JSON kit. An absent
// member is no value; a member of another type is an error text that names
// the command and the key.

#include <cmath>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "shared_lib/json/document.hpp"

namespace webview {

// Scans the children in order, so the first of two equal keys wins.
inline std::optional<shared_lib::json::Value> member(shared_lib::json::Value object, std::string_view key) {
    for (const auto child : object.children()) {
        if (child.key() == key) return child;
    }
    return std::nullopt;
}

// An absent member is a success that holds an empty optional: test the expected first, then the
// optional inside it.
template <typename T>
using MemberResult = std::expected<std::optional<T>, std::string>;

inline std::string invalid_member(std::string_view command, std::string_view key, std::string_view expected) {
    return fmt::format("invalid args `{}` for command `{}`: expected {}", key, command, expected);
}

inline MemberResult<std::string> string_member(shared_lib::json::Value object, std::string_view command,
                                               std::string_view key) {
    const auto value = member(object, key);
    if (!value || value->is_null()) return std::nullopt;
    if (!value->is_string()) return std::unexpected(invalid_member(command, key, "a string"));
    return std::string(value->as_string());
}

inline MemberResult<bool> bool_member(shared_lib::json::Value object, std::string_view command, std::string_view key) {
    const auto value = member(object, key);
    if (!value || value->is_null()) return std::nullopt;
    // Nothing is coerced: 0, 1 or the string "true" end in the error.
    if (value->kind() != shared_lib::json::Kind::Bool)
        return std::unexpected(invalid_member(command, key, "a boolean"));
    return value->as_bool();
}

// Finite numbers only.
inline MemberResult<double> number_member(shared_lib::json::Value object, std::string_view command,
                                          std::string_view key) {
    const auto value = member(object, key);
    if (!value || value->is_null()) return std::nullopt;
    // The kind is tested first, so as_double runs on numbers only.
    if (!value->is_number() || !std::isfinite(value->as_double())) {
        return std::unexpected(invalid_member(command, key, "a finite number"));
    }
    return value->as_double();
}

}  // namespace webview
