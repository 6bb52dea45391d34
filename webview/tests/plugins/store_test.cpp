/*
 * Sends commands to the plugin built by store_plugin and compares its answers with the files on
 * disk. "load" turns a path into a numeric id, the `rid`, which the commands on keys and values
 * then carry, so it has to come first. A store lives both in memory and as a JSON file; the tests
 * pin down when the two agree: after each change by default, only after "save" when `autoSave` is
 * false, and not after a failed "reload", which leaves memory alone.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "plugins/plugin_harness.hpp"
#include "webview/plugins/plugins.hpp"

namespace webview::plugins {
namespace {

using nlohmann::json;
using testing::call;

class StorePlugin : public ::testing::Test {
protected:
    // Plugins made by one test share the folder but no memory, so a second one knows only what the
    // first wrote to disk.
    std::shared_ptr<Plugin> make() { return store_plugin({.folder = dir_.path(), .workers = workers_}); }
    // A missing file reads as an empty string, which json::parse rejects with an exception, so a
    // store that was never saved can't pass for an empty one.
    std::string file_text(std::string_view name) const {
        std::ifstream in(dir_.path() / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    testing::TempDir dir_;
    shared_lib::async::RuntimeHandle workers_ = shared_lib::async::Runtime::create(2);
};

TEST_F(StorePlugin, ValuesSurviveANewStoreAndTheFileIsOneJsonObject) {
    auto first = make();
    const auto rid = call(*first, "load", {{"path", "settings.json"}, {"defaults", {{"theme", "dark"}}}}).value;
    ASSERT_TRUE(rid.is_number()) << rid;
    EXPECT_EQ(call(*first, "get_store", {{"path", "settings.json"}}).value, rid);
    // "get" answers with a pair, the value and whether the key exists. A key holding null can thus
    // be told from a missing one, which gives [null, false]. A default counts as existing.
    EXPECT_EQ(call(*first, "get", {{"rid", rid}, {"key", "theme"}}).value, json::parse(R"(["dark", true])"));
    ASSERT_TRUE(
        call(*first, "set", {{"rid", rid}, {"key", "volume"}, {"value", {{"level", 0.5}, {"muted", nullptr}}}}).ok);
    // Setting null keeps the key: it appears in the file, in "entries" and in the length of 2
    // below.
    ASSERT_TRUE(call(*first, "set", {{"rid", rid}, {"key", "empty"}, {"value", nullptr}}).ok);
    // The answer tells whether the key was there, hence true now and false when the same delete is
    // repeated.
    EXPECT_TRUE(call(*first, "delete", {{"rid", rid}, {"key", "theme"}}).value.get<bool>());
    EXPECT_FALSE(call(*first, "delete", {{"rid", rid}, {"key", "theme"}}).value.get<bool>());
    // Saved on every change; no temporary file stays behind.
    EXPECT_EQ(json::parse(file_text("settings.json")),
              json::parse(R"({"volume": {"level": 0.5, "muted": null}, "empty": null})"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), std::filesystem::directory_iterator()),
              1);

    auto second = make();
    const auto again = call(*second, "load", {{"path", "settings.json"}, {"defaults", {{"theme", "dark"}}}}).value;
    EXPECT_EQ(call(*second, "get", {{"rid", again}, {"key", "volume"}}).value,
              json::parse(R"([{"level": 0.5, "muted": null}, true])"));
    // Defaults don't fill gaps in a file that already exists: `theme` was deleted before the save
    // and stays missing, although this load names it again.
    EXPECT_EQ(call(*second, "get", {{"rid", again}, {"key", "theme"}}).value, json::parse("[null, false]"));
    // Entries come sorted by key, not in the order they were set: `volume` was set before `empty`.
    EXPECT_EQ(call(*second, "entries", {{"rid", again}}).value,
              json::parse(R"([["empty", null], ["volume", {"level": 0.5, "muted": null}]])"));
    EXPECT_EQ(call(*second, "length", {{"rid", again}}).value, 2);
    // Goes back to the defaults given to this load, so `theme` returns and both saved keys
    // disappear.
    ASSERT_TRUE(call(*second, "reset", {{"rid", again}}).ok);
    EXPECT_EQ(call(*second, "keys", {{"rid", again}}).value, json::parse(R"(["theme"])"));
}

TEST_F(StorePlugin, ACorruptFileIsReportedAndKept) {
    {
        // Two kinds of damage: text that breaks off and doesn't parse, and valid JSON whose top
        // level is an array. The second gets its own wording in the error.
        std::ofstream(dir_.path() / "broken.json") << "{\"a\": 1,";
        std::ofstream(dir_.path() / "list.json") << "[1, 2]";
    }
    auto plugin = make();
    const auto broken = call(*plugin, "load", {{"path", "broken.json"}});
    ASSERT_FALSE(broken.ok);
    EXPECT_NE(broken.error().find("broken.json is corrupt"), std::string::npos) << broken.error();
    EXPECT_NE(call(*plugin, "load", {{"path", "list.json"}}).error().find("list.json is corrupt: not a JSON object"),
              std::string::npos);
    EXPECT_EQ(file_text("broken.json"), "{\"a\": 1,");
    // The failed load registered no store, so there is no id to find for this path.
    EXPECT_EQ(call(*plugin, "get_store", {{"path", "broken.json"}}).value, nullptr);

    // A store whose file turns corrupt under it keeps what it holds.
    const auto rid = call(*plugin, "load", {{"path", "good.json"}}).value;
    ASSERT_TRUE(call(*plugin, "set", {{"rid", rid}, {"key", "k"}, {"value", 1}}).ok);
    // Overwrites the file behind the plugin's back, after "set" has already saved k, so only the
    // copy in memory still holds the 1.
    std::ofstream(dir_.path() / "good.json", std::ios::trunc) << "garbage";
    EXPECT_FALSE(call(*plugin, "reload", {{"rid", rid}}).ok);
    EXPECT_EQ(call(*plugin, "get", {{"rid", rid}, {"key", "k"}}).value, json::parse("[1, true]"));
}

TEST_F(StorePlugin, BadCallsAnswerWithAClearError) {
    std::filesystem::create_directories(dir_.path() / "stores");
    std::filesystem::create_directory(dir_.path() / "elsewhere");
    // `linked/s.json` is relative and has no `..`, so its text looks harmless; only following the
    // link shows that it ends in the sibling folder.
    std::filesystem::create_directory_symlink(dir_.path() / "elsewhere", dir_.path() / "stores" / "linked");
    auto plugin = store_plugin({.folder = dir_.path() / "stores", .workers = workers_});
    const auto rid = call(*plugin, "load", {{"path", "s.json"}, {"autoSave", false}}).value;
    // The braces {1, 2} become a JSON array, which is why `defaults` is refused. Id 999 is well
    // formed but unknown, while -1 is already rejected as an argument, so the two errors differ.
    const struct {
        const char* command;
        json args;
        std::string error;
    } cases[] = {
        {"load", {{"path", "../escape.json"}}, "invalid store path `../escape.json`"},
        {"load", {{"path", "/tmp/abs.json"}}, "invalid store path `/tmp/abs.json`"},
        {"load", {{"path", "linked/s.json"}}, "invalid store path `linked/s.json`: it leads out of the store folder"},
        {"load",
         {{"path", "x.json"}, {"defaults", {1, 2}}},
         "`defaults` for command `plugin:store|load`: expected an object"},
        {"set", {{"rid", rid}, {"key", "k"}}, "missing field `value`"},
        {"get", {{"rid", rid}}, "missing field `key`"},
        {"get", {{"rid", 999}, {"key", "k"}}, "no store with id 999"},
        {"get", {{"rid", -1}, {"key", "k"}}, "invalid args for command `plugin:store|get`"},
    };
    for (const auto& c : cases) {
        const auto answer = call(*plugin, c.command, c.args);
        EXPECT_FALSE(answer.ok) << c.args.dump();
        EXPECT_NE(answer.error().find(c.error), std::string::npos) << answer.error();
    }
    // Without auto-save nothing is written until "save".
    ASSERT_TRUE(call(*plugin, "set", {{"rid", rid}, {"key", "k"}, {"value", "v"}}).ok);
    // The store can still be changed through its `rid` after all the refused calls, but its file
    // doesn't exist yet.
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "stores" / "s.json"));
    ASSERT_TRUE(call(*plugin, "save", {{"rid", rid}}).ok);
    EXPECT_EQ(json::parse(file_text("stores/s.json")), json::parse(R"({"k": "v"})"));
    // From `stores`, `../escape.json` would land here, and `linked/s.json` would land in
    // `elsewhere`, so both places must still be untouched.
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "escape.json"));
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / "elsewhere"));
}

}  // namespace
}  // namespace webview::plugins
