#pragma once

// Plays the window manager's part on an X display for tests that list
// windows: client windows of this process, mapped, named by _NET_WM_NAME,
// owned by _NET_WM_PID, listed in the root's _NET_CLIENT_LIST, the last one
// active. Everything goes with the object. Include it after every other
// header: Xlib's macros clash with names elsewhere.

#include <unistd.h>

#include <string>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace test_support {

class X11Clients {
public:
    // `display`: ":N", or empty for DISPLAY. Check `display()` for null.
    X11Clients(const std::string& display, const std::vector<std::string>& names, unsigned width, unsigned height,
               unsigned long colour)
        : dpy_(XOpenDisplay(display.empty() ? nullptr : display.c_str())) {
        if (!dpy_) return;
        const Window root = DefaultRootWindow(dpy_);
        const Atom utf8 = XInternAtom(dpy_, "UTF8_STRING", False);
        const unsigned long pid = static_cast<unsigned long>(getpid());
        for (const auto& name : names) {
            Window w = XCreateSimpleWindow(dpy_, root, 10, 10, width, height, 0, 0, colour);
            XChangeProperty(dpy_, w, XInternAtom(dpy_, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(name.data()), static_cast<int>(name.size()));
            XChangeProperty(dpy_, w, XInternAtom(dpy_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&pid), 1);
            XMapWindow(dpy_, w);
            windows_.push_back(w);
        }
        XChangeProperty(dpy_, root, XInternAtom(dpy_, "_NET_CLIENT_LIST", False), XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(windows_.data()), static_cast<int>(windows_.size()));
        if (!windows_.empty()) {
            XChangeProperty(dpy_, root, XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&windows_.back()), 1);
        }
        XSync(dpy_, False);
    }
    ~X11Clients() {
        if (!dpy_) return;
        XDeleteProperty(dpy_, DefaultRootWindow(dpy_), XInternAtom(dpy_, "_NET_CLIENT_LIST", False));
        for (Window w : windows_)
            if (w != 0) XDestroyWindow(dpy_, w);
        XCloseDisplay(dpy_);
    }
    X11Clients(const X11Clients&) = delete;
    X11Clients& operator=(const X11Clients&) = delete;

    Display* display() const { return dpy_; }
    // Ids as created; a window destroyed since stays listed as the window
    // manager would list it until it noticed.
    const std::vector<Window>& windows() const { return windows_; }
    void destroy(std::size_t index) {
        XDestroyWindow(dpy_, windows_.at(index));
        XSync(dpy_, False);
        windows_[index] = 0;
    }

private:
    Display* dpy_ = nullptr;
    std::vector<Window> windows_;
};

}  // namespace test_support
