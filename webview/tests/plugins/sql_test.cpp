/*
 * Drives the plugin built by sql_plugin through call, which passes a command name with JSON
 * arguments and gives back an answer holding ok, value and error(). Every test starts from its own
 * temporary folder, with the databases of the plugin in `data` below it. An address has to be
 * given to "load" before "select" or "execute" accepts it. Several tests also call
 * migrate_database straight on a file, to prepare a database or to see which versions are still to
 * run.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "plugins/plugin_harness.hpp"
#include "webview/plugins/plugins.hpp"

namespace webview::plugins {
namespace {

using nlohmann::json;
using testing::call;

// Version 2 is listed before version 1, while the first test expects 1 and then 2 in the records:
// the version number sets the order, not the place in this list.
const std::vector<Migration> kMigrations = {
    {2, "add_notes", "CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT NOT NULL);"},
    {1, "create_items", "CREATE TABLE items (id TEXT PRIMARY KEY, size INTEGER, label TEXT);"},
};

class SqlPlugin : public ::testing::Test {
protected:
    // Each call builds a new plugin over the same folder, so a second one finds the files the
    // first left, as after a restart. Migrations are filed under the full address, the same string
    // that "load" is given.
    std::shared_ptr<Plugin> make(std::vector<Migration> migrations = kMigrations) {
        SqlOptions options{.folder = dir_.path() / "data", .workers = workers_};
        options.migrations.emplace("sqlite:app.db", std::move(migrations));
        return sql_plugin(std::move(options));
    }

    // Members go in reverse order, so the handle to the workers is released before the folder that
    // holds the databases. Plugins are locals of the tests and are released before either.
    testing::TempDir dir_;
    shared_lib::async::RuntimeHandle workers_ = shared_lib::async::Runtime::create(2);
};

TEST_F(SqlPlugin, MigrationsRunInOrderOnceAndAreRecorded) {
    auto first = make();
    ASSERT_EQ(call(*first, "load", {{"db", "sqlite:app.db"}}).value, "sqlite:app.db");
    const auto recorded =
        call(*first, "select",
             {{"db", "sqlite:app.db"}, {"query", "SELECT version, description FROM _migrations ORDER BY rowid"}});
    EXPECT_EQ(recorded.value, json::parse(R"([{"version": 1, "description": "create_items"},
                                               {"version": 2, "description": "add_notes"}])"));
    // No label is given, so the column holds NULL; the last check of this test expects it back as
    // JSON null.
    ASSERT_TRUE(
        call(*first, "execute",
             {{"db", "sqlite:app.db"}, {"query", "INSERT INTO items (id, size) VALUES (?, ?)"}, {"values", {"a", 3}}})
            .ok);
    // `first` lives on to the end of the test, so this command, not its destructor, ends its use
    // of the file before others open it.
    EXPECT_TRUE(call(*first, "close", {{"db", "sqlite:app.db"}}).value.get<bool>());

    // Reopened by a new plugin: nothing runs again (a second CREATE TABLE
    // would fail) and the data is still there.
    EXPECT_EQ(migrate_database(dir_.path() / "data" / "app.db", kMigrations).value(), std::vector<std::int64_t>{});
    auto second = make();
    ASSERT_TRUE(call(*second, "load", {{"db", "sqlite:app.db"}}).ok);
    // Two rows, not four: neither the direct call nor the second load recorded the migrations
    // again.
    EXPECT_EQ(
        call(*second, "select", {{"db", "sqlite:app.db"}, {"query", "SELECT count(*) AS n FROM _migrations"}}).value,
        json::parse(R"([{"n": 2}])"));
    EXPECT_EQ(call(*second, "select", {{"db", "sqlite:app.db"}, {"query", "SELECT id, size, label FROM items"}}).value,
              json::parse(R"([{"id": "a", "size": 3, "label": null}])"));
}

TEST_F(SqlPlugin, AFailedMigrationLeavesNeitherChangesNorRecord) {
    // The first statement of migration 2 succeeds before the second one fails, so there is a
    // change that has to be rolled back.
    const std::vector<Migration> broken = {
        {1, "create_items", "CREATE TABLE items (id TEXT PRIMARY KEY);"},
        {2, "half_done", "CREATE TABLE partial (id INTEGER); INSERT INTO no_such_table VALUES (1);"},
    };
    auto plugin = make(broken);
    const auto loaded = call(*plugin, "load", {{"db", "sqlite:app.db"}});
    ASSERT_FALSE(loaded.ok);
    EXPECT_NE(loaded.error().find("migration 2 (half_done) failed: no such table: no_such_table"), std::string::npos)
        << loaded.error();
    // Migration 1 stays applied; 2 left nothing, so a mended 2 applies.
    std::vector<Migration> mended = broken;
    // CREATE TABLE without IF NOT EXISTS fails on a table that is already there, so success here
    // proves that `partial` was undone. The result lists the versions run by this call: {2},
    // without 1.
    mended[1].sql = "CREATE TABLE partial (id INTEGER);";
    EXPECT_EQ(migrate_database(dir_.path() / "data" / "app.db", mended).value(), std::vector<std::int64_t>{2});
}

TEST_F(SqlPlugin, ValuesAreBoundNeverSpliced) {
    auto plugin = make();
    ASSERT_TRUE(call(*plugin, "load", {{"db", "sqlite:app.db"}}).ok);
    // Pasted between quotes in the query, this text would close the string, drop the table and
    // comment out the rest. Bound as a value it is merely an unusual id, which the select below
    // must find again.
    const std::string hostile = "x'); DROP TABLE items; --";
    const auto inserted = call(*plugin, "execute",
                               {{"db", "sqlite:app.db"},
                                {"query", "INSERT INTO items (id, size, label) VALUES ($1, $2, $3)"},
                                {"values", {hostile, 1.5, json::object({{"k", true}})}}});
    ASSERT_TRUE(inserted.ok) << inserted.error();
    EXPECT_EQ(inserted.value, json::parse("[1, 1]"));
    // The object is stored as its compact JSON text and comes back as a string, not as an object.
    // 1.5 survives in the INTEGER column because SQLite converts a real to an integer there only
    // when nothing is lost.
    EXPECT_EQ(call(*plugin, "select",
                   {{"db", "sqlite:app.db"},
                    {"query", "SELECT id, size, label FROM items WHERE id = ?"},
                    {"values", {hostile}}})
                  .value,
              json::array({{{"id", hostile}, {"size", 1.5}, {"label", R"({"k":true})"}}}));
}

TEST_F(SqlPlugin, BadCallsAnswerWithAClearError) {
    auto plugin = make();
    ASSERT_TRUE(call(*plugin, "load", {{"db", "sqlite:app.db"}}).ok);
    const std::string db = "sqlite:app.db";
    // `error` is a fragment looked up in the answer, so the text around it may change without
    // breaking a case. The cases share one plugin and must leave its database as it was, since the
    // checks after the loop read it.
    const struct {
        const char* command;
        json args;
        std::string error;
    } cases[] = {
        {"load", {{"db", "sqlite:../outside.db"}}, "invalid database address `sqlite:../outside.db`"},
        {"load", {{"db", "sqlite:/tmp/x.db"}}, "invalid database address `sqlite:/tmp/x.db`"},
        {"load", {{"db", "postgres:app"}}, "invalid database address `postgres:app`"},
        {"load", json::object(), "invalid args for command `plugin:sql|load`: missing field `db`"},
        {"select", {{"db", "sqlite:other.db"}, {"query", "SELECT 1"}}, "database sqlite:other.db is not loaded"},
        {"execute",
         {{"db", db}, {"query", "DELETE FROM items; DROP TABLE notes"}},
         "a query may hold only one statement"},
        {"execute",
         {{"db", db}, {"query", "INSERT INTO items (id) VALUES (?)"}},
         "the query takes 1 values, 0 were given"},
        {"select",
         {{"db", db}, {"query", 7}},
         "invalid args for command `plugin:sql|select`: invalid type: integer `7`"},
        {"select", {{"db", db}, {"query", "SELEC nothing"}}, "syntax error"},
    };
    for (const auto& c : cases) {
        const auto answer = call(*plugin, c.command, c.args);
        EXPECT_FALSE(answer.ok) << c.args.dump();
        EXPECT_NE(answer.error().find(c.error), std::string::npos) << answer.error();
    }
    // A count of 0 instead of an error shows that `notes` still exists, so the DROP TABLE behind
    // the semicolon never ran.
    EXPECT_EQ(call(*plugin, "select", {{"db", db}, {"query", "SELECT count(*) AS n FROM notes"}}).value,
              json::parse(R"([{"n": 0}])"));
    // Taken from the `data` folder, `../outside.db` would land exactly here.
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "outside.db"));
    EXPECT_EQ(call(*plugin, "vacuum", {{"db", db}}).error(), "Command vacuum not found");
}

TEST_F(SqlPlugin, APagesSqlReachesNoOtherFileAndNotTheSchema) {
    auto plugin = make();
    const std::string db = "sqlite:app.db";
    ASSERT_TRUE(call(*plugin, "load", {{"db", db}}).ok);
    ASSERT_TRUE(call(*plugin, "execute", {{"db", db}, {"query", "INSERT INTO items (id) VALUES ('kept')"}}).ok);
    // A sibling of `data` that starts empty, so a single file written by any of the cases would
    // show in the is_empty check.
    const auto outside = dir_.path() / "outside";
    std::filesystem::create_directories(outside);
    const auto elsewhere = [&](std::string_view name) { return (outside / name).string(); };
    // VACUUM INTO meets the same limit as ATTACH because SQLite attaches the target file
    // internally. The second case shows that even the database already in use can't be attached
    // again.
    const struct {
        std::string query;
        std::string error;
    } cases[] = {
        {"ATTACH DATABASE '" + elsewhere("new.db") + "' AS other", "too many attached databases - max 0"},
        {"ATTACH '" + (dir_.path() / "data" / "app.db").string() + "' AS again", "too many attached databases - max 0"},
        {"VACUUM INTO '" + elsewhere("copy.db") + "'", "too many attached databases - max 0"},
        // Defensive mode: the schema table stays read-only even with the
        // pragma that would open it.
        {"UPDATE sqlite_master SET sql = 'CREATE TABLE items (x)' WHERE name = 'items'", "may not be modified"},
    };
    ASSERT_TRUE(call(*plugin, "execute", {{"db", db}, {"query", "PRAGMA writable_schema = ON"}}).ok);
    for (const auto& c : cases) {
        const auto answer = call(*plugin, "execute", {{"db", db}, {"query", c.query}});
        EXPECT_FALSE(answer.ok) << c.query;
        EXPECT_NE(answer.error().find(c.error), std::string::npos) << c.query << ": " << answer.error();
    }
    EXPECT_TRUE(std::filesystem::is_empty(outside));
    EXPECT_EQ(call(*plugin, "select", {{"db", db}, {"query", "SELECT id FROM items"}}).value,
              json::parse(R"([{"id": "kept"}])"));
}

TEST_F(SqlPlugin, ADatabaseOfTheFormerFolderMovesOverOnceWithItsData) {
    const auto former = dir_.path() / "former";
    std::filesystem::create_directories(former);
    ASSERT_TRUE(migrate_database(former / "app.db", kMigrations));
    {
        // No migrations are given, as the tables were already made by the direct call above. The
        // block releases this plugin before another one has to move the file.
        SqlOptions options{.folder = former, .workers = workers_};
        auto old = sql_plugin(std::move(options));
        ASSERT_TRUE(call(*old, "load", {{"db", "sqlite:app.db"}}).ok);
        ASSERT_TRUE(
            call(*old, "execute", {{"db", "sqlite:app.db"}, {"query", "INSERT INTO items (id) VALUES ('old')"}}).ok);
    }
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // plugin looks at the folder.
    std::ofstream(former / "other.db") << "not ours to move";

    // Builds a plugin anew on each call and drops it on return, so each result comes from what is
    // on disk. Migrations are supplied here, so a database created fresh would have an empty
    // `items` table and give [] instead of an error.
    const auto load_items = [&] {
        SqlOptions options{.folder = dir_.path() / "data", .former_folder = former, .workers = workers_};
        options.migrations.emplace("sqlite:app.db", kMigrations);
        auto plugin = sql_plugin(std::move(options));
        EXPECT_TRUE(call(*plugin, "load", {{"db", "sqlite:app.db"}}).ok);
        return call(*plugin, "select", {{"db", "sqlite:app.db"}, {"query", "SELECT id FROM items"}}).value;
    };
    // The row can only have come from the former folder, since `data` had no database before this
    // call.
    EXPECT_EQ(load_items(), json::parse(R"([{"id": "old"}])"));
    EXPECT_FALSE(std::filesystem::exists(former / "app.db"));
    EXPECT_TRUE(std::filesystem::exists(former / "other.db"));

    // A database already in the folder is the one used; one the former
    // folder gains later is left where it is.
    ASSERT_TRUE(migrate_database(former / "app.db", kMigrations));
    // The database just made in the former folder has no rows, so "old" shows that the one in
    // `data` was read and not replaced.
    EXPECT_EQ(load_items(), json::parse(R"([{"id": "old"}])"));
    EXPECT_TRUE(std::filesystem::exists(former / "app.db"));
}

}  // namespace
}  // namespace webview::plugins
