/*
 * The helpers are inline or templates, so several source files can include them without duplicate
 * definitions.
 */
#pragma once

// Debug forms of the value kinds the source records share.

#include <array>
#include <chrono>
#include <set>
#include <vector>

#include "shared_lib/debug/debug_form.hpp"
#include "shared_lib/fonts/font_query.hpp"
#include "shared_lib/media_types/audio_mixer_id.hpp"
#include "shared_lib/system/screen_capture.hpp"

namespace shared_lib::studio::source {

// Uses f32 so the components print at their own precision and not as widened doubles.
inline debug::DebugForm color_form(const std::array<float, 4>& c) {
    auto f = debug::DebugForm::list();
    for (float v : c) f.item(debug::DebugForm::f32(v));
    return f;
}

inline debug::DebugForm mixers_form(const std::set<media_types::AudioMixerId>& mixers) {
    auto f = debug::DebugForm::set();
    // Indexed by the enumerator's numeric value. The order must match AudioMixerId and the values
    // must stay within 0 to 3, as operator[] doesn't check the range.
    static constexpr std::array<std::string_view, 4> kNames{"Vod", "Streaming", "Twitch", "Monitor"};
    for (auto m : mixers) f.item(debug::DebugForm::atom(std::string(kNames[static_cast<std::size_t>(m)])));
    return f;
}

// Splits one nanosecond count in two: 2500000000 becomes tv_sec 2 and tv_nsec 500000000.
inline debug::DebugForm instant_form(std::chrono::steady_clock::time_point t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    auto f = debug::DebugForm::record("Instant");
    f.field("tv_sec", debug::DebugForm::integer(ns / 1000000000));
    f.field("tv_nsec", debug::DebugForm::integer(ns % 1000000000));
    return f;
}

// Calls each once per element, in vector order. The callback returns the finished form of that
// element.
template <typename T, typename F>
debug::DebugForm list_form(const std::vector<T>& items, F&& each) {
    auto f = debug::DebugForm::list();
    for (const auto& i : items) f.item(each(i));
    return f;
}

// These two overloads let record code use debug_form_of for types from other namespaces, just as
// it does for source types.
inline debug::DebugForm debug_form_of(const fonts::FontQuery& q) { return q.debug_form(); }
inline debug::DebugForm debug_form_of(const system::types::ScreenCaptureType& t) { return t.debug_form(); }

}  // namespace shared_lib::studio::source
