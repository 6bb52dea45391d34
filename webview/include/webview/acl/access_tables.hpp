#pragma once

// Which page may call which command. The tables are built once, before any
// window opens, and only read afterwards (any thread, no lock needed).
//
// A plugin command is called as "plugin:<plugin>|<command>" and passes only
// when a grant for that key names the calling window or webview by a glob.
// The program's own commands pass unless they are listed as restricted, in
// which case only the listed windows may call them. A page that is not ours
// gets no command at all. Every refusal reads
// "Command <command> not allowed by ACL".

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "webview/acl/glob.hpp"

namespace webview::acl {

// One right to call one command key. Grants hold for local pages only.
struct CommandGrant {
    std::vector<Glob> windows;
    std::vector<Glob> webviews;
    // Key into `AccessTables::command_scopes`.
    std::optional<std::uint64_t> scope;

    bool operator==(const CommandGrant&) const = default;
};

// Allowed and denied scope values (paths, URL patterns) that a plugin reads.
struct ScopeLists {
    std::vector<nlohmann::json> allow;
    std::vector<nlohmann::json> deny;

    bool operator==(const ScopeLists&) const = default;
};

using GrantTable = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

struct AccessTables {
    GrantTable allowed;
    GrantTable denied;
    std::map<std::uint64_t, ScopeLists> command_scopes;
    // By plugin key ("fs", "opener").
    std::map<std::string, ScopeLists, std::less<>> global_scopes;
    // The program's own commands that only some windows may call, with the
    // globs of those windows' labels.
    std::map<std::string, std::vector<Glob>, std::less<>> restricted_commands;
};

// Who calls: the labels of the window and of its webview, and whether the
// page that calls was served by the program itself.
struct Caller {
    std::string_view window_label;
    std::string_view webview_label;
    bool local_page = false;
};

// The grants that let the call through, in table order; empty for one of the
// program's own commands.
struct Admission {
    std::vector<const CommandGrant*> grants;
};

inline constexpr std::string_view kPluginPrefix = "plugin:";

// "Command <command> not allowed by ACL".
std::string refusal_text(std::string_view command);

// The access check of one call; the error is the refusal text.
std::expected<Admission, std::string> check_access(const AccessTables& tables, std::string_view command,
                                                   const Caller& caller);

}  // namespace webview::acl
