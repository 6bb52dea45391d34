#include "shared_lib/gst/capture/screen_share.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "shared_lib/async/oneshot.hpp"
#include "shared_lib/logging/log.hpp"

#include <stb/stb_image_write.h>
// X11 last: its macros (None, Status, Bool, ...) would clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

namespace shared_lib::gst::capture {

namespace {

// X errors (a window gone between listing and grabbing) must not end the
// process: the default handler exits. Our handler is installed only while we
// talk to X, under a lock, and the previous one is put back.
std::mutex x_error_mutex;
thread_local bool x_error_seen = false;
int record_x_error(Display*, XErrorEvent*) {
    x_error_seen = true;
    return 0;
}

class XErrorTrap {
public:
    XErrorTrap() : lock_(x_error_mutex), previous_(XSetErrorHandler(record_x_error)) {}
    ~XErrorTrap() { XSetErrorHandler(previous_); }

private:
    std::lock_guard<std::mutex> lock_;
    int (*previous_)(Display*, XErrorEvent*);
};

struct DisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};

template <typename T>
struct XFreeDeleter {
    void operator()(T* p) const {
        if (p) XFree(p);
    }
};

std::vector<Window> window_list(Display* dpy, Window root, const char* property) {
    Atom atom = XInternAtom(dpy, property, True);
    std::vector<Window> out;
    if (atom == 0) return out;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, root, atom, 0, 1 << 16, False, XA_WINDOW, &type, &format, &count, &after, &data) ==
            Success &&
        data && format == 32) {
        auto* ids = reinterpret_cast<unsigned long*>(data);
        out.assign(ids, ids + count);
    }
    if (data) XFree(data);
    return out;
}

std::optional<unsigned long> cardinal(Display* dpy, Window window, const char* property, Atom type_wanted) {
    Atom atom = XInternAtom(dpy, property, True);
    if (atom == 0) return std::nullopt;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<unsigned long> out;
    if (XGetWindowProperty(dpy, window, atom, 0, 1, False, type_wanted, &type, &format, &count, &after, &data) ==
            Success &&
        data && format == 32 && count == 1) {
        out = *reinterpret_cast<unsigned long*>(data);
    }
    if (data) XFree(data);
    return out;
}

std::string window_name(Display* dpy, Window window) {
    Atom net_name = XInternAtom(dpy, "_NET_WM_NAME", True);
    Atom utf8 = XInternAtom(dpy, "UTF8_STRING", True);
    if (net_name != 0 && utf8 != 0) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(dpy, window, net_name, 0, 1 << 14, False, utf8, &type, &format, &count, &after, &data) ==
                Success &&
            data && format == 8) {
            std::string name(reinterpret_cast<char*>(data), count);
            XFree(data);
            return name;
        }
        if (data) XFree(data);
    }
    char* legacy = nullptr;
    if (XFetchName(dpy, window, &legacy) && legacy) {
        std::string name(legacy);
        XFree(legacy);
        return name;
    }
    return "";
}

std::string process_name(unsigned long pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name.empty() ? "pid " + std::to_string(pid) : name;
}

// The top eight bits of one colour channel of an X pixel.
std::uint8_t channel(unsigned long pixel, unsigned long mask) {
    if (mask == 0) return 0;
    const int width = std::popcount(mask);
    const unsigned long value = (pixel & mask) >> std::countr_zero(mask);
    return static_cast<std::uint8_t>(width >= 8 ? value >> (width - 8) : value << (8 - width));
}

// A region of `drawable` as a base64 PNG thumbnail, scaled to fit the box
// with nearest-neighbour sampling; empty when X refuses the grab.
std::string thumbnail(Display* dpy, Drawable drawable, int x, int y, unsigned width, unsigned height) {
    if (width == 0 || height == 0) return "";
    x_error_seen = false;
    XImage* image = XGetImage(dpy, drawable, x, y, width, height, AllPlanes, ZPixmap);
    XSync(dpy, False);
    if (!image || x_error_seen) {
        if (image) XDestroyImage(image);
        return "";
    }
    const double scale = std::min({1.0, double(kThumbnailMaxWidth) / width, double(kThumbnailMaxHeight) / height});
    const auto out_w = std::max(1u, static_cast<unsigned>(width * scale));
    const auto out_h = std::max(1u, static_cast<unsigned>(height * scale));
    std::vector<std::uint8_t> rgb(std::size_t(out_w) * out_h * 3);
    for (unsigned row = 0; row < out_h; ++row) {
        for (unsigned col = 0; col < out_w; ++col) {
            const unsigned long pixel =
                XGetPixel(image, static_cast<int>(col * width / out_w), static_cast<int>(row * height / out_h));
            auto* px = &rgb[(std::size_t(row) * out_w + col) * 3];
            px[0] = channel(pixel, image->red_mask);
            px[1] = channel(pixel, image->green_mask);
            px[2] = channel(pixel, image->blue_mask);
        }
    }
    XDestroyImage(image);
    return png_base64(rgb, out_w, out_h);
}

bool wanted(const std::optional<std::string>& filter, std::string_view type) {
    if (!filter || (*filter != "display" && *filter != "window" && *filter != "app")) return true;
    return *filter == type;
}

std::vector<RawScreenCaptureInfo> list_targets(Display* dpy, const std::optional<std::string>& filter) {
    XErrorTrap trap;
    std::vector<RawScreenCaptureInfo> out;
    const Window root = DefaultRootWindow(dpy);

    if (wanted(filter, "display")) {
        if (XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, root)) {
            for (int i = 0; i < res->noutput; ++i) {
                XRROutputInfo* output = XRRGetOutputInfo(dpy, res, res->outputs[i]);
                if (!output) continue;
                if (output->connection == RR_Connected && output->crtc) {
                    if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(dpy, res, output->crtc)) {
                        out.push_back({std::to_string(res->outputs[i]), "display",
                                       std::string(output->name, static_cast<std::size_t>(output->nameLen)),
                                       thumbnail(dpy, root, crtc->x, crtc->y, crtc->width, crtc->height), 0, true});
                        XRRFreeCrtcInfo(crtc);
                    }
                }
                XRRFreeOutputInfo(output);
            }
            XRRFreeScreenResources(res);
        }
    }

    const bool windows = wanted(filter, "window");
    const bool apps = wanted(filter, "app");
    if (!windows && !apps) return out;
    const auto active = cardinal(dpy, root, "_NET_ACTIVE_WINDOW", XA_WINDOW);
    auto stacking = window_list(dpy, root, "_NET_CLIENT_LIST_STACKING");
    struct App {
        std::string thumbnail;
        bool active = false;
        std::int32_t layer = 0;
    };
    std::map<unsigned long, App> by_pid;
    std::vector<unsigned long> pid_order;
    const auto clients = window_list(dpy, root, "_NET_CLIENT_LIST");
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const Window w = clients[i];
        XWindowAttributes attrs;
        x_error_seen = false;
        if (!XGetWindowAttributes(dpy, w, &attrs) || x_error_seen) continue;  // gone meanwhile
        const auto it = std::find(stacking.begin(), stacking.end(), w);
        const auto layer = static_cast<std::int32_t>(it == stacking.end() ? i : it - stacking.begin());
        const bool is_active = active && *active == w;
        std::string thumb = attrs.map_state == IsViewable ? thumbnail(dpy, w, 0, 0, static_cast<unsigned>(attrs.width),
                                                                      static_cast<unsigned>(attrs.height))
                                                          : "";
        if (const auto pid = cardinal(dpy, w, "_NET_WM_PID", XA_CARDINAL)) {
            auto [entry, fresh] = by_pid.try_emplace(*pid, App{thumb, is_active, layer});
            if (fresh) pid_order.push_back(*pid);
            entry->second.active = entry->second.active || is_active;
        }
        if (windows)
            out.push_back({std::to_string(w), "window", window_name(dpy, w), std::move(thumb), layer, is_active});
    }
    if (apps) {
        for (unsigned long pid : pid_order) {
            const App& app = by_pid.at(pid);
            out.push_back({std::to_string(pid), "app", process_name(pid), app.thumbnail, app.layer, app.active});
        }
    }
    return out;
}

class X11Enumerator final : public ScreenShareEnumerator {
public:
    void enumerate_sources(std::optional<std::string> filter, Completion completion) override {
        std::unique_ptr<Display, DisplayCloser> dpy(XOpenDisplay(nullptr));
        if (!dpy) {
            logging::warn(kScreenShareLogTarget, "No X display to enumerate: DISPLAY is {}",
                          std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "unset");
            completion(std::nullopt);
            return;
        }
        auto list = list_targets(dpy.get(), filter);
        // Done with the server before the list is handed over: closing the
        // connection is a round trip, and a caller that has its answer may
        // take the display away at once (Xlib ends the process when a
        // connection it still uses breaks).
        dpy.reset();
        completion(std::move(list));
    }
};

}  // namespace

debug::DebugForm RawScreenCaptureInfo::debug_form() const {
    auto f = debug::DebugForm::record("RawScreenCaptureInfo");
    f.field("identifier", debug::DebugForm::str(identifier));
    f.field("capture_type", debug::DebugForm::str(capture_type));
    f.field("name", debug::DebugForm::str(name));
    f.field("thumbnail", debug::DebugForm::str(thumbnail));
    f.field("window_layer", debug::DebugForm::integer(window_layer));
    f.field("is_active", debug::DebugForm::boolean(is_active));
    return f;
}

std::shared_ptr<ScreenShareEnumerator> x11_screen_share_enumerator() { return std::make_shared<X11Enumerator>(); }

bool x11_window_exists(const std::string& display_name, std::uint64_t xid) {
    std::unique_ptr<Display, DisplayCloser> dpy(XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str()));
    if (!dpy) return false;
    XErrorTrap trap;
    x_error_seen = false;
    XWindowAttributes attrs;
    const bool found = XGetWindowAttributes(dpy.get(), static_cast<Window>(xid), &attrs) != 0;
    XSync(dpy.get(), False);
    return found && !x_error_seen;
}

std::string png_base64(const std::vector<std::uint8_t>& rgb, std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> png;
    stbi_write_png_to_func(
        [](void* context, void* data, int size) {
            auto* bytes = static_cast<std::uint8_t*>(data);
            static_cast<std::vector<std::uint8_t>*>(context)->insert(
                static_cast<std::vector<std::uint8_t>*>(context)->end(), bytes, bytes + size);
        },
        &png, static_cast<int>(width), static_cast<int>(height), 3, rgb.data(), static_cast<int>(width * 3));
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((png.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < png.size(); i += 3) {
        const std::uint32_t chunk = (std::uint32_t(png[i]) << 16) |
                                    (i + 1 < png.size() ? std::uint32_t(png[i + 1]) << 8 : 0) |
                                    (i + 2 < png.size() ? std::uint32_t(png[i + 2]) : 0);
        out += kAlphabet[(chunk >> 18) & 63];
        out += kAlphabet[(chunk >> 12) & 63];
        out += i + 1 < png.size() ? kAlphabet[(chunk >> 6) & 63] : '=';
        out += i + 2 < png.size() ? kAlphabet[chunk & 63] : '=';
    }
    return out;
}

boost::asio::awaitable<std::vector<RawScreenCaptureInfo>> enumerate_screen_capture_sources_filtered_async(
    std::optional<std::string> filter, std::shared_ptr<ScreenShareEnumerator> enumerator,
    std::chrono::milliseconds timeout) {
    using List = std::vector<RawScreenCaptureInfo>;
    auto [sender, receiver] = async::oneshot_channel<List>();
    // The first completion empties the slot; later ones find it empty.
    struct Slot {
        std::mutex mutex;
        std::optional<async::OneShotSender<List>> sender;
    };
    auto slot = std::make_shared<Slot>();
    slot->sender.emplace(std::move(sender));
    ScreenShareEnumerator::Completion completion = [slot](std::optional<List> list) {
        std::lock_guard lock(slot->mutex);
        if (!slot->sender) return;
        auto taken = std::move(*slot->sender);
        slot->sender.reset();
        std::move(taken).send(list.value_or(List{}));
    };
    std::thread([enumerator, filter = std::move(filter), completion = std::move(completion)]() mutable {
        enumerator->enumerate_sources(std::move(filter), std::move(completion));
    }).detach();
    auto received = co_await receiver.receive_until(std::chrono::steady_clock::now() + timeout);
    co_return received ? std::move(*received) : List{};
}

}  // namespace shared_lib::gst::capture
