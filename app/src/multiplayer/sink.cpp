#include "app/multiplayer/sink.hpp"

#include <deque>

namespace app::multiplayer {

namespace {

// Each place holds back the link's syncs from the moment it is taken: an edit
// may wait for an engine between applying its change here and handing it on,
// and a sync in that time would take the shared studio without it.
class ManagerSink final : public multiplayer::MultiplayerSink {
public:
    explicit ManagerSink(std::shared_ptr<const MultiplayerManager> manager) : manager_(std::move(manager)) {}

protected:
    void reserved() override { held_.push_back(manager_->hold_change()); }

    void deliver(shared_lib::studio::state::StateChange change) override {
        manager_->send_held(take(), OutgoingMessage::append_state_change(std::move(change)));
    }

    void deliver_for_answer(shared_lib::studio::state::StateChange change,
                            std::shared_ptr<ChangeAnswerSlot> answer) override {
        manager_->send_held(take(), OutgoingMessage::append_state_change(std::move(change)), std::move(answer));
    }

    void given_up() override { manager_->give_up(take()); }

private:
    // Places are handed on in the order they were taken, so the oldest hold
    // is the one of the place at hand.
    std::uint64_t take() {
        const auto token = held_.front();
        held_.pop_front();
        return token;
    }

    std::shared_ptr<const MultiplayerManager> manager_;
    // The holds of the places not handed on yet, oldest first; guarded by
    // the sink's lock, under which the three calls above run.
    std::deque<std::uint64_t> held_;
};

}  // namespace

std::shared_ptr<multiplayer::MultiplayerSink> manager_sink(std::shared_ptr<const MultiplayerManager> manager) {
    return std::make_shared<ManagerSink>(std::move(manager));
}

}  // namespace app::multiplayer
