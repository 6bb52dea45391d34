/*
 * Hands placements to the application one by one, so a failure is logged and the rest still go
 * through.
 */
#include "windowing/native.hpp"

#include "shared_lib/logging/log.hpp"

namespace shared_lib::windowing::native {

void set_window_transform(webview::Application& app, std::span<const window::types::Placement> placements) {
    for (const auto& [label, transform] : placements) {
        // With neither part there is nothing to apply; one part alone is enough to go on.
        if (!transform.position && !transform.size) continue;
        if (auto placed = app.place_window(label, transform.position, transform.size); !placed)
            logging::log(kLogTarget, logging::Level::warn, "Failed to place window {}: {}", label,
                         placed.error().message());
    }
}

}  // namespace shared_lib::windowing::native
