#pragma once

// The scopes that hold plugin commands to some paths and addresses.
//
// A plugin's scope is its global entry in the access tables plus the scope
// values of each of its manifest's scope permissions that the tables grant
// as "plugin:<plugin>|<permission>" (the file-system plugin's
// "scope-app-recursive"). A value is a text or a map {"path": text} /
// {"url": text}; deny entries win over allow entries.
//
// Paths: a pattern starts with a variable ("$APPDATA/**") or is absolute;
// "*" matches within one path component, "**" any number of components, and
// neither matches a component that starts with "." (that takes a literal
// dot). A path is checked with ".." refused outright and every symbolic link
// resolved first, so a link inside the scope that points outside is outside.
//
// Addresses: a pattern is a glob over the whole address in normal form, "*"
// matching any run of characters.
//
// Thread contract: checks may run on any thread; `allow_file` too.

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "webview/acl/access_tables.hpp"
#include "webview/acl/glob.hpp"
#include "webview/acl/manifest.hpp"
#include "webview/plugins/app_dirs.hpp"

namespace webview::plugins {

acl::ScopeLists granted_scope(const acl::AccessTables& tables, const acl::ManifestTable& manifests,
                              std::string_view plugin);

// The scope values of the command scopes that the grants of one command key
// ("plugin:fs|remove") name; empty when none of them names one.
acl::ScopeLists command_scope(const acl::AccessTables& tables, std::string_view key);

class PathScope {
public:
    // Entries with a variable that has no folder here are left out.
    PathScope(const acl::ScopeLists& lists, const AppDirs& dirs);

    // `path` must be absolute. Gives the path with its links resolved, or
    // the refusal: "forbidden path: <path>", "path traversal is not
    // allowed: <path>", "path must be absolute: <path>".
    std::expected<std::filesystem::path, std::string> check(std::string_view path) const;

    // Lets one more file in, by its resolved path (a file a person picked).
    void allow_file(const std::filesystem::path& path);

private:
    using Pattern = std::vector<std::string>;  // path components
    static bool matches(const std::vector<Pattern>& patterns, const Pattern& path);

    std::vector<Pattern> allow_;
    std::vector<Pattern> deny_;
    mutable std::mutex mutex_;
    std::set<std::filesystem::path> picked_;
};

class UrlScope {
public:
    explicit UrlScope(const acl::ScopeLists& lists);
    // `url` in normal form (see `normalize_url`).
    bool allows(std::string_view url) const;

private:
    std::vector<acl::Glob> allow_;
    std::vector<acl::Glob> deny_;
};

struct ParsedUrl {
    std::string scheme;  // lower case
    std::string normal;  // the whole address, its scheme in lower case
};

// None for text that is not an absolute address.
std::optional<ParsedUrl> parse_url(std::string_view url);

}  // namespace webview::plugins
