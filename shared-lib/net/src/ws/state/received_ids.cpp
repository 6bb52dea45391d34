#include "shared_lib/ws/state/received_ids.hpp"

namespace shared_lib::ws::state {

ReceivedIds::ReceivedIds() { lookup_.reserve(kLimit); }

bool ReceivedIds::seen_before(std::string id) {
    if (lookup_.contains(id)) return true;
    while (order_.size() >= kLimit) {
        // Erase by a copy: the view points into the node being erased.
        lookup_.erase(std::string(order_.front()));
        order_.pop_front();
    }
    auto [it, inserted] = lookup_.insert(std::move(id));
    order_.push_back(*it);
    return false;
}

}  // namespace shared_lib::ws::state
