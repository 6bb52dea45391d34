/*
 * Decides whether a caller may run a command, by finding the command in the access tables and
 * matching the caller's labels against globs. Plain commands are open to the app's own pages
 * unless a restriction lists them; plugin commands are closed unless a grant admits them, and a
 * matching denial wins over any grant. An admission points into the tables, so they must outlive
 * it.
 */
#include "webview/acl/access_tables.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace webview::acl {

namespace {

bool any_matches(const std::vector<Glob>& globs, std::string_view label) {
    return std::ranges::any_of(globs, [&](const Glob& glob) { return glob.matches(label); });
}

bool grant_admits(const CommandGrant& grant, const Caller& caller) {
    return any_matches(grant.webviews, caller.webview_label) || any_matches(grant.windows, caller.window_label);
}

}  // namespace

std::string refusal_text(std::string_view command) { return fmt::format("Command {} not allowed by ACL", command); }

std::expected<Admission, std::string> check_access(const AccessTables& tables, std::string_view command,
                                                   const Caller& caller) {
    auto refuse = [&] { return std::unexpected(refusal_text(command)); };
    if (!caller.local_page) return refuse();
    if (!command.starts_with(kPluginPrefix)) {
        const auto restricted = tables.restricted_commands.find(command);
        if (restricted != tables.restricted_commands.end() && !any_matches(restricted->second, caller.window_label)) {
            return refuse();
        }
        return Admission{};
    }
    const auto denied = tables.denied.find(command);
    if (denied != tables.denied.end() &&
        std::ranges::any_of(denied->second, [&](const CommandGrant& grant) { return grant_admits(grant, caller); })) {
        return refuse();
    }
    const auto allowed = tables.allowed.find(command);
    if (allowed == tables.allowed.end()) return refuse();
    Admission admission;
    // All admitting grants are kept, not just the first, since each may name a command scope of
    // its own.
    for (const auto& grant : allowed->second) {
        if (grant_admits(grant, caller)) admission.grants.push_back(&grant);
    }
    if (admission.grants.empty()) return refuse();
    return admission;
}

}  // namespace webview::acl
