/*
 * Runs the file system plugin's commands against real files in temporary folders and checks what
 * its path scopes let through. The fixture points the environment at a temporary home, derives the
 * program's folders from it, builds one scope for general access and a narrower one for removal,
 * and hands both to the plugin; the tests then send commands with JSON arguments through call().
 * Two further tests need no plugin: one collects a scope from access tables, the other matches
 * URLs.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "plugins/plugin_harness.hpp"
#include "webview/plugins/plugins.hpp"

namespace webview::plugins {
namespace {

using nlohmann::json;
using testing::bytes;
using testing::call;

// Binary mode keeps line endings as stored. A file that cannot be opened reads as an empty string.
std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Makes the parent folders first and replaces an existing file. The stream is a temporary, so it
// is closed, and the text written out, by the end of the statement.
void spill(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The program's folders in a temporary home, the scope the program grants
// ("$APPDATA" and everything below it, the same for config), and a folder
// outside it with a secret.
class FileSystemPlugin : public ::testing::Test {
protected:
    // The variables must be set before the folders are worked out, or they would not lie in this
    // test's temporary home. The last argument, 1, overwrites the values an earlier test left in
    // the process.
    void SetUp() override {
        setenv("HOME", (home_.path()).c_str(), 1);
        setenv("XDG_DATA_HOME", (home_.path() / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home_.path() / "config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (home_.path() / "cache").c_str(), 1);
        dirs_ = AppDirs::for_identifier("com.example.test").value();
        std::filesystem::create_directories(dirs_.app_data);
        spill(outside_.path() / "secret.txt", "secret");
        const acl::ScopeLists lists{.allow = {{{"path", "$APPDATA"}},
                                              {{"path", "$APPDATA/**"}},
                                              {{"path", "$APPCONFIG"}},
                                              {{"path", "$APPCONFIG/**"}}}};
        scope_ = std::make_shared<PathScope>(lists, dirs_);
        // Removing is granted for the recordings folder alone.
        const acl::ScopeLists removable{.allow = {{{"path", "$HOME/Movies/*"}}}};
        // Two scopes, so that a path open to reading and writing can still be refused for removal,
        // as app_settings.json is below.
        fs_ = fs_plugin({.scope = scope_,
                         .remove_scope = std::make_shared<PathScope>(removable, dirs_),
                         .dirs = dirs_,
                         .workers = workers_});
    }

    std::string in_data(std::string_view name) const { return (dirs_.app_data / name).string(); }
    std::filesystem::path recordings() const { return home_.path() / "Movies"; }

    // Members are destroyed in reverse order: the plugin goes before the workers, and the
    // temporary folders go last.
    testing::TempDir home_;
    testing::TempDir outside_;
    AppDirs dirs_;
    std::shared_ptr<PathScope> scope_;
    shared_lib::async::RuntimeHandle workers_ = shared_lib::async::Runtime::create(2);
    std::shared_ptr<Plugin> fs_;
};

TEST_F(FileSystemPlugin, FilesRoundTripInsideTheScope) {
    // Needs recursive because a does not exist yet either.
    ASSERT_TRUE(call(*fs_, "mkdir", {{"path", in_data("a/b")}, {"options", {{"recursive", true}}}}).ok);
    // The mixed line endings show that text is written and read back byte for byte, without
    // newline conversion.
    const auto written = call(*fs_, "write_text_file", {{"path", in_data("a/b/notes.txt")}, {"data", "one\r\ntwo\n"}});
    ASSERT_TRUE(written.ok) << written.error();
    EXPECT_EQ(slurp(in_data("a/b/notes.txt")), "one\r\ntwo\n");
    EXPECT_EQ(call(*fs_, "read_text_file", {{"path", in_data("a/b/notes.txt")}}).value, bytes("one\r\ntwo\n"));
    // Relative to a base folder (14: the app data folder).
    ASSERT_TRUE(
        call(*fs_, "write_file", {{"path", "a/raw.bin"}, {"data", {0, 255, 10}}, {"options", {{"baseDir", 14}}}}).ok);
    EXPECT_EQ(call(*fs_, "read_file", {{"path", in_data("a/raw.bin")}}).value, json::parse("[0, 255, 10]"));
    EXPECT_TRUE(call(*fs_, "exists", {{"path", in_data("a/raw.bin")}}).value.get<bool>());
    EXPECT_FALSE(call(*fs_, "exists", {{"path", in_data("a/none")}}).value.get<bool>());

    auto listed = call(*fs_, "read_dir", {{"path", in_data("a")}}).value;
    // Directory entries come in no fixed order, so they are sorted before comparing. The listing
    // stops at direct children: notes.txt inside b is not in it.
    std::sort(listed.begin(), listed.end(), [](const json& a, const json& b) { return a["name"] < b["name"]; });
    EXPECT_EQ(listed, json::parse(R"([{"name": "b", "isDirectory": true, "isFile": false, "isSymlink": false},
                                      {"name": "raw.bin", "isDirectory": false, "isFile": true, "isSymlink": false}])"));

    // The first call returns a reader id, and each next call gives one line as bytes plus a
    // closing flag: "one" is 111, 110, 101, then 0 for a line that was read. Both \r\n and \n are
    // stripped. The final newline adds no empty line, so the third call gives just [1], the end.
    const auto rid = call(*fs_, "read_text_file_lines", {{"path", in_data("a/b/notes.txt")}}).value;
    std::vector<json> lines;
    for (int i = 0; i < 3; ++i) lines.push_back(call(*fs_, "read_text_file_lines_next", {{"rid", rid}}).value);
    EXPECT_EQ(lines, (std::vector<json>{json::parse("[111, 110, 101, 0]"), json::parse("[116, 119, 111, 0]"),
                                        json::parse("[1]")}));
    // The reader went with the end of its file.
    EXPECT_FALSE(call(*fs_, "read_text_file_lines_next", {{"rid", rid}}).ok);
}

TEST_F(FileSystemPlugin, ARecordingIsRemovedWhileNothingOutsideTheRecordingsFolderIs) {
    spill(recordings() / "Take 1.mp4", "mp4");
    spill(recordings() / "Take 2.mp4", "mp4");
    spill(in_data("app_settings.json"), "{}");
    // The link's own path matches the removal pattern, but its target lies outside, so removing it
    // must be refused.
    std::filesystem::create_symlink(outside_.path() / "secret.txt", recordings() / "linked.mp4");
    std::filesystem::create_directories(recordings() / "folder");
    spill(recordings() / "folder" / "deeper.mp4", "mp4");

    const auto removed = call(*fs_, "remove", {{"path", (recordings() / "Take 1.mp4").string()}});
    ASSERT_TRUE(removed.ok) << removed.error();
    EXPECT_FALSE(std::filesystem::exists(recordings() / "Take 1.mp4"));
    // The same through its base folder (21: home).
    ASSERT_TRUE(call(*fs_, "remove", {{"path", "Movies/Take 2.mp4"}, {"options", {{"baseDir", 21}}}}).ok);
    EXPECT_FALSE(std::filesystem::exists(recordings() / "Take 2.mp4"));

    const auto secret = (outside_.path() / "secret.txt").string();
    // A path containing .. is refused for its spelling, even Movies/../Movies/gone.mp4, which
    // would end up inside the folder, and also when it is relative to a base folder. The substr(1)
    // drops the secret's leading slash, since the text before it already ends in one.
    const struct {
        json args;
        std::string error;
    } cases[] = {
        {{{"path", secret}}, "forbidden path"},
        {{{"path", in_data("app_settings.json")}}, "forbidden path"},
        {{{"path", (recordings() / ".." / "Movies" / "gone.mp4").string()}}, "path traversal is not allowed"},
        {{{"path", (recordings() / "../../../").string() + secret.substr(1)}}, "path traversal is not allowed"},
        {{{"path", (recordings() / "linked.mp4").string()}}, "forbidden path"},
        {{{"path", (recordings() / "folder" / "deeper.mp4").string()}}, "forbidden path"},
        {{{"path", recordings().string()}, {"options", {{"recursive", true}}}}, "forbidden path"},
        {{{"path", "Movies/../data/com.example.test/app_settings.json"}, {"options", {{"baseDir", 21}}}},
         "path traversal is not allowed"},
    };
    for (const auto& c : cases) {
        const auto answer = call(*fs_, "remove", c.args);
        EXPECT_FALSE(answer.ok) << c.args.dump();
        // Looks for the reason inside the message, which may say more than that.
        EXPECT_NE(answer.error().find(c.error), std::string::npos) << c.args.dump() << ": " << answer.error();
    }
    // An error answer alone would not show that the files survived, so the targets are checked on
    // disk as well.
    EXPECT_EQ(slurp(secret), "secret");
    EXPECT_TRUE(std::filesystem::exists(in_data("app_settings.json")));
    // Asks about the link itself; exists() would follow it and report on the secret file instead.
    EXPECT_TRUE(std::filesystem::is_symlink(recordings() / "linked.mp4"));
    EXPECT_TRUE(std::filesystem::exists(recordings() / "folder" / "deeper.mp4"));
}

TEST(PluginScope, GrantedScopeCollectsTheScopePermissionsTheTablesGrant) {
    acl::ManifestTable manifests;
    manifests["fs"].permissions["scope-app-recursive"] = {
        .scope_allow = std::vector<json>{{{"path", "$APPDATA"}}, {{"path", "$APPDATA/**"}}}};
    manifests["fs"].permissions["scope-home"] = {.scope_allow = std::vector<json>{{{"path", "$HOME/**"}}}};
    acl::AccessTables tables;
    tables.allowed["plugin:fs|scope-app-recursive"] = {acl::CommandGrant{.windows = {acl::Glob("main")}}};
    tables.allowed["plugin:fs|read_file"] = {acl::CommandGrant{.windows = {acl::Glob("main")}}};
    tables.global_scopes["fs"] = {.deny = {{{"path", "$APPDATA/private/**"}}}};
    const auto scope = granted_scope(tables, manifests, "fs");
    EXPECT_EQ(scope.allow, (std::vector<json>{{{"path", "$APPDATA"}}, {{"path", "$APPDATA/**"}}}));
    EXPECT_EQ(scope.deny, (std::vector<json>{{{"path", "$APPDATA/private/**"}}}));
    // A plugin that appears in neither table gets empty lists.
    EXPECT_EQ(granted_scope(tables, manifests, "http"), acl::ScopeLists{});
}

TEST(PluginScope, UrlScopeMatchesTheWholeAddressAndDenyWins) {
    const UrlScope scope(
        {.allow = {{{"url", "https://*"}}, {{"url", "mailto:*"}}}, .deny = {{{"url", "https://blocked.example/*"}}}});
    const struct {
        std::string_view url;
        bool allowed;
    } cases[] = {{"https://example.com/a?b", true},    {"HTTPS://example.com/", true},
                 {"mailto:a@example.com", true},       {"http://example.com/", false},
                 {"https://blocked.example/x", false}, {"javascript:alert(1)", false},
                 {"file:///etc/passwd", false}};
    for (const auto& c : cases) {
        const auto parsed = parse_url(c.url);
        // Parsing is separate from permission: javascript:alert(1) parses and is then turned down
        // by the scope. The assertion also guards the dereference below.
        ASSERT_TRUE(parsed) << c.url;
        EXPECT_EQ(scope.allows(parsed->normal), c.allowed) << c.url;
    }
    EXPECT_FALSE(parse_url("no scheme here"));
    EXPECT_FALSE(parse_url("https://exa mple.com/"));
}

}  // namespace
}  // namespace webview::plugins
