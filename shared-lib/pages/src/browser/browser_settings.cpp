/*
 * Decides whether a page URL may be opened and returns it with a flag that tells local pages from
 * web ones. check_page_address picks the rule by scheme: http and https need a non-empty host,
 * file needs a configured directory of local pages. A file URL is decoded, resolved on disk and
 * compared with that directory, then rebuilt from the resolved path, so the address handed back
 * names the very file that was compared. No state is kept between calls, but the file rule reads
 * the file system.
 */
#include "shared_lib/browser/browser_settings.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "shared_lib/http/client.hpp"

namespace shared_lib::browser {

using errors::ErrorCode;
using errors::application::create_generic_error;

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Turns %2F into '/' (2 * 16 + 15 = 47). An escape that is cut short or not hexadecimal makes the
// whole text nullopt, and a '+' stays a '+'.
std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hex_value(text[i + 1]);
        const int low = hex_value(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        const char c = static_cast<char>(high * 16 + low);
        // A NUL would end the path early in system calls that take C strings, so the file looked
        // up would differ from the decoded text.
        if (c == '\0') return std::nullopt;
        out.push_back(c);
        i += 2;
    }
    return out;
}

// Works byte by byte: a space becomes %20, a two-byte UTF-8 letter two escapes. '%', '?' and '#'
// are absent from kPlain, since left bare they would start an escape, a query or a fragment in the
// rebuilt URL.
std::string percent_encode_path(std::string_view path) {
    static constexpr std::string_view kPlain = "-._~/!$&'()*+,;=:@";
    std::string out;
    for (unsigned char c : path) {
        if (std::isalnum(c) || kPlain.find(static_cast<char>(c)) != std::string_view::npos) {
            out.push_back(static_cast<char>(c));
        } else {
            static constexpr char kHex[] = "0123456789ABCDEF";
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

bool has_control_or_space(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

std::optional<PageAddress> web_address(std::string_view url) {
    const auto authority = url.substr(url.find("://") + 3);
    const auto host_end = authority.find_first_of("/?#");
    if (authority.substr(0, host_end).empty()) return std::nullopt;
    return PageAddress{std::string(url), false};
}

std::optional<PageAddress> file_address(std::string_view url, const std::filesystem::path& local_pages) {
    auto rest = url.substr(std::string_view("file://").size());
    // An empty host or localhost; no other machine's files.
    if (rest.starts_with("localhost/")) rest.remove_prefix(std::string_view("localhost").size());
    if (!rest.starts_with('/')) return std::nullopt;
    // Query and fragment are cut off before decoding, so a %3F in the path stays part of the file
    // name.
    const auto path_end = rest.find_first_of("?#");
    const auto tail = path_end == std::string_view::npos ? std::string_view{} : rest.substr(path_end);
    auto decoded = percent_decode(rest.substr(0, path_end));
    if (!decoded) return std::nullopt;
    std::error_code error;
    // canonical fails for a path that does not exist and resolves symlinks and "..", so both sides
    // are compared as real locations.
    const auto scope = std::filesystem::canonical(local_pages, error);
    if (error) return std::nullopt;
    const auto page = std::filesystem::canonical(std::filesystem::path(*decoded), error);
    if (error || !std::filesystem::is_regular_file(page, error)) return std::nullopt;
    // Compares whole components, not characters: with the scope /srv/pages, /srv/pages/a.html runs
    // through all of the scope, while /srv/pages-old/a.html stops at "pages-old".
    auto [scope_end, page_at] = std::mismatch(scope.begin(), scope.end(), page.begin(), page.end());
    if (scope_end != scope.end()) return std::nullopt;
    return PageAddress{"file://" + percent_encode_path(page.string()) + std::string(tail), true};
}

std::string lower_scheme(std::string_view url) {
    std::string scheme(url.substr(0, url.find("://")));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    return scheme;
}

}  // namespace

AppResult<PageAddress> check_page_address(std::string_view url,
                                          const std::optional<std::filesystem::path>& local_pages) {
    std::optional<PageAddress> address;
    // lower_scheme and web_address use the position of "://" without checking it, so it has to be
    // found here first.
    if (!has_control_or_space(url) && url.find("://") != std::string_view::npos) {
        const auto scheme = lower_scheme(url);
        if (scheme == "http" || scheme == "https") {
            address = web_address(url);
        } else if (scheme == "file" && local_pages) {
            address = file_address(url, *local_pages);
        }
    }
    if (!address)
        return std::unexpected(
            create_generic_error(ErrorCode::InvalidType, "Page address not allowed", http::url_identifier(url)));
    return *address;
}

}  // namespace shared_lib::browser
