/*
 * Runs the database migrations and the granted scopes against a throwaway home directory, so the
 * outcome doesn't depend on the files of whoever runs the tests. The fixture points the home
 * variables at a new folder first; the tests then ask AppDirs for the program's directories and
 * work with what it returns. The scope test follows the path from the permission manifests through
 * the access tables to a check on a single path.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>

#include "app/context/access_tables.hpp"
#include "app/context/configuration.hpp"
#include "app/context/database.hpp"
#include "app/context/permission_manifests.hpp"
#include "webview/plugins/scope.hpp"

namespace app::context {
namespace {

using nlohmann::json;

class TempHome : public ::testing::Test {
protected:
    // The environment must be set before a test asks for its directories, which is why AppDirs is
    // resolved in the test bodies and not earlier. mkdtemp replaces the trailing X characters in
    // place, so it needs a writable string.
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "quillmoor-app-XXXXXX").string();
        home_ = mkdtemp(pattern.data());
        setenv("HOME", home_.c_str(), 1);
        setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(home_); }

    std::filesystem::path home_;
};

using AppDatabase = TempHome;

TEST_F(AppDatabase, RecordingsTableIsCreatedOnceOnAFreshFileAndNotAgainOnReopen) {
    const auto dirs = webview::plugins::AppDirs::for_identifier(kIdentifier).value();
    // The new home is empty, so the folder for the database file has to be made first.
    std::filesystem::create_directories(dirs.app_data);
    const auto file = dirs.app_data / "app.db";
    ASSERT_FALSE(std::filesystem::exists(file));
    // The result lists the versions applied by this call: {1} on a new file, then nothing, because
    // the file remembers what has already run.
    EXPECT_EQ(webview::plugins::migrate_database(file, database_migrations()).value(), std::vector<std::int64_t>{1});
    EXPECT_EQ(webview::plugins::migrate_database(file, database_migrations()).value(), std::vector<std::int64_t>{});

    // The table has the columns the web interface writes, required where
    // they must be.
    auto migrations = database_migrations();
    // An extra migration serves as a way to run SQL on the migrated file. Just version 2 runs, and
    // its NULLs prove that cast_id, started_at and title may be empty.
    migrations.push_back({2, "row",
                          "INSERT INTO recordings (cast_id, duration_ms, ended_at, file_path, id, "
                          "started_at, studio_id, team_id, title) VALUES (NULL, 1, 2, 'f', 'r1', NULL, "
                          "'s', 't', NULL);"});
    EXPECT_EQ(webview::plugins::migrate_database(file, migrations).value(), std::vector<std::int64_t>{2});
    // The same kind of row without team_id, which must be refused by the table itself; the message
    // is checked so that another SQL error can't pass for it.
    migrations.push_back({3, "no_team",
                          "INSERT INTO recordings (duration_ms, ended_at, file_path, id, studio_id) "
                          "VALUES (1, 2, 'f', 'r2', 's');"});
    const auto refused = webview::plugins::migrate_database(file, migrations);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("NOT NULL constraint failed: recordings.team_id"), std::string::npos)
        << refused.error().message();
}

using ProgramPluginScopes = TempHome;

TEST_F(ProgramPluginScopes, FilesStayInTheProgramsFoldersAndAddressesAreWebOrMail) {
    const auto manifests = build_permission_manifests();
    const auto tables = build_access_tables(manifests).value();
    const auto fs = webview::plugins::granted_scope(tables, manifests, "fs");
    EXPECT_EQ(fs.allow.size(), 15u);
    EXPECT_TRUE(fs.deny.empty());
    EXPECT_EQ(
        webview::plugins::granted_scope(tables, manifests, "opener").allow,
        (std::vector<json>{{{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}}));
    // The http plugin is granted nothing: both its allow and deny lists are empty.
    EXPECT_EQ(webview::plugins::granted_scope(tables, manifests, "http"), webview::acl::ScopeLists{});

    const auto dirs = webview::plugins::AppDirs::for_identifier(kIdentifier).value();
    const webview::plugins::PathScope scope(fs, dirs);
    // Covers the data folder itself, a file further down in it and a file in the configuration
    // folder.
    for (const auto& allowed :
         {dirs.app_data, dirs.app_data / "recordings/take.mp4", dirs.app_config / "settings.json"}) {
        EXPECT_TRUE(scope.check(allowed.string())) << allowed;
    }
    // The second path lies in the shared data directory but in another program's folder, so a
    // scope that covered the whole directory would fail here.
    for (const auto& refused :
         {home_ / "notes.txt", dirs.data / "other-program/file", std::filesystem::path("/etc/passwd")}) {
        EXPECT_FALSE(scope.check(refused.string())) << refused;
    }

    // Deleting reaches the files the recorder writes and nothing else.
    const webview::plugins::PathScope removable(webview::plugins::command_scope(tables, "plugin:fs|remove"), dirs);
    EXPECT_TRUE(removable.check((home_ / "Movies/Quillmoor 2026-12-18 10-00-00.mp4").string()));
    for (const auto& refused : {dirs.app_data / "app_settings.json", home_ / "notes.txt", home_ / "Movies/sub/x.mp4"}) {
        EXPECT_FALSE(removable.check(refused.string())) << refused;
    }
}

}  // namespace
}  // namespace app::context
