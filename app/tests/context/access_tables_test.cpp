/*
 * Builds the access tables from the program's own permission manifests and pins down who may call
 * which command. One test walks through the grants and counts them, one reads the scopes that hold
 * for a whole plugin, and the last puts requests through check_access. The tables are built once
 * and only read afterwards, so the tests share them and can run in any order. A change to the
 * manifests that adds or drops a grant shows up here as a changed count.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "app/context/access_tables.hpp"
#include "app/context/permission_manifests.hpp"

namespace app::context {
namespace {

using webview::acl::AccessTables;
using webview::acl::check_access;
using webview::acl::Glob;
using webview::acl::ScopeLists;

// The tables live in a static pointer from SetUpTestSuite to TearDownTestSuite, because gtest
// makes a new fixture object for each test. A test must not modify them, or the next one would see
// the change.
class ProgramAccessTables : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto tables = build_access_tables(build_permission_manifests());
        ASSERT_TRUE(tables) << tables.error().message();
        tables_ = new AccessTables(std::move(*tables));
    }
    static void TearDownTestSuite() { delete tables_; }

    // Uses one label for both the window and its webview, and reduces the answer to yes or no; the
    // refusal's text is checked separately at the end of the last test.
    static bool admitted(std::string_view command, std::string_view window, bool local = true) {
        return check_access(*tables_, command, {.window_label = window, .webview_label = window, .local_page = local})
            .has_value();
    }

    static AccessTables* tables_;
};

AccessTables* ProgramAccessTables::tables_ = nullptr;

// Checks each grant on its own first, then the totals, so that a failure names the key where it
// can.
TEST_F(ProgramAccessTables, GrantTheCapabilitysCommandsToItsWindows) {
    std::size_t grants = 0;
    std::map<std::string, std::size_t> keys_per_plugin;
    std::vector<std::string> doubled;
    for (const auto& [key, list] : tables_->allowed) {
        grants += list.size();
        // The prefix "plugin:" is 7 characters long. In "plugin:fs|remove" the bar is at 9, so 9 -
        // 7 = 2 characters are taken, giving "fs".
        const auto plugin = key.substr(7, key.find('|') - 7);
        ++keys_per_plugin[plugin];
        const auto unscoped = std::count_if(list.begin(), list.end(), [](const auto& g) { return !g.scope; });
        // Two grants without a scope mean that the same command was granted twice; the repeats are
        // kept as separate entries and not merged.
        if (unscoped == 2) doubled.push_back(key);
        for (const auto& grant : list) {
            // Deleting is the main window's alone.
            const auto windows = key == "plugin:fs|remove"
                                     ? std::vector<Glob>{Glob("main")}
                                     : std::vector<Glob>{Glob("main"), Glob("panel-*"), Glob("wodal-*")};
            EXPECT_EQ(grant.windows, windows) << key;
            EXPECT_TRUE(grant.webviews.empty()) << key;
            // Deleting files, and showing a recording in its folder, are
            // granted for the recordings folder alone.
            if (grant.scope) {
                EXPECT_TRUE(key == "plugin:fs|remove" || key == "plugin:opener|reveal_item_in_dir") << key;
                // The number is a key into command_scopes, where entry 0 is the Movies folder
                // pattern checked further down.
                EXPECT_EQ(*grant.scope, 0u) << key;
            } else {
                EXPECT_NE(key, "plugin:fs|remove");
                // Repeated grants have to be identical. It also means that a scoped grant for the
                // same key must stand behind the unscoped ones, since the front entry has no
                // scope.
                EXPECT_EQ(grant, list.front()) << key;
            }
        }
    }
    // The plugin counts below add up to these 80 keys, so no command outside a plugin has an
    // entry. The 86 grants are 80 plus one more for each of the five doubled keys, and the sixth
    // extra is a scoped grant.
    EXPECT_EQ(tables_->allowed.size(), 80u);
    EXPECT_EQ(grants, 86u);
    EXPECT_EQ(keys_per_plugin, (std::map<std::string, std::size_t>{{"clipboard-manager", 1},
                                                                   {"dialog", 5},
                                                                   {"event", 4},
                                                                   {"fs", 10},
                                                                   {"http", 4},
                                                                   {"log", 1},
                                                                   {"opener", 2},
                                                                   {"shell", 1},
                                                                   {"sql", 4},
                                                                   {"store", 14},
                                                                   {"webview", 1},
                                                                   {"window", 33}}));
    EXPECT_EQ(doubled,
              (std::vector<std::string>{"plugin:event|emit", "plugin:event|listen", "plugin:opener|reveal_item_in_dir",
                                        "plugin:window|is_fullscreen", "plugin:window|is_maximized"}));
    // With no deny entries, a plugin command is refused because no grant fits it and not because a
    // rule forbids it.
    EXPECT_TRUE(tables_->denied.empty());
    EXPECT_EQ(tables_->command_scopes,
              (std::map<std::uint64_t, ScopeLists>{{0, {.allow = {{{"path", "$HOME/Movies/*"}}}}}}));
    EXPECT_EQ(tables_->allowed.at("plugin:fs|remove").front().scope, 0u);
    EXPECT_TRUE(tables_->allowed.contains("plugin:fs|scope-app-index"));
    EXPECT_TRUE(tables_->allowed.contains("plugin:fs|scope-app-recursive"));
}

// The "fs" entry exists but its lists are empty: the folder limit on deleting sits in the
// command's own scope, not here. For "opener" the limit is on the kind of address, and it applies
// across the plugin.
TEST_F(ProgramAccessTables, ScopesArePluginWide) {
    ASSERT_EQ(tables_->global_scopes.size(), 2u);
    EXPECT_EQ(tables_->global_scopes.at("fs"), ScopeLists{});
    EXPECT_EQ(
        tables_->global_scopes.at("opener"),
        (ScopeLists{
            .allow = {{{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}}}));
}

// The labels probe how globs match: "panel-" fits "panel-*" because the star may stand for
// nothing, "main2" fails because "main" has no star, and "Main" fails because case counts. A page
// that is not local is refused even in the main window. Commands without the "plugin:" prefix have
// no entry in the tables and are decided differently: select_scene is admitted even from labels
// that no glob covers, while the token and key commands are refused outside "main".
TEST_F(ProgramAccessTables, DecideByKeyWindowAndPage) {
    struct Case {
        const char* command;
        const char* window;
        bool local;
        bool admitted;
    };
    const Case cases[] = {
        {"plugin:window|close", "main", true, true},
        {"plugin:window|close", "wodal-6650a1f2", true, true},
        {"plugin:window|close", "panel-", true, true},
        {"plugin:window|close", "Main", true, false},
        {"plugin:window|close", "main2", true, false},
        {"plugin:window|close", "window-6650a1f2", true, false},
        {"plugin:window|close", "main", false, false},
        {"plugin:event|emit", "main", true, true},
        {"plugin:fs|scope-app-index", "main", true, true},
        {"plugin:os|platform", "main", true, false},
        {"plugin:fs|write_file", "main", true, false},
        {"plugin:fs|remove", "main", true, true},
        {"plugin:fs|remove", "window-6650a1f2", true, false},
        {"plugin:fs|remove", "wodal-6650a1f2", true, false},
        {"plugin:fs|remove", "panel-x", true, false},
        {"plugin:opener|reveal_item_in_dir", "wodal-6650a1f2", true, true},
        {"plugin:window|create", "main", true, false},
        {"plugin:webview|print", "main", true, false},
        {"select_scene", "window-6650a1f2", true, true},
        {"select_scene", "Main", true, true},
        {"get_auth_token", "main", true, true},
        {"get_auth_token", "wodal-6650a1f2", true, false},
        {"set_auth_token", "panel-x", true, false},
        {"get_client_keys", "window-1", true, false},
        {"get_client_keys", "main", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(admitted(c.command, c.window, c.local), c.admitted) << c.command << " from " << c.window;
    }
    // The three values are the window label, the webview label and the local flag. The refusal
    // names the command, so a caller can tell which grant it lacked.
    const auto refused = check_access(*tables_, "plugin:os|platform", {"main", "main", true});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Command plugin:os|platform not allowed by ACL");
}

}  // namespace
}  // namespace app::context
