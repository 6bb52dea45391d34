#include <gtest/gtest.h>

#include <gdk/gdk.h>
#include <glib.h>

#include <cstdlib>
#include <deque>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/brotli.hpp"
#include "support/app_support.hpp"
#include "webview/application.hpp"
#include "webview/window_label.hpp"

namespace webview {
namespace {

using testing::brotli;
using nlohmann::json;
using namespace std::chrono_literals;

using testing::DisplayEnvironment;

const auto* const kDisplayEnvironment = ::testing::AddGlobalTestEnvironment(new DisplayEnvironment);

constexpr std::string_view kPolicy = "default-src 'self' 'unsafe-inline' quillmoor:";

// An application with one small site, tables that let "main" and "wodal-*"
// call "plugin:window|close" and keep "get_auth_token" for "main", and a
// command handler whose commands answer in each reply form.
class WebviewApplication : public ::testing::Test {
protected:
    void SetUp() override {
        if (!DisplayEnvironment::ensure()) {
            if (const char* ci = std::getenv("CI"); ci && std::string_view(ci) == "true") {
                FAIL() << "Xvfb could not be started";
            }
            GTEST_SKIP() << "Xvfb could not be started";
        }
        // Containers rarely allow WebKit's sandbox; software GL under Xvfb.
        setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
        setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
        setenv("LIBGL_ALWAYS_SOFTWARE", "true", 1);

        streams_.push_back(brotli("<!doctype html><html><head><title>Home</title></head><body>home</body></html>"));
        table_.push_back({"/index.html", streams_.back()});
        streams_.push_back(brotli("\"use strict\";"));
        table_.push_back({"/main.js", streams_.back()});
        assets_.emplace(table_, std::vector<assets::CspHash>{{assets::CspHash::Kind::Script, "'sha256-every'"}},
                        std::map<std::string, std::vector<assets::CspHash>, std::less<>>{});
        const acl::CommandGrant grant{.windows = {acl::Glob("main"), acl::Glob("wodal-*")}};
        for (const char* key : {"plugin:window|close", "plugin:event|listen", "plugin:event|unlisten",
                                "plugin:event|emit", "plugin:event|emit_to"}) {
            tables_.allowed[key] = {grant};
        }
        tables_.restricted_commands["get_auth_token"] = {acl::Glob("main")};

        auto app = Application::create({.assets = &*assets_,
                                         .access = &tables_,
                                         .serving = {.content_security_policy = std::string(kPolicy),
                                                     .fixed_directives = {"style-src"}},
                                         .commands = [this](Invocation call, Responder& responder) {
                                             return handle(std::move(call), responder);
                                         }});
        ASSERT_TRUE(app) << app.error().message();
        app_ = std::move(*app);
        app_->on_page_loaded([this](std::string_view label, std::string_view uri) {
            loaded_.emplace_back(std::string(label), std::string(uri));
        });
    }

    void TearDown() override {
        app_.reset();
        for (auto& worker : workers_) worker.join();
    }

    bool handle(Invocation call, Responder& responder) {
        calls_.push_back(call.command + " from " + call.window_label);
        if (call.command == "echo") {
            responder.resolve(call.args);
        } else if (call.command == "get_auth_token") {
            responder.resolve("\"token\"");
        } else if (call.command == "fail") {
            responder.reject(shared_lib::errors::application::create_generic_error(shared_lib::ErrorCode::NotFound,
                                                                                  "Scene not found", "scene-1"));
        } else if (call.command == "text") {
            responder.reject_text("Failed to focus window");
        } else if (call.command == "later") {
            // Answered from a task thread; the reply crosses to the main thread.
            workers_.emplace_back([responder = std::move(responder)]() mutable { responder.resolve("[4,2]"); });
        } else if (call.command == "hold") {
            held_.emplace(std::move(responder));
        } else {
            return false;
        }
        return true;
    }

    void spin_until(const std::function<bool()>& done) { testing::spin_until(done); }

    void open_and_load(std::string label) {
        ASSERT_TRUE(app_->open_window({.label = label, .url = "index.html", .visible = true}));
        wait_for_load(label);
    }

    void wait_for_load(const std::string& label) {
        spin_until([&] {
            return std::ranges::any_of(loaded_, [&](const auto& entry) { return entry.first == label; });
        });
        std::erase_if(loaded_, [&](const auto& entry) { return entry.first == label; });
    }

    json script(const std::string& label, std::string_view body) { return testing::script(*app_, label, body); }

    std::deque<std::vector<std::uint8_t>> streams_;
    std::vector<assets::EmbeddedAsset> table_;
    std::optional<assets::EmbeddedAssets> assets_;
    acl::AccessTables tables_;
    std::unique_ptr<Application> app_;
    std::vector<std::pair<std::string, std::string>> loaded_;
    std::vector<std::string> calls_;
    std::vector<std::thread> workers_;
    std::optional<Responder> held_;
};

TEST_F(WebviewApplication, ServesTheAppSchemeWithItsPolicy) {
    open_and_load("main");
    EXPECT_EQ(app_->page_uri("main").value(), "quillmoor://localhost/index.html");
    EXPECT_EQ(app_->window_labels(), std::vector<std::string>{"main"});
    const auto page = script("main", R"js(
        const response = await fetch("/studio/route");
        const script = await fetch("/main.js");
        return { title: document.title, body: await response.text(),
                 csp: response.headers.get("Content-Security-Policy"),
                 type: script.headers.get("Content-Type") };
    )js");
    EXPECT_EQ(page["title"], "Home");
    EXPECT_NE(page["body"].get<std::string>().find("home"), std::string::npos);
    EXPECT_EQ(page["csp"], std::string(kPolicy) + "; script-src 'self' 'sha256-every'");
    EXPECT_EQ(page["type"], "text/javascript");
}

TEST_F(WebviewApplication, InvokeAnswersInEachReplyForm) {
    open_and_load("main");
    const auto out = script("main", R"js(
        const q = window.__QUILLMOOR__;
        const settle = (p) => p.then((value) => ({ value }), (error) => ({ error }));
        return {
          echo: await settle(q.invoke("echo", { a: [1, "x"], b: null })),
          fail: await settle(q.invoke("fail")),
          text: await settle(q.invoke("text", {})),
          later: await settle(q.invoke("later")),
          missing: await settle(q.invoke("missing")),
          badArgs: await settle(q.invoke("echo", [1])),
          acl: await settle(q.invoke("plugin:os|platform")),
        };
    )js");
    EXPECT_EQ(out["echo"], json::parse(R"({"value": {"a": [1, "x"], "b": null}})"));
    EXPECT_EQ(out["fail"],
              json::parse(R"({"error": {"Generic": {"NotFound": {"errorCode": "NotFound", "errorType": "Application",
                             "id": "scene-1", "message": "Scene not found"}}}})"))
        << out["fail"].dump();
    EXPECT_EQ(out["text"], json::parse(R"({"error": "Failed to focus window"})"));
    EXPECT_EQ(out["later"], json::parse(R"({"value": [4, 2]})"));
    EXPECT_EQ(out["missing"], json::parse(R"({"error": "Command missing not found"})"));
    EXPECT_EQ(out["badArgs"]["error"], "invalid args for command `echo`: expected an object");
    EXPECT_EQ(out["acl"], json::parse(R"({"error": "Command plugin:os|platform not allowed by ACL"})"));
    EXPECT_EQ(calls_, (std::vector<std::string>{"echo from main", "fail from main", "text from main",
                                                 "later from main", "missing from main"}));
}

TEST_F(WebviewApplication, EachWindowCallsWithinItsOwnPermissions) {
    open_and_load("main");
    open_and_load("wodal-6650a1f2");
    open_and_load("window-6650a1f2");
    constexpr std::string_view body = R"js(
        const settle = (p) => p.then((value) => ({ value }), (error) => ({ error }));
        return { token: await settle(window.__QUILLMOOR__.invoke("get_auth_token")),
                 close: await settle(window.__QUILLMOOR__.invoke("plugin:window|close")) };
    )js";
    const auto main = script("main", body);
    EXPECT_EQ(main["token"], json::parse(R"({"value": "token"})"));
    // The layer does not implement window commands yet; passing the check
    // reaches the handler, which does not know it.
    EXPECT_EQ(main["close"], json::parse(R"({"error": "Command plugin:window|close not found"})"));
    const auto wodal = script("wodal-6650a1f2", body);
    EXPECT_EQ(wodal["token"], json::parse(R"({"error": "Command get_auth_token not allowed by ACL"})"));
    EXPECT_EQ(wodal["close"], json::parse(R"({"error": "Command plugin:window|close not found"})"));
    const auto window = script("window-6650a1f2", body);
    EXPECT_EQ(window["close"], json::parse(R"({"error": "Command plugin:window|close not allowed by ACL"})"));
    EXPECT_EQ(std::ranges::count(calls_, "get_auth_token from main"), 1);
    EXPECT_EQ(std::ranges::count(calls_, "get_auth_token from wodal-6650a1f2"), 0);
}

TEST_F(WebviewApplication, EventsTravelBothWays) {
    open_and_load("main");
    open_and_load("wodal-1");
    for (const char* label : {"main", "wodal-1"}) {
        script(label, R"js(
            window.received = new Promise((resolve) => { window.receive = resolve; });
            await window.__QUILLMOOR__.listen("studio", (e) => window.receive(e));
            return null;
        )js");
    }
    ASSERT_TRUE(app_->emit_to("wodal-1", "studio", R"({"scene":"b"})"));
    EXPECT_EQ(script("wodal-1", "return await window.received;"),
              json::parse(R"({"event": "studio", "payload": {"scene": "b"}})"));
    ASSERT_TRUE(app_->emit("studio", R"({"scene":"a"})"));
    EXPECT_EQ(script("main", "return await window.received;"),
              json::parse(R"({"event": "studio", "payload": {"scene": "a"}})"));
    EXPECT_FALSE(app_->emit("studio", "{not json"));

    std::vector<Event> heard;
    const auto id = app_->listen("ping", [&](const Event& event) { heard.push_back(event); });
    script("wodal-1", R"js(await window.__QUILLMOOR__.emit("ping", { n: 1 }); return null;)js");
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].name, "ping");
    EXPECT_EQ(json::parse(heard[0].payload), json::parse(R"({"n": 1})"));
    EXPECT_EQ(heard[0].source_label, "wodal-1");
    app_->unlisten(id);
    script("main", R"js(await window.__QUILLMOOR__.emit("ping", 2); return null;)js");
    EXPECT_EQ(heard.size(), 1u);
}

TEST_F(WebviewApplication, PagesThatAreNotOursGetNoIpc) {
    open_and_load("main");
    constexpr std::string_view body = R"js(
        const reply = await window.webkit.messageHandlers.quillmoor.postMessage(["echo", "{}"]);
        return { bridge: typeof window.__QUILLMOOR__, reply: JSON.parse(reply) };
    )js";
    for (const char* uri : {"quillmoor://elsewhere/index.html", "data:text/html,<p>outside</p>"}) {
        ASSERT_TRUE(app_->navigate("main", uri));
        wait_for_load("main");
        EXPECT_EQ(app_->page_uri("main").value(), uri);
        const auto out = script("main", body);
        EXPECT_EQ(out["reply"], json::parse(R"({"ok": false, "error": "Command echo not allowed by ACL"})")) << uri;
    }
    EXPECT_TRUE(calls_.empty());
}

TEST_F(WebviewApplication, TearDownWhileOtherThreadsStillAnswerAndPost) {
    open_and_load("main");
    script("main", R"js(window.__QUILLMOOR__.invoke("hold"); return null;)js");
    spin_until([&] { return held_.has_value(); });
    std::atomic<bool> stop{false};
    std::atomic<int> posted{0};
    Application* app = app_.get();
    std::thread poster([&] {
        while (!stop && app->post([&] { ++posted; })) {
        }
    });
    spin_until([&] { return posted > 100; });
    stop = true;
    poster.join();
    // A task thread answers while the application goes: either the answer
    // lands first or the post is refused; neither waits on the other.
    std::atomic<bool> go{false};
    std::thread answerer([&go, late = std::move(*held_)]() mutable {
        while (!go) std::this_thread::yield();
        late.resolve("1");
    });
    held_.reset();
    go = true;
    app_.reset();
    answerer.join();
}

}  // namespace
}  // namespace webview
