#pragma once

// The origin of the program's own pages: the app URI scheme on one host.
// Only pages of this origin are local; every other page (another scheme,
// another host, a port, user information) is not ours and gets no IPC.

#include <string>
#include <string_view>

namespace webview {

inline constexpr std::string_view kAppScheme = "quillmoor";
inline constexpr std::string_view kAppHost = "localhost";

// "quillmoor://localhost/<path>"
std::string app_url(std::string_view path);

bool is_app_page(std::string_view uri);

}  // namespace webview
