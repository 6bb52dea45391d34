#pragma once

// Runs the default main context (this thread's GTK and WebKit work, answers
// posted to the main thread) until a condition holds.

#include <glib.h>

#include <functional>

namespace webview::testing {

// False after a generous limit.
inline bool spin_until(const std::function<bool()>& done) {
    bool expired = false;
    const guint timer = g_timeout_add_seconds(
        60,
        [](gpointer flag) {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &expired);
    while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
    if (!expired) g_source_remove(timer);
    return !expired;
}

}  // namespace webview::testing
