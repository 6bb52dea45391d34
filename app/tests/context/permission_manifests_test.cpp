/*
 * Pins the permission table that access decisions draw on: which manifests exist, how many
 * permissions and sets they hold, which commands a permission allows or denies, and which paths or
 * addresses it covers. The fixture builds the table once and the tests read it through a shared
 * pointer, so none of them may change it. Totals catch an entry that is lost or added anywhere,
 * while the sampled entries catch wrong contents. A deliberate change to the vocabulary therefore
 * means updating the totals as well as any sample it touches.
 */
#include <gtest/gtest.h>

#include "app/context/permission_manifests.hpp"

namespace app::context {
namespace {

using webview::acl::ManifestTable;
using webview::acl::Permission;

class PermissionManifests : public ::testing::Test {
protected:
    // Built once for the suite, not once per test, since the tests just read it. A raw pointer
    // lets the table be made and freed at these two points instead of during static
    // initialization.
    static void SetUpTestSuite() { table_ = new ManifestTable(build_permission_manifests()); }
    static void TearDownTestSuite() { delete table_; }

    // The two lookups fail differently: an unknown manifest throws from at(), while an unknown
    // permission id gives nullptr, which the tests use to prove that an id doesn't exist. The
    // pointer refers into the shared table and is valid until the suite is torn down.
    static const Permission* permission(std::string_view manifest, std::string_view id) {
        const auto& permissions = table_->at(std::string(manifest)).permissions;
        const auto found = permissions.find(id);
        return found == permissions.end() ? nullptr : &found->second;
    }

    static ManifestTable* table_;
};

// A static data member that isn't inline needs this one definition outside the class, or the test
// program doesn't link.
ManifestTable* PermissionManifests::table_ = nullptr;

TEST_F(PermissionManifests, HoldTheWholeVocabulary) {
    std::size_t permissions = 0;
    std::size_t sets = 0;
    std::size_t scope_values = 0;
    std::vector<std::string> ids;
    // The ids are collected in the table's own order and compared with an alphabetical list below,
    // so the table must iterate by key.
    for (const auto& [id, manifest] : *table_) {
        ids.push_back(id);
        // Each manifest must have a default set, even if it has no members, as with
        // clipboard-manager below; the next line dereferences it.
        ASSERT_TRUE(manifest.default_set) << id;
        EXPECT_EQ(manifest.default_set->description, "");
        permissions += manifest.permissions.size();
        sets += manifest.sets.size();
        for (const auto& [name, permission] : manifest.permissions) {
            // The allow scope is optional: permissions without one add nothing to the total. Those
            // that have one add the number of their entries, not one each.
            if (permission.scope_allow) scope_values += permission.scope_allow->size();
            EXPECT_FALSE(permission.scope_deny) << id << " " << name;
        }
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"clipboard-manager",
                                             "core",
                                             "core:app",
                                             "core:event",
                                             "core:image",
                                             "core:menu",
                                             "core:path",
                                             "core:resources",
                                             "core:tray",
                                             "core:webview",
                                             "core:window",
                                             "dialog",
                                             "fs",
                                             "http",
                                             "log",
                                             "opener",
                                             "os",
                                             "shell",
                                             "sql",
                                             "store"}));
    EXPECT_EQ(permissions, 545u);
    EXPECT_EQ(sets, 151u);
    // The same number as the total over the whole table, which proves that no manifest but fs has
    // any sets.
    EXPECT_EQ(table_->at("fs").sets.size(), 151u);
    EXPECT_EQ(scope_values, 149u);
    // The core manifest has no permissions of its own; it is there for its default set, whose nine
    // members stand for the core parts.
    EXPECT_TRUE(table_->at("core").permissions.empty());
    EXPECT_EQ(table_->at("core").default_set->members.size(), 9u);
    EXPECT_TRUE(table_->at("clipboard-manager").default_set->members.empty());
}

TEST_F(PermissionManifests, CommandPermissionsAllowAndDenyTheirCommand) {
    // Both lists are compared in full, so a permission that allows one command too many fails just
    // like one that allows too few.
    struct Case {
        const char* manifest;
        const char* id;
        std::vector<std::string> allows;
        std::vector<std::string> denies;
    };
    // Allowing and denying aren't mirror images: allow-write-file opens write_file, open and
    // write, while deny-write-file blocks write_file alone. Ids are unique within a manifest and
    // not across them, as allow-close in both core:resources and sql shows. The last two fs
    // entries carry no commands at all.
    const Case cases[] = {
        {"clipboard-manager", "allow-read-image", {"read_image"}, {}},
        {"clipboard-manager", "deny-clear", {}, {"clear"}},
        {"os", "allow-hostname", {"hostname"}, {}},
        {"os", "deny-hostname", {}, {"hostname"}},
        {"fs", "allow-read-text-file-lines", {"read_text_file_lines", "read_text_file_lines_next"}, {}},
        {"fs", "deny-read-text-file-lines", {}, {"read_text_file_lines"}},
        {"fs", "allow-write-file", {"write_file", "open", "write"}, {}},
        {"fs", "deny-write-file", {}, {"write_file"}},
        {"core:resources", "allow-close", {"close"}, {}},
        {"sql", "allow-close", {"close"}, {}},
        {"fs", "create-app-specific-dirs", {"mkdir", "scope-app-index"}, {}},
        {"fs", "scope", {}, {}},
        {"fs", "deny-webview-data-linux", {}, {}},
    };
    for (const auto& c : cases) {
        const auto* found = permission(c.manifest, c.id);
        ASSERT_NE(found, nullptr) << c.manifest << " " << c.id;
        EXPECT_EQ(found->allow_commands, c.allows) << c.id;
        EXPECT_EQ(found->deny_commands, c.denies) << c.id;
    }
    // Ids are matched exactly. Command names use underscores, permission ids use dashes:
    // read_image is reached through allow-read-image, and neither an underscore nor a capital
    // letter is accepted in its place.
    for (const char* missing : {"allow-Clear", "allow_clear", "allow-read_image"}) {
        EXPECT_EQ(permission("clipboard-manager", missing), nullptr) << missing;
    }
}

TEST_F(PermissionManifests, FsScopesAndSetsPairBundlesWithDirectories) {
    using nlohmann::json;
    EXPECT_EQ(*permission("fs", "scope-home")->scope_allow,
              (std::vector<json>{{{"path", "$HOME"}}, {{"path", "$HOME/*"}}}));
    // The index scope names the five folders themselves, with no pattern for what is in them.
    EXPECT_EQ(*permission("fs", "scope-app-index")->scope_allow, (std::vector<json>{{{"path", "$APPCONFIG"}},
                                                                                    {{"path", "$APPDATA"}},
                                                                                    {{"path", "$APPLOCALDATA"}},
                                                                                    {{"path", "$APPCACHE"}},
                                                                                    {{"path", "$APPLOG"}}}));
    const auto& recursive = *permission("fs", "scope-app-recursive")->scope_allow;
    ASSERT_EQ(recursive.size(), 10u);
    EXPECT_EQ(recursive[0], (json{{"path", "$APPCONFIG"}}));
    EXPECT_EQ(recursive[1], (json{{"path", "$APPCONFIG/**"}}));
    EXPECT_EQ(recursive[9], (json{{"path", "$APPLOG/**"}}));

    const auto& sets = table_->at("fs").sets;
    // A set joins a bundle of commands with a scope for one directory: the "read" in the name
    // brings read-all, "meta" brings read-meta. The recursive variant takes the directory's
    // recursive scope, and the plain meta variant its index scope.
    EXPECT_EQ(sets.at("allow-appdata-read-recursive").members,
              (std::vector<std::string>{"read-all", "scope-appdata-recursive"}));
    EXPECT_EQ(sets.at("allow-home-meta").members, (std::vector<std::string>{"read-meta", "scope-home-index"}));
    EXPECT_EQ(sets.at("deny-default").members,
              (std::vector<std::string>{"deny-webview-data-linux", "deny-webview-data-windows"}));

    EXPECT_EQ(
        *permission("opener", "allow-default-urls")->scope_allow,
        (std::vector<json>{{{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}}));
}

}  // namespace
}  // namespace app::context
