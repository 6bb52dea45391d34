// Presenting one frame of the engine's surface to the main window's render
// view under a private Xvfb of 1400 x 900, until the X server shows it under
// the window's page, beside its floor in the same run: a bare copy of the
// surface texture into another texture of its size. The page is the
// program's kind: opaque panels around a transparent stage of 760 x 420,
// where the render view shows the programme.
//
// - Whole window: the headless surface's frame copied to its presented
//   texture, read back whole and handed to the view, which GTK repaints
//   whole (the page over it included), as every present did before.
// - Stage only: only the stage's rectangle read back and handed to the view
//   as what changed, so GTK repaints (and the X server copies) that
//   rectangle alone.
// Each runs twice, in turn.
//
// A present ends when the view has painted and the X server has handled
// everything GTK sent (the page's own repaint over the view included). The
// frame is the same each time: drawing it is not part of the present.
//
// Counters: "present_ms" and "floor_ms" per frame and "ratio" of the two;
// "main_cpu_ms" the processor time of the program's main thread while it
// repaints (waiting for GTK's paint and the server), and "server_cpu_ms"
// the X server's for the whole present; "read_back_ms" the presenting
// thread's copy and read-back of the frame; "frames" presented and painted.

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include "graphics_engine/window/engine_window.hpp"
#include "support/brotli.hpp"
#include "support/main_loop.hpp"
#include "support/xvfb_server.hpp"

namespace {

namespace gpu = shared_lib::gpu;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kWidth = 1400;
constexpr std::uint32_t kHeight = 900;
constexpr webview::FrameRect kStage{.x = 260, .y = 110, .width = 760, .height = 420};

// The program's kind of page: opaque panels around a transparent stage.
constexpr std::string_view kPage =
    R"(<!doctype html><html><head><style>html, body { margin: 0; background: transparent; }
div { position: absolute; background: rgb(30, 30, 30); }
</style></head><body>
<div style="left: 0; top: 0; width: 260px; height: 900px"></div>
<div style="left: 1020px; top: 0; width: 380px; height: 900px"></div>
<div style="left: 260px; top: 0; width: 760px; height: 110px"></div>
<div style="left: 260px; top: 530px; width: 760px; height: 370px"></div>
</body></html>)";

double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// User and system time of a process, from /proc.
double process_cpu_ms(int pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto end = text.rfind(')');
    if (end == std::string::npos) return 0;
    std::istringstream fields(text.substr(end + 2));
    std::string skip;
    // Fields 3 to 13, then utime and stime (clock ticks).
    for (int i = 0; i < 11; ++i) fields >> skip;
    double user = 0;
    double system = 0;
    fields >> user >> system;
    return (user + system) * 1e3 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The main window of the program's kind on its own X server: its page over
// the render view, both 1920 × 1080.
struct Window {
    std::unique_ptr<test_support::XvfbServer> server;
    std::vector<std::vector<std::uint8_t>> streams;
    std::vector<webview::assets::EmbeddedAsset> table;
    std::optional<webview::assets::EmbeddedAssets> assets;
    webview::acl::AccessTables tables;
    std::unique_ptr<webview::Application> app;
    std::shared_ptr<webview::RenderView> view;

    static std::unique_ptr<Window> open(std::string& why) {
        auto w = std::make_unique<Window>();
        w->server = std::make_unique<test_support::XvfbServer>("1400x900x24");
        if (w->server->display().empty()) {
            why = "Xvfb could not be started";
            return nullptr;
        }
        setenv("DISPLAY", w->server->display().c_str(), 1);
        setenv("LIBGL_ALWAYS_SOFTWARE", "true", 1);
        setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
        unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
        w->streams.push_back(webview::testing::brotli(kPage));
        w->table.push_back({"/index.html", w->streams.back()});
        w->assets.emplace(w->table, std::vector<webview::assets::CspHash>{},
                          std::map<std::string, std::vector<webview::assets::CspHash>, std::less<>>{});
        auto app = webview::Application::create({.assets = &*w->assets,
                                                 .access = &w->tables,
                                                 .serving = {.content_security_policy = "default-src 'self' 'unsafe-inline'"}});
        if (!app) {
            why = app.error().message();
            return nullptr;
        }
        w->app = std::move(*app);
        const std::vector<webview::WindowConfig> entries{{.label = "main",
                                                          .create = false,
                                                          .url = "index.html",
                                                          .width = kWidth,
                                                          .height = kHeight,
                                                          .x = 0.0,
                                                          .y = 0.0,
                                                          .transparent = true,
                                                          .decorations = false}};
        auto window = graphics_engine::window::EngineWindow::create(*w->app, entries, {.label = "main"});
        if (!window) {
            why = window.error().message();
            return nullptr;
        }
        w->view = window->render_view();
        if (!webview::testing::spin_until([] { return toplevel_mapped(); })) {
            why = "the window was never shown";
            return nullptr;
        }
        return w;
    }

    static bool toplevel_mapped() {
        GList* toplevels = gtk_window_list_toplevels();
        bool mapped = false;
        for (GList* l = toplevels; l; l = l->next) mapped = mapped || gtk_widget_get_mapped(GTK_WIDGET(l->data));
        g_list_free(toplevels);
        return mapped;
    }

    // Until the view has painted once more and the server has done what GTK
    // asked of it.
    bool repainted(std::uint64_t before) {
        if (!webview::testing::spin_until([&] { return view->painted_frames() > before; })) return false;
        gdk_display_sync(gdk_display_get_default());
        return true;
    }
};

struct Gpu {
    gpu::Instance instance;
    gpu::Surface surface;
    gpu::Device device;
    gpu::Texture copy;
};

std::optional<Gpu> make_gpu(gpu::Instance instance, gpu::Surface surface, std::string& why) {
    auto adapter = instance.request_adapter({.compatible_surface = &surface});
    if (!adapter) {
        why = adapter.error().message();
        return std::nullopt;
    }
    auto device = adapter->request_device({.label = "present bench"});
    if (!device) {
        why = device.error().message();
        return std::nullopt;
    }
    const auto usage = gpu::TextureUsage::RenderAttachment | gpu::TextureUsage::CopySrc | gpu::TextureUsage::CopyDst;
    if (auto ok = surface.configure(*device, {.usage = usage, .width = kWidth, .height = kHeight}); !ok) {
        why = ok.error().message();
        return std::nullopt;
    }
    auto copy = device->create_texture({.label = "floor copy",
                                        .size = {kWidth, kHeight, 1},
                                        .format = gpu::TextureFormat::Bgra8Unorm,
                                        .usage = gpu::TextureUsage::CopyDst | gpu::TextureUsage::CopySrc});
    if (!copy) {
        why = copy.error().message();
        return std::nullopt;
    }
    // A frame with something in it: a dark grey.
    auto frame = surface.get_current_texture();
    auto encoder = device->create_command_encoder("frame");
    if (!frame || !encoder) {
        why = "no frame to present";
        return std::nullopt;
    }
    encoder->begin_render_pass({.color_attachments = {gpu::RenderPassColorAttachment{
                                    .view = frame->texture.create_view(), .ops = {.clear_value = {0.2, 0.2, 0.3, 1}}}}});
    auto commands = encoder->finish();
    if (!commands || !device->queue().submit({std::move(*commands)})) {
        why = "the frame could not be drawn";
        return std::nullopt;
    }
    return Gpu{std::move(instance), std::move(surface), std::move(*device), std::move(*copy)};
}

// The floor: the surface texture copied once, to the end of the GPU's work.
bool copy_floor(Gpu& g) {
    auto frame = g.surface.get_current_texture();
    auto encoder = g.device.create_command_encoder("floor");
    if (!frame || !encoder) return false;
    encoder->copy_texture_to_texture({.texture = frame->texture}, {.texture = g.copy}, {kWidth, kHeight, 1});
    auto commands = encoder->finish();
    return commands && g.device.queue().submit({std::move(*commands)}) && g.device.queue().wait_idle();
}

enum class Path { WholeWindow, StageOnly };

// One window for the programme: GTK keeps its first display to the end.
Window* shared_window(std::string& why) {
    static std::string failed;
    static Window* window = [] {
        auto opened = Window::open(failed);
        return opened.release();
    }();
    why = failed;
    return window;
}

void run(benchmark::State& state, Path path) {
    std::string why;
    auto* window = shared_window(why);
    if (!window) {
        state.SkipWithError(why.c_str());
        return;
    }
    auto instance = gpu::Instance::create();
    if (!instance) {
        state.SkipWithError(instance.error().message().c_str());
        return;
    }
    auto surface = instance->create_headless_surface();
    auto g = make_gpu(*instance, std::move(surface), why);
    if (!g) {
        state.SkipWithError(why.c_str());
        return;
    }
    auto& view = *window->view;
    std::chrono::duration<double, std::milli> presented{0};
    std::chrono::duration<double, std::milli> floored{0};
    std::chrono::duration<double, std::milli> read_back{0};
    double main_cpu = 0;
    double server_cpu = 0;
    for (auto _ : state) {
        const auto before = view.painted_frames();
        const double server_before = process_cpu_ms(window->server->pid());
        const auto t0 = Clock::now();
        auto frame = g->surface.get_current_texture();
        if (!frame || !frame->present()) {
            state.SkipWithError("the frame was not presented");
            return;
        }
        const double cpu0 = thread_cpu_ms();
        auto bytes = path == Path::StageOnly
                         ? g->surface.read_presented_region(kStage.x, kStage.y, kStage.width, kStage.height)
                         : g->surface.read_presented_frame();
        if (!bytes) {
            state.SkipWithError(bytes.error().message().c_str());
            return;
        }
        read_back += Clock::now() - t0;
        view.present(kWidth, kHeight, std::move(*bytes),
                     path == Path::StageOnly ? std::optional(kStage) : std::nullopt);
        if (!window->repainted(before)) {
            state.SkipWithError("the view did not repaint");
            return;
        }
        const auto t1 = Clock::now();
        main_cpu += thread_cpu_ms() - cpu0;
        server_cpu += process_cpu_ms(window->server->pid()) - server_before;
        if (!copy_floor(*g)) {
            state.SkipWithError("the floor's copy failed");
            return;
        }
        floored += Clock::now() - t1;
        presented += t1 - t0;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["present_ms"] = presented.count() / n;
    state.counters["floor_ms"] = floored.count() / n;
    state.counters["ratio"] = presented.count() / floored.count();
    state.counters["main_cpu_ms"] = main_cpu / n;
    state.counters["server_cpu_ms"] = server_cpu / n;
    state.counters["frames"] = n;
    state.counters["read_back_ms"] = read_back.count() / n;
}

void BM_PresentWholeWindow(benchmark::State& state) { run(state, Path::WholeWindow); }
void BM_PresentStageOnly(benchmark::State& state) { run(state, Path::StageOnly); }

BENCHMARK(BM_PresentWholeWindow)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_PresentStageOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_PresentWholeWindow)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_PresentStageOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace
