#pragma once

// This participant's own media as this program made it, kept across runs:
// for each studio, what every browser, devices, file or screen source the
// program created with its client id opens. A whole studio from the service
// brings such sources back after a restart or a re-join; the record tells
// them from media a peer planted under this client's id (see
// `StudioState::keep_held_media`). Only changes made here are followed.
//
// Thread contract: every member may be called from any thread (one mutex);
// a change is on disk before `follow` returns.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shared_lib/studio/graph/source_graph.hpp"
#include "shared_lib/studio/source/source.hpp"

namespace app::multiplayer {

inline constexpr std::string_view kOwnMediaFile = "own_media.json";

class OwnMediaRecord {
public:
    // What each own media source opens, by source id.
    using Entries = std::map<std::string, nlohmann::json>;

    // The record in "own_media.json" in `folder` (written 0600); without a
    // folder it lasts as long as the object. A file that cannot be read or
    // holds no record is logged and taken as empty.
    explicit OwnMediaRecord(std::optional<std::filesystem::path> folder);

    // The media sources of `graph` with `client_id`, as the record keeps them.
    static Entries own_media(const shared_lib::studio::graph::SourceGraph& graph, std::string_view client_id);

    // Whether this program made `source` in `studio_id`, opening the same things.
    bool made(std::string_view studio_id, const shared_lib::studio::source::Source& source) const;
    // Points `source` back at what this program made it open in `studio_id`
    // (`point_back`); false, with nothing changed, when the record knows no
    // source of its id and kind or its parts do not fit.
    bool point_back(std::string_view studio_id, shared_lib::studio::source::Source& source) const;

    // Follows an edit of this program's: what it created, pointed elsewhere
    // or removed between `before` and `after` (both from `own_media`). A
    // failed write is logged; the record in memory stands.
    void follow(std::string_view studio_id, const Entries& before, const Entries& after);

private:
    std::optional<std::filesystem::path> path_;
    mutable std::mutex mutex_;
    nlohmann::json::object_t studios_;
};

}  // namespace app::multiplayer
