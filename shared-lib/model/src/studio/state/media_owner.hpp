#pragma once

// The participant a studio source's media belongs to.

#include <string>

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

}  // namespace shared_lib::studio::state
