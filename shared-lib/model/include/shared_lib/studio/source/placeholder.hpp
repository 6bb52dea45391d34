#pragma once

// An empty slot that holds the place of a guest or source.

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

struct PlaceholderSource {
    std::string id;
    std::string key;
    std::string name;
    std::optional<std::string> headline;
    std::string link_id;
    bool assigned = false;

    debug::DebugForm debug_form() const;
};
inline debug::DebugForm debug_form_of(const PlaceholderSource& v) { return v.debug_form(); }

}  // namespace shared_lib::studio::source
