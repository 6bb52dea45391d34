#pragma once

// How often a window reloads its page after the page's web process died: at
// most `kLimit` times within `kWindow`, so that a page that kills its process
// as it loads does not spin a new one forever. Main thread only.

#include <chrono>
#include <cstddef>
#include <deque>

namespace webview {

class PageRestarts {
public:
    static constexpr std::size_t kLimit = 3;
    static constexpr std::chrono::seconds kWindow{60};

    // Records a termination at `now`; true when the page may be loaded again.
    bool allow(std::chrono::steady_clock::time_point now) {
        while (!recent_.empty() && now - recent_.front() >= kWindow) recent_.pop_front();
        if (recent_.size() >= kLimit) return false;
        recent_.push_back(now);
        return true;
    }

private:
    std::deque<std::chrono::steady_clock::time_point> recent_;
};

}  // namespace webview
