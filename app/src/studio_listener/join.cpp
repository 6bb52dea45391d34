#include "app/studio_listener/join.hpp"

#include "shared_lib/logging/log.hpp"

namespace app::studio_listener {

namespace logging = shared_lib::logging;

boost::asio::awaitable<shared_lib::AppResult<void>> StudioListenerSlot::init_studio_listeners(
    std::shared_ptr<ListenerHost> host, std::string studio_id, JoinOptions options) {
    auto slot = co_await slot_.write();
    if (*slot && (*slot)->studio_id() == studio_id) co_return shared_lib::AppResult<void>{};
    slot->reset();
    if (options.init_webrtc) {
        auto webrtc_studio = studio_id;
        auto started = co_await options.init_webrtc(std::move(webrtc_studio));
        if (!started) co_return std::unexpected(std::move(started.error()));
    }
    multiplayer::LinkOptions link{
        .executor = options.executor,
        .service = options.service,
        .studio_id = studio_id,
        .client_id_private_key = options.client_id_private_key,
        .auth_token = options.auth_token,
        .events = std::weak_ptr<shared_lib::studio::state::EventBus>(
            std::shared_ptr<shared_lib::studio::state::EventBus>(host, &host->events())),
        .adjust_config = options.adjust_config,
        .first_studio_limit = options.first_studio_limit,
        .names = options.names,
    };
    auto sync = co_await host->multiplayer().init(std::move(link));
    if (!sync) co_return std::unexpected(std::move(sync.error()));
    // Before the listeners take the first sync, which makes the local studio
    // the shared one: what was made here without a link is in it. An edit
    // whose change is still on its way (its camera opening, say) was made
    // here too and goes over with it; one that never lets its change go
    // holds the join no longer than the limit.
    const auto limit = std::chrono::steady_clock::now() + kEditsOnTheirWayLimit;
    for (;;) {
        std::optional<shared_lib::async::OneShotReceiver<bool>> on_their_way;
        {
            auto studio = co_await host->studio_state().read();
            if (std::chrono::steady_clock::now() >= limit) {
                logging::warn(kLogTarget, "An edit held its change back past the join: it is sent as it stands");
                host->multiplayer().share_unshared(*studio);
                break;
            }
            on_their_way = host->multiplayer().share_unshared_once_sent(*studio);
        }
        if (!on_their_way) break;
        logging::debug(kLogTarget, "Joining waits for the changes of edits on their way");
        (void)co_await on_their_way->receive_until(limit);
    }
    *slot = StudioListeners::create(host, std::move(studio_id), std::move(*sync), options.executor);
    co_return shared_lib::AppResult<void>{};
}

boost::asio::awaitable<void> StudioListenerSlot::clear() {
    auto slot = co_await slot_.write();
    slot->reset();
}

boost::asio::awaitable<std::optional<std::string>> StudioListenerSlot::studio_id() {
    auto slot = co_await slot_.read();
    if (!*slot) co_return std::nullopt;
    co_return (*slot)->studio_id();
}

std::shared_ptr<ListenerHost> StudioListenerSlot::host(const std::shared_ptr<void>& owner,
                                                       const std::function<std::unique_ptr<ListenerHost>()>& make) {
    std::lock_guard lock(host_mutex_);
    if (!host_) host_ = make();
    return std::shared_ptr<ListenerHost>(owner, host_.get());
}

}  // namespace app::studio_listener
