/*
 * Expands the permission references of capabilities into flat access tables. One Resolver per
 * capability turns its window and webview patterns into a template grant, then follows each
 * reference through nested permission sets down to single permissions, which add allowed, denied
 * and scope entries to tables that all capabilities share. The first reference that cannot be
 * resolved ends the whole run with an error, and the partly filled tables are dropped.
 */
#include "webview/acl/manifest.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace webview::acl {

namespace {

using shared_lib::AppResult;
using namespace shared_lib::errors;

constexpr std::string_view kCorePrefix = "core:";

AppError resolution_error(std::string message) {
    return application::create_generic_error(ErrorCode::NotFound, message);
}

class Resolver {
public:
    Resolver(const ManifestTable& manifests, const Capability& capability, AccessTables& tables)
        : manifests_(manifests), tables_(tables) {
        std::vector<Glob> windows(capability.windows.begin(), capability.windows.end());
        std::vector<Glob> webviews(capability.webviews.begin(), capability.webviews.end());
        grant_ = CommandGrant{.windows = std::move(windows), .webviews = std::move(webviews)};
    }

    // `reference` is "<manifest>:<identifier>"; the manifest is all before
    // the last colon, since core groups carry one of their own.
    AppResult<void> resolve(std::string_view reference) {
        // "core:window:allow-close" splits into the manifest "core:window" and the identifier
        // "allow-close".
        const auto colon = reference.rfind(':');
        if (colon == std::string_view::npos) {
            return std::unexpected(
                resolution_error(fmt::format("Permission reference `{}` names no manifest", reference)));
        }
        return resolve_in(reference.substr(0, colon), reference.substr(colon + 1));
    }

private:
    AppResult<void> resolve_in(std::string_view manifest_id, std::string_view id) {
        const auto manifest = manifests_.find(manifest_id);
        if (manifest == manifests_.end()) {
            return std::unexpected(resolution_error(fmt::format("Manifest `{}` not found", manifest_id)));
        }
        // Permissions are looked up before sets, so a permission hides a set of the same name.
        if (const auto permission = manifest->second.permissions.find(id);
            permission != manifest->second.permissions.end()) {
            add_permission(manifest_id, permission->second);
            return {};
        }
        const PermissionSet* set = nullptr;
        if (id == kDefaultSet && manifest->second.default_set) {
            set = &*manifest->second.default_set;
        } else if (const auto found = manifest->second.sets.find(id); found != manifest->second.sets.end()) {
            set = &found->second;
        }
        if (set == nullptr) {
            return std::unexpected(
                resolution_error(fmt::format("Permission `{}` not found in manifest `{}`", id, manifest_id)));
        }
        const auto key = fmt::format("{}:{}", manifest_id, id);
        // `open_sets_` holds the sets between the reference and this one. A set reached twice by
        // separate branches is fine; one reached while still open would recurse without end.
        if (std::ranges::find(open_sets_, key) != open_sets_.end()) {
            return std::unexpected(resolution_error(fmt::format("Permission set `{}` contains itself", key)));
        }
        open_sets_.push_back(key);
        for (const auto& member : set->members) {
            auto resolved = member.find(':') == std::string::npos ? resolve_in(manifest_id, member) : resolve(member);
            if (!resolved) return resolved;
        }
        open_sets_.pop_back();
        return {};
    }

    void add_permission(std::string_view manifest_id, const Permission& permission) {
        // A command "close" of "core:window" is filed under the group "window", as
        // "plugin:window|close"; other manifests keep their whole id.
        const auto group = manifest_id.starts_with(kCorePrefix) ? manifest_id.substr(kCorePrefix.size()) : manifest_id;
        ScopeLists scope{permission.scope_allow.value_or(std::vector<nlohmann::json>{}),
                         permission.scope_deny.value_or(std::vector<nlohmann::json>{})};
        // Without commands a permission only carries scope values. They join the group's global
        // scope, whichever windows the capability names.
        if (permission.allow_commands.empty() && permission.deny_commands.empty()) {
            auto& global = tables_.global_scopes[std::string(group)];
            std::ranges::move(scope.allow, std::back_inserter(global.allow));
            std::ranges::move(scope.deny, std::back_inserter(global.deny));
            return;
        }
        CommandGrant grant = grant_;
        // A declared but empty scope still gets a number, so it stays distinct from no scope at
        // all. Numbers are the table's size before the insert, unique as long as entries are only
        // added.
        if (permission.scope_allow || permission.scope_deny) {
            const auto number = static_cast<std::uint64_t>(tables_.command_scopes.size());
            tables_.command_scopes.emplace(number, std::move(scope));
            grant.scope = number;
        }
        for (const auto& command : permission.allow_commands) {
            tables_.allowed[fmt::format("{}{}|{}", kPluginPrefix, group, command)].push_back(grant);
        }
        for (const auto& command : permission.deny_commands) {
            tables_.denied[fmt::format("{}{}|{}", kPluginPrefix, group, command)].push_back(grant);
        }
    }

    const ManifestTable& manifests_;
    AccessTables& tables_;
    CommandGrant grant_;
    std::vector<std::string> open_sets_;
};

}  // namespace

AppResult<AccessTables> resolve_capabilities(const ManifestTable& manifests, std::span<const Capability> capabilities) {
    AccessTables tables;
    for (const auto& capability : capabilities) {
        Resolver resolver(manifests, capability, tables);
        for (const auto& reference : capability.permissions) {
            if (auto resolved = resolver.resolve(reference); !resolved) return std::unexpected(resolved.error());
        }
    }
    return tables;
}

}  // namespace webview::acl
