#pragma once

// The media stream manager's browser sources opened as off-screen pages: the
// page layer's `BrowserPageHost`. Each page is made by the process manager
// (one helper process per page) on the host's own page thread, because making
// one blocks until the helper has loaded it; the manager's loop awaits the
// answer without holding a thread. The stream gets the page's texture source
// (playing from the start), its audio bridge when the page's sound is
// captured, and the page itself as its controller: dropping the stream's last
// handle closes the page and ends its helper.
//
// Threads: `create_browser` may be awaited on any executor; pages are made
// one at a time, in the order asked for. `shutdown` and the destructor may be
// called from any thread but the page thread.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <string_view>

#include "shared_lib/browser/process_manager.hpp"
#include "shared_lib/media_stream/builder/builder.hpp"

namespace shared_lib::browser::page_host {

inline constexpr std::string_view kLogTarget = "shared_lib::browser::page_host";

class PageHost final : public media_stream::builder::BrowserPageHost {
public:
    // Starts the page thread; `manager` may be initialised later, pages are
    // refused with "CEF is not initialized" until it is.
    explicit PageHost(std::shared_ptr<const BrowserProcessManager> manager);
    // The program's host: the helper beside `executable` and the folder of
    // the built-in pages (the lower-thirds page's) as the only file pages.
    // The checks of `BrowserProcessManager::initialize`.
    static AppResult<std::shared_ptr<PageHost>> beside_executable(const std::filesystem::path& executable);
    // Finishes the page being made, refuses the ones still waiting and
    // joins the page thread.
    ~PageHost() override;
    PageHost(const PageHost&) = delete;
    PageHost& operator=(const PageHost&) = delete;

    // Errors: "CEF is not initialized" (nothing is posted), "Failed to post
    // CEF task" (the host is shut down), "Failed to receive
    // BrowserController" (the page thread ended without answering), and
    // those of `BrowserController::create`.
    boost::asio::awaitable<AppResult<media_stream::builder::BrowserPage>> create_browser(
        media_stream::builder::PageRequest request) override;

    // From now on every page is refused; the one being made is finished.
    void shutdown();

    struct PageThread;

private:
    std::shared_ptr<const BrowserProcessManager> manager_;
    std::unique_ptr<PageThread> thread_;
};

}  // namespace shared_lib::browser::page_host

namespace shared_lib::browser {
using page_host::PageHost;
}
