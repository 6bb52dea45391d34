/*
 * Joins a participant's capture devices in one record. Audio and video are separately optional, so
 * a microphone alone or a camera alone can be expressed, and the type itself does not rule out
 * having neither.
 */
#pragma once

// A participant's camera and/or microphone.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shared_lib/debug/debug_form.hpp"
#include "shared_lib/studio/source/common.hpp"

namespace shared_lib::studio::source {

struct DevicesSource {
    std::string id;
    std::string key;
    std::string name;
    std::string client_id;
    std::string stream_id;
    std::optional<bool> is_extra;
    std::optional<AudioSourceData> audio;
    std::optional<VideoSourceData> video;
    std::optional<VirtualBackgroundData> virtual_background;
    // Empty means no error; the enum has no enumerator for that.
    std::optional<SourceError> error;

    debug::DebugForm debug_form() const;
};
inline debug::DebugForm debug_form_of(const DevicesSource& v) { return v.debug_form(); }

}  // namespace shared_lib::studio::source
