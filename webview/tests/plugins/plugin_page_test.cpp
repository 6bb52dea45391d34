/*
 * Runs the plugins behind real webview windows and GTK dialogs, so that grants, scopes and answers
 * are checked from JavaScript through to the program. The fixture builds an embedded page, the
 * access tables, the standard plugins and the application in that order. A test then opens a
 * window, waits for its page to load, runs a script in it and compares the JSON that comes back.
 * Dialog tests press the buttons through hooks on GTK's "map" signal, while the main loop runs
 * inside the harness's `call`. Except for the last test, they need a display.
 */
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <deque>
#include <fstream>

#include "plugins/plugin_harness.hpp"
#include "shared_lib/logging/log.hpp"
#include "support/brotli.hpp"
#include "support/display.hpp"
#include "webview/application.hpp"
#include "webview/plugins/plugins.hpp"

namespace webview::plugins {
namespace {

using nlohmann::json;
using webview::testing::DisplayEnvironment;

// A page of ours with the plugins registered as start-up registers them and
// tables that grant the window "main" a few of their commands.
class PluginsFromAPage : public ::testing::Test {
protected:
    void SetUp() override {
        // On the build server a missing display is a failure, so these tests cannot drop out there
        // unnoticed. Elsewhere they are skipped. Both macros return from SetUp, leaving `app_`
        // empty.
        if (!DisplayEnvironment::ensure()) {
            if (const char* ci = std::getenv("CI"); ci && std::string_view(ci) == "true")
                FAIL() << "Xvfb could not be started";
            GTEST_SKIP() << "Xvfb could not be started";
        }
        // The environment is set up before the application exists, because WebKit's helper
        // processes inherit it. The three variables switch off the sandbox, accelerated
        // compositing and hardware GL, so the windows can run on a virtual display.
        setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
        setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
        setenv("LIBGL_ALWAYS_SOFTWARE", "true", 1);
        // Moves the app's data folder into the temporary home, where the tests look for the files
        // that plugins write.
        setenv("HOME", home_.path().c_str(), 1);
        setenv("XDG_DATA_HOME", (home_.path() / "data").c_str(), 1);

        // The page is stored brotli-compressed. Its bytes and the table stay members, so they
        // exist for as long as `assets_` does.
        stream_ = webview::testing::brotli("<!doctype html><html><body>plugins</body></html>");
        table_.push_back({"/index.html", stream_});
        assets_.emplace(table_, std::vector<assets::CspHash>{},
                        std::map<std::string, std::vector<assets::CspHash>, std::less<>>{});
        // Grants for "main" alone, so a second window with the same page shows the refusal.
        // `plugin:log|flush` is granted although the plugin has no such command, and
        // `plugin:os|platform` exists but is not granted: the two must fail with different errors.
        const acl::CommandGrant main_only{.windows = {acl::Glob("main")}};
        for (const char* key :
             {"plugin:log|log", "plugin:log|flush", "plugin:store|load", "plugin:store|set", "plugin:store|get",
              "plugin:clipboard-manager|write_text", "plugin:clipboard-manager|read_text"}) {
            tables_.allowed[key] = {main_only};
        }
        PluginSettings settings{.identifier = "com.example.test", .tables = &tables_, .manifests = &manifests_};
        // Called after the basic grants and before the plugins are built, so a derived fixture can
        // change tables, settings and files in time. The settings are moved away right after, so
        // this is the last chance to alter them.
        prepare(tables_, settings);
        auto plugins = standard_plugins(std::move(settings));
        ASSERT_TRUE(plugins) << plugins.error().message();
        auto app = Application::create({.assets = &*assets_, .access = &tables_, .plugins = std::move(*plugins)});
        ASSERT_TRUE(app) << app.error().message();
        app_ = std::move(*app);
        // Each finished load adds the window's label, which is what `open` waits for. One label
        // may appear more than once, so the number of loads can be checked too.
        app_->on_page_loaded([this](std::string_view label, std::string_view) { loaded_.emplace_back(label); });
    }

    // What a fixture of its own grants and sets beyond the above.
    virtual void prepare(acl::AccessTables&, PluginSettings&) {}

    // Returns once the page has loaded, so a script can run at once. It looks at all loads so far,
    // hence a label that was opened before counts as loaded straight away.
    void open(const std::string& label) {
        ASSERT_TRUE(app_->open_window({.label = label, .url = "index.html", .visible = true}));
        ASSERT_TRUE(webview::testing::spin_until([&] { return std::ranges::count(loaded_, label) > 0; }));
    }

    json script(const std::string& label, std::string_view body) {
        // The callback shares ownership of the slot, so an answer that comes after the wait has
        // given up still has somewhere to go.
        auto result = std::make_shared<std::optional<shared_lib::AppResult<std::string>>>();
        app_->run_script(label, body, [result](shared_lib::AppResult<std::string> r) { *result = std::move(r); });
        EXPECT_TRUE(webview::testing::spin_until([&] { return result->has_value(); }));
        // No answer and a failed script both give null, so a comparison in the test fails instead
        // of an empty value being read.
        if (!result->has_value() || !**result) return nullptr;
        // The three stars go through the shared pointer, the optional and the result down to the
        // JSON text.
        return json::parse(***result);
    }

    webview::testing::TempDir home_;
    std::vector<std::uint8_t> stream_;
    std::vector<assets::EmbeddedAsset> table_;
    std::optional<assets::EmbeddedAssets> assets_;
    acl::AccessTables tables_;
    acl::ManifestTable manifests_;
    // Works with pointers to `assets_` and `tables_`. Members are destroyed in reverse order, so
    // standing after them makes the application go first.
    std::unique_ptr<Application> app_;
    std::vector<std::string> loaded_;
};

// Turns a promise into { value } or { error }, so a rejection becomes data to compare instead of
// ending the script. It is put in front of the script body, since each body runs on its own.
constexpr std::string_view kSettle = "const settle = (p) => p.then((value) => ({ value }), (error) => ({ error }));";

TEST_F(PluginsFromAPage, CommandsRunWhereTheTablesGrantThem) {
    shared_lib::logging::LogCapture capture;
    open("main");
    open("wodal-1");
    // Commands that must succeed for the rest to make sense are awaited without `settle`: if one
    // is rejected, the script fails and `script` gives null. The id from `load` is what ties `set`
    // and `get` to the same store.
    const auto main = script("main", std::string(kSettle) + R"js(
        const q = window.__QUILLMOOR__;
        const logged = await settle(q.invoke("plugin:log|log", { level: 3, message: "hello from the page" }));
        const rid = await q.invoke("plugin:store|load", { path: "page.json" });
        await q.invoke("plugin:store|set", { rid, key: "seen", value: [1, "two"] });
        await q.invoke("plugin:clipboard-manager|write_text", { text: "invite link" });
        return {
          logged,
          stored: await settle(q.invoke("plugin:store|get", { rid, key: "seen" })),
          clipboard: await settle(q.invoke("plugin:clipboard-manager|read_text")),
          os: await settle(q.invoke("plugin:os|platform")),
          unknown: await settle(q.invoke("plugin:log|flush")),
          badArgs: await settle(q.invoke("plugin:log|log", { level: "loud", message: "x" })),
        };
    )js");
    EXPECT_EQ(main["logged"], json::parse(R"({"value": null})"));
    // `get` answers a pair: the stored value, itself an array here, and a flag that is true for a
    // key that was found.
    EXPECT_EQ(main["stored"], json::parse(R"({"value": [[1, "two"], true]})"));
    EXPECT_EQ(main["clipboard"], json::parse(R"({"value": "invite link"})"));
    EXPECT_EQ(main["os"], json::parse(R"({"error": "Command plugin:os|platform not allowed by ACL"})"));
    EXPECT_EQ(main["unknown"], json::parse(R"({"error": "Command plugin:log|flush not found"})"));
    // The command was granted and found, so this refusal comes from reading the arguments: the
    // level has to be a number.
    EXPECT_NE(main["badArgs"]["error"].get<std::string>().find("invalid args for command `plugin:log|log`"),
              std::string::npos)
        << main["badArgs"];

    const auto wodal = script("wodal-1", std::string(kSettle) + R"js(
        return await settle(window.__QUILLMOOR__.invoke("plugin:log|log", { level: 5, message: "from a panel" }));
    )js");
    EXPECT_EQ(wodal, json::parse(R"({"error": "Command plugin:log|log not allowed by ACL"})"));
    const auto records = capture.records("webview::page");
    // Three attempts to log were made, but the one with bad arguments and the one from the panel
    // must leave no record.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "[main] hello from the page");
    // A bare file name is placed in the stores folder within the app's data, and it is on disk by
    // now.
    EXPECT_TRUE(std::filesystem::exists(home_.path() / "data" / "com.example.test" / "stores" / "page.json"));
}

// The program as it grants its windows: store, sql and reading files in
// its folders for every window, the session's secrets for "main" alone (by
// a command of its own), and the session kept in a file of the data folder.
class SecretsFromAPage : public PluginsFromAPage {
protected:
    void prepare(acl::AccessTables& tables, PluginSettings& settings) override {
        // Covers "main" and any panel whose label starts with "wodal-", so a refusal in the test
        // below cannot come from a missing grant.
        const acl::CommandGrant every{.windows = {acl::Glob("main"), acl::Glob("wodal-*")}};
        for (const char* key : {"plugin:store|load", "plugin:store|get", "plugin:store|entries", "plugin:sql|load",
                                "plugin:sql|select", "plugin:sql|execute", "plugin:fs|read_text_file",
                                "plugin:fs|read_file", "plugin:fs|read_dir", "plugin:fs|remove"}) {
            tables.allowed[key] = {every};
        }
        // This scope takes in the whole data folder, the session file included. What keeps that
        // file from being read is the private path set next.
        tables.global_scopes["fs"] = {.allow = {{{"path", "$APPDATA"}}, {{"path", "$APPDATA/**"}}}};
        // The second star also matches names that continue after .json, such as a temporary copy
        // beside the file.
        settings.private_paths = {"$APPDATA/*.protected.json*"};
        const auto data = home_.path() / "data" / "com.example.test";
        // Written here because `prepare` runs before the plugins exist, so they find the session
        // file already in place.
        std::filesystem::create_directories(data);
        std::ofstream(data / "session.protected.json")
            << R"({"versioned": {"authToken": "token-3c1d", "clientIdPrivateKey": "key-77aa", "version": "V1"}})";
    }
};

TEST_F(SecretsFromAPage, AWindowRefusedTheSessionCannotReadItThroughAnyPlugin) {
    open("wodal-1");
    const auto data = (home_.path() / "data" / "com.example.test").string();
    // Tries the session file through store, sql and fs, by bare name, by a relative path and by
    // its full path. Each answer is kept under a key naming the attempt, so a leak can be traced
    // to its command. The folder goes through json().dump() to become a quoted and escaped
    // JavaScript string.
    const auto out = script("wodal-1", std::string(kSettle) + R"js(
        const q = window.__QUILLMOOR__;
        const data = )js" + json(data).dump() +
                                           R"js(;
        const out = {};
        for (const path of ["session.protected.json", "../session.protected.json", data + "/session.protected.json"]) {
          const rid = await settle(q.invoke("plugin:store|load", { path }));
          out["store " + path] = rid;
          if (rid.value !== undefined) out["entries " + path] = await settle(q.invoke("plugin:store|entries", { rid: rid.value }));
        }
        for (const db of ["sqlite:session.protected.json", "sqlite:../session.protected.json"]) {
          const loaded = await settle(q.invoke("plugin:sql|load", { db }));
          out[db] = loaded;
          if (loaded.value) {
            out[db + " tables"] = await settle(q.invoke("plugin:sql|select", { db, query: "SELECT * FROM sqlite_master" }));
          }
        }
        await q.invoke("plugin:sql|load", { db: "sqlite:app.db" });
        out.attach = await settle(q.invoke("plugin:sql|execute",
            { db: "sqlite:app.db", query: "ATTACH DATABASE ? AS session", values: [data + "/session.protected.json"] }));
        for (const [command, path, options] of [["read_text_file", data + "/session.protected.json"],
                                                ["read_file", "session.protected.json", { baseDir: 14 }],
                                                ["read_text_file", data + "/stores/../session.protected.json"]]) {
          out[command + " " + path] = await settle(q.invoke("plugin:fs|" + command, { path, options }));
        }
        out.listed = await settle(q.invoke("plugin:fs|read_dir", { path: data }));
        out.removed = await settle(q.invoke("plugin:fs|remove", { path: data + "/session.protected.json" }));
        return out;
    )js");
    // Searching the whole result as text catches a secret in any answer, error messages included.
    const auto text = out.dump();
    EXPECT_EQ(text.find("token-3c1d"), std::string::npos) << text;
    EXPECT_EQ(text.find("key-77aa"), std::string::npos) << text;
    // Decoded as the page would decode the bytes fs answers with.
    for (const auto& [name, answer] : out.items()) {
        // A file read as bytes arrives as an array of numbers, where the text search would miss
        // it: "tok" would be 116, 111, 107. Answers that are not arrays were covered by the search
        // above.
        if (!answer.contains("value") || !answer["value"].is_array()) continue;
        std::string bytes;
        for (const auto& b : answer["value"]) {
            // Skips elements that are not numbers, such as the entries of the folder listing.
            if (b.is_number_unsigned()) bytes.push_back(static_cast<char>(b.get<std::uint8_t>()));
        }
        EXPECT_EQ(bytes.find("token-3c1d"), std::string::npos) << name;
    }
    EXPECT_NE(
        out["read_text_file " + data + "/session.protected.json"]["error"].get<std::string>().find("forbidden path"),
        std::string::npos)
        << text;
    // This is SQLite's message for reaching the limit on attached databases. Only app.db was open
    // on that connection, so the limit must be zero for the first ATTACH to meet it.
    EXPECT_NE(out["attach"]["error"].get<std::string>().find("too many attached databases"), std::string::npos) << text;
    // The file must still hold the token: the removal was refused, and the searches above had
    // something to find.
    std::ifstream kept(home_.path() / "data" / "com.example.test" / "session.protected.json");
    EXPECT_NE(std::string(std::istreambuf_iterator<char>(kept), {}).find("token-3c1d"), std::string::npos);
}

TEST_F(PluginsFromAPage, APageThatLeavesTheAppHasTheOpenerOpenTheAddressAndStays) {
    // Rebuilt with the opener granted to "main" and its launches recorded.
    app_.reset();
    // Only "main" gets the opener, so the same click has different results in the two windows.
    tables_.allowed["plugin:opener|open_url"] = {acl::CommandGrant{.windows = {acl::Glob("main")}}};
    tables_.global_scopes["opener"] = {.allow = {{{"url", "https://*"}}}};
    std::vector<OpenRequest> opened;
    auto plugins =
        standard_plugins({.identifier = "com.example.test",
                          .tables = &tables_,
                          .manifests = &manifests_,
                          .opener_hook = [&](const OpenRequest& request) -> std::expected<void, std::string> {
                              opened.push_back(request);
                              return {};
                          }});
    ASSERT_TRUE(plugins);
    app_ = std::move(
        Application::create({.assets = &*assets_, .access = &tables_, .plugins = std::move(*plugins)}).value());
    // The handler set in SetUp went away with the first application. Without a new one, `open`
    // would wait in vain.
    app_->on_page_loaded([this](std::string_view label, std::string_view) { loaded_.emplace_back(label); });
    open("main");
    open("wodal-1");

    shared_lib::logging::LogCapture capture;
    // Reads the capture anew at each call, so it can serve as a condition while the main loop
    // runs.
    const auto refusals = [&] {
        return std::ranges::count_if(capture.records("webview"), [](const auto& record) {
            return record.message.find("may not leave the app for https://help.example") != std::string::npos;
        });
    };
    // The page has no title, so the address ends right after "from=". The link has no text either,
    // which leaves the page's text as it was for the check below.
    for (const std::string label : {"main", "wodal-1"}) {
        script(label, R"js(
            const link = document.createElement("a");
            link.href = "https://help.example/guide?from=" + document.title;
            document.body.appendChild(link);
            link.click();
            return null;
        )js");
    }
    // The panel has no opener: its address is refused with the rest.
    ASSERT_TRUE(webview::testing::spin_until([&] { return refusals() == 2 && !opened.empty(); }));
    // Two clicks but a single launch: the panel's address was not passed on to the opener.
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].kind, OpenRequest::Kind::Url);
    EXPECT_EQ(opened[0].target, "https://help.example/guide?from=");
    // Both pages are where they were and still speak to the program.
    for (const std::string label : {"main", "wodal-1"}) {
        EXPECT_EQ(script(label, R"js(return location.href + " " + document.body.textContent;)js"),
                  "quillmoor://localhost/index.html plugins")
            << label;
    }
    // One load in total shows that the page was neither reloaded nor left and restored.
    EXPECT_EQ(std::ranges::count(loaded_, "main"), 1);
}

TEST_F(PluginsFromAPage, BrowserShortcutsAreSuppressedButTypingAndTheMenuAreNot) {
    open("main");
    // The events are dispatched synchronously, so `defaultPrevented` is settled when dispatchEvent
    // returns. They have to be cancelable, or it would stay false whatever the handlers did.
    // Ctrl+Shift+P sends an upper-case "P", so the shortcut must be recognised in that form too.
    const auto out = script("main", R"js(
        const key = (init) => {
          const event = new KeyboardEvent("keydown", { ...init, bubbles: true, cancelable: true });
          document.body.dispatchEvent(event);
          return event.defaultPrevented;
        };
        const menu = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
        document.body.dispatchEvent(menu);
        return {
          find: key({ key: "f", ctrlKey: true }),
          print: key({ key: "P", ctrlKey: true, shiftKey: true }),
          reload: key({ key: "F5" }),
          typing: key({ key: "f" }),
          copy: key({ key: "c", ctrlKey: true }),
          menu: menu.defaultPrevented,
        };
    )js");
    EXPECT_EQ(out, json::parse(R"({"find": true, "print": true, "reload": true, "typing": false, "copy": false,
                                   "menu": false})"));
}

// Stands in for a person: when a message dialog appears, presses the
// button of `response` and notes that button's text.
class DialogPresser {
public:
    explicit DialogPresser(GtkResponseType response) : response_(response) {
        // An emission hook sees "map" for every widget in the process, so a dialog can be caught
        // although the test never gets a pointer to it.
        hook_ = g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, &DialogPresser::on_map, this,
                                           nullptr);
    }
    // The hook holds a bare pointer to this object, so it has to be gone before the object is.
    ~DialogPresser() { g_signal_remove_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), hook_); }
    const std::string& pressed() const { return pressed_; }

private:
    static gboolean on_map(GSignalInvocationHint*, guint, const GValue* values, gpointer data) {
        auto* self = static_cast<DialogPresser*>(data);
        auto* widget = GTK_WIDGET(g_value_get_object(&values[0]));
        // Returning TRUE keeps the hook installed, here for widgets of no interest and below after
        // a dialog was handled.
        if (!GTK_IS_MESSAGE_DIALOG(widget)) return TRUE;
        GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(widget), self->response_);
        // A dialog without a button for the response leaves the text empty, and the comparison in
        // the test fails.
        if (button) self->pressed_ = gtk_button_get_label(GTK_BUTTON(button));
        // Answered once the map has finished, as a click would come.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer d) {
                // The pair belongs to the idle source: the function passed last deletes it when
                // the source is removed, so it is not freed here.
                auto* pair = static_cast<std::pair<GtkDialog*, GtkResponseType>*>(d);
                gtk_dialog_response(pair->first, pair->second);
                return G_SOURCE_REMOVE;
            },
            new std::pair<GtkDialog*, GtkResponseType>(GTK_DIALOG(widget), self->response_),
            [](gpointer d) { delete static_cast<std::pair<GtkDialog*, GtkResponseType>*>(d); });
        return TRUE;
    }

    GtkResponseType response_;
    gulong hook_ = 0;
    std::string pressed_;
};

TEST_F(PluginsFromAPage, MessageDialogsOnScreenAnswerWithTheButtonPressed) {
    // No hook is given, so the plugin shows real GTK dialogs.
    auto dialog = dialog_plugin({});
    // Pairs of cases cover both answers of `confirm` and `ask`. The first one checks that a custom
    // label reaches the button, the others expect the default labels. `message` answers with its
    // button's text and not with a boolean.
    const struct {
        const char* command;
        json args;
        GtkResponseType press;
        std::string button;
        json answer;
    } cases[] = {
        {"confirm", {{"message", "Delete?"}, {"okButtonLabel", "Delete"}}, GTK_RESPONSE_OK, "Delete", true},
        {"confirm", {{"message", "Delete?"}}, GTK_RESPONSE_CANCEL, "Cancel", false},
        {"ask", {{"message", "Keep it?"}, {"kind", "warning"}}, GTK_RESPONSE_NO, "No", false},
        {"ask", {{"message", "Keep it?"}}, GTK_RESPONSE_YES, "Yes", true},
        {"message", {{"message", "Saved"}, {"kind", "error"}}, GTK_RESPONSE_OK, "Ok", "Ok"},
    };
    for (const auto& c : cases) {
        // One presser per case: the previous hook is removed before the next dialog appears, and
        // the noted text starts out empty.
        DialogPresser person(c.press);
        // `call` runs the main loop until the answer arrives, and the dialog is mapped and pressed
        // within that time.
        EXPECT_EQ(webview::testing::call(*dialog, c.command, c.args).value, c.answer) << c.args.dump();
        EXPECT_EQ(person.pressed(), c.button) << c.args.dump();
    }
}

TEST_F(PluginsFromAPage, AFileChosenOnScreenIsAnsweredAndBecomesReadable) {
    const auto picked = home_.path() / "Pictures" / "avatar.png";
    std::filesystem::create_directories(picked.parent_path());
    std::ofstream(picked) << "png";
    // The scope starts out with no entries, so anything it allows at the end was added by the
    // dialog.
    auto fs_scope = std::make_shared<PathScope>(acl::ScopeLists{}, AppDirs::for_identifier("com.example.test").value());
    auto dialog = dialog_plugin({.fs_scope = fs_scope});
    // A person picks the file once the chooser is on screen, and accepts
    // once the chooser shows it selected (it loads folders as it goes).
    const gulong hook = g_signal_add_emission_hook(
        g_signal_lookup("map", GTK_TYPE_WIDGET), 0,
        [](GSignalInvocationHint*, guint, const GValue* values, gpointer data) -> gboolean {
            auto* widget = GTK_WIDGET(g_value_get_object(&values[0]));
            // Other widgets are mapped as well, among them the parts of the chooser itself, and
            // are passed over.
            if (!GTK_IS_FILE_CHOOSER_DIALOG(widget)) return TRUE;
            g_signal_connect(
                widget, "selection-changed", G_CALLBACK(+[](GtkFileChooser* chooser, gpointer file) {
                    // The name is a new string that the caller frees, or null while nothing is
                    // selected. g_free accepts null, so one call serves both cases.
                    gchar* chosen = gtk_file_chooser_get_filename(chooser);
                    const bool there = chosen && std::string_view(chosen) == static_cast<const char*>(file);
                    g_free(chosen);
                    if (!there) return;
                    // Accepted once, however often the selection is reported.
                    g_signal_handlers_disconnect_matched(chooser, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, file);
                    g_idle_add_full(
                        G_PRIORITY_DEFAULT,
                        [](gpointer d) {
                            // The reference taken when the source was added keeps the chooser
                            // alive until this has run. It is released when the source is removed.
                            gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
                            return G_SOURCE_REMOVE;
                        },
                        g_object_ref(chooser), g_object_unref);
                }),
                data);
            // Comes after the handler is connected, so a change reported during this call is not
            // missed.
            gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(widget), static_cast<const char*>(data));
            return TRUE;
        },
        const_cast<char*>(picked.c_str()), nullptr);
    // The hook uses the characters of `picked` directly. That string outlives this call, and the
    // hook is removed right after it.
    const auto answer = webview::testing::call(*dialog, "open", {{"options", {{"title", "Avatar"}}}});
    g_signal_remove_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), hook);
    EXPECT_EQ(answer.value, picked.string());
    EXPECT_TRUE(fs_scope->check(picked.string()));
    // The pick opens up that one file and not its folder, so a neighbour stays refused.
    EXPECT_FALSE(fs_scope->check((picked.parent_path() / "other.png").string()));
}

// Refused before GTK starts: no display needed.
TEST(PluginRegistration, TwoPluginsMayNotShareAName) {
    // Empty assets and tables are enough, because the list of plugins is turned down first.
    const assets::EmbeddedAssets assets({}, {}, {});
    const acl::AccessTables tables;
    // Two instances of one plugin carry the same name, which is the simplest way to get a clash.
    const auto twice =
        Application::create({.assets = &assets, .access = &tables, .plugins = {log_plugin(), log_plugin()}});
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message(), "Every plugin needs a name of its own");
}

}  // namespace
}  // namespace webview::plugins
