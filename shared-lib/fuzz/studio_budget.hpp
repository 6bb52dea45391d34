#pragma once

// What a studio fed by peers' changes may hold: the caps of
// shared_lib/studio/source/budgets.hpp. The change reader's fuzz target and
// its regression test replay inputs through `replay_changes`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "shared_lib/studio/source/budgets.hpp"
#include "shared_lib/studio/source/image.hpp"
#include "shared_lib/studio/source/text.hpp"
#include "shared_lib/studio/state/state_change_json.hpp"
#include "shared_lib/studio/state/studio_state.hpp"

namespace studio_budget {

namespace source = shared_lib::studio::source;

// The first cap the studio is past, if any.
inline std::optional<std::string> over_budget(const shared_lib::studio::state::StudioState& studio) {
    std::optional<std::string> found;
    std::uint64_t image_bytes = 0;
    studio.graph.for_each_source([&](const source::Source& s) {
        if (found) return;
        if (const auto* text = s.as<source::TextSource>()) {
            if (text->text.size() > source::kMaxTextBytes)
                found = fmt::format("text {} holds {} bytes", text->id, text->text.size());
            else if (text->font_size > source::kMaxFontSize)
                found = fmt::format("text {} has font size {}", text->id, text->font_size);
        } else if (const auto* image = s.as<source::ImageSource>()) {
            const auto [w, h] = source::kept_image_size(image->width, image->height);
            if (w > source::kMaxImageSide || h > source::kMaxImageSide)
                found = fmt::format("image {} is kept at {} x {}", image->id, w, h);
            image_bytes += source::kept_image_bytes(image->width, image->height);
        }
    });
    if (!found && image_bytes > source::kImageBudgetBytes)
        found = fmt::format("the studio's images take {} bytes", image_bytes);
    return found;
}

// Each line of `input` is one change as a peer sends it; each that the
// reader takes is applied, as the multiplayer link does, to one studio (the
// first without a client named, the others with one, so that both roads are
// tried). How many were applied, and the first after which the studio is
// past a cap.
struct Replay {
    std::size_t applied = 0;
    std::optional<std::string> over;
};
inline Replay replay_changes(std::string_view input) {
    Replay replay;
    auto studio = shared_lib::studio::state::StudioState::with_default_scene();
    std::size_t line = 0;
    while (!input.empty()) {
        const auto end = input.find('\n');
        const std::string_view text = input.substr(0, end);
        input = end == std::string_view::npos ? std::string_view{} : input.substr(end + 1);
        auto change = shared_lib::studio::state::state_change_from_text(text);
        if (change && studio.apply_change(std::move(*change), line == 0 ? "" : "peer")) {
            ++replay.applied;
            if (auto over = over_budget(studio)) {
                replay.over = fmt::format("change {}: {}", line, *over);
                return replay;
            }
        }
        ++line;
    }
    return replay;
}

}  // namespace studio_budget
