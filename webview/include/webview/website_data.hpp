#pragma once

// Where this process's web engine keeps the pages' data and cache (storage,
// cookies, HSTS, the HTTP cache): known once the `Application` is created,
// which makes them this user's alone (0700), as the program's data folder is.
//
// Thread contract: read from any thread once the application exists.

#include <filesystem>
#include <vector>

namespace webview {

// Empty before an `Application` was created.
std::vector<std::filesystem::path> website_data_folders();

}  // namespace webview
