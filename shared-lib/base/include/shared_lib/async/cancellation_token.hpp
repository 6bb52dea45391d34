#pragma once

// A cancellation token: copies share one flag that goes from not cancelled to
// cancelled once. Safe from any thread; `cancelled()` can be awaited on any
// executor.

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace shared_lib::async {

class CancellationToken {
public:
    CancellationToken();

    void cancel() const;
    bool is_cancelled() const;
    // Completes once the token is cancelled (at once when it already is).
    boost::asio::awaitable<void> cancelled() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace shared_lib::async
