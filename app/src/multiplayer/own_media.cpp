/*
 * Remembers, per studio, which media this participant's own sources open, so that a source can
 * later be compared with its record or set back to it. own_media takes a snapshot of the graph,
 * and follow turns the difference between two snapshots into changes of the record, rewriting the
 * file when something changed. made and point_back look a source up by studio and id, under the
 * same mutex as follow.
 */
#include "app/multiplayer/own_media.hpp"

#include <fstream>
#include <sstream>

#include "app/multiplayer/manager.hpp"
#include "app/store/store.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/studio/state/media_owner.hpp"

namespace app::multiplayer {

namespace logging = shared_lib::logging;
using shared_lib::studio::source::Source;

namespace {

// The record of one source: its kind and what its pipelines open (the
// things a peer may not choose for it).
nlohmann::json entry(const Source& source) {
    // The order of the parts is kept, with null for one that has no value; made compares the list
    // whole and point_back hands it back in the same order.
    nlohmann::json opens = nlohmann::json::array();
    for (const auto& part : shared_lib::studio::state::opened_media(source))
        opens.push_back(part ? nlohmann::json(*part) : nlohmann::json(nullptr));
    return {{"kind", source.kind_name()}, {"opens", std::move(opens)}};
}

nlohmann::json::object_t load(const std::filesystem::path& path) {
    std::error_code ec;
    // A missing file is the normal empty start and logs nothing, unlike one that exists and cannot
    // be used.
    if (!std::filesystem::exists(path, ec)) return {};
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
    if (!in || parsed.is_discarded() || !parsed.is_object()) {
        logging::error(kLogTarget, "The record of this participant's own media {} cannot be read; taken as empty",
                       path.string());
        return {};
    }
    return parsed.get<nlohmann::json::object_t>();
}

}  // namespace

// Without a folder path_ stays unset, and follow changes the map in memory only.
OwnMediaRecord::OwnMediaRecord(std::optional<std::filesystem::path> folder) {
    if (!folder) return;
    path_ = *folder / kOwnMediaFile;
    studios_ = load(*path_);
}

OwnMediaRecord::Entries OwnMediaRecord::own_media(const shared_lib::studio::graph::SourceGraph& graph,
                                                  std::string_view client_id) {
    Entries found;
    if (client_id.empty()) return found;
    graph.for_each_source([&](const Source& s) {
        const std::string* owner = shared_lib::studio::state::media_owner(s);
        if (owner && *owner == client_id) found.emplace(s.id(), entry(s));
    });
    return found;
}

bool OwnMediaRecord::made(std::string_view studio_id, const Source& source) const {
    std::lock_guard lock(mutex_);
    const auto studio = studios_.find(std::string(studio_id));
    if (studio == studios_.end() || !studio->second.is_object()) return false;
    const auto kept = studio->second.find(source.id());
    return kept != studio->second.end() && *kept == entry(source);
}

bool OwnMediaRecord::point_back(std::string_view studio_id, Source& source) const {
    std::lock_guard lock(mutex_);
    const auto studio = studios_.find(std::string(studio_id));
    if (studio == studios_.end() || !studio->second.is_object()) return false;
    const auto kept = studio->second.find(source.id());
    if (kept == studio->second.end() || !kept->is_object() || kept->value("kind", "") != source.kind_name())
        return false;
    const auto opens = kept->find("opens");
    if (opens == kept->end() || !opens->is_array()) return false;
    // Every part is checked before the source is handed on, so a malformed entry returns false
    // with the source untouched.
    std::vector<std::optional<std::string>> parts;
    for (const auto& part : *opens) {
        if (part.is_string()) {
            parts.emplace_back(part.get<std::string>());
        } else if (part.is_null()) {
            parts.emplace_back();
        } else {
            return false;
        }
    }
    return shared_lib::studio::state::point_back(source, parts);
}

// With before {a, b} and after {b, c}, b being equal in both, c is stored and a is erased. Entries
// in neither snapshot stay as recorded.
void OwnMediaRecord::follow(std::string_view studio_id, const Entries& before, const Entries& after) {
    std::lock_guard lock(mutex_);
    auto& studio = studios_[std::string(studio_id)];
    if (!studio.is_object()) studio = nlohmann::json::object();
    bool changed = false;
    for (const auto& [id, opens] : after) {
        const auto was = before.find(id);
        if (was != before.end() && was->second == opens) continue;
        studio[id] = opens;
        changed = true;
    }
    for (const auto& [id, opens] : before) {
        if (after.contains(id) || !studio.contains(id)) continue;
        studio.erase(id);
        changed = true;
    }
    if (studio.empty()) studios_.erase(std::string(studio_id));
    if (!changed || !path_) return;
    // Written under the lock, so two calls cannot store their states in the wrong order. After a
    // failure the map keeps the change, and the next changing call writes it out whole.
    if (auto written = store::replace_file(*path_, nlohmann::json(studios_).dump(), 0600); !written)
        logging::error(kLogTarget, "Failed to write the record of this participant's own media {}: {}", path_->string(),
                       written.error().message());
}

}  // namespace app::multiplayer
