#include "app/multiplayer/sink.hpp"

namespace app::multiplayer {

namespace {

class ManagerSink final : public commands::studio::MultiplayerSink {
public:
    explicit ManagerSink(std::shared_ptr<const MultiplayerManager> manager) : manager_(std::move(manager)) {}

protected:
    void deliver(shared_lib::studio::state::StateChange change) override {
        manager_->send(OutgoingMessage::append_state_change(std::move(change)));
    }

private:
    std::shared_ptr<const MultiplayerManager> manager_;
};

}  // namespace

std::shared_ptr<commands::studio::MultiplayerSink> manager_sink(std::shared_ptr<const MultiplayerManager> manager) {
    return std::make_shared<ManagerSink>(std::move(manager));
}

}  // namespace app::multiplayer
