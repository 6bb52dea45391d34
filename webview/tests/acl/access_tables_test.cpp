/*
 * Checks the two halves of command permission against hand-built data. The AccessCheck tests fill
 * an AccessTables directly and ask check_access about a caller's window label, webview label and
 * whether its page is local. The CapabilityResolution tests start one stage earlier: manifests and
 * a capability go through resolve_capabilities, and the tables that come out are inspected. The
 * two builders return fresh values, so the tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "webview/acl/access_tables.hpp"
#include "webview/acl/manifest.hpp"

namespace webview::acl {
namespace {

// Both lists are built from iterator ranges, which turns the strings into the grant's patterns.
// Leaving out webviews gives a grant that can match by window label alone.
CommandGrant grant_for(std::vector<std::string> windows, std::vector<std::string> webviews = {}) {
    return CommandGrant{.windows = {windows.begin(), windows.end()}, .webviews = {webviews.begin(), webviews.end()}};
}

// Two keys for the main and wodal windows, one key for a webview label, one
// denied key, and the program's secrets restricted to "main".
AccessTables sample_tables() {
    AccessTables tables;
    tables.allowed["plugin:window|close"] = {grant_for({"main", "wodal-*"})};
    // Two grants of different reach under one key: "main" matches both and "wodal-1" only the
    // second, which lets a later test check filtering as well as order.
    tables.allowed["plugin:event|emit"] = {grant_for({"main"}), grant_for({"main", "wodal-*"})};
    // No window pattern here, so the webview label has to carry the match: window "other" with
    // webview "viewer-1" is admitted.
    tables.allowed["plugin:webview|print"] = {grant_for({}, {"viewer-*"})};
    tables.allowed["plugin:fs|write_file"] = {grant_for({"main"})};
    // The same key and label stand in both tables, so the write_file case shows that a denial
    // outweighs a grant.
    tables.denied["plugin:fs|write_file"] = {grant_for({"main"})};
    tables.restricted_commands["get_auth_token"] = {Glob("main")};
    return tables;
}

TEST(AccessCheck, AdmitsOrRefusesByKeyLabelAndPage) {
    const auto tables = sample_tables();
    struct Case {
        const char* command;
        const char* window;
        const char* webview;
        bool local;
        bool admitted;
    };
    // A plugin key needs a matching grant, while select_scene stands in no table and is admitted
    // for a local page whose label matches no pattern. get_auth_token is restricted and so held to
    // its patterns. A remote page is refused even where its label would do.
    const Case cases[] = {
        {"plugin:window|close", "main", "main", true, true},
        {"plugin:window|close", "wodal-abc", "wodal-abc", true, true},
        {"plugin:window|close", "Main", "Main", true, false},
        {"plugin:window|close", "main2", "main2", true, false},
        {"plugin:window|close", "window-abc", "window-abc", true, false},
        {"plugin:window|close", "main", "main", false, false},
        {"plugin:window|minimize", "main", "main", true, false},
        {"plugin:Window|close", "main", "main", true, false},
        {"plugin:webview|print", "other", "viewer-1", true, true},
        {"plugin:webview|print", "main", "main", true, false},
        {"plugin:fs|write_file", "main", "main", true, false},
        {"select_scene", "window-abc", "window-abc", true, true},
        {"select_scene", "main", "main", false, false},
        {"get_auth_token", "main", "main", true, true},
        {"get_auth_token", "wodal-abc", "wodal-abc", true, false},
        {"get_auth_token", "main", "main", false, false},
    };
    for (const auto& c : cases) {
        const auto result = check_access(tables, c.command,
                                         {.window_label = c.window, .webview_label = c.webview, .local_page = c.local});
        EXPECT_EQ(result.has_value(), c.admitted) << c.command << " from " << c.window << (c.local ? "" : " (remote)");
        if (!result) {
            EXPECT_EQ(result.error(), "Command " + std::string(c.command) + " not allowed by ACL");
        }
    }
}

TEST(AccessCheck, PassesOnlyTheMatchingGrantsInTableOrder) {
    const auto tables = sample_tables();
    // A reference, not a copy: the result points at the grants inside the tables, and the checks
    // below compare those addresses.
    const auto& grants = tables.allowed.at("plugin:event|emit");
    const auto from_main = check_access(tables, "plugin:event|emit", {"main", "main", true});
    ASSERT_TRUE(from_main);
    ASSERT_EQ(from_main->grants.size(), 2u);
    EXPECT_EQ(from_main->grants[0], &grants[0]);
    EXPECT_EQ(from_main->grants[1], &grants[1]);

    const auto from_wodal = check_access(tables, "plugin:event|emit", {"wodal-1", "wodal-1", true});
    ASSERT_TRUE(from_wodal);
    ASSERT_EQ(from_wodal->grants.size(), 1u);
    EXPECT_EQ(from_wodal->grants[0], &grants[1]);

    // A command that is in no table has no grants to pass on, so success comes with an empty list.
    const auto own = check_access(tables, "select_scene", {"main", "main", true});
    ASSERT_TRUE(own);
    EXPECT_TRUE(own->grants.empty());
}

// A small vocabulary: two groups, one with a core prefix, sets that nest
// and reach into another manifest, an empty permission and a scoped one.
ManifestTable sample_manifests() {
    ManifestTable table;
    auto& window = table["core:window"];
    window.permissions["allow-close"] = {.allow_commands = {"close"}};
    window.permissions["deny-close"] = {.deny_commands = {"close"}};
    window.permissions["allow-title"] = {.allow_commands = {"title"}};
    window.default_set = PermissionSet{.members = {"allow-title"}};
    auto& core = table["core"];
    core.default_set = PermissionSet{.members = {"core:window:default"}};
    auto& fs = table["fs"];
    fs.permissions["read-meta"] = {.allow_commands = {"stat", "exists"}};
    fs.permissions["scope-home"] = {.scope_allow = std::vector<nlohmann::json>{{{"path", "$HOME"}}}};
    // Neither commands nor a scope: resolving it must succeed and leave no trace in the tables.
    fs.permissions["scope"] = {};
    fs.permissions["allow-scoped"] = {.allow_commands = {"read_file"},
                                      .scope_allow = std::vector<nlohmann::json>{{{"path", "$DATA/*"}}}};
    fs.sets["allow-home-meta"] = {.members = {"read-meta", "scope-home"}};
    // loop-a leads to loop-b and back to loop-a. The default set does not reach them, so only a
    // direct reference runs into the cycle.
    fs.sets["loop-a"] = {.members = {"loop-b"}};
    fs.sets["loop-b"] = {.members = {"read-meta", "loop-a"}};
    fs.default_set = PermissionSet{.members = {"allow-home-meta", "scope"}};
    return table;
}

TEST(CapabilityResolution, OneGrantPerCommandOfEachGrantedPermission) {
    const auto manifests = sample_manifests();
    // core:default leads through core:window:default to allow-title, which is then named again
    // directly, hence two title grants. fs:default opens into read-meta (stat and exists),
    // scope-home and the empty scope. The resulting keys say plugin:window, without the core
    // prefix of the manifest's name.
    const Capability capability{.windows = {"main", "wodal-*"},
                                .permissions = {"core:default", "core:window:allow-title", "fs:default",
                                                "fs:allow-scoped", "core:window:deny-close"}};
    auto tables = resolve_capabilities(manifests, std::span(&capability, 1));
    ASSERT_TRUE(tables) << tables.error().message();

    std::vector<std::string> keys;
    // Keys are gathered in the table's own order and compared with a sorted list, so the test also
    // depends on ordered iteration.
    for (const auto& [key, grants] : tables->allowed) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"plugin:fs|exists", "plugin:fs|read_file", "plugin:fs|stat",
                                              "plugin:window|title"}));
    // Granted through the core default set and again on its own.
    ASSERT_EQ(tables->allowed.at("plugin:window|title").size(), 2u);
    EXPECT_EQ(tables->allowed.at("plugin:window|title")[0], tables->allowed.at("plugin:window|title")[1]);
    EXPECT_EQ(tables->allowed.at("plugin:window|title")[0].windows, (std::vector<Glob>{Glob("main"), Glob("wodal-*")}));
    ASSERT_EQ(tables->denied.size(), 1u);
    EXPECT_TRUE(tables->denied.contains("plugin:window|close"));

    // Scopes of command-less permissions are plugin-wide; the one scoped
    // permission with commands gets a numbered scope of its own.
    ASSERT_EQ(tables->global_scopes.size(), 1u);
    EXPECT_EQ(tables->global_scopes.at("fs"), (ScopeLists{.allow = {{{"path", "$HOME"}}}}));
    ASSERT_EQ(tables->command_scopes.size(), 1u);
    const auto& scoped = tables->allowed.at("plugin:fs|read_file").front();
    // The optional is tested before it is dereferenced as the key into command_scopes; the number
    // itself is left open.
    ASSERT_TRUE(scoped.scope);
    EXPECT_EQ(tables->command_scopes.at(*scoped.scope), (ScopeLists{.allow = {{{"path", "$DATA/*"}}}}));
    EXPECT_FALSE(tables->allowed.at("plugin:fs|stat").front().scope);
}

TEST(CapabilityResolution, RefusesReferencesThatNameNothing) {
    const auto manifests = sample_manifests();
    struct Case {
        const char* reference;
        const char* message;
    };
    // What follows the last colon names the permission and what precedes it the manifest, so
    // core:window:Allow-close is looked up in core:window. Names match exactly: a capital letter,
    // or an underscore for a hyphen, is an error.
    const Case cases[] = {
        {"nowhere", "Permission reference `nowhere` names no manifest"},
        {"os:default", "Manifest `os` not found"},
        {"fs:allow_scoped", "Permission `allow_scoped` not found in manifest `fs`"},
        {"core:window:Allow-close", "Permission `Allow-close` not found in manifest `core:window`"},
        {"fs:loop-a", "Permission set `fs:loop-a` contains itself"},
    };
    for (const auto& c : cases) {
        const Capability capability{.windows = {"main"}, .permissions = {c.reference}};
        const auto tables = resolve_capabilities(manifests, std::span(&capability, 1));
        ASSERT_FALSE(tables) << c.reference;
        EXPECT_EQ(tables.error().message(), c.message);
    }
}

}  // namespace
}  // namespace webview::acl
