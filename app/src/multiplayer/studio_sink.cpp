#include "app/multiplayer/studio_sink.hpp"

#include "shared_lib/logging/log.hpp"

namespace app::multiplayer {

using shared_lib::studio::state::StateChange;

ChangeTicket::ChangeTicket(ChangeTicket&& other) noexcept : sink_(std::move(other.sink_)), place_(other.place_) {}

ChangeTicket& ChangeTicket::operator=(ChangeTicket&& other) noexcept {
    if (this != &other) {
        settle(std::nullopt);
        sink_ = std::move(other.sink_);
        place_ = other.place_;
    }
    return *this;
}

ChangeTicket::~ChangeTicket() { settle(std::nullopt); }

void ChangeTicket::send(StateChange change) && { settle(std::move(change)); }

void ChangeTicket::settle(std::optional<StateChange> change) {
    if (!sink_) return;
    auto sink = std::move(sink_);
    sink->settle(place_, std::move(change));
}

ChangeTicket MultiplayerSink::reserve(const StudioWriteGuard& studio) {
    (void)studio;
    std::lock_guard lock(mutex_);
    reserved();
    return ChangeTicket(shared_from_this(), next_place_++);
}

void MultiplayerSink::settle(std::uint64_t place, std::optional<StateChange> change) {
    std::lock_guard lock(mutex_);
    settled_.emplace(place, std::move(change));
    // Delivered under the sink's lock, so that two settling tasks cannot
    // swap the changes they release.
    for (auto next = settled_.begin(); next != settled_.end() && next->first == next_out_;
         next = settled_.erase(next), ++next_out_) {
        if (next->second)
            deliver(std::move(*next->second));
        else
            given_up();
    }
}

namespace {

class NotConnected final : public MultiplayerSink {
protected:
    void deliver(StateChange change) override {
        const auto target = change.target_id();
        shared_lib::logging::error(kMultiplayerLogTarget, "MultiplayerManager.sendError: no session to send {}{} to",
                                   change.name(), target ? fmt::format(" of {}", *target) : std::string());
    }
};

}  // namespace

std::shared_ptr<MultiplayerSink> not_connected_sink() { return std::make_shared<NotConnected>(); }

}  // namespace app::multiplayer
