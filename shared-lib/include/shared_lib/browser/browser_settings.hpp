#pragma once

// The settings of one off-screen page, and the check every page address
// passes before a page may load it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shared_lib/debug/debug_form.hpp"
#include "shared_lib/errors/app_error.hpp"

namespace shared_lib::browser {

struct BrowserSettings {
    std::string url;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Frames per second the source wants.
    std::uint32_t framerate = 0;
    // Whether the page's sound is captured.
    bool enable_audio = false;

    bool operator==(const BrowserSettings&) const = default;
    // `BrowserSettings { url: "https://host/path", width: .., height: ..,
    // framerate: .., enable_audio: .. }`. The address is shown without its
    // query, fragment and user information: tokens travel there.
    debug::DebugForm debug_form() const;
};

// An address a page may load, and whether that page may read local files.
struct PageAddress {
    std::string url;
    bool local_files = false;
    bool operator==(const PageAddress&) const = default;
};

// http and https addresses with a host are accepted as they are; their pages
// get no access to local files. A file address is accepted only when its
// path, with links resolved, lies inside `local_pages` (the program's own
// pages); it is passed on in that resolved form and its page may read local
// files. Anything else is refused with code InvalidType, "Page address not
// allowed", the address (without query, fragment and user information) as
// the identifier.
AppResult<PageAddress> check_page_address(std::string_view url,
                                          const std::optional<std::filesystem::path>& local_pages);

}  // namespace shared_lib::browser
