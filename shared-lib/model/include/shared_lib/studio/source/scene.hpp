/*
 * Describes a scene by its identity, size and sort position. It lists no children, so the nodes
 * placed in the scene have to be found elsewhere, by its id.
 */
#pragma once

// A scene; also nested inside other scenes.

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

namespace shared_lib::studio::source {

struct SceneSource {
    std::string id;
    std::string key;
    std::string name;
    bool dynamic = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t sort_order = 0;

    debug::DebugForm debug_form() const;
};
inline debug::DebugForm debug_form_of(const SceneSource& v) { return v.debug_form(); }

}  // namespace shared_lib::studio::source
