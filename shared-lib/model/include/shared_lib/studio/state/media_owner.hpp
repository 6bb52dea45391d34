#pragma once

// The participant a studio source's media belongs to, and what its media
// pipelines open on that participant's machine.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "shared_lib/studio/source/source.hpp"

namespace shared_lib::studio::state {

// The client id of a browser, devices, file or screen source; null for the
// kinds that belong to the studio rather than to a participant.
inline const std::string* media_owner(const source::Source& s) {
    if (const auto* v = s.as<source::BrowserSource>()) return &v->client_id;
    if (const auto* v = s.as<source::DevicesSource>()) return &v->client_id;
    if (const auto* v = s.as<source::FileSource>()) return &v->client_id;
    if (const auto* v = s.as<source::ScreenSource>()) return &v->client_id;
    return nullptr;
}

// The page, the capture devices or the file (a file source plays what its
// device names locate), the captured screen and the background picture that
// the owner's pipelines open for the source. A present part with an empty
// name opens the default device, so presence counts as well as the name.
inline std::vector<std::optional<std::string>> opened_media(const source::Source& s) {
    const auto device = [](const auto& part) { return part ? std::optional(part->device_name) : std::nullopt; };
    const auto picture = [](const std::optional<source::VirtualBackgroundData>& b) {
        const auto* image = b ? std::get_if<source::VirtualBackgroundImage>(&*b) : nullptr;
        return image ? std::optional(image->path) : std::nullopt;
    };
    if (const auto* v = s.as<source::BrowserSource>()) return {v->url};
    if (const auto* v = s.as<source::DevicesSource>())
        return {device(v->audio), device(v->video), picture(v->virtual_background)};
    if (const auto* v = s.as<source::FileSource>()) return {device(v->audio), device(v->video)};
    if (const auto* v = s.as<source::ScreenSource>()) return {v->capture_id, v->capture_type.to_string()};
    return {};
}

inline bool opens_same(const source::Source& a, const source::Source& b) {
    return a.kind() == b.kind() && opened_media(a) == opened_media(b);
}

// Points a page or a file source back at `opens` (what `opened_media` gave
// for it before), the rest of it as it stands. False, with nothing changed,
// for another kind or when the parts it has are not the ones `opens` names.
inline bool point_back(source::Source& s, const std::vector<std::optional<std::string>>& opens) {
    if (auto* page = s.as<source::BrowserSource>()) {
        if (opens.size() != 1 || !opens[0]) return false;
        page->url = *opens[0];
        return true;
    }
    if (auto* file = s.as<source::FileSource>()) {
        if (opens.size() != 2 || file->audio.has_value() != opens[0].has_value() ||
            file->video.has_value() != opens[1].has_value())
            return false;
        if (file->audio) file->audio->device_name = *opens[0];
        if (file->video) file->video->device_name = *opens[1];
        return true;
    }
    return false;
}

}  // namespace shared_lib::studio::state
