/*
 * Provides the app's package details and its default window icon. The version is parsed from the
 * build's version text under semantic versioning rules, so a malformed one surfaces as an error
 * from build_package_info. The icon is computed pixel by pixel and needs no image file.
 */
#include "app/context/package_info.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "app/context/configuration.hpp"

namespace app::context {

namespace {

shared_lib::AppError version_error(std::string_view text, std::string_view why) {
    return shared_lib::errors::application::create_generic_error(shared_lib::ErrorCode::InvalidType,
                                                                 fmt::format("Invalid version `{}`: {}", text, why));
}

// Empty text doesn't count as numeric, and neither does a sign.
bool numeric_text(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// Accepts "0" but not "01". A number too large for 64 bits makes from_chars report an error and
// gives nullopt, not a wrapped value.
std::optional<std::uint64_t> version_number(std::string_view text) {
    if (!numeric_text(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-]; numeric ones of a
// pre-release have no leading zero.
bool identifiers(std::string_view text, bool pre_release) {
    // Each round checks the part before the next dot. A trailing dot leaves an empty rest, which
    // the next round rejects, as it does the empty middle of "a..b".
    while (true) {
        const auto dot = text.find('.');
        const auto part = text.substr(0, dot);
        const bool valid = !part.empty() && std::ranges::all_of(part, [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        });
        // "rc.01" fails as a pre-release but passes as build metadata.
        if (!valid || (pre_release && numeric_text(part) && part.size() > 1 && part.front() == '0')) return false;
        if (dot == std::string_view::npos) return true;
        text.remove_prefix(dot + 1);
    }
}

}  // namespace

shared_lib::AppResult<SemanticVersion> SemanticVersion::parse(std::string_view text) {
    SemanticVersion version;
    std::string_view rest = text;
    // The build part is cut off first because it may contain a hyphen: "1.2.3+a-b" has no
    // pre-release.
    if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
        version.build = std::string(rest.substr(plus + 1));
        if (!identifiers(version.build, false)) return std::unexpected(version_error(text, "invalid build metadata"));
        rest = rest.substr(0, plus);
    }
    // The first hyphen splits, so later ones stay in the pre-release: "1.0.0-x-y" gives "x-y".
    if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
        version.pre_release = std::string(rest.substr(dash + 1));
        if (!identifiers(version.pre_release, true)) return std::unexpected(version_error(text, "invalid pre-release"));
        rest = rest.substr(0, dash);
    }
    std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto dot = i < 2 ? rest.find('.') : rest.size();
        if (dot == std::string_view::npos) return std::unexpected(version_error(text, "expected MAJOR.MINOR.PATCH"));
        const auto number = version_number(rest.substr(0, dot));
        if (!number) return std::unexpected(version_error(text, "expected MAJOR.MINOR.PATCH"));
        *parts[i] = *number;
        rest = i < 2 ? rest.substr(dot + 1) : std::string_view{};
    }
    return version;
}

std::string_view build_version_text() { return QUILLMOOR_BUILD_VERSION; }

shared_lib::AppResult<PackageInfo> build_package_info() {
    auto version = SemanticVersion::parse(build_version_text());
    if (!version) return std::unexpected(version.error());
    return PackageInfo{.name = std::string(kProductName),
                       .version = std::move(*version),
                       .authors = "you",
                       .description = "Desktop app",
                       .package_name = std::string(kPackageName)};
}

// The ring and tail are set in fixed pixel distances, so they don't scale with kWindowIconSize.
webview::WindowIcon default_window_icon() {
    constexpr int size = kWindowIconSize;
    constexpr double corner = 7.0;
    constexpr double centre = (size - 1) / 2.0;
    webview::WindowIcon icon{.width = size, .height = size, .rgba = std::vector<std::uint8_t>(size * size * 4, 0)};
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            // Outside the rounded square the pixel stays transparent.
            const double dx = std::max({corner - x, x - (size - 1 - corner), 0.0});
            const double dy = std::max({corner - y, y - (size - 1 - corner), 0.0});
            // dx and dy are the distances past the corner circle's centre, and zero along the
            // straight edges. Pixel (0, 0) gives 49 + 49 = 98, above 49, and is skipped; (0, 7)
            // gives exactly 49 and is painted.
            if (dx * dx + dy * dy > corner * corner) continue;
            // A white ring with a short tail on an indigo ground.
            const double r = std::hypot(x - centre, y - centre);
            const bool ring = r >= 6.5 && r <= 10.0;
            // A diagonal band from (17, 17) to (23, 23), up to three pixels wide in each row.
            const bool tail = x >= 17 && x <= 23 && y >= 17 && y <= 23 && std::abs((x - 17) - (y - 17)) <= 1;
            const bool white = ring || tail;
            // Rows are stored one after another with four bytes per pixel, in the order red,
            // green, blue, alpha.
            auto* pixel = &icon.rgba[static_cast<std::size_t>((y * size + x) * 4)];
            pixel[0] = white ? 0xff : 0x4b;
            pixel[1] = white ? 0xff : 0x3f;
            pixel[2] = white ? 0xff : 0xd6;
            pixel[3] = 0xff;
        }
    }
    return icon;
}

}  // namespace app::context
