#pragma once

// A multiplayer sink that keeps the wire text of every change the studio
// edits hand on, for tests to compare with what the edit published.

#include <mutex>
#include <string>
#include <vector>

#include "app/multiplayer/studio_sink.hpp"
#include "shared_lib/studio/state/state_change_json.hpp"

namespace app_test {

class RecordingSink final : public app::multiplayer::MultiplayerSink {
public:
    std::vector<std::string> sent() {
        std::lock_guard lock(mutex_);
        return sent_;
    }

protected:
    void deliver(shared_lib::studio::state::StateChange change) override {
        auto text = shared_lib::studio::state::state_change_to_text(change);
        std::lock_guard lock(mutex_);
        sent_.push_back(text ? *text : "unwritable: " + text.error().message());
    }

private:
    std::mutex mutex_;
    std::vector<std::string> sent_;
};

}  // namespace app_test
