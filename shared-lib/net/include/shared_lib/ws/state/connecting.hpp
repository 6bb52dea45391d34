#pragma once

// One connection attempt: the reconnect backoff wait, then the connect raced
// against the client's cancellation.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "shared_lib/ws/connection.hpp"
#include "shared_lib/ws/state/context.hpp"

namespace shared_lib::ws::state::connecting {

inline constexpr std::string_view kLogTarget = "shared_lib::ws::state::connecting";

struct Attempt {
    enum class Outcome {
        Connected,
        Retry,     // failed: the same address again after the next wait
        NewToken,  // the service refused the token (401 or 403): fetch a new one
        Closed,    // cancelled
    };
    Outcome outcome = Outcome::Retry;
    std::unique_ptr<Connection> connection;  // when connected
};

// Reports `Connecting`, waits the backoff of the attempt number (the wait is
// not cut short by cancellation; none right after a first refusal), then
// connects.
boost::asio::awaitable<Attempt> attempt_connect(ContextBase& ctx, const std::string& url);

// The address as a log line may show it: without its query (the token).
std::string_view address_without_token(std::string_view url);

}  // namespace shared_lib::ws::state::connecting
