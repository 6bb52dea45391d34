/*
 * Decides which paths and addresses a plugin may touch. Scope lists are first gathered from the
 * access tables, then compiled into path patterns or address globs, and requests are checked
 * against the result. Deny entries win over allow entries, and a request that matches nothing is
 * refused. Paths are compared component by component after links are resolved, on the pattern side
 * as well as on the request side, so both must keep using the same resolution. Files picked at run
 * time form a separate set under a lock.
 */
#include "webview/plugins/scope.hpp"

#include <curl/curl.h>
#include <fnmatch.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include <fmt/format.h>

#include "shared_lib/logging/log.hpp"

namespace webview::plugins {

namespace {

constexpr std::string_view kScopeLogTarget = "webview::plugins::scope";

// The text of a scope value under `key`, or the value itself when it is text.
std::optional<std::string> scope_text(const nlohmann::json& value, std::string_view key) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_object()) {
        const auto found = value.find(std::string(key));
        if (found != value.end() && found->is_string()) return found->get<std::string>();
    }
    return std::nullopt;
}

// Splits a path into its names without the root or the empty part a trailing slash leaves: "/a/b/"
// gives "a", "b". Patterns and requests both pass through here, so they compare part by part.
std::vector<std::string> components(const std::filesystem::path& path) {
    std::vector<std::string> parts;
    for (const auto& part : path) {
        if (part == "/" || part.empty()) continue;
        parts.push_back(part.string());
    }
    return parts;
}

bool has_wildcard(std::string_view part) { return part.find_first_of("*?[") != std::string_view::npos; }

// A pattern with its variable replaced and its literal head resolved, so
// that a scope on a linked folder still covers the folder's real path.
std::optional<std::vector<std::string>> compile_path(std::string_view text, const AppDirs& dirs) {
    std::string expanded(text);
    if (text.starts_with('$')) {
        const auto end = text.find('/');
        const auto name = text.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
        const auto folder = dirs.variable(name);
        if (!folder) {
            shared_lib::logging::warn(kScopeLogTarget, "Scope entry {} names no folder here; left out", text);
            return std::nullopt;
        }
        expanded = folder->string() + std::string(end == std::string_view::npos ? "" : text.substr(end));
    }
    // Relative entries are dropped, since requests are always compared as absolute paths.
    if (!expanded.starts_with('/')) return std::nullopt;
    const auto parts = components(expanded);
    std::filesystem::path head = "/";
    std::size_t first_wild = 0;
    while (first_wild < parts.size() && !has_wildcard(parts[first_wild])) head /= parts[first_wild++];
    std::error_code ec;
    // weakly_canonical resolves the part that exists and keeps the rest, so the folder need not
    // exist yet. If it fails, the head is only tidied as text.
    auto resolved = std::filesystem::weakly_canonical(head, ec);
    auto compiled = components(ec ? head.lexically_normal() : resolved);
    compiled.insert(compiled.end(), parts.begin() + static_cast<std::ptrdiff_t>(first_wild), parts.end());
    return compiled;
}

// True when the pattern from p on matches the whole path from i on; a leftover on either side is a
// mismatch. It recurses once per component and tries several split points at "**".
bool match_from(const std::vector<std::string>& pattern, std::size_t p, const std::vector<std::string>& path,
                std::size_t i) {
    if (p == pattern.size()) return i == path.size();
    if (pattern[p] == "**") {
        // Zero or more components, none of them hidden.
        for (std::size_t k = i;; ++k) {
            if (match_from(pattern, p + 1, path, k)) return true;
            if (k == path.size() || path[k].starts_with('.')) return false;
        }
    }
    if (i == path.size()) return false;
    // With FNM_PERIOD a leading dot must be written out: "*" does not match ".ssh", but ".ssh" and
    // ".s*" do.
    if (fnmatch(pattern[p].c_str(), path[i].c_str(), FNM_PERIOD) != 0) return false;
    return match_from(pattern, p + 1, path, i + 1);
}

}  // namespace

// Starts from the plugin's global scope and appends the scopes of its permissions whose names
// follow the plugin prefix in the allowed keys. A plugin without a manifest gets the global scope
// alone.
acl::ScopeLists granted_scope(const acl::AccessTables& tables, const acl::ManifestTable& manifests,
                              std::string_view plugin) {
    acl::ScopeLists scope;
    if (const auto global = tables.global_scopes.find(plugin); global != tables.global_scopes.end())
        scope = global->second;
    const auto manifest = manifests.find(plugin);
    if (manifest == manifests.end()) return scope;
    const auto prefix = fmt::format("{}{}|", acl::kPluginPrefix, plugin);
    for (const auto& [key, grants] : tables.allowed) {
        if (!key.starts_with(prefix)) continue;
        const auto permission = manifest->second.permissions.find(std::string_view(key).substr(prefix.size()));
        if (permission == manifest->second.permissions.end()) continue;
        const auto& p = permission->second;
        if (p.scope_allow) scope.allow.insert(scope.allow.end(), p.scope_allow->begin(), p.scope_allow->end());
        if (p.scope_deny) scope.deny.insert(scope.deny.end(), p.scope_deny->begin(), p.scope_deny->end());
    }
    return scope;
}

// Joins the scopes attached to the grants of one key. An unknown key, or grants without scopes,
// give empty lists, and PathScope and UrlScope match nothing with those.
acl::ScopeLists command_scope(const acl::AccessTables& tables, std::string_view key) {
    acl::ScopeLists scope;
    const auto grants = tables.allowed.find(key);
    if (grants == tables.allowed.end()) return scope;
    for (const auto& grant : grants->second) {
        if (!grant.scope) continue;
        const auto lists = tables.command_scopes.find(*grant.scope);
        if (lists == tables.command_scopes.end()) continue;
        scope.allow.insert(scope.allow.end(), lists->second.allow.begin(), lists->second.allow.end());
        scope.deny.insert(scope.deny.end(), lists->second.deny.begin(), lists->second.deny.end());
    }
    return scope;
}

// Both lists go through the same loop. An entry may be plain text or an object with a "path" text;
// values of another shape add no pattern.
PathScope::PathScope(const acl::ScopeLists& lists, const AppDirs& dirs) {
    for (const auto& [values, into] : {std::pair{&lists.allow, &allow_}, std::pair{&lists.deny, &deny_}}) {
        for (const auto& value : *values) {
            const auto text = scope_text(value, "path");
            if (!text) continue;
            if (auto compiled = compile_path(*text, dirs)) into->push_back(std::move(*compiled));
        }
    }
}

bool PathScope::matches(const std::vector<Pattern>& patterns, const Pattern& path) {
    return std::ranges::any_of(patterns, [&](const Pattern& pattern) { return match_from(pattern, 0, path, 0); });
}

// Returns the resolved path, not the text that came in. Callers should open that result, since it
// is the path the patterns were matched against.
std::expected<std::filesystem::path, std::string> PathScope::check(std::string_view text) const {
    if (text.empty() || text.front() != '/' || text.find('\0') != std::string_view::npos) {
        return std::unexpected(fmt::format("path must be absolute: {}", text));
    }
    const std::filesystem::path path(text);
    // This must come before the resolving below, which would fold ".." away and leave nothing to
    // detect.
    if (std::ranges::any_of(path, [](const auto& part) { return part == ".."; })) {
        return std::unexpected(fmt::format("path traversal is not allowed: {}", text));
    }
    std::error_code ec;
    const auto resolved = std::filesystem::weakly_canonical(path, ec);
    if (ec) return std::unexpected(fmt::format("forbidden path: {}: {}", text, ec.message()));
    const auto parts = components(resolved);
    // Checked first, so a deny pattern also overrides a file that allow_file added.
    if (matches(deny_, parts)) return std::unexpected(fmt::format("forbidden path: {}", text));
    if (matches(allow_, parts)) return resolved;
    {
        // The lock covers only picked_, which allow_file may change during a check; the patterns
        // are filled in the constructor.
        std::lock_guard lock(mutex_);
        if (picked_.contains(resolved)) return resolved;
    }
    return std::unexpected(fmt::format("forbidden path: {}", text));
}

// Stores the path in the form check looks up, so a file picked through a link is found again. The
// match is exact: adding a folder does not open what lies in it.
void PathScope::allow_file(const std::filesystem::path& path) {
    std::error_code ec;
    auto resolved = std::filesystem::weakly_canonical(path, ec);
    std::lock_guard lock(mutex_);
    picked_.insert(ec ? path : resolved);
}

UrlScope::UrlScope(const acl::ScopeLists& lists) {
    for (const auto& [values, into] : {std::pair{&lists.allow, &allow_}, std::pair{&lists.deny, &deny_}}) {
        for (const auto& value : *values) {
            if (const auto text = scope_text(value, "url")) into->emplace_back(*text);
        }
    }
}

// The glob sees the address exactly as given; nothing is normalised here. With an empty allow list
// every address is refused.
bool UrlScope::allows(std::string_view url) const {
    const auto hit = [&](const acl::Glob& glob) { return glob.matches(url); };
    return !std::ranges::any_of(deny_, hit) && std::ranges::any_of(allow_, hit);
}

// Splits off and checks the scheme, then brings the address to one normal form. Nothing comes back
// for text without a valid scheme or for a web address libcurl rejects.
std::optional<ParsedUrl> parse_url(std::string_view url) {
    // Control characters and spaces never belong in an address handed on.
    if (std::ranges::any_of(url, [](unsigned char c) { return c <= ' ' || c == 0x7f; })) return std::nullopt;
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0]))) {
        return std::nullopt;
    }
    ParsedUrl parsed;
    for (const char c : url.substr(0, colon)) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
        parsed.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (parsed.scheme != "http" && parsed.scheme != "https") {
        // Other schemes keep their text apart from the lower-cased scheme: "TEL:+12" becomes
        // "tel:+12".
        parsed.normal = parsed.scheme + std::string(url.substr(colon));
        return parsed;
    }
    // Web addresses in libcurl's normal form: host in lower case, "/" path.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    char* part = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_URL, &part, 0) != CURLUE_OK) return std::nullopt;
    // The text belongs to libcurl, so it is copied before curl_free releases it.
    parsed.normal = part;
    curl_free(part);
    return parsed;
}

}  // namespace webview::plugins
