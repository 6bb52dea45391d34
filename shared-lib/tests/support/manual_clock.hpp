#pragma once

// A clock for tests of code that paces itself through an `async::Sleep`
// (retry and reconnect backoff): every wait asked for is recorded, in order,
// and passes either at once (Instant: after one turn of the executor, so a
// loop of failures cannot starve it) or when the test calls `advance`
// (Held). A held wait that is cancelled ends as the real one does, with
// operation_aborted.

#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "shared_lib/async/sleep.hpp"

namespace test_support {

class ManualClock {
public:
    enum class Mode { Instant, Held };

    explicit ManualClock(Mode mode = Mode::Instant) : state_(std::make_shared<State>()) { state_->mode = mode; }

    shared_lib::async::Sleep sleep() const {
        return [state = state_](std::chrono::milliseconds wait) { return wait_on(state, wait); };
    }

    // The oldest wait asked for that the test has not taken yet.
    std::optional<std::chrono::milliseconds> next_wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(state_->mutex);
        if (!state_->cv.wait_for(lock, limit, [&] { return !state_->asked.empty(); })) return std::nullopt;
        auto wait = state_->asked.front();
        state_->asked.pop_front();
        return wait;
    }

    // Lets every wait held now pass.
    void advance() {
        std::vector<Held> held;
        {
            std::lock_guard lock(state_->mutex);
            held.swap(state_->held);
        }
        for (auto& h : held) {
            // A timer that is gone belonged to a wait that was cancelled.
            if (auto timer = h.timer.lock()) {
                boost::asio::post(h.executor, [timer, released = h.released] {
                    released->store(true);
                    timer->cancel();
                });
            }
        }
    }

private:
    struct Held {
        boost::asio::any_io_executor executor;
        std::weak_ptr<boost::asio::steady_timer> timer;
        std::shared_ptr<std::atomic<bool>> released;
    };
    struct State {
        Mode mode = Mode::Instant;
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<std::chrono::milliseconds> asked;
        std::vector<Held> held;

        void record(std::chrono::milliseconds wait) {
            {
                std::lock_guard lock(mutex);
                asked.push_back(wait);
            }
            cv.notify_all();
        }
    };

    static boost::asio::awaitable<void> wait_on(std::shared_ptr<State> state, std::chrono::milliseconds wait) {
        namespace asio = boost::asio;
        auto executor = co_await asio::this_coro::executor;
        if (state->mode == Mode::Instant) {
            state->record(wait);
            co_await asio::post(executor, asio::use_awaitable);
            co_return;
        }
        auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
        auto released = std::make_shared<std::atomic<bool>>(false);
        {
            std::lock_guard lock(state->mutex);
            state->held.push_back({executor, timer, released});
        }
        state->record(wait);
        co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
        if (!released->load()) throw boost::system::system_error(asio::error::operation_aborted);
    }

    std::shared_ptr<State> state_;
};

// Whether the next wait asked of `clock` (within `limit`) lies in [low, high] ms.
inline ::testing::AssertionResult next_wait_in(ManualClock& clock, long low, long high,
                                               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto wait = clock.next_wait(limit);
    if (!wait)
        return ::testing::AssertionFailure() << "no wait asked for (" << low << " to " << high << " ms expected)";
    if (wait->count() < low || wait->count() > high)
        return ::testing::AssertionFailure()
               << "a wait of " << wait->count() << " ms (" << low << " to " << high << " ms expected)";
    return ::testing::AssertionSuccess();
}

}  // namespace test_support
