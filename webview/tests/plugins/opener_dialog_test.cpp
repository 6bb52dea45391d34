/*
 * Checks the opener, shell, dialog, log and os plugins without a display, by putting hooks where a
 * browser or a dialog would come up. The fixture gives opener and shell the same options, so their
 * launches land in `opened_`, while dialog requests land in `asked_` and are answered with
 * whatever `next_answer_` holds at that moment. One path scope object is shared by opener, dialog
 * and the fs plugin of the dialog test, which is how a picked file becomes readable there. The log
 * and os tests stand apart and need no fixture.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "plugins/plugin_harness.hpp"
#include "shared_lib/logging/log.hpp"
#include "webview/plugins/plugins.hpp"

namespace webview::plugins {
namespace {

using nlohmann::json;
using testing::call;

// The program's default address scope and a file scope of one folder; the
// hooks record what would have been opened or asked.
class OpenerAndDialog : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the folders are worked out below, so that they lie in the temporary home and
        // not in that of whoever runs the tests.
        setenv("HOME", home_.path().c_str(), 1);
        setenv("XDG_DATA_HOME", (home_.path() / "data").c_str(), 1);
        dirs_ = AppDirs::for_identifier("com.example.test").value();
        std::filesystem::create_directories(dirs_.app_data / "recordings");
        std::ofstream(dirs_.app_data / "recordings" / "take1.mp4") << "mp4";
        std::ofstream(outside_.path() / "picked.png") << "png";
        scope_ = std::make_shared<PathScope>(acl::ScopeLists{.allow = {{{"path", "$APPDATA/**"}}}}, dirs_);
        // `tel:` is listed here, yet the test below expects a telephone address to be refused:
        // being in this scope is not enough for an address to be opened.
        const acl::ScopeLists urls{
            .allow = {{{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}}};
        // An empty expected means the launch succeeded, so the plugin answers as if a program had
        // started.
        const OpenerOptions options{.urls = UrlScope(urls), .paths = scope_, .hook = [this](const OpenRequest& r) {
                                        opened_.push_back(r);
                                        return std::expected<void, std::string>{};
                                    }};
        opener_ = opener_plugin(options);
        shell_ = shell_plugin(options);
        // The hook reads `next_answer_` when the dialog is asked for, so a test has to set it
        // before the call. The answer stays in place for later calls until it is replaced.
        dialog_ = dialog_plugin({.hook =
                                     [this](const DialogRequest& r) {
                                         asked_.push_back(r);
                                         return next_answer_;
                                     },
                                 .fs_scope = scope_});
    }

    testing::TempDir home_;
    testing::TempDir outside_;
    AppDirs dirs_;
    std::shared_ptr<PathScope> scope_;
    std::vector<OpenRequest> opened_;
    std::vector<DialogRequest> asked_;
    DialogAnswer next_answer_;
    std::shared_ptr<Plugin> opener_, shell_, dialog_;
};

TEST_F(OpenerAndDialog, OpensOnlyWebAndMailAddressesAndPathsInScope) {
    const auto take = (dirs_.app_data / "recordings" / "take1.mp4").string();
    // Refused cases give a part of the expected error. The path with three `..` steps starts
    // inside the scope but strips take1.mp4, recordings and the app's folder in turn, ending at
    // data/x outside it. `reveal_item_in_dir` accepts a list in `paths` as well as a single
    // `path`, and naming a program in `with` is refused even for an address that is allowed.
    const struct {
        Plugin* plugin;
        const char* command;
        json args;
        std::optional<std::string> error;  // none: opened
    } cases[] = {
        {opener_.get(), "open_url", {{"url", "https://example.com/help?a=1"}}, std::nullopt},
        {opener_.get(), "open_url", {{"url", "mailto:guest@example.com"}}, std::nullopt},
        {shell_.get(), "open", {{"path", "http://example.com/sign-in"}}, std::nullopt},
        {opener_.get(), "reveal_item_in_dir", {{"paths", {take}}}, std::nullopt},
        {opener_.get(), "open_path", {{"path", take}}, std::nullopt},
        {opener_.get(), "open_url", {{"url", "tel:+15550100"}}, "Not allowed to open url tel:+15550100"},
        {opener_.get(), "open_url", {{"url", "file:///etc/passwd"}}, "Not allowed to open url file:///etc/passwd"},
        {shell_.get(), "open", {{"path", "javascript:alert(1)"}}, "Not allowed to open url javascript:alert(1)"},
        {opener_.get(), "open_url", {{"url", "https://example.com"}, {"with", "firefox"}}, "not supported"},
        {opener_.get(), "open_path", {{"path", "/etc/passwd"}}, "Not allowed to open path /etc/passwd"},
        {opener_.get(), "reveal_item_in_dir", {{"path", take + "/../../../x"}}, "Not allowed to open path"},
        {opener_.get(), "open_url", json::object(),
         "invalid args for command `plugin:opener|open_url`: missing field `url`"},
    };
    for (const auto& c : cases) {
        // Cleared for each case, so the count below belongs to this case alone.
        opened_.clear();
        const auto answer = call(*c.plugin, c.command, c.args);
        EXPECT_EQ(answer.ok, !c.error) << c.args.dump() << ": " << answer.error();
        if (c.error) {
            EXPECT_NE(answer.error().find(*c.error), std::string::npos) << answer.error();
            // A refusal must come before the hook, not merely be reported after it.
            EXPECT_TRUE(opened_.empty());
        } else {
            // Success carries no data: the page gets null.
            EXPECT_EQ(answer.value, nullptr);
            EXPECT_EQ(opened_.size(), 1u) << c.args.dump();
        }
    }
    // The last case of the table was refused and left `opened_` empty, so this launch is the
    // single entry.
    call(*opener_, "reveal_item_in_dir", {{"path", take}});
    ASSERT_EQ(opened_.size(), 1u);
    EXPECT_EQ(opened_[0].kind, OpenRequest::Kind::Reveal);
    // Revealing a file opens the folder that holds it, so the target is recordings and not
    // take1.mp4.
    EXPECT_EQ(opened_[0].target, (dirs_.app_data / "recordings").string());
}

// Where nothing opens an address (no browser registered), the page is told
// why and the log keeps a warning; neither names the address, which may
// carry a sign-in challenge. A file that does not open is named.
TEST_F(OpenerAndDialog, WhatNothingOpenedIsRefusedAndLoggedAsAWarning) {
    const auto take = (dirs_.app_data / "recordings" / "take1.mp4").string();
    // A separate opener whose hook fails, so both commands pass the scope checks and fail at the
    // launch itself.
    const auto opener = opener_plugin({.urls = UrlScope(acl::ScopeLists{.allow = {{{"url", "https://*"}}}}),
                                       .paths = scope_,
                                       .hook = [](const OpenRequest&) {
                                           return std::expected<void, std::string>(
                                               std::unexpected<std::string>("Operation not supported"));
                                       }});
    const struct {
        const char* command;
        json args;
        std::string said;
    } cases[] = {
        {"open_url",
         {{"url", "https://example.com/app-auth-redirect?challenge=c0ffee"}},
         "Nothing opened an address: Operation not supported"},
        {"open_path", {{"path", take}}, "Nothing opened file://" + take + ": Operation not supported"},
    };
    for (const auto& c : cases) {
        // A new capture for each case keeps the count of warnings to this case.
        shared_lib::logging::LogCapture log;
        const auto answer = call(*opener, c.command, c.args);
        ASSERT_FALSE(answer.ok) << c.args.dump();
        // Compared as a whole and not by a part, so an address added to the message would fail.
        EXPECT_EQ(answer.error(), c.said);
        const auto warnings = log.records("webview::plugins::opener", shared_lib::logging::Level::warn);
        ASSERT_EQ(warnings.size(), 1u) << c.args.dump();
        EXPECT_EQ(warnings[0].message, c.said);
        // Searches what was captured beyond the warnings too, so the challenge may not turn up in
        // a record of another level.
        EXPECT_FALSE(log.contains("c0ffee"));
    }
}

TEST_F(OpenerAndDialog, DialogAnswersAndAPickedFileBecomesReadable) {
    const auto picked = (outside_.path() / "picked.png").string();
    // Shares `scope_` with the dialog plugin. With a copy of the scope the pick below would not
    // reach this plugin.
    auto fs = fs_plugin({.scope = scope_, .dirs = dirs_, .workers = shared_lib::async::Runtime::create(1)});
    // The refusal before the pick shows that the later read succeeds because of the dialog.
    EXPECT_FALSE(call(*fs, "read_file", {{"path", picked}}).ok);

    next_answer_ = {.paths = {picked}};
    const auto opened =
        call(*dialog_, "open",
             {{"options",
               {{"title", "Choose an image"}, {"filters", {{{"name", "Images"}, {"extensions", {"png", "jpg"}}}}}}}});
    // A single choice is answered as a plain string. With `multiple` the answer is an array, as
    // checked further down.
    EXPECT_EQ(opened.value, picked);
    ASSERT_EQ(asked_.size(), 1u);
    EXPECT_EQ(asked_[0].kind, DialogRequest::Kind::Open);
    EXPECT_EQ(asked_[0].title, "Choose an image");
    ASSERT_EQ(asked_[0].filters.size(), 1u);
    EXPECT_EQ(asked_[0].filters[0].extensions, (std::vector<std::string>{"png", "jpg"}));
    // The numbers are the bytes of "png", the file's content: p is 112, n is 110 and g is 103.
    EXPECT_EQ(call(*fs, "read_file", {{"path", picked}}).value, json::parse("[112, 110, 103]"));

    next_answer_ = {.paths = {picked, picked}};
    EXPECT_EQ(call(*dialog_, "open", {{"options", {{"multiple", true}}}}).value, json::array({picked, picked}));
    // An answer without paths stands for a dialog that was dismissed, and the page gets null for
    // it.
    next_answer_ = {};
    EXPECT_EQ(call(*dialog_, "save", {{"options", json::object()}}).value, nullptr);

    next_answer_ = {.accepted = true};
    EXPECT_EQ(
        call(*dialog_, "confirm", {{"message", "Are you sure?"}, {"title", "Delete Recording"}, {"kind", "warning"}})
            .value,
        true);
    EXPECT_EQ(asked_.back().message, "Are you sure?");
    EXPECT_EQ(asked_.back().level, "warning");
    next_answer_ = {.accepted = false};
    // `ask` names its button in `yesButtonLabel`, which reaches the hook as the same `ok_label`
    // field.
    EXPECT_EQ(call(*dialog_, "ask", {{"message", "Keep it?"}, {"yesButtonLabel", "Keep"}}).value, false);
    EXPECT_EQ(asked_.back().ok_label, "Keep");
    // `next_answer_` still says not accepted, yet `message` answers "Ok": its answer does not
    // depend on that flag.
    EXPECT_EQ(call(*dialog_, "message", {{"message", "Done"}}).value, "Ok");

    // Wrong arguments are refused before anybody is asked, so the count of requests must not move.
    const auto asked = asked_.size();
    EXPECT_NE(call(*dialog_, "message", {{"message", "x"}, {"kind", "fatal"}}).error().find("unknown variant `fatal`"),
              std::string::npos);
    EXPECT_NE(call(*dialog_, "confirm", json::object()).error().find("missing field `message`"), std::string::npos);
    EXPECT_EQ(asked_.size(), asked);
}

TEST(LogPlugin, PageRecordsReachOurLogOnOneLine) {
    shared_lib::logging::LogCapture capture;
    auto plugin = log_plugin();
    // The message holds a line break, which has to come out as the two characters backslash and n.
    // Otherwise a page could write a line that looks like a record of its own. The last argument
    // is the window label, which becomes the prefix in brackets.
    ASSERT_TRUE(
        call(*plugin, "log", {{"level", 4}, {"message", "slow\nFORGED record"}, {"location", "main.js:3"}}, "wodal-1")
            .ok);
    ASSERT_TRUE(call(*plugin, "log", {{"level", 5}, {"message", "failed"}}).ok);
    const auto records = capture.records("webview::page");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, shared_lib::logging::Level::warn);
    EXPECT_EQ(records[0].message, "[wodal-1] slow\\nFORGED record (main.js:3)");
    // Page level 5 is an error and 4 a warning, while 9 is turned down as no level at all.
    EXPECT_EQ(records[1].level, shared_lib::logging::Level::err);
    // Without a location there are no parentheses, and "main" is the label `call` uses when none
    // is given.
    EXPECT_EQ(records[1].message, "[main] failed");
    EXPECT_NE(call(*plugin, "log", {{"level", 9}, {"message", "x"}}).error().find("not a level"), std::string::npos);
    EXPECT_NE(call(*plugin, "log", {{"message", "x"}}).error().find("missing field `level`"), std::string::npos);
}

TEST(OsPlugin, LocaleIsALanguageTagAndUnknownCommandsAreNotFound) {
    auto plugin = os_plugin();
    // The encoding after the dot and the modifier after the @ are dropped and the underscore
    // becomes a hyphen: pt_BR.UTF-8 gives pt-BR. C and POSIX name no language, so the answer is
    // null.
    const struct {
        const char* lc_all;
        json tag;
    } cases[] = {{"pt_BR.UTF-8", "pt-BR"}, {"fr_FR@euro", "fr-FR"}, {"es", "es"}, {"C", nullptr}, {"POSIX", nullptr}};
    for (const auto& c : cases) {
        // LC_ALL takes precedence over the other locale variables, so the machine's own settings
        // do not affect the result.
        setenv("LC_ALL", c.lc_all, 1);
        EXPECT_EQ(call(*plugin, "locale").value, c.tag) << c.lc_all;
    }
    unsetenv("LC_ALL");
    char host[256] = {};
    // The buffer is zeroed and its last byte withheld, so the name ends in a null character even
    // if it is cut short.
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(call(*plugin, "hostname").value, host);
    EXPECT_EQ(call(*plugin, "platform").value, "linux");
    EXPECT_FALSE(call(*plugin, "uptime").ok);
}

}  // namespace
}  // namespace webview::plugins
