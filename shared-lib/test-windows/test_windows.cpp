// Opens, moves and closes windows of one colour on the X display named by
// DISPLAY as its standard input says, each carrying this process's id in
// _NET_WM_PID as a toolkit's windows do. One command a line, answered "ok"
// (or "error <why>") once the X server has it:
//   open N X Y W H RRGGBB    a new window N, mapped
//   move N X Y
//   close N
// It ends at the end of its input.

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

int main() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::cout << "error no display" << std::endl;
        return 1;
    }
    const Window root = DefaultRootWindow(display);
    const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
    const unsigned long pid = static_cast<unsigned long>(getpid());
    std::map<int, Window> windows;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string verb;
        int id = 0;
        words >> verb >> id;
        if (verb == "open") {
            int x = 0, y = 0;
            unsigned w = 0, h = 0;
            std::string colour;
            words >> x >> y >> w >> h >> colour;
            const unsigned long pixel = std::stoul(colour, nullptr, 16);
            XSetWindowAttributes attributes{};
            attributes.background_pixel = pixel;
            // Placed where asked: no window manager is there to place it.
            attributes.override_redirect = False;
            const Window window = XCreateWindow(display, root, x, y, w, h, 0, CopyFromParent, InputOutput,
                                                CopyFromParent, CWBackPixel, &attributes);
            XChangeProperty(display, window, pid_atom, XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&pid), 1);
            XMapWindow(display, window);
            windows[id] = window;
        } else if (verb == "move" && windows.count(id)) {
            int x = 0, y = 0;
            words >> x >> y;
            XMoveWindow(display, windows[id], x, y);
        } else if (verb == "close" && windows.count(id)) {
            XDestroyWindow(display, windows[id]);
            windows.erase(id);
        } else {
            std::cout << "error " << line << std::endl;
            continue;
        }
        XSync(display, False);
        std::cout << "ok" << std::endl;
    }
    XCloseDisplay(display);
    return 0;
}
