/*
 * Drives the app's commands by name and pins what they answer. The first tests look at the static
 * command table alone, while the rest go through a fixture whose invoke takes a command name, JSON
 * arguments and a window. A known name answers an object with "ok" and either "value" or "error",
 * and an unknown one answers nullopt. Commands that read the app state are refused until
 * manage_state has run, so the tests of those commands begin with it. Several tests then read the
 * state back, since a refusal must leave what was stored untouched.
 */
#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "shared_lib/logging/log.hpp"

#include "app/commands/dispatcher.hpp"
#include "shared_lib/media_stream/manager/manager.hpp"
#include "support/app_fixture.hpp"

namespace app::commands {
namespace {

using nlohmann::json;

TEST(CommandTable, HoldsTheCommandsOnceWithTheirKinds) {
    const auto table = command_table();
    // The exact count makes an added or dropped command fail here, even one that neither of the
    // name lists below would notice.
    ASSERT_EQ(table.size(), 112u);
    std::set<std::string_view> names;
    std::set<std::string_view> inline_names;
    std::set<std::string_view> stateless;
    for (const auto& entry : table) {
        // insert reports false in second when the name is already in the set, so a repeated
        // command fails with its name printed.
        EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
        if (entry.kind == Kind::Inline) inline_names.insert(entry.name);
        if (!entry.reads_state) stateless.insert(entry.name);
    }
    // Whole sets are compared, so a command that gains the inline kind fails just as one that
    // loses it. The order of the table does not matter here.
    EXPECT_EQ(inline_names,
              (std::set<std::string_view>{"get_client_keys", "get_auth_token", "set_auth_token", "set_theme_mode",
                                          "bring_window_to_front", "send_remote_command"}));
    // These are the commands that may answer before manage_state. A command that reads the state
    // but lands in this set would run without one.
    EXPECT_EQ(stateless,
              (std::set<std::string_view>{"is_app_state_ready", "ensure_window_focus", "bring_window_to_front"}));
}

// Each file of bodies brings the rows of its own commands; a name that two
// files both give would leave the call to whichever row sorts first.
TEST(CommandTable, RefusesANameGivenTwice) {
    EXPECT_EQ(duplicate_names(command_table()), std::vector<std::string_view>{});

    // The first slice is out of order on purpose, so the sorted result has to come from
    // merge_slices. The bodies can be null because the test reads names and never runs a command.
    constexpr std::array first{task("b", nullptr), task("a", nullptr)};
    constexpr std::array second{inline_command("b", nullptr), task("c", nullptr)};
    const auto merged = merge_slices({first, second});
    std::vector<std::string_view> names;
    for (const auto& row : merged) names.push_back(row.name);
    // Merging drops nothing: {b, a} and {b, c} become a, b, b, c, with both rows of "b" side by
    // side although their kinds differ. duplicate_names then gives "b" once, not once per row.
    EXPECT_EQ(names, (std::vector<std::string_view>{"a", "b", "b", "c"}));
    EXPECT_EQ(duplicate_names(merged), std::vector<std::string_view>{"b"});
}

// Adds nothing to the app fixture; it gives the tests below their own suite name.
class Dispatcher : public app_test::AppFixture {};

TEST_F(Dispatcher, NamesMatchExactly) {
    // Wrong case, a trailing space, a mere prefix and the empty name must all miss. No state is
    // managed here, so nullopt also shows that an unknown name is not answered with the refusal
    // for a missing state.
    for (const char* name : {"Select_scene", "select_scene ", "select", "SELECT_SCENE", ""}) {
        EXPECT_EQ(invoke(name), std::nullopt) << '"' << name << '"';
    }
}

TEST_F(Dispatcher, BeforeTheStateOnlyStatelessCommandsRun) {
    // Refused with null, and nothing more, until the state is there.
    EXPECT_EQ(invoke_text("is_app_state_ready").value(), R"({"ok":false,"error":null})");
    // The list mixes inline commands with others, since both kinds have to be held back. The
    // argument is a valid one for set_auth_token, so that refusal cannot come from reading
    // arguments.
    for (const char* name : {"get_client_keys", "set_auth_token", "select_scene", "get_theme_mode"}) {
        const auto reply = invoke(name, R"({"token":"t"})").value();
        EXPECT_EQ(reply["ok"], false);
        EXPECT_EQ(reply["error"],
                  fmt::format("state not managed for field `state` on command `{}`. You must call `.manage()` before "
                              "using this command",
                              name));
    }
    manage_state();
    // The raw text is compared, which also fixes the order of the keys; comparing parsed objects
    // would not see it.
    EXPECT_EQ(invoke_text("is_app_state_ready").value(), R"({"ok":true,"value":null})");
}

TEST_F(Dispatcher, AuthTokenRoundTripAndRefusals) {
    manage_state();
    EXPECT_EQ(invoke("get_auth_token").value(), json({{"ok", true}, {"value", nullptr}}));
    // A missing key and a value of the wrong type give different texts, though both start with the
    // same "invalid args" prefix naming the argument and the command.
    EXPECT_EQ(invoke("set_auth_token").value(),
              json({{"ok", false},
                    {"error",
                     "invalid args `token` for command `set_auth_token`: command set_auth_token missing "
                     "required key token"}}));
    EXPECT_EQ(invoke("set_auth_token", R"({"token":5})").value()["error"],
              "invalid args `token` for command `set_auth_token`: invalid type: integer `5`, expected a string");
    // Neither refused call may have stored anything, so the token is still null before the first
    // valid one.
    EXPECT_EQ(invoke("get_auth_token").value()["value"], nullptr);
    EXPECT_EQ(invoke("set_auth_token", R"({"token":"abc"})").value(), json({{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(invoke("get_auth_token").value()["value"], "abc");
}

TEST_F(Dispatcher, LogoutClearsTheTokenAndStartsAFreshStudio) {
    manage_state();
    // Copies the whole studio state under its read lock, on the runtime's executor, while the test
    // thread waits in get(). The lambda itself is handed to co_spawn, which keeps it alive with
    // its capture until the coroutine ends; calling it first would leave the coroutine with a dead
    // closure.
    const auto studio_now = [this] {
        return boost::asio::co_spawn(
                   runtime->executor(),
                   [state = app->state()]() -> boost::asio::awaitable<shared_lib::studio::state::StudioState> {
                       auto guard = co_await state->studio_state->read();
                       co_return *guard;
                   },
                   boost::asio::use_future)
            .get();
    };
    const auto before = studio_now();
    ASSERT_EQ(invoke("set_auth_token", R"({"token":"abc"})").value()["ok"], true);

    EXPECT_EQ(invoke("logout").value(), json({{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(invoke("get_auth_token").value()["value"], nullptr);
    const auto after = studio_now();
    // A new id alone would not prove a fresh studio, so the graph is asked too: the old scene must
    // be gone from it and the new one present.
    EXPECT_NE(after.settings.active_scene_id, before.settings.active_scene_id);
    EXPECT_FALSE(after.graph.source(before.settings.active_scene_id));
    EXPECT_TRUE(after.graph.source(after.settings.active_scene_id));
    // The session's identity stays.
    EXPECT_EQ(invoke("get_client_keys").value()["value"]["clientId"], app->state()->session->client_ids().client_id);
}

TEST_F(Dispatcher, LogoutWithoutTheWebRtcSideKeepsTheSession) {
    manage_state();
    ASSERT_EQ(invoke("set_auth_token", R"({"token":"abc"})").value()["ok"], true);
    // The media stream manager gone: its WebRTC manager cannot be told to stop.
    boost::asio::co_spawn(runtime->executor(), app->state()->media_stream_manager->shutdown(), boost::asio::use_future)
        .get();
    // The shutdown above was waited for, so this logout meets a manager that is already gone and
    // the failure does not depend on timing.
    const auto reply = invoke("logout").value();
    EXPECT_EQ(reply["ok"], false) << reply;
    EXPECT_NE(reply["error"].dump().find("Failed to send WebRTC command message"), std::string::npos) << reply;
    // The token outlives the failed logout: an error from the WebRTC side must not leave the user
    // half logged out.
    EXPECT_EQ(invoke("get_auth_token").value()["value"], "abc");
}

TEST_F(Dispatcher, SecretsAnswerTheMainWindowOnly) {
    manage_state();
    ASSERT_EQ(invoke("set_auth_token", R"({"token":"abc"})").value()["ok"], true);
    for (const char* command : {"get_client_keys", "get_auth_token", "set_auth_token"}) {
        // The third argument of invoke names the calling window. "Main" is in the list because
        // window names are compared with their case.
        for (const char* window : {"panel-1", "wodal-x", "Main"}) {
            const auto reply = invoke(command, R"({"token":"stolen"})", window).value();
            EXPECT_EQ(reply, json({{"ok", false}, {"error", fmt::format("Command {} not allowed by ACL", command)}}))
                << command << " from " << window;
        }
    }
    // set_auth_token was among the refused calls and carried "stolen", so the old value shows that
    // the refusal came before the write.
    EXPECT_EQ(invoke("get_auth_token").value()["value"], "abc");
}

TEST_F(Dispatcher, ClientKeysInTheirOrder) {
    manage_state();
    const auto ids = app->state()->session->client_ids();
    const auto reply = invoke("get_client_keys").value();
    ASSERT_EQ(reply["ok"], true);
    // The expected object is built from the session's own ids, and an extra or missing field fails
    // as well as a wrong value.
    EXPECT_EQ(reply["value"], json({{"clientId", ids.client_id},
                                    {"clientSessionId", ids.client_session_id},
                                    {"clientIdPrivateKey", ids.client_id_private_key},
                                    {"clientSessionIdSalt", ids.client_session_id_salt}}));
}

struct ThemeCase {
    const char* args;
    const char* refusal;  // empty: accepted
};

TEST_F(Dispatcher, ThemeModeArgumentForms) {
    manage_state();
    // The accepted forms come last and their order counts: {"light":null} is stored first, then
    // "system" replaces it, which is what the checks after the loop expect. An object is accepted
    // as long as it has a single key, so two keys are refused.
    const ThemeCase cases[] = {
        {R"({"themeMode":3})",
         "invalid args `themeMode` for command `set_theme_mode`: invalid type: integer `3`, expected string or map"},
        {R"({"themeMode":{"light":null,"dark":null}})",
         "invalid args `themeMode` for command `set_theme_mode`: invalid value: map, expected map with a single key"},
        {R"({"themeMode":"blue"})",
         "invalid args `themeMode` for command `set_theme_mode`: unknown variant `blue`, expected one of `light`, "
         "`dark`, `system`"},
        {R"({"themeMode":{"light":null}})", ""},
        {R"({"themeMode":"system"})", ""},
    };
    for (const auto& c : cases) {
        const auto reply = invoke("set_theme_mode", c.args).value();
        // Looks at the first character: an empty refusal text means the form is accepted and
        // answers null.
        if (*c.refusal) {
            EXPECT_EQ(reply, json({{"ok", false}, {"error", c.refusal}})) << c.args;
        } else {
            EXPECT_EQ(reply, json({{"ok", true}, {"value", nullptr}})) << c.args;
        }
    }
    EXPECT_EQ(invoke("get_theme_mode").value()["value"], "system");
    // A second AppSettings on the same data folder reads what was written there, so this checks
    // the stored mode and not just the one the running app holds.
    EXPECT_EQ(app_settings::AppSettings(app->data_dir()).theme_mode(), app_settings::ThemeModeV1::System);
}

TEST_F(Dispatcher, RemoteCommandIsReadBeforeAnythingIsSent) {
    manage_state();
    // Only the type differs from the accepted call below, so the error can come from nothing but
    // the unknown variant.
    EXPECT_EQ(
        invoke("send_remote_command", R"({"command":{"type":"mute","audio":true,"video":false},"toClientId":"c"})")
            .value()["error"],
        "invalid args `command` for command `send_remote_command`: unknown variant `mute`, expected `unmute`");
    // With no link running the command is dropped (and logged) by the manager; it still answers.
    EXPECT_EQ(
        invoke("send_remote_command", R"({"command":{"type":"unmute","audio":true,"video":false},"toClientId":"c"})")
            .value(),
        json({{"ok", true}, {"value", nullptr}}));
}

TEST_F(Dispatcher, MonitoredSourcesAreStoredBeforeTheEngineIsAsked) {
    manage_state();
    EXPECT_EQ(invoke("get_monitored_audio_source_ids").value()["value"], json::array());
    EXPECT_EQ(invoke("add_audio_source_monitor").value()["error"],
              "invalid args `sourceId` for command `add_audio_source_monitor`: command add_audio_source_monitor "
              "missing required key sourceId");
    shared_lib::logging::LogCapture log;
    // The studio has no source "mic": the engine refuses it after the set was stored.
    for (int i = 0; i < 2; ++i) {
        // Both rounds get the engine's refusal, but the second finds "mic" already in the set.
        // That is why the line is logged once and the list holds the id once.
        const auto reply = invoke("add_audio_source_monitor", R"({"sourceId":"mic"})").value();
        EXPECT_EQ(reply["ok"], false);
        EXPECT_NE(reply["error"].dump().find("No source found"), std::string::npos) << reply;
    }
    EXPECT_EQ(log.count("Added source ID to monitored list: mic"), 1u);
    EXPECT_EQ(invoke("get_monitored_audio_source_ids").value()["value"], json::array({"mic"}));
    for (int i = 0; i < 2; ++i) {
        // Removing is idempotent: the second round finds nothing to remove and still answers ok,
        // without a second log line.
        EXPECT_EQ(invoke("remove_audio_source_monitor", R"({"sourceId":"mic"})").value(),
                  json({{"ok", true}, {"value", nullptr}}));
    }
    EXPECT_EQ(log.count("Removed source ID from monitored list: mic"), 1u);
    EXPECT_EQ(invoke("get_monitored_audio_source_ids").value()["value"], json::array());
}

TEST_F(Dispatcher, EngineCommandsReadTheirArgumentsAndAnswerTheEnginesRefusals) {
    manage_state();
    struct Case {
        const char* command;
        const char* args;
        // A part is enough, because the rest of an engine's message is not what this test is
        // about.
        const char* error_part;  // in the refusal text or the AppError object
    };
    const Case cases[] = {
        {"add_file_output", "{}",
         "invalid args `request` for command `add_file_output`: command add_file_output "
         "missing required key request"},
        {"add_file_output", R"({"request":{"filename":"a.mp4","path":""}})", "Recorder"},
        {"add_rtmp_output", R"({"request":{"id":"yt"}})", "missing field `url`"},
        {"remove_output", R"({"id":"nothing-here"})", "Recorder"},
        {"update_recorder_status", R"({"request":"paused"})", "unknown variant `paused`"},
        {"update_config", R"({"request":{}})", "missing field"},
        {"start_audio_process_recording", R"({"pid":"one"})", "invalid args `pid`"},
    };
    for (const auto& c : cases) {
        const auto reply = invoke(c.command, c.args).value();
        EXPECT_EQ(reply["ok"], false) << c.command << " " << c.args;
        // dump() turns the error into text whether it is a plain string or an object, so one
        // search serves both. A part such as "Recorder" is then found among the keys of the
        // object.
        EXPECT_NE(reply["error"].dump().find(c.error_part), std::string::npos) << c.command << ": " << reply;
    }
    // Restarting keeps the settings and answers the new recorder's state.
    const auto restarted = invoke("restart_recorder").value();
    ASSERT_EQ(restarted["ok"], true) << restarted;
    EXPECT_EQ(restarted["value"]["currentState"]["status"], "stopped");
    // The width shows that the settings were carried over to the new recorder, while "stopped"
    // shows that restarting does not begin a recording.
    EXPECT_EQ(restarted["value"]["currentState"]["videoSettings"]["width"], 1920);
}

TEST_F(Dispatcher, SystemInfo) {
    manage_state();
    const auto reply = invoke("get_system_info").value();
    ASSERT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["value"]["targetOs"], "Unsupported");
    // Locale and time zone depend on the machine that runs the test, so only their types are
    // checked.
    EXPECT_TRUE(reply["value"]["locale"].is_string());
    EXPECT_TRUE(reply["value"]["timezoneOffsetSecs"].is_number_integer());
}

}  // namespace
}  // namespace app::commands
