/*
 * Describes a page source by its identity, address and media settings. Video is held directly
 * while audio and background replacement may be absent, so a reader must test those two before
 * use.
 */
#pragma once

// A web page rendered off screen.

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

struct BrowserSource {
    std::string id;
    std::string stream_id;
    std::string client_id;
    std::string key;
    std::string name;
    std::string url;
    std::optional<AudioSourceData> audio;
    VideoSourceData video{};
    std::optional<VirtualBackgroundData> virtual_background;

    debug::DebugForm debug_form() const;
    // Compares member by member, the key included: two records for the same page with different
    // keys are unequal.
    bool operator==(const BrowserSource&) const = default;
};
inline debug::DebugForm debug_form_of(const BrowserSource& v) { return v.debug_form(); }

}  // namespace shared_lib::studio::source
