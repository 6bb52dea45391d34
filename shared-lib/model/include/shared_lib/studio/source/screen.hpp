/*
 * Describes a screen capture: what is captured, how, and with which media settings. Video is a
 * direct member while audio is optional, so a capture without sound leaves the audio empty.
 */
#pragma once

// A captured display, window or application.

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
#include "shared_lib/system/screen_capture.hpp"

namespace shared_lib::studio::source {

struct ScreenSource {
    std::string id;
    std::string client_id;
    std::string stream_id;
    std::string key;
    std::string capture_id;
    // The braces give a definite zero value; without them a default-initialised record would hold
    // an indeterminate one.
    system::types::ScreenCaptureType capture_type{};
    std::string name;
    bool show_cursor = false;
    bool hide_current_app = false;
    std::optional<AudioSourceData> audio;
    VideoSourceData video{};

    debug::DebugForm debug_form() const;
};
inline debug::DebugForm debug_form_of(const ScreenSource& v) { return v.debug_form(); }

}  // namespace shared_lib::studio::source
