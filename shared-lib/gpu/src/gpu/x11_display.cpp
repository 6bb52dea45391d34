#include <X11/Xlib.h>

using XDisplay = struct _XDisplay;

namespace shared_lib::gpu::detail {

// Declared in objects.hpp, which must not see Xlib's macros.
XDisplay* open_x_display(const char* name) { return XOpenDisplay(name); }
void close_x_display(XDisplay* display) { XCloseDisplay(display); }
void sync_x_display(XDisplay* display) { XSync(display, False); }

}  // namespace shared_lib::gpu::detail
