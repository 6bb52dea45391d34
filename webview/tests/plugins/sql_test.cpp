#include <gtest/gtest.h>

#include "plugins/plugin_harness.hpp"
#include "webview/plugins/plugins.hpp"

namespace webview::plugins {
namespace {

using nlohmann::json;
using testing::call;

const std::vector<Migration> kMigrations = {
    {2, "add_notes", "CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT NOT NULL);"},
    {1, "create_items", "CREATE TABLE items (id TEXT PRIMARY KEY, size INTEGER, label TEXT);"},
};

class SqlPlugin : public ::testing::Test {
protected:
    std::shared_ptr<Plugin> make(std::vector<Migration> migrations = kMigrations) {
        SqlOptions options{.folder = dir_.path() / "data", .workers = workers_};
        options.migrations.emplace("sqlite:app.db", std::move(migrations));
        return sql_plugin(std::move(options));
    }

    testing::TempDir dir_;
    shared_lib::async::RuntimeHandle workers_ = shared_lib::async::Runtime::create(2);
};

TEST_F(SqlPlugin, MigrationsRunInOrderOnceAndAreRecorded) {
    auto first = make();
    ASSERT_EQ(call(*first, "load", {{"db", "sqlite:app.db"}}).value, "sqlite:app.db");
    const auto recorded = call(*first, "select", {{"db", "sqlite:app.db"},
                                                  {"query", "SELECT version, description FROM _migrations ORDER BY rowid"}});
    EXPECT_EQ(recorded.value, json::parse(R"([{"version": 1, "description": "create_items"},
                                               {"version": 2, "description": "add_notes"}])"));
    ASSERT_TRUE(call(*first, "execute", {{"db", "sqlite:app.db"},
                                         {"query", "INSERT INTO items (id, size) VALUES (?, ?)"},
                                         {"values", {"a", 3}}}).ok);
    EXPECT_TRUE(call(*first, "close", {{"db", "sqlite:app.db"}}).value.get<bool>());

    // Reopened by a new plugin: nothing runs again (a second CREATE TABLE
    // would fail) and the data is still there.
    EXPECT_EQ(migrate_database(dir_.path() / "data" / "app.db", kMigrations).value(), std::vector<std::int64_t>{});
    auto second = make();
    ASSERT_TRUE(call(*second, "load", {{"db", "sqlite:app.db"}}).ok);
    EXPECT_EQ(call(*second, "select", {{"db", "sqlite:app.db"}, {"query", "SELECT count(*) AS n FROM _migrations"}}).value,
              json::parse(R"([{"n": 2}])"));
    EXPECT_EQ(call(*second, "select", {{"db", "sqlite:app.db"}, {"query", "SELECT id, size, label FROM items"}}).value,
              json::parse(R"([{"id": "a", "size": 3, "label": null}])"));
}

TEST_F(SqlPlugin, AFailedMigrationLeavesNeitherChangesNorRecord) {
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
    mended[1].sql = "CREATE TABLE partial (id INTEGER);";
    EXPECT_EQ(migrate_database(dir_.path() / "data" / "app.db", mended).value(), std::vector<std::int64_t>{2});
}

TEST_F(SqlPlugin, ValuesAreBoundNeverSpliced) {
    auto plugin = make();
    ASSERT_TRUE(call(*plugin, "load", {{"db", "sqlite:app.db"}}).ok);
    const std::string hostile = "x'); DROP TABLE items; --";
    const auto inserted = call(*plugin, "execute", {{"db", "sqlite:app.db"},
                                                    {"query", "INSERT INTO items (id, size, label) VALUES ($1, $2, $3)"},
                                                    {"values", {hostile, 1.5, json::object({{"k", true}})}}});
    ASSERT_TRUE(inserted.ok) << inserted.error();
    EXPECT_EQ(inserted.value, json::parse("[1, 1]"));
    EXPECT_EQ(call(*plugin, "select", {{"db", "sqlite:app.db"},
                                       {"query", "SELECT id, size, label FROM items WHERE id = ?"},
                                       {"values", {hostile}}})
                  .value,
              json::array({{{"id", hostile}, {"size", 1.5}, {"label", R"({"k":true})"}}}));
}

TEST_F(SqlPlugin, BadCallsAnswerWithAClearError) {
    auto plugin = make();
    ASSERT_TRUE(call(*plugin, "load", {{"db", "sqlite:app.db"}}).ok);
    const std::string db = "sqlite:app.db";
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
        {"execute", {{"db", db}, {"query", "DELETE FROM items; DROP TABLE notes"}}, "a query may hold only one statement"},
        {"execute", {{"db", db}, {"query", "INSERT INTO items (id) VALUES (?)"}}, "the query takes 1 values, 0 were given"},
        {"select", {{"db", db}, {"query", 7}}, "invalid args for command `plugin:sql|select`: invalid type: integer `7`"},
        {"select", {{"db", db}, {"query", "SELEC nothing"}}, "syntax error"},
    };
    for (const auto& c : cases) {
        const auto answer = call(*plugin, c.command, c.args);
        EXPECT_FALSE(answer.ok) << c.args.dump();
        EXPECT_NE(answer.error().find(c.error), std::string::npos) << answer.error();
    }
    EXPECT_EQ(call(*plugin, "select", {{"db", db}, {"query", "SELECT count(*) AS n FROM notes"}}).value,
              json::parse(R"([{"n": 0}])"));
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "outside.db"));
    EXPECT_EQ(call(*plugin, "vacuum", {{"db", db}}).error(), "Command vacuum not found");
}

}  // namespace
}  // namespace webview::plugins
