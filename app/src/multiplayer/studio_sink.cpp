/*
 * Passes local studio changes on in the order their places were reserved, even when they are
 * settled in another order. reserve numbers a place and returns a ticket; sending the ticket or
 * letting it go settles the place, and settle then releases the unbroken run of settled places
 * through the hooks of the subclass. A ChangeAnswerSlot carries an answer back to the edit that
 * waits for it.
 */
#include "app/multiplayer/studio_sink.hpp"

#include "shared_lib/logging/log.hpp"

namespace app::multiplayer {

using shared_lib::studio::state::StateChange;

void ChangeAnswerSlot::answer(ChangeAnswer answer) {
    std::optional<shared_lib::async::OneShotSender<ChangeAnswer>> sender;
    {
        std::lock_guard lock(mutex_);
        // Taking the sender out under the lock means at most one answer is sent; later calls find
        // nothing.
        sender = std::exchange(sender_, std::nullopt);
    }
    // An edit that stopped waiting has let its receiver go: nobody to tell.
    if (sender) (void)std::move(*sender).send(std::move(answer));
}

std::pair<std::shared_ptr<ChangeAnswerSlot>, ChangeAnswerReceiver> change_answer_channel() {
    auto [sender, receiver] = shared_lib::async::oneshot_channel<ChangeAnswer>();
    return {std::make_shared<ChangeAnswerSlot>(std::move(sender)), std::move(receiver)};
}

ChangeTicket::ChangeTicket(ChangeTicket&& other) noexcept : sink_(std::move(other.sink_)), place_(other.place_) {}

ChangeTicket& ChangeTicket::operator=(ChangeTicket&& other) noexcept {
    if (this != &other) {
        // The place held so far is settled as given up first; left open, it would hold back the
        // later places.
        settle(std::nullopt, nullptr);
        sink_ = std::move(other.sink_);
        place_ = other.place_;
    }
    return *this;
}

ChangeTicket::~ChangeTicket() { settle(std::nullopt, nullptr); }

void ChangeTicket::send(StateChange change, std::shared_ptr<ChangeAnswerSlot> answer) && {
    settle(std::move(change), std::move(answer));
}

void ChangeTicket::settle(std::optional<StateChange> change, std::shared_ptr<ChangeAnswerSlot> answer) {
    if (!sink_) return;
    // Emptying sink_ makes this work once: after send, the destructor finds no sink and returns.
    auto sink = std::move(sink_);
    std::optional<MultiplayerSink::Settled> settled;
    if (change) settled.emplace(MultiplayerSink::Settled{std::move(*change), std::move(answer)});
    sink->settle(place_, std::move(settled));
}

ChangeTicket MultiplayerSink::reserve(const StudioWriteGuard& studio) {
    (void)studio;
    std::lock_guard lock(mutex_);
    reserved();
    return ChangeTicket(shared_from_this(), next_place_++);
}

ChangeAnswerReceiver MultiplayerSink::send_for_answer(const StudioWriteGuard& studio, StateChange change) {
    auto [slot, receiver] = change_answer_channel();
    reserve(studio).send(std::move(change), std::move(slot));
    return std::move(receiver);
}

void MultiplayerSink::deliver_for_answer(StateChange change, std::shared_ptr<ChangeAnswerSlot> answer) {
    deliver(std::move(change));
    answer->answer(ChangeAnswer{});
}

// Say next_out_ is 3: settling 4 only stores it, and settling 3 then releases 3 and 4 and leaves
// next_out_ at 5.
void MultiplayerSink::settle(std::uint64_t place, std::optional<Settled> settled) {
    std::lock_guard lock(mutex_);
    settled_.emplace(place, std::move(settled));
    // Delivered under the sink's lock, so that two settling tasks cannot
    // swap the changes they release.
    for (auto next = settled_.begin(); next != settled_.end() && next->first == next_out_;
         next = settled_.erase(next), ++next_out_) {
        if (!next->second)
            given_up();
        else if (next->second->answer)
            deliver_for_answer(std::move(next->second->change), std::move(next->second->answer));
        else
            deliver(std::move(next->second->change));
    }
}

namespace {

// Logs a change and drops it. An edit waiting for an answer still gets one, from the base
// deliver_for_answer.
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
