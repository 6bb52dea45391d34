#include "shared_lib/ws/state/connecting.hpp"

#include <chrono>
#include <utility>

#include "shared_lib/async/sleep.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/utils/rand.hpp"

namespace shared_lib::ws::state::connecting {

namespace asio = boost::asio;
using types::WebSocketStatus;

std::string_view address_without_token(std::string_view url) { return url.substr(0, url.find('?')); }

asio::awaitable<Attempt> attempt_connect(ContextBase& ctx, const std::string& url) {
    ctx.update_status(WebSocketStatus::Connecting);
    auto attempt = static_cast<std::uint32_t>(ctx.connect_attempts.size());
    if (!std::exchange(ctx.connect_at_once, false)) {
        auto wait = utils::rand::exponential_backoff(ctx.config.backoff_base_ms, ctx.config.backoff_max_ms, attempt);
        logging::debug(config::kLogTarget, "{}: Websocket backing off state transition for {}ms", ctx.name, wait);
        co_await async::sleep_with(ctx.config.sleep, std::chrono::milliseconds(wait));
    }

    if (ctx.cancel.is_cancelled()) co_return Attempt{Attempt::Outcome::Closed, nullptr};
    ConnectOptions options{ctx.config.ca_file, std::chrono::milliseconds(ctx.config.connect_timeout_ms)};
    auto connected = co_await Connection::connect(url, std::move(options), ctx.cancel);
    if (connected) {
        ctx.refusals_in_a_row = 0;
        co_return Attempt{Attempt::Outcome::Connected, std::move(*connected)};
    }

    const ConnectFailure& failure = connected.error();
    if (failure.cancelled) co_return Attempt{Attempt::Outcome::Closed, nullptr};
    logging::error(kLogTarget, "Failed to connect to {}: {}", address_without_token(url), failure.display);
    // The service answers, only not to this token: it is up again, and the
    // attempt after the new token need not wait out the outage's backoff;
    // after a first refusal it need not wait at all (the token endpoint has
    // just answered too). One that keeps refusing new tokens is tried again
    // only after a wait each time.
    if (failure.status == 401u || failure.status == 403u) {
        ctx.connect_attempts.clear();
        ctx.connect_at_once = ++ctx.refusals_in_a_row == 1;
        co_return Attempt{Attempt::Outcome::NewToken, nullptr};
    }
    co_return Attempt{Attempt::Outcome::Retry, nullptr};
}

}  // namespace shared_lib::ws::state::connecting
