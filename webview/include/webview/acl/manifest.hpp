#pragma once

// Permission manifests and capabilities: the vocabulary in which windows are
// granted commands, and its resolution into `AccessTables`.
//
// A manifest belongs to one command group ("fs", "core:window"). Its
// permissions allow and deny commands and add scope values; its sets bundle
// permissions and other sets. A capability names the windows it applies to
// and a list of references "<manifest>:<permission or set>" ("fs:default",
// "core:window:allow-close"). Resolution gives each allowed command of each
// permission one grant under "plugin:<group>|<command>", the group being the
// manifest identifier without its "core:" prefix; a permission without
// commands adds its scope to the group's global scope instead.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared_lib/errors/app_error.hpp"
#include "webview/acl/access_tables.hpp"

namespace webview::acl {

struct Permission {
    std::vector<std::string> allow_commands;
    std::vector<std::string> deny_commands;
    std::optional<std::vector<nlohmann::json>> scope_allow;
    std::optional<std::vector<nlohmann::json>> scope_deny;

    bool operator==(const Permission&) const = default;
};

// Members are references: a bare identifier names a permission or set of the
// same manifest, "<manifest>:<identifier>" one of another manifest.
struct PermissionSet {
    std::string description;
    std::vector<std::string> members;

    bool operator==(const PermissionSet&) const = default;
};

struct Manifest {
    // Referenced as "<manifest>:default".
    std::optional<PermissionSet> default_set;
    std::map<std::string, Permission, std::less<>> permissions;
    std::map<std::string, PermissionSet, std::less<>> sets;
};

using ManifestTable = std::map<std::string, Manifest, std::less<>>;

struct Capability {
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    std::vector<std::string> permissions;
};

inline constexpr std::string_view kDefaultSet = "default";

// Fails on a reference that names nothing, and on a set that contains itself.
shared_lib::AppResult<AccessTables> resolve_capabilities(const ManifestTable& manifests,
                                                         std::span<const Capability> capabilities);

}  // namespace webview::acl
