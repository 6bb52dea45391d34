/*
 * Connects the controller to the running application: one object carries out the controller's
 * commands against the app state and also passes events both ways. Each command asks the app for
 * its state anew and turns a missing state into an error result, so commands may arrive before the
 * app is ready. Listeners are kept under ids of this object's own, because one listener can stand
 * for two registrations, and a mutex guards that table.
 */
#include "app/commands/controller/app_host.hpp"

#include <map>
#include <mutex>
#include <vector>

#include "app/app_state.hpp"
#include "app/commands/studio/commands.hpp"
#include "recorder/commands.hpp"
#include "shared_lib/json/codec.hpp"
#include "shared_lib/json/record.hpp"
#include "shared_lib/studio/state/studio_state.hpp"
#include "webview/application.hpp"

namespace app::commands::controller {

namespace {

using shared_lib::AppResult;

class Controller final : public ControllerHost, public ControllerEvents, public shared_lib::studio::state::EventBus {
public:
    explicit Controller(AppHandle app) : app_(std::move(app)) {}

    boost::asio::awaitable<AppResult<void>> select_scene(std::string scene_id) override {
        auto state = managed();
        if (!state) co_return std::unexpected(std::move(state.error()));
        co_return co_await studio::select_scene(app_, **state, std::move(scene_id));
    }

    boost::asio::awaitable<AppResult<void>> set_node_active(std::string node_id, bool active) override {
        auto state = managed();
        if (!state) co_return std::unexpected(std::move(state.error()));
        co_return co_await studio::set_node_active(app_, **state, std::move(node_id), active);
    }

    boost::asio::awaitable<AppResult<std::string>> get_recorder_state() override {
        auto state = managed();
        if (!state) co_return std::unexpected(std::move(state.error()));
        auto payload = co_await ::recorder::commands::get_recorder_state(*(*state)->recorder);
        if (!payload) co_return std::unexpected(std::move(payload.error()));
        co_return shared_lib::json::to_text(*payload);
    }

    // Null until the app has its state; handle_get_app_state then reports a null studio state
    // instead of failing.
    std::shared_ptr<shared_lib::async::RwLock<shared_lib::studio::state::StudioState>> studio_state() override {
        auto state = app_.state();
        return state ? state->studio_state : nullptr;
    }

    shared_lib::studio::state::EventBus& events() override { return *this; }
    AppResult<void> emit(std::string_view event, std::string payload) override { return app_.emit(event, payload); }

    // The program's own emits and, when there is a window layer, the pages'.
    std::uint64_t listen(std::string event, std::function<void(std::string payload)> handler) override {
        // The handler is copied into both lambdas, so each registration owns its own and neither
        // depends on this call's argument.
        Registration registration;
        registration.own = app_.listen(event, [handler](std::string_view payload) { handler(std::string(payload)); });
        if (auto* application = app_.application())
            registration.pages = application->listen(event, [handler](const webview::Event& e) { handler(e.payload); });
        // Taken only for the table, after both registrations are made. Ids start at 1, so 0 is
        // never handed out.
        std::lock_guard lock(mutex_);
        registrations_.emplace(++next_, registration);
        return next_;
    }

    // An id that is unknown or already removed is ignored, so a second call does nothing.
    void unlisten(std::uint64_t id) override {
        std::optional<Registration> registration;
        {
            std::lock_guard lock(mutex_);
            auto found = registrations_.find(id);
            if (found == registrations_.end()) return;
            // Copied out before the erase, so that the calls below run without mutex_ held.
            registration = found->second;
            registrations_.erase(found);
        }
        app_.unlisten(registration->own);
        if (registration->pages)
            if (auto* application = app_.application()) application->unlisten(*registration->pages);
    }

private:
    struct Registration {
        std::uint64_t own = 0;
        // Empty when there was no window layer at the time of listen.
        std::optional<webview::ListenerId> pages;
    };

    // The caller keeps the returned pointer in its coroutine frame, which holds the state alive
    // while the awaited command works on a plain reference to it.
    AppResult<std::shared_ptr<AppState>> managed() const {
        auto state = app_.state();
        if (!state)
            return std::unexpected(shared_lib::errors::application::create_generic_error(
                shared_lib::errors::ErrorCode::Error, "Application state is not ready"));
        return state;
    }

    AppHandle app_;
    std::mutex mutex_;
    std::map<std::uint64_t, Registration> registrations_;
    std::uint64_t next_ = 0;
};

}  // namespace

// Both members of the result share one Controller, so it lives until the last holder of either
// lets go.
AppController app_controller(AppHandle app) {
    auto controller = std::make_shared<Controller>(std::move(app));
    return {controller, controller};
}

}  // namespace app::commands::controller
