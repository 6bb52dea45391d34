/*
 * Describes a picture by its address and pixel size without holding any pixels. Width and height
 * start at zero, so code that divides by them must handle a record not yet filled in.
 */
#pragma once

// A still image.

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

struct ImageSource {
    std::string id;
    std::string key;
    std::string name;
    std::string url;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    debug::DebugForm debug_form() const;
};
inline debug::DebugForm debug_form_of(const ImageSource& v) { return v.debug_form(); }

}  // namespace shared_lib::studio::source
