/*
 * Drives a real Application on a display, with pages in WebKit's own processes. A page script
 * calls invoke, the access tables admit or refuse the call, and an admitted one either is answered
 * by the application's own window, webview and event commands or reaches the fixture's handle(),
 * which records it. The loopback tests send the same calls over a WebSocket. Replies, loads and
 * events need the main loop to turn, so tests spin it until a condition holds. The fixture owns
 * the assets and tables the application points to and must outlive it.
 */
#include <gtest/gtest.h>

#include <gdk/gdk.h>
#include <glib.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "shared_lib/logging/log.hpp"
#include "support/app_support.hpp"
#include "support/brotli.hpp"
#include "support/child_processes.hpp"
#include "support/display.hpp"
#include "support/loopback_client.hpp"
#include "support/main_loop.hpp"
#include "webview/application.hpp"
#include "webview/window_label.hpp"

namespace webview {
namespace {

using nlohmann::json;
using testing::brotli;
using namespace std::chrono_literals;

using testing::DisplayEnvironment;

// It has no script-src of its own: the policy test expects one to be appended, holding 'self' and
// the hash handed to the assets.
constexpr std::string_view kPolicy = "default-src 'self' 'unsafe-inline' quillmoor:";

// An application with one small site, tables that let "main" and "wodal-*"
// call the window and event commands the tests use and keep
// "get_auth_token" for "main", and a
// command handler whose commands answer in each reply form.
class WebviewApplication : public ::testing::Test {
protected:
    // Builds the application anew for each test. A failure or skip in here keeps the test body
    // from running, though TearDown still runs and then finds app_ empty.
    void SetUp() override {
        // A machine without a display skips these tests, but on CI that would hide them all, so
        // there it counts as a failure.
        if (!DisplayEnvironment::ensure()) {
            if (const char* ci = std::getenv("CI"); ci && std::string_view(ci) == "true") {
                FAIL() << "Xvfb could not be started";
            }
            GTEST_SKIP() << "Xvfb could not be started";
        }
        // Containers rarely allow WebKit's sandbox; software GL under Xvfb.
        setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
        // The environment is set before Application::create, because processes started later
        // inherit it. The last argument makes setenv replace a value that is already there.
        setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
        setenv("LIBGL_ALWAYS_SOFTWARE", "true", 1);

        streams_.push_back(brotli("<!doctype html><html><head><title>Home</title></head><body>home</body></html>"));
        table_.push_back({"/index.html", streams_.back()});
        streams_.push_back(brotli("\"use strict\";"));
        table_.push_back({"/main.js", streams_.back()});
        // A page that tries every way into IPC and tells its parent how far
        // it got.
        streams_.push_back(brotli(R"(<!doctype html><html><body><script src="/frame.js"></script></body></html>)"));
        table_.push_back({"/frame.html", streams_.back()});
        streams_.push_back(brotli(R"js((async () => {
            const out = {};
            const handlers = window.webkit && window.webkit.messageHandlers;
            out.handler = typeof (handlers && handlers.quillmoor);
            try {
                out.reply = await handlers.quillmoor.postMessage(["echo", "{}"]);
            } catch (error) {
                out.direct = "refused";
            }
            try {
                out.reply = await window.parent.__QUILLMOOR__.invoke("echo", {});
            } catch (error) {
                out.parent = "refused";
            }
            window.parent.postMessage(JSON.stringify(out), "*");
        })();)js"));
        table_.push_back({"/frame.js", streams_.back()});
        // Emplaced only now, when table_ is complete. The one script hash is the value the policy
        // test looks for, and the empty map adds no hashes for particular paths.
        assets_.emplace(table_, std::vector<assets::CspHash>{{assets::CspHash::Kind::Script, "'sha256-every'"}},
                        std::map<std::string, std::vector<assets::CspHash>, std::less<>>{});
        // One grant serves all the keys below. "window-6650a1f2" matches neither pattern, and
        // plugin:os|platform is left out of the list, which gives the tests a refused window and a
        // refused command.
        const acl::CommandGrant grant{.windows = {acl::Glob("main"), acl::Glob("wodal-*")}};
        for (const char* key : {"plugin:window|close",
                                "plugin:window|is_visible",
                                "plugin:window|title",
                                "plugin:window|set_title",
                                "plugin:window|inner_size",
                                "plugin:window|set_size",
                                "plugin:window|set_position",
                                "plugin:window|outer_position",
                                "plugin:window|hide",
                                "plugin:window|show",
                                "plugin:window|get_all_windows",
                                "plugin:window|scale_factor",
                                "plugin:window|available_monitors",
                                "plugin:window|monitor_from_point",
                                "plugin:window|start_resize_dragging",
                                "plugin:webview|create_webview_window",
                                "plugin:event|listen",
                                "plugin:event|unlisten",
                                "plugin:event|emit",
                                "plugin:event|emit_to"}) {
            tables_.allowed[key] = {grant};
        }
        tables_.restricted_commands["get_auth_token"] = {acl::Glob("main")};

        // The application receives addresses of fixture members and a handler that captures this.
        // Port 0 lets the system choose a free port, which tests read back through
        // loopback_endpoint. The queue bound is 1 << 20 bytes, 1 MiB, which the test of a slow
        // client overruns.
        auto app = Application::create(
            {.assets = &*assets_,
             .access = &tables_,
             .serving = {.content_security_policy = std::string(kPolicy), .fixed_directives = {"style-src"}},
             .commands = [this](Invocation call, Responder& responder) { return handle(std::move(call), responder); },
             .loopback = {.enabled = true, .port = 0, .max_queued_bytes = 1 << 20},
             .window_icon = &icon_});
        ASSERT_TRUE(app) << app.error().message();
        app_ = std::move(*app);
        // Collects finished loads for wait_for_load, which takes them out again.
        app_->on_page_loaded([this](std::string_view label, std::string_view uri) {
            loaded_.emplace_back(std::string(label), std::string(uri));
        });
    }

    // The application goes first, while the members it points to still exist. The workers are
    // joined afterwards, because destroying a std::thread that is still joinable ends the process.
    void TearDown() override {
        app_.reset();
        for (auto& worker : workers_) worker.join();
    }

    // Stands in for the program's commands. Each call is recorded before it is looked at, so
    // calls_ tells which calls passed the access check and argument parsing, even those with an
    // unknown name. Returning true means the responder has been dealt with or will be later.
    bool handle(Invocation call, Responder& responder) {
        calls_.push_back(call.command + " from " + call.window_label);
        if (call.command == "echo") {
            responder.resolve(call.args);
        } else if (call.command == "get_auth_token") {
            // The reply is JSON text, so a string needs its own quotes; the page receives the bare
            // word token.
            responder.resolve("\"token\"");
        } else if (call.command == "fail") {
            // An application error reaches the page as a structured object, while reject_text
            // below arrives as a plain string.
            responder.reject(shared_lib::errors::application::create_generic_error(shared_lib::ErrorCode::NotFound,
                                                                                   "Scene not found", "scene-1"));
        } else if (call.command == "text") {
            responder.reject_text("Failed to focus window");
        } else if (call.command == "later") {
            // Answered from a task thread; the reply crosses to the main thread.
            workers_.emplace_back([responder = std::move(responder)]() mutable { responder.resolve("[4,2]"); });
        } else if (call.command == "hold") {
            // Keeps the call unanswered until a test takes the responder out and replies.
            held_.emplace(std::move(responder));
        } else {
            // Leaves the answer to the application, which rejects the call with "Command missing
            // not found" for the name missing.
            return false;
        }
        return true;
    }

    // Runs the main loop until `done` holds, failing after a generous limit.
    void spin_until(const std::function<bool()>& done) { ASSERT_TRUE(testing::spin_until(done)) << "timed out"; }

    // Returns once the page has loaded, with its load entry already used up, so a test can wait
    // for the next load of the same window.
    void open_and_load(std::string label) {
        ASSERT_TRUE(app_->open_window({.label = label, .url = "index.html", .visible = true}));
        wait_for_load(label);
    }

    // Counts a load that finished before the wait began as well. The entries of this label are
    // then erased; left in place, they would let a second wait return at once on the old load.
    void wait_for_load(const std::string& label) {
        spin_until(
            [&] { return std::ranges::any_of(loaded_, [&](const auto& entry) { return entry.first == label; }); });
        std::erase_if(loaded_, [&](const auto& entry) { return entry.first == label; });
    }

    json script(const std::string& label, std::string_view body) { return testing::script(*app_, label, body); }

    // A deque, because pushing at its back leaves references to earlier elements valid, which a
    // growing vector does not. table_ is given each stream while more are still to come.
    std::deque<std::vector<std::uint8_t>> streams_;
    std::vector<assets::EmbeddedAsset> table_;
    std::optional<assets::EmbeddedAssets> assets_;
    acl::AccessTables tables_;
    // Two by two pixels of four bytes each make the 16 bytes the size calls for.
    const WindowIcon icon_{.width = 2, .height = 2, .rgba = std::vector<std::uint8_t>(16, 0xff)};
    std::unique_ptr<Application> app_;
    std::vector<std::pair<std::string, std::string>> loaded_;
    // Entries read "echo from main": the command and the label of the window it was called from.
    std::vector<std::string> calls_;
    // Threads started by the "later" command, joined in TearDown.
    std::vector<std::thread> workers_;
    std::optional<Responder> held_;
};

// Loads the page over the app's scheme and inspects the headers from inside it, since fetch sees
// what the scheme handler sent.
TEST_F(WebviewApplication, ServesTheAppSchemeWithItsPolicy) {
    open_and_load("main");
    EXPECT_EQ(app_->page_uri("main").value(), "quillmoor://localhost/index.html");
    EXPECT_EQ(app_->window_labels(), std::vector<std::string>{"main"});
    // No asset is called /studio/route, yet the body must contain the home page: unknown paths
    // fall back to it, which lets the interface's own routes be loaded directly.
    const auto page = script("main", R"js(
        const response = await fetch("/studio/route");
        const script = await fetch("/main.js");
        return { title: document.title, body: await response.text(),
                 csp: response.headers.get("Content-Security-Policy"),
                 type: script.headers.get("Content-Type") };
    )js");
    EXPECT_EQ(page["title"], "Home");
    EXPECT_NE(page["body"].get<std::string>().find("home"), std::string::npos);
    // The configured policy comes first and unchanged, then the script-src made from the assets'
    // hash.
    EXPECT_EQ(page["csp"], std::string(kPolicy) + "; script-src 'self' 'sha256-every'");
    EXPECT_EQ(page["type"], "text/javascript");
}

// Settles the calls one after another, turning a rejection into an error field, so one script can
// report successes and refusals together and the order in calls_ is fixed.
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
    // An array is refused before the handler is asked, so calls_ below holds only one echo. The
    // call stopped by the access check is missing there too.
    EXPECT_EQ(out["badArgs"]["error"], "invalid args for command `echo`: expected an object");
    EXPECT_EQ(out["acl"], json::parse(R"({"error": "Command plugin:os|platform not allowed by ACL"})"));
    EXPECT_EQ(calls_, (std::vector<std::string>{"echo from main", "fail from main", "text from main", "later from main",
                                                "missing from main"}));
}

// Puts the same two calls to three windows: main may do both, the wodal window only the visibility
// query, and window-6650a1f2, which no pattern matches, not even that.
TEST_F(WebviewApplication, EachWindowCallsWithinItsOwnPermissions) {
    open_and_load("main");
    open_and_load("wodal-6650a1f2");
    open_and_load("window-6650a1f2");
    constexpr std::string_view body = R"js(
        const settle = (p) => p.then((value) => ({ value }), (error) => ({ error }));
        return { token: await settle(window.__QUILLMOOR__.invoke("get_auth_token")),
                 visible: await settle(window.__QUILLMOOR__.invoke("plugin:window|is_visible")) };
    )js";
    const auto main = script("main", body);
    EXPECT_EQ(main["token"], json::parse(R"({"value": "token"})"));
    EXPECT_EQ(main["visible"], json::parse(R"({"value": true})"));
    const auto wodal = script("wodal-6650a1f2", body);
    EXPECT_EQ(wodal["token"], json::parse(R"({"error": "Command get_auth_token not allowed by ACL"})"));
    EXPECT_EQ(wodal["visible"], json::parse(R"({"value": true})"));
    const auto window = script("window-6650a1f2", body);
    EXPECT_EQ(window["visible"], json::parse(R"({"error": "Command plugin:window|is_visible not allowed by ACL"})"));
    // The refused call must not merely get an error back; it must never have reached the handler.
    EXPECT_EQ(std::ranges::count(calls_, "get_auth_token from main"), 1);
    EXPECT_EQ(std::ranges::count(calls_, "get_auth_token from wodal-6650a1f2"), 0);
}

TEST_F(WebviewApplication, EventsTravelBothWays) {
    open_and_load("main");
    open_and_load("wodal-1");
    // The promise and its resolver live on window, so they outlast the script that made them. An
    // event that arrives before the next script asks is kept in the settled promise.
    for (const char* label : {"main", "wodal-1"}) {
        script(label, R"js(
            window.received = new Promise((resolve) => { window.receive = resolve; });
            await window.__QUILLMOOR__.listen("studio", (e) => window.receive(e));
            return null;
        )js");
    }
    // Sent to one window first. A promise keeps its first value, so when main later reports scene
    // "a" and not "b", this event did not reach it.
    ASSERT_TRUE(app_->emit_to("wodal-1", "studio", R"({"scene":"b"})"));
    EXPECT_EQ(script("wodal-1", "return await window.received;"),
              json::parse(R"({"event": "studio", "payload": {"scene": "b"}})"));
    ASSERT_TRUE(app_->emit("studio", R"({"scene":"a"})"));
    EXPECT_EQ(script("main", "return await window.received;"),
              json::parse(R"({"event": "studio", "payload": {"scene": "a"}})"));
    // The payload has to be JSON; anything else is refused and not sent.
    EXPECT_FALSE(app_->emit("studio", "{not json"));

    std::vector<Event> heard;
    // Native listeners hear what pages emit, along with the label of the sending window. The
    // script awaits its emit, and heard is checked straight after without more spinning, so
    // delivery must be done by then.
    const auto id = app_->listen("ping", [&](const Event& event) { heard.push_back(event); });
    script("wodal-1", R"js(await window.__QUILLMOOR__.emit("ping", { n: 1 }); return null;)js");
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].name, "ping");
    EXPECT_EQ(json::parse(heard[0].payload), json::parse(R"({"n": 1})"));
    EXPECT_EQ(heard[0].source_label, "wodal-1");
    // After this the second ping, sent from main, must leave the count at one.
    app_->unlisten(id);
    script("main", R"js(await window.__QUILLMOOR__.emit("ping", 2); return null;)js");
    EXPECT_EQ(heard.size(), 1u);
}

// Here the program itself sends the window elsewhere, which navigate allows, and the page found
// there must be cut off from the commands.
TEST_F(WebviewApplication, PagesThatAreNotOursGetNoIpc) {
    open_and_load("main");
    // Such a page still finds __QUILLMOOR__, but no message handler behind it, and its invoke
    // rejects with the wording of the access check.
    constexpr std::string_view body = R"js(
        const reply = await window.__QUILLMOOR__.invoke("echo", {}).then((value) => ({ value }), (error) => ({ error }));
        return { handler: typeof (window.webkit && window.webkit.messageHandlers.quillmoor), reply };
    )js";
    // The first address shares the app's scheme and differs only in its host, so comparing schemes
    // would not be enough.
    for (const char* uri : {"quillmoor://elsewhere/index.html", "data:text/html,<p>outside</p>"}) {
        ASSERT_TRUE(app_->navigate("main", uri));
        wait_for_load("main");
        EXPECT_EQ(app_->page_uri("main").value(), uri);
        const auto out = script("main", body);
        EXPECT_EQ(out,
                  json::parse(R"({"handler": "undefined", "reply": {"error": "Command echo not allowed by ACL"}})"))
            << uri;
    }
    EXPECT_TRUE(calls_.empty());
}

// The counterpart to navigate: when the page itself sets location.href to a foreign address, the
// move is blocked, logged, and the page stays in working order.
TEST_F(WebviewApplication, APageCannotTakeItsWindowAwayFromTheApp) {
    open_and_load("main");
    shared_lib::logging::LogCapture capture;
    const std::string leaving[] = {"quillmoor://elsewhere/index.html", "https://example.invalid/page?token=1"};
    for (const auto& uri : leaving) {
        // Without clearing, the message logged for the first address would satisfy the wait for
        // the second.
        capture.clear();
        // Dumping the address as JSON adds the quotes and escapes that make it a valid JavaScript
        // string literal.
        script("main", fmt::format("location.href = {}; return null;", json(uri).dump()));
        // A failed ASSERT inside spin_until returns only from that helper, so this wrapper is what
        // stops the test on a timeout.
        ASSERT_NO_FATAL_FAILURE(spin_until([&] { return capture.contains("may not leave the app"); })) << uri;
        // Still our page, which still reaches the program.
        EXPECT_EQ(script("main", R"js(return location.href + " " + document.title;)js"),
                  "quillmoor://localhost/index.html Home")
            << uri;
        EXPECT_EQ(script("main", R"js(return await window.__QUILLMOOR__.invoke("echo", { n: 1 });)js"),
                  json::parse(R"({"n": 1})"))
            << uri;
    }
    // open_and_load has already taken out the first load, so any entry here would mean that some
    // page finished loading after all.
    EXPECT_TRUE(loaded_.empty());
    EXPECT_EQ(calls_.size(), std::size(leaving));
}

TEST_F(WebviewApplication, APageThatIsNotOursGetsNoIpcWhileItsWindowLoadsOneOfOurs) {
    open_and_load("main");
    ASSERT_TRUE(app_->navigate("main", "data:text/html,<title>outside</title>"));
    wait_for_load("main");
    // The page calls, and before its call arrives the window is asked for
    // our page: the view's address is already ours, the caller is not.
    std::optional<shared_lib::AppResult<std::string>> outside;
    // The result may never come, because the page that runs the script is being replaced. That is
    // why it goes into an optional, which stays empty in that case.
    app_->run_script("main", R"js(return await window.__QUILLMOOR__.invoke("echo", { from: document.title });)js",
                     [&](shared_lib::AppResult<std::string> result) { outside = std::move(result); });
    ASSERT_TRUE(app_->navigate("main", "quillmoor://localhost/index.html"));
    wait_for_load("main");
    EXPECT_EQ(script("main", R"js(return await window.__QUILLMOOR__.invoke("echo", { from: document.title });)js"),
              json::parse(R"({"from": "Home"})"));
    // The one recorded echo is the home page's own, made after its load.
    EXPECT_EQ(calls_, std::vector<std::string>{"echo from main"});
    // No result and an error are both acceptable; only a value would mean the outside page got
    // through.
    if (outside && *outside) ADD_FAILURE() << "the other page was answered: " << **outside;
}

// The foreign page sits in a frame while the window itself stays ours, so looking at the window's
// address alone would let it in.
TEST_F(WebviewApplication, FramesOfOtherOriginsInsideOurPageGetNoIpc) {
    open_and_load("main");
    // The message listener is installed before the frame is attached, so the frame's report cannot
    // be missed.
    const auto out = script("main", R"js(
        const report = new Promise((resolve) => window.addEventListener("message", (e) => resolve(JSON.parse(e.data))));
        const frame = document.createElement("iframe");
        frame.src = "quillmoor://elsewhere/frame.html";
        document.body.appendChild(frame);
        return { frame: await report, own: await window.__QUILLMOOR__.invoke("echo", { own: true }) };
    )js");
    // The frame tries its own message handler and then the parent's bridge. A reply field would
    // appear here if either had answered.
    EXPECT_EQ(out["frame"], json::parse(R"({"handler": "undefined", "direct": "refused", "parent": "refused"})"));
    EXPECT_EQ(out["own"], json::parse(R"({"own": true})"));
    EXPECT_EQ(calls_, std::vector<std::string>{"echo from main"});
}

TEST_F(WebviewApplication, APageWhoseWebProcessDiesIsLoadedAgainAndCallsTheProgram) {
    open_and_load("main");
    // The page moved on by itself, as the interface does when it routes.
    EXPECT_EQ(script("main", R"js(history.pushState({}, "", "/studio"); return location.href;)js"),
              "quillmoor://localhost/studio");
    // WebKit names its page processes so; killed as a crash would end them.
    const auto killed = test_support::running_children("WebKitWebProces");
    // The name above is cut to 15 characters, as long as Linux lets a process name be. With an
    // empty list nothing would be killed and the reload awaited below would not come.
    ASSERT_FALSE(killed.empty());
    // SIGKILL cannot be caught, so the process gets no chance to shut down in order.
    for (const pid_t pid : killed) kill(pid, SIGKILL);

    // Loaded again where it was, in a new process, with its bridge to the program.
    wait_for_load("main");
    // The address is the one set by pushState, not the index.html the window was opened with, so
    // the reload follows the page's current place.
    EXPECT_EQ(app_->page_uri("main").value(), "quillmoor://localhost/studio");
    EXPECT_EQ(script("main", R"js(return await window.__QUILLMOOR__.invoke("get_auth_token", {});)js"), "token");
}

// Runs a long series of calls in one script and checks the collected answers afterwards. Without a
// label a command acts on the calling window, with one on the window named, as set_title and title
// show for main and wodal-1.
TEST_F(WebviewApplication, WindowCommandsActOnTheCallerOrTheWindowTheyName) {
    open_and_load("main");
    open_and_load("wodal-1");
    // A window without a page: it takes part in listing, hiding and visibility, but has no script
    // of its own to run.
    ASSERT_TRUE(app_->open_empty_window({.label = "window-1-ui", .parent = "main", .visible = true}));
    const auto out = script("main", R"js(
        const q = window.__QUILLMOOR__;
        const settle = (p) => p.then((value) => ({ value }), (error) => ({ error }));
        const call = (command, args) => settle(q.invoke("plugin:window|" + command, args));
        const out = {};
        out.title = await call("title");
        out.renamed = await call("set_title", { value: "Renamed" });
        out.retitled = await call("title");
        await call("set_title", { label: "wodal-1", value: "Panel" });
        out.panelTitle = await call("title", { label: "wodal-1" });
        out.missing = await call("title", { label: "nowhere" });
        out.resized = await call("set_size", { label: "wodal-1", value: { Logical: { width: 420, height: 300 } } });
        for (let i = 0; i < 500; ++i) {
            out.size = (await call("inner_size", { label: "wodal-1" })).value;
            if (out.size.width === 420 && out.size.height === 300) break;
        }
        out.badSize = await call("set_size", { value: { Logical: { width: -4, height: 300 } } });
        out.badEdge = await call("start_resize_dragging", { value: "Up" });
        out.windows = await call("get_all_windows");
        out.hidden = await call("hide", { label: "window-1-ui" });
        out.emptyVisible = await call("is_visible", { label: "window-1-ui" });
        out.scale = await call("scale_factor");
        out.monitors = (await call("available_monitors")).value.map((m) => m.size);
        out.inside = (await call("monitor_from_point", { x: 10, y: 10 })).value.position;
        out.outside = await call("monitor_from_point", { x: 5000, y: 5000 });
        const create = (options) => settle(q.invoke("plugin:webview|create_webview_window", { options }));
        out.created = await create({ label: "wodal-2", url: "index.html", title: "Second", width: 300, height: 200 });
        out.again = await create({ label: "wodal-2" });
        out.badLabel = await create({ label: "bad label" });
        out.noLabel = await create({ url: "index.html" });
        return out;
    )js");
    EXPECT_EQ(out["title"], json::parse(R"({"value": "Quillmoor"})"));
    EXPECT_EQ(out["renamed"], json::parse(R"({"value": null})"));
    EXPECT_EQ(out["retitled"], json::parse(R"({"value": "Renamed"})"));
    EXPECT_EQ(out["panelTitle"], json::parse(R"({"value": "Panel"})"));
    EXPECT_EQ(out["missing"], json::parse(R"({"error": "Window `nowhere` not found"})"));
    EXPECT_EQ(out["resized"], json::parse(R"({"value": null})"));
    // The script asks for the size up to 500 times, because set_size may answer before the new
    // size is in force. Logical units compare directly with the result, as the scale checked below
    // is 1.
    EXPECT_EQ(out["size"], json::parse(R"({"width": 420, "height": 300})"));
    // An argument error names the argument, the full command and the expected form, and is raised
    // here by the negative width.
    EXPECT_EQ(out["badSize"]["error"],
              "invalid args `value` for command `plugin:window|set_size`: expected {\"Logical\" or \"Physical\": "
              "{\"width\", \"height\"}} with positive numbers");
    EXPECT_EQ(out["badEdge"]["error"],
              "invalid args `value` for command `plugin:window|start_resize_dragging`: expected a resize direction");
    // Labels come back sorted and not in the order of opening: window-1-ui was opened last.
    // wodal-2 is missing because the script creates it only later.
    EXPECT_EQ(out["windows"], json::parse(R"({"value": ["main", "window-1-ui", "wodal-1"]})"));
    EXPECT_EQ(out["emptyVisible"], json::parse(R"({"value": false})"));
    EXPECT_EQ(out["scale"], json::parse(R"({"value": 1})"));
    // These figures depend on the test display, a single 1024 by 768 screen. The point 10, 10 lies
    // on it, at position 0, 0, and 5000, 5000 lies outside and gives null.
    EXPECT_EQ(out["monitors"], json::parse(R"([{"width": 1024, "height": 768}])"));
    EXPECT_EQ(out["inside"], json::parse(R"({"x": 0, "y": 0})"));
    EXPECT_EQ(out["outside"], json::parse(R"({"value": null})"));
    EXPECT_EQ(out["created"], json::parse(R"({"value": null})"));
    // A label in use is refused, so the window already there is neither replaced nor changed.
    EXPECT_EQ(out["again"], json::parse(R"({"error": "Window `wodal-2` already exists"})"));
    EXPECT_EQ(out["badLabel"]["error"], "Invalid window label `bad label`: expected 1 to 128 of a-z A-Z 0-9 - / : _");
    EXPECT_EQ(out["noLabel"],
              json::parse(R"({"error": "command plugin:webview|create_webview_window missing required key label"})"));
    // Creation answers without waiting for the page, so the load is awaited before the address is
    // read.
    wait_for_load("wodal-2");
    EXPECT_EQ(app_->page_uri("wodal-2").value(), "quillmoor://localhost/index.html");

    // Closing goes through the window's close request.
    EXPECT_EQ(script("wodal-1",
                     R"js(return await window.__QUILLMOOR__.invoke("plugin:window|close", { label: "wodal-2" });)js"),
              nullptr);
    // The window may outlast the reply to close, so the test spins until its label has gone.
    spin_until([&] { return std::ranges::count(app_->window_labels(), "wodal-2") == 0; });
    // The application answers these plugin commands itself; none is passed on to the handler.
    EXPECT_TRUE(calls_.empty());
}

// Exercises the program's side of window handling, and reads the outcome back through a page's
// window commands.
TEST_F(WebviewApplication, ManagedWindowsPlaceShowAndHideTheirWindowsFromAnyThread) {
    open_and_load("main");
    EXPECT_EQ(app_->open_empty_window({.label = "window-x-ui", .parent = "gone"}).error().message(),
              "Parent window `gone` not found");
    ASSERT_TRUE(app_->open_empty_window({.label = "window-x-ui", .parent = "main", .visible = false}));
    EXPECT_EQ(app_->open_empty_window({.label = "window-x-ui"}).error().message(),
              "Window `window-x-ui` already exists");
    // Both queries run in main's page, since the empty window has no page to ask.
    const auto visible = [&] {
        return script(
            "main",
            R"js(return await window.__QUILLMOOR__.invoke("plugin:window|is_visible", { label: "window-x-ui" });)js");
    };
    const auto size = [&] {
        return script(
            "main",
            R"js(return await window.__QUILLMOOR__.invoke("plugin:window|inner_size", { label: "window-x-ui" });)js");
    };
    EXPECT_EQ(visible(), false);
    // Joining waits only until the work is posted. The closure runs on the main loop during the
    // spin below, so visibility and size are polled there.
    std::thread([&] {
        app_->post([&] {
            EXPECT_TRUE(app_->show_window("window-x-ui"));
            EXPECT_TRUE(app_->place_window("window-x-ui", std::pair{30, 40}, std::pair{160, 120}));
            // Naming an unknown window gives a failed result.
            EXPECT_FALSE(app_->hide_window("nowhere"));
        });
    }).join();
    spin_until([&] { return visible() == true && size() == json::parse(R"({"width": 160, "height": 120})"); });
    ASSERT_TRUE(app_->hide_window("window-x-ui"));
    EXPECT_EQ(visible(), false);
}

// A window that waits for its page maps once the page has loaded, and the
// load is reported before the map: whoever sees the window on the screen has
// been told of the load already.
TEST_F(WebviewApplication, AWindowShownWhenItsPageLoadsIsReportedLoadedBeforeItMaps) {
    // Empty until the load is reported, then the visibility at that moment. An unreadable state
    // counts as visible through value_or(true), so it cannot pass as hidden.
    std::optional<bool> shown_at_report;
    app_->on_page_loaded([&](std::string_view label, std::string_view) {
        if (label == "main") shown_at_report = app_->is_window_visible("main").value_or(true);
    });
    ASSERT_TRUE(app_->open_window({.label = "main", .url = "index.html", .visible = false}));
    // A minute is far longer than the load should need, so that the load and not the timeout is
    // what shows the window.
    ASSERT_TRUE(app_->show_window_when_loaded("main", std::chrono::minutes(1)));
    EXPECT_EQ(app_->is_window_visible("main"), false);
    spin_until([&] { return shown_at_report.has_value(); });
    EXPECT_EQ(shown_at_report, false) << "the window was shown before its load was reported";
    // Checked without further spinning: the window has to be up by the time the wait for the
    // report returns.
    EXPECT_EQ(app_->is_window_visible("main"), true);
}

// An application ended while a window waits for its page leaves nothing
// behind that would show the window once the wait is over: the timeout
// would find the window and its record freed.
TEST_F(WebviewApplication, AnApplicationEndedWhileAWindowWaitsForItsPageLeavesNoTimeoutBehind) {
    ASSERT_TRUE(app_->open_window({.label = "main", .url = "index.html", .visible = false}));
    // With no delay the timeout is due as soon as the loop next turns, and nothing turns it before
    // the application is destroyed.
    ASSERT_TRUE(app_->show_window_when_loaded("main", std::chrono::milliseconds(0)));
    shared_lib::logging::LogCapture capture;
    app_.reset();
    // Gives a leftover timeout its chance to fire. FALSE keeps an iteration from blocking, and the
    // cap of 1000 ends the loop even if some source stays ready all the time.
    for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_FALSE(capture.contains("shown before its page finished loading"));
}

// Two by two pixels need 16 bytes and the icon has 15. Creation reports an error, and the
// application made in SetUp is not involved.
TEST_F(WebviewApplication, RefusesAWindowIconWhosePixelsDoNotMatchItsSize) {
    const WindowIcon icon{.width = 2, .height = 2, .rgba = std::vector<std::uint8_t>(15)};
    const auto other = Application::create({.assets = &*assets_, .access = &tables_, .window_icon = &icon});
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(), "The window icon's pixels do not match its size");
}

TEST_F(WebviewApplication, TearDownWhileOtherThreadsStillAnswerAndPost) {
    open_and_load("main");
    // The call is not awaited, because "hold" gives no answer and the script would never finish.
    script("main", R"js(window.__QUILLMOOR__.invoke("hold"); return null;)js");
    spin_until([&] { return held_.has_value(); });
    std::atomic<bool> stop{false};
    std::atomic<int> posted{0};
    Application* app = app_.get();
    // Posts without pause until told to stop or until post refuses. The raw pointer stays valid
    // because this thread is joined before app_ is reset.
    std::thread poster([&] {
        while (!stop && app->post([&] { ++posted; })) {}
    });
    // Waits until more than 100 closures have run, so posting and running have truly overlapped.
    spin_until([&] { return posted > 100; });
    stop = true;
    poster.join();
    // A task thread answers while the application goes: either the answer
    // lands first or the post is refused; neither waits on the other.
    std::atomic<bool> go{false};
    // The responder moves into the thread, which yields until go is set. That lets the answer and
    // the destruction start at nearly the same moment.
    std::thread answerer([&go, late = std::move(*held_)]() mutable {
        while (!go) std::this_thread::yield();
        late.resolve("1");
    });
    held_.reset();
    go = true;
    // Closures still queued refer to the local counter, so the application has to go before the
    // test returns. A deadlock would show as a hang here or in the join below.
    app_.reset();
    answerer.join();
}

// ---- loopback transport ----

using testing::LoopbackTestClient;

// Adds WebSocket clients to the same application. Client and server share the test's process, so
// connecting has to keep the main loop turning.
class WebviewLoopback : public WebviewApplication {
protected:
    // Returns a default handshake and records a failure when the transport is not running, so
    // callers need not check for that themselves.
    LoopbackTestClient::Handshake connect(const std::string& query, std::optional<std::string> origin = std::nullopt) {
        const auto endpoint = app_->loopback_endpoint();
        if (!endpoint) {
            ADD_FAILURE() << "the loopback transport does not run";
            return {};
        }
        // The client is handed spin_until and can run the main loop while it waits for the
        // server's side of the handshake.
        return LoopbackTestClient::connect(endpoint->port, "/?" + query, std::move(origin),
                                           [this](const std::function<bool()>& done) { spin_until(done); });
    }

    std::string token() const { return app_->loopback_endpoint().value().token; }

    // Status 101 means the switch to WebSocket was accepted. The check is not fatal and the
    // pointer may be empty, so callers assert on it before use.
    std::unique_ptr<LoopbackTestClient> connected(const std::string& query) {
        auto handshake = connect(query);
        EXPECT_EQ(handshake.status, 101u) << query;
        return std::move(handshake.client);
    }

    // Sends one call and takes the next message as its reply. An event still waiting to be read
    // would be mistaken for that reply, so tests read their events first.
    json call(LoopbackTestClient& client, std::uint64_t id, std::string_view command, const json& args) {
        // The arguments are dumped to text and then dumped again within the array, so an empty
        // object goes out as [1,"echo","{}"].
        client.send(json::array({id, command, args.dump()}).dump());
        const auto reply = client.receive();
        if (!reply) {
            ADD_FAILURE() << "no reply to " << command;
            return nullptr;
        }
        return json::parse(*reply);
    }
};

TEST_F(WebviewLoopback, RefusesHandshakesWithoutTheTokenOrFromForeignPages) {
    open_and_load("wodal-1");
    const std::string good = "token=" + token();
    std::string near = token();
    // Changes only the last character, always to a different one, so the wrong token has the right
    // length and differs as late as possible.
    near.back() = near.back() == '0' ? '1' : '0';
    // The expected statuses show the order of the checks: 401 for a missing or wrong token, 403
    // for a foreign origin and 404 for a label without a window. A client that sends no origin is
    // let in, and so is the app's own origin.
    const struct {
        std::string query;
        std::optional<std::string> origin;
        unsigned status;
    } cases[] = {
        {"", std::nullopt, 401},
        {"token=", std::nullopt, 401},
        {"token=" + near, std::nullopt, 401},
        {"token=" + token() + "0", std::nullopt, 401},
        {"label=main", std::nullopt, 401},
        {good, "https://elsewhere.example", 403},
        {good, "null", 403},
        {good, "http://127.0.0.1:1420", 403},
        {good + "&label=wodal-2", std::nullopt, 404},
        {good + "&label=bad%20label", std::nullopt, 404},
        {good, std::nullopt, 101},
        {good + "&label=wodal-1", "quillmoor://localhost", 101},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(connect(c.query, c.origin).status, c.status) << c.query << " from " << c.origin.value_or("-");
    }
    // Refused handshakes, and accepted ones that send nothing, must not produce a call.
    EXPECT_TRUE(calls_.empty());
}

// Only wodal-1 is open, yet a connection that names no label acts as "main", with that label's
// permissions.
TEST_F(WebviewLoopback, CallsAsMainOrAsTheWindowItNames) {
    open_and_load("wodal-1");
    auto main = connected("token=" + token());
    ASSERT_TRUE(main);
    EXPECT_EQ(call(*main, 1, "echo", {{"a", {1, "x"}}}),
              json::parse(R"({"id": 1, "ok": true, "value": {"a": [1, "x"]}})"));
    EXPECT_EQ(call(*main, 2, "get_auth_token", json::object()),
              json::parse(R"({"id": 2, "ok": true, "value": "token"})"));
    EXPECT_EQ(call(*main, 3, "later", json::object()), json::parse(R"({"id": 3, "ok": true, "value": [4, 2]})"));
    EXPECT_EQ(call(*main, 4, "plugin:os|platform", json::object()),
              json::parse(R"({"id": 4, "ok": false, "error": "Command plugin:os|platform not allowed by ACL"})"));
    EXPECT_EQ(call(*main, 5, "fail", json::object())["error"]["Generic"]["NotFound"]["message"], "Scene not found");
    // The id is not a number, so the reply cannot repeat it and carries null. The connection
    // survives, as call 6 shows.
    main->send(R"(["x", "echo", "{}"])");
    EXPECT_EQ(json::parse(main->receive().value()),
              json::parse(R"({"id": null, "ok": false, "error": "Malformed IPC message"})"));
    EXPECT_EQ(call(*main, 6, "echo", json::array()),
              json::parse(R"({"id": 6, "ok": false, "error": "invalid args for command `echo`: expected an object"})"));

    // The same token with another label: permissions follow the label, and get_auth_token, granted
    // above, is refused here.
    auto wodal = connected("token=" + token() + "&label=wodal-1");
    ASSERT_TRUE(wodal);
    EXPECT_EQ(call(*wodal, 7, "get_auth_token", json::object()),
              json::parse(R"({"id": 7, "ok": false, "error": "Command get_auth_token not allowed by ACL"})"));
    // The malformed message, the array argument and the calls refused by the access check are all
    // absent.
    EXPECT_EQ(calls_, (std::vector<std::string>{"echo from main", "get_auth_token from main", "later from main",
                                                "fail from main"}));
}

TEST_F(WebviewLoopback, ClientsGetTheEventsTheyListenToAndEmitToPages) {
    open_and_load("main");
    auto client = connected("token=" + token());
    ASSERT_TRUE(client);
    EXPECT_EQ(call(*client, 1, "plugin:event|listen", {{"event", "studio"}})["ok"], true);
    // This event was not listened to and the next is for another window. Neither may reach the
    // client, so the first message it reads has to be scene "a".
    ASSERT_TRUE(app_->emit("unheard", "1"));
    ASSERT_TRUE(app_->emit_to("wodal-9", "studio", R"({"scene":"other window"})"));
    ASSERT_TRUE(app_->emit_to("main", "studio", R"({"scene":"a"})"));
    EXPECT_EQ(json::parse(client->receive().value()), json::parse(R"({"event": "studio", "payload": {"scene": "a"}})"));

    // A page's event reaches the client; the client's reaches pages and
    // native listeners, sent as the window "main".
    script("main", R"js(
        window.received = new Promise((resolve) => { window.receive = resolve; });
        await window.__QUILLMOOR__.listen("ping", (e) => window.receive(e));
        await window.__QUILLMOOR__.emit("studio", { scene: "b" });
        return null;
    )js");
    EXPECT_EQ(json::parse(client->receive().value()), json::parse(R"({"event": "studio", "payload": {"scene": "b"}})"));
    std::vector<Event> heard;
    app_->listen("ping", [&](const Event& event) { heard.push_back(event); });
    // The payload is JSON text within the arguments, so "7" arrives as the number 7.
    EXPECT_EQ(call(*client, 2, "plugin:event|emit", {{"event", "ping"}, {"payload", "7"}})["ok"], true);
    EXPECT_EQ(script("main", "return await window.received;"), json::parse(R"({"event": "ping", "payload": 7})"));
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].source_label, "main");

    // Proved by what comes next: "studio" is emitted before "last", yet "last" is the first
    // message read.
    EXPECT_EQ(call(*client, 3, "plugin:event|unlisten", {{"event", "studio"}})["ok"], true);
    EXPECT_EQ(call(*client, 4, "plugin:event|listen", {{"event", "last"}})["ok"], true);
    ASSERT_TRUE(app_->emit("studio", "2"));
    ASSERT_TRUE(app_->emit("last", "3"));
    EXPECT_EQ(json::parse(client->receive().value()), json::parse(R"({"event": "last", "payload": 3})"));
}

// A client that listens but does not read makes events pile up, and the bound on queued bytes has
// to end the connection.
TEST_F(WebviewLoopback, AClientThatFallsBehindIsDisconnected) {
    auto client = connected("token=" + token());
    ASSERT_TRUE(client);
    EXPECT_EQ(call(*client, 1, "plugin:event|listen", {{"event", "big"}})["ok"], true);
    // Far more than the socket buffers and the 1 MiB bound hold while the
    // client reads nothing.
    const std::string payload = json(std::string(256 * 1024, 'x')).dump();
    constexpr int kEvents = 200;
    // 200 events of 256 KiB come to about 50 MiB, against a bound of 1 MiB.
    for (int i = 0; i < kEvents; ++i) ASSERT_TRUE(app_->emit("big", payload));
    bool delivered = false;
    // Posted after the events, so once it has run the main loop has had its turn at the work
    // queued before it.
    app_->post([&] { delivered = true; });
    spin_until([&] { return delivered; });
    int received = 0;
    while (client->receive()) ++received;
    // What had already been sent can still be read, but not everything: the loop ends when the
    // connection does.
    EXPECT_LT(received, kEvents);
    // 1008 is the WebSocket close code for a policy violation, which tells this apart from a
    // normal close.
    EXPECT_EQ(client->close_code(), 1008u);
}

// Only the listed words switch the transport on; an unset, empty or unknown value such as "yes
// please" leaves it off.
TEST(LoopbackEnvironment, TurnsTheTransportOnOnlyWhenAsked) {
    const char* name = kLoopbackEnvironmentVariable.data();
    const char* before = std::getenv(name);
    // Copied into a string, because the pointer from getenv may no longer be valid once the
    // variable is changed.
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    const struct {
        const char* value;
        bool on;
    } cases[] = {{nullptr, false},      {"", false}, {"0", false},   {"off", false},
                 {"yes please", false}, {"1", true}, {"true", true}, {"on", true}};
    for (const auto& c : cases) {
        if (c.value)
            setenv(name, c.value, 1);
        else
            unsetenv(name);
        EXPECT_EQ(loopback_enabled_by_environment(), c.on) << (c.value ? c.value : "(unset)");
    }
    // Puts the variable back as it was, unset included, so later tests in the process see the
    // original environment.
    if (saved)
        setenv(name, saved->c_str(), 1);
    else
        unsetenv(name);
}

}  // namespace
}  // namespace webview
