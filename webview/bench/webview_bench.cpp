// The layer's IPC and event costs as a page sees them, each beside the bare
// WebKitGTK floor measured in the same run:
// - round trip: a page awaits `invoke` of a no-op command 1,000 times; the
//   floor awaits a script message whose handler answers at once, with no
//   dispatch. The time between two arrivals at the native side is one round
//   trip (the reply's way back and the next call's way out).
// - 1 MB event: the program emits an event of 1 MB of JSON; the page's
//   listener answers with one call, whose arrival ends the measure. The floor
//   is `evaluate_javascript` of the same constant into a function that
//   answers with a bare script message.
// Each benchmark makes its two pages and closes them before it returns
// (while the private X server still runs), counts the calls or events it
// divides by, and fails when a wait passes its deadline.
// Counters: median and p99 in microseconds for both, and their ratio.

#include <benchmark/benchmark.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared_lib/logging/log.hpp"
#include "support/brotli.hpp"
#include "webview/application.hpp"

namespace bench {

using Clock = std::chrono::steady_clock;
using webview::Application;

constexpr int kCalls = 1000;
constexpr int kEvents = 20;

// How long any one wait may take before the benchmark fails.
constexpr auto kDeadline = std::chrono::seconds(30);

// Turns the default main context until `done` holds; false when the
// deadline came first. A timeout source wakes the loop at the deadline, so
// a page that never answers cannot hold it.
bool spin_until(const std::function<bool()>& done) {
    bool late = false;
    const guint timer = g_timeout_add(
        std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline).count(),
        [](gpointer flag) {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &late);
    while (!done() && !late) g_main_context_iteration(nullptr, TRUE);
    if (!late) g_source_remove(timer);
    return done();
}

struct Percentiles {
    double median_us = 0;
    double p99_us = 0;
};

Percentiles percentiles(std::vector<double> samples_us) {
    if (samples_us.empty()) return {};
    std::ranges::sort(samples_us);
    const auto at = [&](double q) {
        return samples_us[std::min(samples_us.size() - 1, static_cast<std::size_t>(q * samples_us.size()))];
    };
    return {at(0.5), at(0.99)};
}

std::vector<double> intervals_us(const std::vector<Clock::time_point>& arrivals) {
    std::vector<double> out;
    for (std::size_t i = 1; i < arrivals.size(); ++i) {
        out.push_back(std::chrono::duration<double, std::micro>(arrivals[i] - arrivals[i - 1]).count());
    }
    return out;
}

// A bare webview whose page posts to a handler that answers at once.
class Floor {
public:
    Floor() {
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        g_signal_connect(content, "script-message-with-reply-received::floor", G_CALLBACK(&Floor::on_message), this);
        webkit_user_content_manager_register_script_message_handler_with_reply(content, "floor", nullptr);
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
        g_object_unref(content);
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        gtk_widget_show_all(window_);
        bool loaded = false;
        g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer flag) {
                             if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(flag) = true;
                         }),
                         &loaded);
        webkit_web_view_load_html(view_, "<!doctype html><html><body></body></html>", "http://localhost/");
        if (!spin_until([&] { return loaded; })) {
            gtk_widget_destroy(window_);
            throw std::runtime_error("the bare page did not load");
        }
        g_signal_handlers_disconnect_by_data(view_, &loaded);
    }
    ~Floor() { gtk_widget_destroy(window_); }

    WebKitWebView* view() const { return view_; }
    std::vector<Clock::time_point> arrivals;

private:
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self) {
        static_cast<Floor*>(self)->arrivals.push_back(Clock::now());
        JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "null");
        webkit_script_message_reply_return_value(reply, answer);
        g_object_unref(answer);
        return TRUE;
    }

    WebKitWebView* view_ = nullptr;
    GtkWidget* window_ = nullptr;
};

// The layer with one page and a command handler that only notes arrivals.
class Layer {
public:
    Layer() {
        streams_.push_back(webview::testing::brotli("<!doctype html><html><body></body></html>"));
        table_.push_back({"/index.html", streams_.back()});
        assets_.emplace(table_, std::vector<webview::assets::CspHash>{},
                        std::map<std::string, std::vector<webview::assets::CspHash>, std::less<>>{});
        for (const char* key : {"plugin:event|listen", "plugin:event|emit"}) {
            tables_.allowed[key] = {webview::acl::CommandGrant{.windows = {webview::acl::Glob("main")}}};
        }
        auto app = Application::create({.assets = &*assets_,
                                        .access = &tables_,
                                        .serving = {.content_security_policy = "default-src 'self' 'unsafe-inline'"},
                                        .commands = [this](webview::Invocation call, webview::Responder& responder) {
                                            if (call.command != "noop") return false;
                                            arrivals.push_back(Clock::now());
                                            responder.resolve("null");
                                            return true;
                                        }});
        if (!app) throw std::runtime_error(app.error().message());
        app_ = std::move(*app);
        bool loaded = false;
        app_->on_page_loaded([&](std::string_view, std::string_view) { loaded = true; });
        if (!app_->open_window({.label = "main", .url = "index.html"})) throw std::runtime_error("no window");
        if (!spin_until([&] { return loaded; })) throw std::runtime_error("the page did not load");
        app_->on_page_loaded(nullptr);
    }

    Application& app() { return *app_; }
    std::vector<Clock::time_point> arrivals;

private:
    std::deque<std::vector<std::uint8_t>> streams_;
    std::vector<webview::assets::EmbeddedAsset> table_;
    std::optional<webview::assets::EmbeddedAssets> assets_;
    webview::acl::AccessTables tables_;
    std::unique_ptr<Application> app_;
};

// The page of the layer and the bare page, made anew by each benchmark and
// gone with it: their windows must close while the X server still runs.
struct Setup {
    Setup() { shared_lib::logging::set_filter("warn"); }
    Layer layer;
    Floor floor;
};

// The setup, or null with the benchmark failed.
std::unique_ptr<Setup> make_setup(benchmark::State& state) {
    try {
        return std::make_unique<Setup>();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return nullptr;
    }
}

// Runs `body` as an async function in a bare view and waits for it; false
// when it did not end in time.
bool run_in_floor(WebKitWebView* view, const std::string& body) {
    // Shared with the callback, which may come after a wait that gave up.
    auto done = std::make_shared<bool>(false);
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer box) {
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            if (value) g_object_unref(value);
            auto* flag = static_cast<std::shared_ptr<bool>*>(box);
            **flag = true;
            delete flag;
        },
        new std::shared_ptr<bool>(done));
    return spin_until([&] { return *done; });
}

bool run_in_layer(Application& app, const std::string& body) {
    auto done = std::make_shared<bool>(false);
    app.run_script("main", body, [done](shared_lib::AppResult<std::string>) { *done = true; });
    return spin_until([&] { return *done; });
}

void report(benchmark::State& state, const Percentiles& ours, const Percentiles& floor) {
    state.counters["median_us"] = ours.median_us;
    state.counters["p99_us"] = ours.p99_us;
    state.counters["floor_median_us"] = floor.median_us;
    state.counters["floor_p99_us"] = floor.p99_us;
    state.counters["ratio_median"] = floor.median_us > 0 ? ours.median_us / floor.median_us : 0;
    state.counters["ratio_p99"] = floor.p99_us > 0 ? ours.p99_us / floor.p99_us : 0;
}

void BM_InvokeRoundTrip(benchmark::State& state) {
    auto setup = make_setup(state);
    if (!setup) return;
    auto& s = *setup;
    const auto calls = std::to_string(kCalls);
    std::vector<double> ours;
    std::vector<double> floor;
    for (auto _ : state) {
        s.layer.arrivals.clear();
        if (!run_in_layer(s.layer.app(),
                          "for (let i = 0; i < " + calls + "; ++i) await window.__QUILLMOOR__.invoke(\"noop\", {});"))
            return state.SkipWithError("the page's calls did not end in time");
        if (s.layer.arrivals.size() != std::size_t{kCalls}) return state.SkipWithError("a call did not arrive");
        const auto layer_rtts = intervals_us(s.layer.arrivals);
        ours.insert(ours.end(), layer_rtts.begin(), layer_rtts.end());

        s.floor.arrivals.clear();
        if (!run_in_floor(s.floor.view(),
                          "for (let i = 0; i < " + calls +
                              "; ++i) await window.webkit.messageHandlers.floor.postMessage([\"noop\", \"{}\"]);"))
            return state.SkipWithError("the bare page's messages did not end in time");
        if (s.floor.arrivals.size() != std::size_t{kCalls}) return state.SkipWithError("a bare message did not arrive");
        const auto floor_rtts = intervals_us(s.floor.arrivals);
        floor.insert(floor.end(), floor_rtts.begin(), floor_rtts.end());
    }
    state.SetItemsProcessed(state.iterations() * kCalls);
    state.counters["calls"] = static_cast<double>(state.iterations() * kCalls);
    report(state, percentiles(ours), percentiles(floor));
}
BENCHMARK(BM_InvokeRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(5);

// 1 MB of JSON: an array of short strings, as studio states are mostly text.
std::string megabyte_payload() {
    nlohmann::json items = nlohmann::json::array();
    std::string text;
    while (text.size() < (1u << 20)) {
        items.push_back("source-" + std::to_string(items.size()) + "-with-a-name-of-typical-length");
        text = items.dump();
    }
    return text;
}

void BM_MegabyteEvent(benchmark::State& state) {
    auto setup = make_setup(state);
    if (!setup) return;
    auto& s = *setup;
    const std::string payload = megabyte_payload();
    if (!run_in_layer(s.layer.app(), R"js(
        await window.__QUILLMOOR__.listen("big", (e) => window.__QUILLMOOR__.invoke("noop", { n: e.payload.length }));
    )js"))
        return state.SkipWithError("the page's listener was not set in time");
    if (!run_in_floor(
            s.floor.view(),
            "window.sink = (p) => window.webkit.messageHandlers.floor.postMessage([\"noop\", String(p.length)]);"))
        return state.SkipWithError("the bare page's sink was not set in time");
    const std::string floor_script = "window.sink(" + payload + ");";
    std::vector<double> ours;
    std::vector<double> floor;
    for (auto _ : state) {
        for (int i = 0; i < kEvents; ++i) {
            s.layer.arrivals.clear();
            const auto start = Clock::now();
            if (!s.layer.app().emit("big", payload)) return state.SkipWithError("emit refused");
            if (!spin_until([&] { return !s.layer.arrivals.empty(); }))
                return state.SkipWithError("the page's answer to the event did not come");
            ours.push_back(std::chrono::duration<double, std::micro>(s.layer.arrivals.front() - start).count());

            s.floor.arrivals.clear();
            const auto floor_start = Clock::now();
            webkit_web_view_evaluate_javascript(s.floor.view(), floor_script.c_str(),
                                                static_cast<gssize>(floor_script.size()), nullptr, nullptr, nullptr,
                                                nullptr, nullptr);
            if (!spin_until([&] { return !s.floor.arrivals.empty(); }))
                return state.SkipWithError("the bare page's answer did not come");
            floor.push_back(std::chrono::duration<double, std::micro>(s.floor.arrivals.front() - floor_start).count());
        }
    }
    state.SetBytesProcessed(state.iterations() * kEvents * static_cast<std::int64_t>(payload.size()));
    state.counters["events"] = static_cast<double>(ours.size());
    state.counters["floor_events"] = static_cast<double>(floor.size());
    report(state, percentiles(ours), percentiles(floor));
}
BENCHMARK(BM_MegabyteEvent)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace bench
