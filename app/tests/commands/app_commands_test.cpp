// The window and application commands through the dispatcher: the system's
// locale and time zone as the state recorded them, the fonts of a private
// fontconfig configuration, and panel windows and focus on a private X
// server.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "app/context/application_context.hpp"
#include "graphics_engine/graphics_engine/options.hpp"
#include "support/app_fixture.hpp"
#include "support/app_support.hpp"
#include "support/end_runtime.hpp"
#include "support/on_air.hpp"
#include "support/requirements.hpp"

namespace app::commands {
namespace {

using nlohmann::json;

// Sets (or, with null, unsets) an environment variable for the life of the
// value, then puts back what was there.
class EnvVar {
public:
    // The old value is copied into a string before anything is written, because the pointer getenv
    // returns may not survive setenv or unsetenv. A variable that was unset leaves `saved_` empty,
    // which differs from one set to "".
    EnvVar(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // Values for the same name unwind in reverse order of declaration: `moved` puts "UTC-1" back
    // into TZ first, then `tz` puts back what the process had.
    ~EnvVar() {
        if (saved_)
            setenv(name_, saved_->c_str(), 1);
        else
            unsetenv(name_);
    }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    // Read again in the destructor, so the name must outlive the object; the tests pass string
    // literals.
    const char* name_;
    std::optional<std::string> saved_;
};

// One environment and the reply it should give. A null pointer leaves the variable unset, and
// `reply` is the JSON of `value` alone, without the `ok` envelope.
struct SystemCase {
    const char* name;
    // A POSIX zone string, whose sign counts hours west of Greenwich: "UTC-1" lies one hour east
    // and gives 3600, while "EST5" lies five hours west and gives -18000.
    const char* tz;
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    const char* reply;
};

class SystemInfoCommand : public app_test::AppFixture, public ::testing::WithParamInterface<SystemCase> {};

TEST_P(SystemInfoCommand, AnswersWhatTheStateRecordedAtItsStart) {
    const auto& c = GetParam();
    EnvVar tz("TZ", c.tz);
    EnvVar lc_all("LC_ALL", c.lc_all);
    EnvVar lc_messages("LC_MESSAGES", c.lc_messages);
    EnvVar lang("LANG", c.lang);
    // The state reads the environment as it starts, so the four variables have to be set before
    // this call.
    manage_state();
    EXPECT_EQ(invoke_text("get_system_info"), fmt::format(R"({{"ok":true,"value":{}}})", c.reply));
    // A later change of zone is not seen until the next start.
    EnvVar moved("TZ", "UTC-9");
    // Read afresh, "UTC-9" would give 32400 seconds, so an unchanged reply shows that the offset
    // comes from the state.
    EXPECT_EQ(invoke_text("get_system_info"), fmt::format(R"({{"ok":true,"value":{}}})", c.reply));
}

// The cases fix the precedence, LC_ALL before LC_MESSAGES before LANG, with en-US when none is
// set. The encoding goes and the underscore becomes a hyphen: "de_AT.UTF-8" answers "de-AT".
// "UTC+5:30" covers a broken hour: -(5 * 3600 + 30 * 60) = -19800.
INSTANTIATE_TEST_SUITE_P(
    ZonesAndLanguages, SystemInfoCommand,
    ::testing::Values(SystemCase{"EastOfUtcWithLang", "UTC-1", nullptr, nullptr, "de_AT.UTF-8",
                                 R"({"locale":"de-AT","targetOs":"Unsupported","timezoneOffsetSecs":3600})"},
                      SystemCase{"WestOfUtcWithoutLanguage", "EST5", nullptr, nullptr, nullptr,
                                 R"({"locale":"en-US","targetOs":"Unsupported","timezoneOffsetSecs":-18000})"},
                      SystemCase{"LcAllFirst", "UTC", "fr_CA.UTF-8", "it_IT.UTF-8", "de_DE.UTF-8",
                                 R"({"locale":"fr-CA","targetOs":"Unsupported","timezoneOffsetSecs":0})"},
                      SystemCase{"LcMessagesBeforeLang", "UTC+5:30", nullptr, "pt_BR.UTF-8", "de_DE.UTF-8",
                                 R"({"locale":"pt-BR","targetOs":"Unsupported","timezoneOffsetSecs":-19800})"}),
    [](const ::testing::TestParamInfo<SystemCase>& info) { return std::string(info.param.name); });

class HeadlessWindowCommands : public app_test::AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        // A skip or fatal failure in the base SetUp returns from that function alone, so it has to
        // be checked here before a state is built on a half-made fixture.
        if (IsSkipped() || HasFailure()) return;
        manage_state();
    }
};

struct Refusal {
    const char* command;
    const char* args;
    const char* reply;
};

// The first three cases fail while `config` is read: an object for the field it lacks, an array
// for its length, 4 where 5 are needed, and a bare string for its type. The last two have
// acceptable arguments and fail later, for want of a window system.
TEST_F(HeadlessWindowCommands, RefusalsAnswerTheirExactText) {
    const Refusal cases[] = {
        {"create_managed_window", R"({"config":{"center":true,"label":"p","url":"p.html","scrollY":false}})",
         R"({"ok":false,"error":"invalid args `config` for command `create_managed_window`: missing field `scrollX`"})"},
        {"create_managed_window", R"({"config":[true,"p","p.html",false]})",
         R"({"ok":false,"error":"invalid args `config` for command `create_managed_window`: invalid length 4, )"
         R"(expected struct ManagedWindowConfig with 5 elements"})"},
        {"create_managed_window", R"({"config":"p"})",
         R"({"ok":false,"error":"invalid args `config` for command `create_managed_window`: invalid type: string )"
         R"(\"p\", expected struct ManagedWindowConfig"})"},
        // No window system: the engine opens nothing, and nothing can be shown.
        {"create_managed_window",
         R"({"config":{"center":true,"label":"p","url":"p.html","scrollY":false,"scrollX":true}})",
         R"({"ok":false,"error":{"Graphics":{"Error":{"errorCode":"Error","errorType":"Graphics","id":"p",)"
         R"("message":"Failed to create managed window: the engine has no application"}}}})"},
        {"ensure_window_focus", "{}",
         R"({"ok":false,"error":"Failed to show window: the program has no window system to take the request"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(invoke_text(c.command, c.args), c.reply) << c.command << " " << c.args;
}

// The fonts of a configuration that lists only the files linked into it.
class SystemFonts : public app_test::AppFixture {};

// Five font files are linked into an empty folder and the configuration names just that folder, so
// the reply can be compared in full whatever the machine has installed. They make three families,
// as two differ in weight alone and two in style alone.
TEST_F(SystemFonts, ListsTheLoadedFamiliesByTheirEnglishNames) {
    const std::filesystem::path dejavu = "/usr/share/fonts/truetype/dejavu";
    const std::filesystem::path inter = "/usr/share/fonts/opentype/inter";
    const auto fonts = dir.path() / "fonts";
    std::filesystem::create_directories(fonts);
    for (const auto& file :
         {dejavu / "DejaVuSerif.ttf", dejavu / "DejaVuSansMono.ttf", dejavu / "DejaVuSansMono-Bold.ttf",
          inter / "Inter-Regular.otf", inter / "Inter-Italic.otf"}) {
        // create_symlink succeeds for a target that does not exist, so without this check a
        // missing package would look like a family lost from the reply.
        ASSERT_TRUE(std::filesystem::exists(file))
            << file << " is missing: install fonts-dejavu-core and fonts-inter (scripts/install-deps.sh)";
        std::filesystem::create_symlink(file, fonts / file.filename());
    }
    const auto config = dir.path() / "fonts.conf";
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before fontconfig opens it. The cache folder in the test's own directory keeps the user's
    // font cache out of the result.
    std::ofstream(config) << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
                          << "<fontconfig><dir>" << fonts.string() << "</dir><cachedir>"
                          << (dir.path() / "font-cache").string() << "</cachedir></fontconfig>\n";
    EnvVar fontconfig("FONTCONFIG_FILE", config.c_str());
    EnvVar lc_all("LC_ALL", nullptr);
    EnvVar lc_messages("LC_MESSAGES", nullptr);
    EnvVar lang("LANG", "en_US.UTF-8");
    manage_state();

    const auto family = [](const char* name, json weights, json styles) {
        // nlohmann::json turns a brace list of pairs that begin with a string into an object. That
        // suits the entry itself, but the names need explicit `json::array` calls: `{{"en",
        // name}}` would become the object {"en": name} instead of a list of pairs.
        return json{{"id", name},
                    {"localizedNames", json::array({json::array({"en", name})})},
                    {"weights", std::move(weights)},
                    {"styles", std::move(styles)},
                    {"stretches", json::array({"normal"})}};
    };
    // Byte order of the English names: "Sa" before "Se", upper case before lower.
    const json expected = json::array({family("DejaVu Sans Mono", {"normal", "bold"}, {"normal"}),
                                       family("DejaVu Serif", {"normal"}, {"normal"}),
                                       family("Inter", {"normal"}, {"normal", "italic"})});
    for (int call = 0; call < 2; ++call) {
        const auto reply = invoke("get_system_fonts");
        ASSERT_TRUE(reply);
        ASSERT_EQ((*reply)["ok"], true) << *reply;
        auto families = (*reply)["value"];
        // Only the order of the families is defined; the sets come in any order.
        for (auto& f : families) {
            for (const char* set : {"localizedNames", "weights", "styles", "stretches"}) {
                std::sort(f[set].begin(), f[set].end());
            }
        }
        // The expected sets are sorted too: {"normal", "bold"} becomes ["bold", "normal"] on both
        // sides. The list of families is left as it is, so its order is still checked.
        auto sorted = expected;
        for (auto& f : sorted) {
            for (const char* set : {"localizedNames", "weights", "styles", "stretches"}) {
                std::sort(f[set].begin(), f[set].end());
            }
        }
        EXPECT_EQ(families, sorted) << "call " << call;
    }
    // Keys in the written order.
    const auto text = invoke_text("get_system_fonts").value_or("");
    // With a start position of 0, rfind can match at the very beginning alone, so 0 means the text
    // has this prefix. The raw text is needed because nlohmann::json sorts its keys, which would
    // put `stretches` after `localizedNames`.
    EXPECT_EQ(text.rfind(R"({"ok":true,"value":[{"id":"DejaVu Sans Mono","localizedNames":[["en","DejaVu Sans Mono"]],)"
                         R"("weights":[)",
                         0),
              0u)
        << text;
}

// A webview application on a private X server with an empty "main" window,
// and an application state whose graphics engine opens panels in it. The
// test thread is the application's main thread: replies are awaited while
// its loop turns.
class WindowCommands : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto& why = app_test::shared_pulse_failure()) QUILLMOOR_MISSING(test_support::Component::Pulse, *why);
        if (!webview::testing::DisplayEnvironment::ensure()) {
            QUILLMOOR_MISSING(test_support::Component::X, "Xvfb could not be started");
        }
        setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
        // Without its compositing mode WebKit asks for GL strings on this
        // thread with no context of its own current, which aborts in epoxy
        // whenever it comes before the engine's thread has resolved them.
        unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
        setenv("LIBGL_ALWAYS_SOFTWARE", "true", 1);
        // The assets and access tables are handed over as pointers to fixture members, which are
        // declared before `application_` and so outlive it.
        auto made = webview::Application::create(
            {.assets = &assets_, .access = &access_, .commands = [](webview::Invocation, webview::Responder&) {
                 return false;
             }});
        ASSERT_TRUE(made) << made.error().message();
        application_ = std::move(*made);
        webview::WindowConfig main;
        main.label = "main";
        main.visible = false;
        ASSERT_TRUE(application_->open_empty_window(main));

        runtime_ = shared_lib::async::Runtime::create(2);
        auto options = app_test::test_app_options(runtime_, dir_.path(), [](std::string_view, std::string_view) {});
        options.application = application_.get();
        app_.emplace(std::move(options));
        app::GraphicsSetup graphics;
        // Setting the webview application in the headless options lets the engine open panels;
        // without one, creation ends in the refusal that HeadlessWindowCommands expects.
        graphics.options = [application = application_.get()](app::GraphicsSetup::StudioView studio) {
            auto options = app_test::headless_options(std::move(studio), nullptr, {}, 1920, 1080);
            if (options) options->app = application;
            return options;
        };
        auto built = boost::asio::co_spawn(runtime_->executor(), app::AppState::create(*app_, std::move(graphics)),
                                           boost::asio::use_future);
        // A zero wait polls the future without blocking. A plain get() would stop the main loop,
        // and a step of the start that needs this thread could never finish.
        ASSERT_TRUE(webview::testing::spin_until(
            [&] { return built.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        auto state = built.get();
        if (!state) QUILLMOOR_MISSING(test_support::Component::Gpu, state.error().message());
        ASSERT_TRUE(app_->manage(*state));
    }

    // gtest runs this even when SetUp stopped early, hence the test of `app_`. The state is torn
    // down while the handle is alive, then the handle goes, then the runtime, and the stores are
    // forgotten last.
    void TearDown() override {
        if (app_) {
            if (auto state = app_->close_registry()) app_test::tear_down(*state, *app_);
            app_.reset();
        }
        test_support::end_runtime(runtime_);
        app::store::forget_open_stores();
    }

    // The reply message; the main loop turns until it comes.
    json call(const std::string& command, const std::string& args = "{}", const std::string& window = "main") {
        auto [responder, reply] = app_test::awaited_reply(command);
        webview::Invocation invocation{
            .command = command, .args = args, .window_label = window, .webview_label = window};
        EXPECT_TRUE(commands::dispatch(*app_, std::move(invocation), responder)) << command;
        if (!webview::testing::spin_until(
                [&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; })) {
            return "no reply";
        }
        return json::parse(reply.get());
    }

    std::size_t windows_labelled(const std::string& label) const {
        const auto labels = application_->window_labels();
        return static_cast<std::size_t>(std::count(labels.begin(), labels.end(), label));
    }

    webview::assets::EmbeddedAssets assets_ = app::context::embedded_assets();
    webview::acl::AccessTables access_;
    std::unique_ptr<webview::Application> application_;
    test_support::TempDir dir_;
    shared_lib::async::RuntimeHandle runtime_;
    std::optional<app::AppHandle> app_;
};

// The label "panel" yields windows labelled `window-panel-ui` and `wodal-panel`. A second call
// with the same label must repeat the first reply, id included, and leave one of each.
TEST_F(WindowCommands, APanelOpensOncePerLabelInTheStoredThemeMode) {
    const json config = {
        {"center", true}, {"label", "panel"}, {"url", "panel.html"}, {"scrollY", false}, {"scrollX", true}};
    const auto first = call("create_managed_window", json({{"config", config}}).dump());
    ASSERT_EQ(first["ok"], true) << first;
    // A version 4 UUID has 4 as the first digit of its third group and 8, 9, a or b as the first
    // of its fourth.
    const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(first["value"].get<std::string>(), uuid_v4)) << first;
    EXPECT_EQ(call("create_managed_window", json({{"config", config}}).dump()), first);
    EXPECT_EQ(windows_labelled("window-panel-ui"), 1u);
    EXPECT_EQ(windows_labelled("wodal-panel"), 1u);

    // The mode stored just before applies; the positional form reads in the
    // same order as the keys.
    ASSERT_EQ(call("set_theme_mode", R"({"themeMode":"light"})")["ok"], true);
    const auto lit = call("create_managed_window", R"({"config":[true,"lit","panel.html",false,true]})");
    ASSERT_EQ(lit["ok"], true) << lit;
    EXPECT_NE(lit["value"], first["value"]);
    EXPECT_EQ(application_->window_theme("wodal-lit").value(), webview::Theme::Light);
    ASSERT_EQ(call("set_theme_mode", R"({"themeMode":"dark"})")["ok"], true);
    ASSERT_EQ(call("create_managed_window", R"({"config":[false,"dim","panel.html",false,false]})")["ok"], true);
    EXPECT_EQ(application_->window_theme("wodal-dim").value(), webview::Theme::Dark);
}

TEST_F(WindowCommands, FocusShowsTheCallingWindowAndFocusesItTwice) {
    ASSERT_FALSE(application_->is_window_visible("main").value());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(call("ensure_window_focus"), json({{"ok", true}, {"value", nullptr}}));
    // A lower bound alone, on a clock that cannot be set back: a slow machine can lengthen the
    // trip through the dispatcher but not break the test.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(50));
    EXPECT_TRUE(application_->is_window_visible("main").value());

    // A window that has gone is not used.
    EXPECT_EQ(call("ensure_window_focus", "{}", "gone"),
              json({{"ok", false}, {"error", "Failed to show window: Window `gone` not found"}}));
}

}  // namespace
}  // namespace app::commands
