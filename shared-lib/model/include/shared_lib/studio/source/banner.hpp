/*
 * Holds one banner's data and gives it a debug form. The enum's numeric value indexes the name
 * table, so the enumerators and the names must keep the same order: Ticker is 1 and reads the
 * second entry. The free overload forwards to the record's own method.
 */
#pragma once

// A banner or ticker overlay; also kept in the studio's list of banners.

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

enum class BannerType : std::uint8_t { Banner, Ticker };
inline constexpr std::array<std::string_view, 2> kBannerTypeNames{"Banner", "Ticker"};
inline debug::DebugForm debug_form_of(BannerType v) {
    return debug::DebugForm::atom(std::string(kBannerTypeNames[static_cast<std::size_t>(v)]));
}

struct BannerSource {
    std::string id;
    std::string key;
    std::string content;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t sort_order = 0;
    BannerType banner_type{};

    debug::DebugForm debug_form() const;
};
inline debug::DebugForm debug_form_of(const BannerSource& v) { return v.debug_form(); }

}  // namespace shared_lib::studio::source
