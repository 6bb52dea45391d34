/*
 * Carries an edit of the studio through its whole course: it is applied under the write lock,
 * shown to the windows as a state event, and sent to the multiplayer service as a change. A ticket
 * reserved while the write lock is held fixes the change's place in the outgoing order, so the
 * sending itself can come later, even after an engine has been waited for. The helpers at the end
 * work out where a source goes inside its parent.
 */
#include "app/studio_edit/edit_frame.hpp"

#include <chrono>
#include <utility>

#include "app/app_state.hpp"
#include "app/multiplayer/studio_sink.hpp"
#include "app/settings/session.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/studio/state/studio_event.hpp"
#include "shared_lib/studio/state/studio_state.hpp"

namespace app::studio_edit {

using shared_lib::errors::application::create_graph_error;

namespace {

// The studio event's way to the windows.
class WindowEvents final : public shared_lib::studio::state::EventBus {
public:
    // Keeps a reference only, so it must not outlive the handle. emit_studio_state creates one on
    // the stack for a single call.
    explicit WindowEvents(const AppHandle& app) : app_(app) {}
    AppResult<void> emit(std::string_view event, std::string payload) override { return app_.emit(event, payload); }

private:
    const AppHandle& app_;
};

}  // namespace

void emit_studio_state(const AppHandle& app, const StudioState& studio) {
    WindowEvents events(app);
    shared_lib::studio::state::emit_studio_state(events, studio);
}

boost::asio::awaitable<void> publish(const AppHandle& app, AppState& state) {
    // The read hold lasts until the event is out, so the windows get one consistent state.
    auto studio = co_await state.studio_state->read();
    emit_studio_state(app, *studio);
}

// The guard parameter makes the caller hold the write lock, so places are handed out in the order
// in which edits are applied.
ChangeTicket reserve_change(AppState& state, const StudioWriteGuard& studio) {
    return state.multiplayer_sink->reserve(studio);
}

void send_change(AppState& state, const StudioWriteGuard& studio, StateChange change) {
    state.multiplayer_sink->send(studio, std::move(change));
}

multiplayer::ChangeAnswerReceiver send_change_for_answer(AppState& state, const StudioWriteGuard& studio,
                                                         StateChange change) {
    return state.multiplayer_sink->send_for_answer(studio, std::move(change));
}

// Turns the service's answer into a result. Only a refusal that carries a reason becomes an error;
// a timeout or a closed channel counts as success, because the local edit has been made and the
// change may still arrive.
boost::asio::awaitable<AppResult<void>> service_answer(multiplayer::ChangeAnswerReceiver answer,
                                                       std::string_view change_name) {
    using multiplayer::ChangeAnswer;
    const auto limit = multiplayer::kChangeAnswerLimit;
    auto answered = co_await answer.receive_until(std::chrono::steady_clock::now() + limit);
    if (!answered) {
        if (answered.error() == shared_lib::async::RecvError::Timeout)
            shared_lib::logging::warn(kLogTarget,
                                      "The multiplayer service has not answered {} within {} ms; it stays on its way",
                                      change_name, limit.count());
        co_return AppResult<void>{};
    }
    if (answered->kind == ChangeAnswer::Kind::Refused && answered->reason)
        co_return std::unexpected(std::move(*answered->reason));
    co_return AppResult<void>{};
}

// Runs `edit` under the write lock and, if it succeeds, publishes the outcome. A failed edit
// returns before a ticket is taken, so nothing is emitted or sent. With `publish` false the edit
// stays local. That parameter hides the function publish() inside this body.
boost::asio::awaitable<AppResult<void>> edit_studio(const AppHandle& app, AppState& state, LockPattern pattern,
                                                    StudioEdit& edit, bool publish) {
    auto studio = co_await state.studio_state->write();
    auto change = edit(*studio);
    if (!change) co_return std::unexpected(std::move(change.error()));
    if (!publish) co_return AppResult<void>{};
    auto ticket = reserve_change(state, studio);
    // The patterns differ in what is still locked during the send and in whether windows or peers
    // hear first. The ticket was reserved above under the write lock, so even ReleaseThenSend,
    // where another edit may slip in before the send, keeps its place in the order.
    switch (pattern) {
        case LockPattern::ReleaseThenSend:
            emit_studio_state(app, *studio);
            studio.release();
            std::move(ticket).send(std::move(*change));
            break;
        case LockPattern::Downgrade: {
            // Other readers get in from here on, while writers still wait until the change has
            // been sent.
            auto shared = std::move(studio).downgrade();
            emit_studio_state(app, *shared);
            std::move(ticket).send(std::move(*change));
            break;
        }
        case LockPattern::Hold:
            emit_studio_state(app, *studio);
            std::move(ticket).send(std::move(*change));
            break;
        case LockPattern::HoldSendFirst:
            std::move(ticket).send(std::move(*change));
            emit_studio_state(app, *studio);
            break;
    }
    co_return AppResult<void>{};
}

// For edits an engine must carry out before peers hear of them. The lock is released while the
// engine works, and the ticket keeps the change's place meanwhile. If the engine fails, its error
// is returned and the change is not sent; nothing in this function undoes the edit.
boost::asio::awaitable<AppResult<void>> edit_then_engine(const AppHandle& app, AppState& state, bool emit_with_edit,
                                                         StudioEdit& edit, EngineStep& engine) {
    AppResult<StateChange> change;
    std::optional<ChangeTicket> ticket;
    {
        auto studio = co_await state.studio_state->write();
        change = edit(*studio);
        if (!change) co_return std::unexpected(std::move(change.error()));
        // The place is kept across the engine's wait: edits applied
        // meanwhile leave after this one.
        ticket.emplace(reserve_change(state, studio));
        if (emit_with_edit) emit_studio_state(app, *studio);
    }
    auto followed = co_await engine();
    // An engine that failed gives the place up unused.
    if (!followed) co_return followed;
    std::move(*ticket).send(std::move(*change));
    // Takes a fresh read hold, so the windows see the state as it is now, including edits made
    // during the engine's wait.
    if (!emit_with_edit) co_await publish(app, state);
    co_return AppResult<void>{};
}

const std::string& local_client_id(const AppState& state) { return state.session->client_ids().client_id; }

// Scales `content` to the largest size that fits in `box` with its proportions kept, then centres
// it in `parent`, not in the box. Zero sizes are refused first, as they would end in divisions by
// zero.
AppResult<Placement> fit_and_centre(std::pair<std::uint32_t, std::uint32_t> content,
                                    std::pair<std::uint32_t, std::uint32_t> box,
                                    std::pair<std::uint32_t, std::uint32_t> parent, std::string_view id) {
    if (content.first == 0 || content.second == 0 || box.first == 0 || box.second == 0) {
        return std::unexpected(create_graph_error(shared_lib::ErrorCode::InvalidType,
                                                  "Cannot place a source of zero width or height", std::string(id)));
    }
    const float w = static_cast<float>(content.first);
    const float h = static_cast<float>(content.second);
    const float bw = static_cast<float>(box.first);
    const float bh = static_cast<float>(box.second);
    // The wider shape is limited by width, the other by height. Content 1920 x 1080 in a box of
    // 960 x 960 has 1.78 > 1, so the scale is 960 / 1920 = 0.5; in a parent of 1920 x 1080 the
    // result of 960 x 540 lands at x 480, y 270. The scale can exceed 1.
    const float scale = w / h > bw / bh ? bw / w : bh / h;
    const float pw = static_cast<float>(parent.first);
    const float ph = static_cast<float>(parent.second);
    return Placement{.x = (pw - w * scale) * 0.5f, .y = (ph - h * scale) * 0.5f, .scale = scale};
}

// The casts come before the subtraction because content may be larger than its parent, and
// unsigned sizes would wrap. Content 2000 wide in a parent of 1920 gives x = -40.
Placement centre(std::pair<std::uint32_t, std::uint32_t> content, std::pair<std::uint32_t, std::uint32_t> parent) {
    const float w = static_cast<float>(content.first);
    const float h = static_cast<float>(content.second);
    return Placement{.x = (static_cast<float>(parent.first) - w) * 0.5f,
                     .y = (static_cast<float>(parent.second) - h) * 0.5f,
                     .scale = 1.0f};
}

}  // namespace app::studio_edit
