#pragma once

// The settings of one off-screen page, and the check every page address
// passes before a page may load it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/media_stream/media_stream.hpp"

namespace shared_lib::browser {

using media_stream::BrowserSettings;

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
