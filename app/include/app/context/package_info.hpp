#pragma once

// What the program says of itself: its package information (name, version
// parsed as a semantic version, authors, description, package name) and
// the icon its windows show. Built once with the application context.

#include <cstdint>
#include <string>
#include <string_view>

#include "shared_lib/errors/app_error.hpp"
#include "webview/window_icon.hpp"

namespace app::context {

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    // Dot-separated identifiers after "-", and after "+"; empty when absent.
    std::string pre_release;
    std::string build;

    bool operator==(const SemanticVersion&) const = default;

    // "MAJOR.MINOR.PATCH[-PRE][+BUILD]"; numbers without leading zeros,
    // identifiers of ASCII letters, digits and "-".
    static shared_lib::AppResult<SemanticVersion> parse(std::string_view text);
};

struct PackageInfo {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// Fails when the build's version text is not a semantic version.
shared_lib::AppResult<PackageInfo> build_package_info();

// The build's version text, as it was given.
std::string_view build_version_text();

inline constexpr int kWindowIconSize = 32;

// 32 × 32 RGBA: the program's mark on a rounded square, corners transparent.
webview::WindowIcon default_window_icon();

}  // namespace app::context
