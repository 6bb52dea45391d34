/*
 * Opens browser pages for the media stream without blocking the coroutine that asks for them.
 * create_browser packs the request and a one-shot reply into a task, a single thread runs the
 * tasks in the order they were posted, and the coroutine resumes when the reply is sent or
 * dropped. The finished page is then split into a video source, an optional audio source and a
 * controller that owns it. Shutdown refuses new tasks and drops the queued ones, while a task that
 * is already running goes on to its end.
 */
#include "shared_lib/browser/page_host.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "shared_lib/async/oneshot.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/studio/source/source.hpp"

namespace shared_lib::browser::page_host {

using errors::ErrorCode;
using errors::application::create_generic_error;
using media_stream::builder::BrowserPage;
using media_stream::builder::PageRequest;

namespace {

// The page as the media stream sees it.
class PageController final : public media_stream::BrowserControllerExt {
public:
    explicit PageController(std::unique_ptr<BrowserController> page) : page_(std::move(page)) {}

    BrowserSettings settings() const override { return page_->settings(); }
    AppResult<void> update_settings(BrowserSettings settings) override {
        return page_->update_settings(std::move(settings));
    }
    AppResult<void> execute_javascript(std::string_view script) override { return page_->execute_javascript(script); }
    debug::DebugForm debug_form() const override { return page_->debug_form(); }

private:
    std::unique_ptr<BrowserController> page_;
};

using Made = AppResult<std::unique_ptr<BrowserController>>;

}  // namespace

// One thread that makes pages, one after the other.
struct PageHost::PageThread {
    // Guards tasks and stopping; the tasks themselves run without it.
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::move_only_function<void()>> tasks;
    bool stopping = false;
    std::thread thread;

    PageThread() {
        thread = std::thread([this] {
            pthread_setname_np(pthread_self(), "browser-pages");
            run();
        });
    }

    // The join waits for a page still being made. After shutdown() the second stop() finds the
    // queue empty and changes nothing.
    ~PageThread() {
        stop();
        if (thread.joinable()) thread.join();
    }

    // False once the thread is stopping: the task is dropped.
    bool post(std::move_only_function<void()> task) {
        std::lock_guard lock(mutex);
        if (stopping) return false;
        tasks.push_back(std::move(task));
        changed.notify_one();
        return true;
    }

    void stop() {
        // Declared outside the locked block so that the dropped tasks are destroyed after the
        // mutex is released; their destructors run code of the captured objects.
        std::deque<std::move_only_function<void()>> dropped;
        {
            std::lock_guard lock(mutex);
            stopping = true;
            dropped.swap(tasks);
            changed.notify_one();
        }
        // Dropping a task drops its reply slot: its caller is answered.
    }

    void run() {
        for (;;) {
            std::move_only_function<void()> task;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return stopping || !tasks.empty(); });
                // An empty queue after the wait means stopping is set. stop() empties the queue
                // and post() adds nothing afterwards, so the thread ends here.
                if (tasks.empty()) return;
                task = std::move(tasks.front());
                tasks.pop_front();
            }
            // Runs unlocked, so post() and stop() do not have to wait for a page to be made.
            task();
        }
    }
};

PageHost::PageHost(std::shared_ptr<const BrowserProcessManager> manager)
    : manager_(std::move(manager)), thread_(std::make_unique<PageThread>()) {}

PageHost::~PageHost() = default;

AppResult<std::shared_ptr<PageHost>> PageHost::beside_executable(const std::filesystem::path& executable) {
    auto manager = std::make_shared<BrowserProcessManager>();
    // The built-in pages lie beside the lower-thirds page.
    std::string page = studio::source::lower_third_url_for(executable);
    const std::filesystem::path pages =
        std::filesystem::path(page.substr(std::string_view("file://").size())).parent_path();
    if (auto started = manager->initialize({process_manager::helper_beside(executable), pages}); !started)
        return std::unexpected(started.error());
    return std::make_shared<PageHost>(std::move(manager));
}

// Does not wait for the thread; the destructor of PageThread joins it.
void PageHost::shutdown() { thread_->stop(); }

boost::asio::awaitable<AppResult<BrowserPage>> PageHost::create_browser(PageRequest request) {
    auto fail = [&](std::string_view message, std::optional<std::string> id = std::nullopt) {
        return std::unexpected(create_generic_error(ErrorCode::Error, message, std::move(id)));
    };
    if (!manager_->is_initialized()) co_return fail("CEF is not initialized");

    auto channel = async::oneshot_channel<Made>();
    auto reply = std::move(channel.first);
    auto answer = std::move(channel.second);
    // Copied before the request moves into the task, because the later errors and the log line
    // still need it.
    const std::string id = request.page_id;
    const bool posted =
        thread_->post([manager = manager_, request = std::move(request), reply = std::move(reply)]() mutable {
            Made made = manager->create_browser(std::move(request.runtime), std::move(request.page_id),
                                                std::move(request.settings), request.share_with,
                                                std::move(request.emitter), std::move(request.on_loaded));
            // A caller that gave up drops the page here, and so closes it.
            (void)std::move(reply).send(std::move(made));
        });
    if (!posted) co_return fail("Failed to post CEF task", id);

    // Two layers can fail: no value here means the reply was dropped unsent, while a value may
    // still hold the error from making the page.
    auto received = co_await answer.receive();
    if (!received) co_return fail("Failed to receive BrowserController", id);
    if (!*received) co_return std::unexpected((*received).error());

    std::unique_ptr<BrowserController> page = std::move(**received);
    BrowserPage opened;
    // Both sources are taken while page is still set; the move into the controller below leaves it
    // null.
    opened.video = page->texture_source().dyn_clone();
    if (auto bridge = page->audio_bridge()) opened.audio = bridge->dyn_clone();
    opened.controller = std::make_shared<PageController>(std::move(page));
    logging::log(kLogTarget, logging::Level::debug, "Page {} opened", id);
    co_return opened;
}

}  // namespace shared_lib::browser::page_host
