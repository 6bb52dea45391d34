// quillmoor-helper: renders one off-screen web page with WPE WebKit for the
// program that started it. It takes its end of the program's socket pair with
// --socket-fd=N, waits for the Create command, then paints every frame into
// the shared frame segment (a frame a second at most while the program shows
// the page nowhere) and forwards the page's sound (see
// shared_lib/browser/wire.hpp). It ends when the program closes the socket
// or sends Close, and when the page's web process dies, so that the program
// starts a fresh helper.
//
// It exits with _exit: WPE may abort while it tears its objects down, and
// nothing of this process outlives it anyway.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib-unix.h>
#include <wayland-server.h>
#include <wpe/extensions/audio.h>
#include <wpe/fdo.h>
#include <wpe/unstable/fdo-shm.h>
#include <wpe/webkit.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "page_audio.hpp"
#include "shared_lib/browser/wire.hpp"
#include "shared_lib/logging/log.hpp"

namespace {

namespace wire = shared_lib::browser::wire;
namespace logging = shared_lib::logging;
using quillmoor_helper::PageAudio;

constexpr std::string_view kLogTarget = "quillmoor_helper";
constexpr const char* kFdoBackend = "libWPEBackend-fdo-1.0.so.1";

struct Helper {
    int socket = -1;
    wpe_view_backend_exportable_fdo* exportable = nullptr;
    wpe_view_backend* backend = nullptr;
    WebKitWebView* view = nullptr;
    WebKitSettings* settings = nullptr;

    wire::Fd segment;
    std::byte* mapped = nullptr;
    std::uint64_t segment_bytes = 0;
    // The sequence of the frame each slot holds until the program is done with it.
    std::array<std::optional<std::uint64_t>, wire::kFrameSlots> busy{};
    std::uint64_t next_sequence = 1;
    // The newest paint while every slot was taken: sent as soon as one is
    // free, since a page that then stays still paints nothing newer.
    std::vector<std::byte> held;
    std::uint32_t held_width = 0;
    std::uint32_t held_height = 0;

    bool audio_enabled = false;
    PageAudio audio;

    // A page paints at most at its frame rate, and one nobody shows at most
    // a frame per kHiddenFrameIntervalMs: the engine paints its next frame
    // only once the last one is complete, so that notice waits
    // (`complete_timer`) until the frame's interval is over.
    bool shown = true;
    std::uint32_t framerate = 60;
    gint64 last_frame_us = 0;
    guint complete_timer = 0;

    // Scripts that came while a page was loading: run once it has loaded,
    // in order, since the load would replace the document they ran in.
    bool loading = false;
    std::deque<std::string> waiting_scripts;
};

// Scripts held for one load; past it the oldest go.
constexpr std::size_t kMaxWaitingScripts = 64;

Helper helper;

[[noreturn]] void finish(int status) {
    std::fflush(stdout);
    _exit(status);
}

void send(const wire::Notice& notice, int pass_fd = -1) {
    auto bytes = wire::encode(notice);
    // The program is gone when this fails; the socket watch ends the process.
    (void)wire::send_packet(helper.socket, bytes, pass_fd);
}

void fail(const std::string& message) {
    logging::log(kLogTarget, logging::Level::err, "{}", message);
    send(wire::Failed{message});
    finish(1);
}

// A segment whose slots hold frames of `frame_bytes`; the old one stays
// mapped in the program until it has read the frames it was told about.
bool replace_segment(std::uint64_t frame_bytes) {
    const std::uint64_t bytes = frame_bytes * wire::kFrameSlots;
    wire::Fd fd(memfd_create("quillmoor-page-frames", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd || ftruncate(fd.get(), static_cast<off_t>(bytes)) != 0) return false;
    // The program maps it too: a segment that could shrink under its reader
    // would fault there.
    if (fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) return false;
    void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (mapped == MAP_FAILED) return false;
    if (helper.mapped) munmap(helper.mapped, helper.segment_bytes);
    helper.mapped = static_cast<std::byte*>(mapped);
    helper.segment_bytes = bytes;
    helper.segment = std::move(fd);
    helper.busy.fill(std::nullopt);
    send(wire::FrameSegment{bytes}, helper.segment.get());
    return true;
}

std::optional<std::uint32_t> free_slot() {
    for (std::uint32_t i = 0; i < wire::kFrameSlots; ++i) {
        if (!helper.busy[i]) return i;
    }
    return std::nullopt;
}

// Copies a frame of `width` × `height` BGRA rows (`read` fills the target)
// into a free slot and tells the program; false when every slot is taken.
template <typename Read>
bool send_frame(std::uint32_t width, std::uint32_t height, Read read) {
    const std::uint64_t frame_bytes = std::uint64_t{width} * 4 * height;
    if (frame_bytes > wire::slot_bytes(helper.segment_bytes) && !replace_segment(frame_bytes)) {
        fail("Failed to allocate the page's frame memory");
    }
    const auto slot = free_slot();
    if (!slot) return false;
    read(helper.mapped + *slot * wire::slot_bytes(helper.segment_bytes));
    const std::uint64_t sequence = helper.next_sequence++;
    helper.busy[*slot] = sequence;
    send(wire::Frame{sequence, *slot, width, height});
    return true;
}

void send_held_frame() {
    if (helper.held.empty()) return;
    const bool sent = send_frame(helper.held_width, helper.held_height, [](std::byte* target) {
        std::memcpy(target, helper.held.data(), helper.held.size());
    });
    if (sent) helper.held.clear();
}

void copy_frame(wl_shm_buffer* shm) {
    const auto width = static_cast<std::uint32_t>(wl_shm_buffer_get_width(shm));
    const auto height = static_cast<std::uint32_t>(wl_shm_buffer_get_height(shm));
    const auto stride = static_cast<std::size_t>(wl_shm_buffer_get_stride(shm));
    const auto format = wl_shm_buffer_get_format(shm);
    if (width < 1 || height < 1 || width > wire::kMaxPageSide || height > wire::kMaxPageSide) return;
    if (format != WL_SHM_FORMAT_ARGB8888 && format != WL_SHM_FORMAT_XRGB8888) return;
    const std::uint64_t row = std::uint64_t{width} * 4;
    if (stride < row) return;
    const auto read = [&](std::byte* target) {
        wl_shm_buffer_begin_access(shm);
        const auto* source = static_cast<const std::byte*>(wl_shm_buffer_get_data(shm));
        for (std::uint32_t y = 0; y < height; ++y) std::memcpy(target + y * row, source + y * stride, row);
        wl_shm_buffer_end_access(shm);
        if (format == WL_SHM_FORMAT_XRGB8888) {
            for (std::uint64_t i = 3; i < row * height; i += 4) target[i] = std::byte{0xff};
        }
    };
    // A newer paint replaces one still waiting.
    helper.held.clear();
    if (send_frame(width, height, read)) return;
    // Every slot is taken: kept (the buffer goes back to the engine once
    // this returns) and sent when the program hands a slot back.
    helper.held.resize(row * height);
    helper.held_width = width;
    helper.held_height = height;
    read(helper.held.data());
}

void complete_frame() { wpe_view_backend_exportable_fdo_dispatch_frame_complete(helper.exportable); }

gboolean on_complete_timer(gpointer) {
    helper.complete_timer = 0;
    complete_frame();
    return G_SOURCE_REMOVE;
}

// Lets the engine paint its next frame once this frame's interval is over,
// so that two frames are never nearer than that.
void allow_next_frame() {
    if (helper.complete_timer != 0) return;
    const gint64 interval_us = helper.shown ? 1'000'000 / std::max<std::uint32_t>(helper.framerate, 1)
                                            : gint64{wire::kHiddenFrameIntervalMs} * 1000;
    const gint64 wait_us = helper.last_frame_us + interval_us - g_get_monotonic_time();
    if (wait_us <= 0) return complete_frame();
    helper.complete_timer = g_timeout_add(static_cast<guint>((wait_us + 999) / 1000), on_complete_timer, nullptr);
}

void set_shown(bool shown) {
    helper.shown = shown;
    // A frame held back for the hidden interval goes as soon as the shown
    // page's own interval allows.
    if (shown && helper.complete_timer != 0) {
        g_source_remove(helper.complete_timer);
        helper.complete_timer = 0;
        allow_next_frame();
    }
}

void on_export_shm_buffer(void*, wpe_fdo_shm_exported_buffer* buffer) {
    // The engine paints the next frame into another buffer while this one is
    // copied; the buffer itself stays ours until it is released.
    helper.last_frame_us = g_get_monotonic_time();
    allow_next_frame();
    if (wl_shm_buffer* shm = wpe_fdo_shm_exported_buffer_get_shm_buffer(buffer)) copy_frame(shm);
    wpe_view_backend_exportable_fdo_dispatch_release_shm_exported_buffer(helper.exportable, buffer);
}

void on_audio_start(void*, std::uint32_t, std::int32_t channels, const char* format, std::int32_t rate) {
    // WebKit names the sample format where the extension says "layout".
    if (format == nullptr || std::string_view(format) != "F32LE" || !helper.audio.start(channels, rate)) {
        logging::log(kLogTarget, logging::Level::warn, "Page audio in an unsupported format: {} channels, {}, {} Hz",
                     channels, format ? format : "?", rate);
        helper.audio = PageAudio{};
    }
}

// `bytes` is the packet's size in bytes (the extension calls it frames).
void on_audio_packet(void*, wpe_audio_packet_export* packet, std::uint32_t, std::int32_t fd, std::uint32_t bytes) {
    if (helper.audio_enabled && helper.audio.started() && bytes >= sizeof(float)) {
        void* mapped = mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
        if (mapped != MAP_FAILED) {
            std::span<const float> samples(static_cast<const float*>(mapped), bytes / sizeof(float));
            helper.audio.push(samples, [](std::vector<float> buffer) { send(wire::Audio{std::move(buffer)}); });
            munmap(mapped, bytes);
        }
    }
    wpe_audio_packet_export_release(packet);
}

void on_audio_other(void*, std::uint32_t) {}

const wpe_audio_receiver kAudioReceiver = {on_audio_start, on_audio_packet, on_audio_other, on_audio_other,
                                           on_audio_other};

void apply_file_access(bool local_files) {
    webkit_settings_set_allow_file_access_from_file_urls(helper.settings, local_files);
    webkit_settings_set_allow_universal_access_from_file_urls(helper.settings, local_files);
}

void run_script(const std::string& script) {
    webkit_web_view_run_javascript(helper.view, script.c_str(), nullptr, nullptr, nullptr);
}

void load(const std::string& url) {
    helper.loading = true;
    webkit_web_view_load_uri(helper.view, url.c_str());
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    helper.loading = false;
    while (!helper.waiting_scripts.empty()) {
        const std::string script = std::move(helper.waiting_scripts.front());
        helper.waiting_scripts.pop_front();
        run_script(script);
    }
}

void on_script(std::string script) {
    if (!helper.loading) return run_script(script);
    if (helper.waiting_scripts.size() == kMaxWaitingScripts) {
        logging::log(kLogTarget, logging::Level::warn,
                     "The page is still loading: its oldest waiting script is dropped");
        helper.waiting_scripts.pop_front();
    }
    helper.waiting_scripts.push_back(std::move(script));
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
    logging::log(kLogTarget, logging::Level::err, "The page's web process ended ({})", static_cast<int>(reason));
    finish(2);
}

void create(const wire::Create& command) {
    if (helper.view) fail("The page already exists");
    static const wpe_view_backend_exportable_fdo_client client = {
        .export_buffer_resource = nullptr,
        .export_dmabuf_resource = nullptr,
        .export_shm_buffer = on_export_shm_buffer,
        ._wpe_reserved0 = nullptr,
        ._wpe_reserved1 = nullptr,
    };
    helper.exportable = wpe_view_backend_exportable_fdo_create(&client, nullptr, command.width, command.height);
    if (!helper.exportable) fail("Failed to create the page's view backend");
    helper.backend = wpe_view_backend_exportable_fdo_get_view_backend(helper.exportable);
    WebKitWebViewBackend* view_backend = webkit_web_view_backend_new(helper.backend, nullptr, nullptr);

    helper.settings = webkit_settings_new();
    webkit_settings_set_enable_webaudio(helper.settings, TRUE);
    webkit_settings_set_media_playback_requires_user_gesture(helper.settings, FALSE);
    apply_file_access(command.local_files);
    // Nothing of a page is kept on disk between runs.
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    helper.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "backend", view_backend, "settings",
                                               helper.settings, "web-context", context, nullptr));
    g_object_unref(context);
    if (!helper.view) fail("Failed to create the page's view");
    // A page is laid over the programme: what it leaves unpainted (the
    // lower-thirds page, most of it) must let the programme show through.
    WebKitColor clear{0.0, 0.0, 0.0, 0.0};
    webkit_web_view_set_background_color(helper.view, &clear);
    g_signal_connect(helper.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
    g_signal_connect(helper.view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    wpe_view_backend_add_activity_state(helper.backend, wpe_view_activity_state_visible |
                                                            wpe_view_activity_state_focused |
                                                            wpe_view_activity_state_in_window);
    helper.audio_enabled = command.enable_audio;
    helper.shown = command.shown;
    helper.framerate = command.framerate;
    load(command.url);
    send(wire::Ready{});
}

void handle(const wire::Command& command) {
    if (!helper.view && !std::holds_alternative<wire::Create>(command) && !std::holds_alternative<wire::Close>(command))
        return;
    std::visit(
        [](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, wire::Create>) {
                create(c);
            } else if constexpr (std::is_same_v<T, wire::Load>) {
                apply_file_access(c.local_files);
                load(c.url);
            } else if constexpr (std::is_same_v<T, wire::Resize>) {
                wpe_view_backend_dispatch_set_size(helper.backend, c.width, c.height);
            } else if constexpr (std::is_same_v<T, wire::RunScript>) {
                on_script(c.script);
            } else if constexpr (std::is_same_v<T, wire::SetAudio>) {
                helper.audio_enabled = c.enabled;
            } else if constexpr (std::is_same_v<T, wire::SetShown>) {
                set_shown(c.shown);
            } else if constexpr (std::is_same_v<T, wire::Close>) {
                finish(0);
            } else if constexpr (std::is_same_v<T, wire::FrameDone>) {
                for (auto& slot : helper.busy) {
                    if (slot == c.sequence) slot.reset();
                }
                send_held_frame();
            }
        },
        command);
}

gboolean on_socket(gint fd, GIOCondition, gpointer) {
    auto packet = wire::receive_packet(fd);
    if (!packet || !*packet) finish(0);  // the program is gone
    auto command = wire::decode_command((*packet)->bytes);
    if (!command) {
        logging::log(kLogTarget, logging::Level::warn, "Refused a command: {}", command.error().message());
        return G_SOURCE_CONTINUE;
    }
    handle(*command);
    return G_SOURCE_CONTINUE;
}

std::optional<int> socket_fd(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string_view argument(argv[i]);
        if (!argument.starts_with(wire::kSocketFdSwitch)) continue;
        argument.remove_prefix(wire::kSocketFdSwitch.size());
        int fd = -1;
        auto [end, error] = std::from_chars(argument.data(), argument.data() + argument.size(), fd);
        if (error != std::errc{} || end != argument.data() + argument.size() || fd < 0) return std::nullopt;
        struct stat info {};
        if (fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) return std::nullopt;
        return fd;
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    logging::init({});
    auto fd = socket_fd(argc, argv);
    if (!fd) {
        logging::log(kLogTarget, logging::Level::err, "Usage: quillmoor-helper {}N (a socket from the program)",
                     wire::kSocketFdSwitch);
        return 64;
    }
    helper.socket = *fd;
    // WebKit's own processes must not hold the program's socket open after
    // this process has gone.
    fcntl(helper.socket, F_SETFD, FD_CLOEXEC);
    // Pages render in software unless the caller chose otherwise.
    setenv("LIBGL_ALWAYS_SOFTWARE", "true", 0);
    if (!wpe_loader_init(kFdoBackend) || !wpe_fdo_initialize_shm()) fail("Failed to initialise the page renderer");
    wpe_audio_register_receiver(&kAudioReceiver, nullptr);

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_unix_fd_add(helper.socket, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_socket, nullptr);
    g_main_loop_run(loop);
    finish(0);
}
