#pragma once

// Work posted to the main thread from any thread, run by the GLib main
// context of the thread that made the queue. Closing the queue refuses new
// work and drops what waits, without waiting for any poster.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include <glib.h>

namespace webview {

class MainQueue : public std::enable_shared_from_this<MainQueue> {
public:
    static std::shared_ptr<MainQueue> create();
    ~MainQueue();

    // Any thread. False once closed.
    bool post(std::function<void()> task);
    // Main thread. Tasks still queued are destroyed here, outside the lock.
    void close();

private:
    MainQueue() = default;
    static gboolean drain(gpointer self);
    static void release(gpointer self);

    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
    bool scheduled_ = false;
    bool closed_ = false;
    // Fixed at creation; referenced until the queue dies.
    GMainContext* context_ = nullptr;
};

}  // namespace webview
