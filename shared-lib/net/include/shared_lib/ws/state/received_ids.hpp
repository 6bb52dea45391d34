#pragma once

// The identifiers of the last 100 messages a client received, first in first
// out: a repeat is recognised but does not refresh its place. Lives as long as
// the client, across reconnections; used by the client's task only.

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>

namespace shared_lib::ws::state {

class ReceivedIds {
public:
    static constexpr std::size_t kLimit = 100;

    ReceivedIds();

    // True when `id` is remembered (a repeat); otherwise remembers it,
    // forgetting the oldest when 100 are kept, and returns false.
    bool seen_before(std::string id);

    std::size_t size() const { return order_.size(); }

private:
    // Set nodes never move, so the queue can point into them.
    std::unordered_set<std::string> lookup_;
    std::deque<std::string_view> order_;
};

}  // namespace shared_lib::ws::state
