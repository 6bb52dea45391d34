/*
 * Builds window labels by putting a fixed prefix before an id, and checks labels against a length
 * limit and a small ASCII alphabet. The builders do not validate their result.
 */
#include "webview/window_label.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace webview {

namespace {

constexpr std::size_t kMaxLabelBytes = 128;

bool label_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
}

}  // namespace

std::string wodal_label(std::string_view id) { return fmt::format("{}{}", kWodalPrefix, id); }

std::string window_label(std::string_view id) { return fmt::format("{}{}", kWindowPrefix, id); }

shared_lib::AppResult<void> validate_label(std::string_view label) {
    using namespace shared_lib::errors;
    // The empty test is needed because all_of is true for an empty range.
    if (label.empty() || label.size() > kMaxLabelBytes || !std::ranges::all_of(label, label_char)) {
        // The label is cut to 128 bytes in the message, so an overlong one cannot flood it.
        return std::unexpected(application::create_generic_error(
            ErrorCode::InvalidType, fmt::format("Invalid window label `{}`: expected 1 to {} of a-z A-Z 0-9 - / : _",
                                                label.substr(0, kMaxLabelBytes), kMaxLabelBytes)));
    }
    return {};
}

}  // namespace webview
