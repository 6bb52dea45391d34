#include "main_queue.hpp"

#include <cstddef>

namespace webview {

std::shared_ptr<MainQueue> MainQueue::create() {
    std::shared_ptr<MainQueue> queue(new MainQueue());
    queue->context_ = g_main_context_ref_thread_default();
    return queue;
}

bool MainQueue::post(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    if (closed_) return false;
    tasks_.push_back(std::move(task));
    if (scheduled_) return true;
    scheduled_ = true;
    lock.unlock();
    // The source holds the queue alive until it has run.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, &MainQueue::drain, new std::shared_ptr<MainQueue>(shared_from_this()),
                          &MainQueue::release);
    g_source_attach(source, context_);
    g_source_unref(source);
    return true;
}

gboolean MainQueue::drain(gpointer self) {
    auto& queue = **static_cast<std::shared_ptr<MainQueue>*>(self);
    // Only the tasks queued by now: work posted while they run goes to the
    // next source, so a thread that posts as fast as tasks run cannot keep
    // the main loop in here.
    std::size_t batch = 0;
    {
        std::lock_guard lock(queue.mutex_);
        queue.scheduled_ = false;
        batch = queue.tasks_.size();
    }
    // One task at a time, so that a task that closes the queue stops the rest.
    for (; batch > 0; --batch) {
        std::function<void()> task;
        {
            std::lock_guard lock(queue.mutex_);
            if (queue.closed_ || queue.tasks_.empty()) break;
            task = std::move(queue.tasks_.front());
            queue.tasks_.pop_front();
        }
        task();
    }
    return G_SOURCE_REMOVE;
}

void MainQueue::release(gpointer self) { delete static_cast<std::shared_ptr<MainQueue>*>(self); }

void MainQueue::close() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(tasks_);
    }
}

MainQueue::~MainQueue() { g_main_context_unref(context_); }

}  // namespace webview
