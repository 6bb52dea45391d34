/*
 * Runs the operations concurrently on the caller's executor and resumes the caller once all have
 * completed; one that throws is logged and counted as completed, so the others carry on.
 */
#include "shared_lib/async/join_all.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <memory>

#include "shared_lib/async/wait_queue.hpp"
#include "shared_lib/logging/log.hpp"

namespace shared_lib::async {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kLogTarget = "shared_lib::async";

struct JoinState {
    detail::WaitQueue queue;
    std::size_t pending = 0;
};
}  // namespace

asio::awaitable<void> join_all(std::vector<asio::awaitable<void>> operations) {
    if (operations.empty()) co_return;
    // Shared with the handlers, which may outlive this frame when the wait is cancelled.
    auto state = std::make_shared<JoinState>();
    // The full count is set before the first spawn, since an operation may end while others are
    // still being started.
    state->pending = operations.size();
    auto ex = co_await asio::this_coro::executor;
    for (auto& op : operations) {
        asio::co_spawn(ex, std::move(op), [state](std::exception_ptr failure) {
            if (failure) {
                try {
                    std::rethrow_exception(failure);
                } catch (const std::exception& e) {
                    logging::error(kLogTarget, "Operation failed with an exception: {}", e.what());
                } catch (...) {
                    logging::error(kLogTarget, "Operation failed with an exception");
                }
            }
            // The waiter tests `pending` under this mutex too, so the last decrement cannot slip
            // past it.
            std::unique_lock lock(state->queue.mutex());
            --state->pending;
            state->queue.wake(lock);
        });
    }
    co_await state->queue.wait([&state] { return state->pending == 0; });
}

}  // namespace shared_lib::async
