/*
 * Carries a chat comment as plain data: who wrote it, where it came from, and its message split
 * into an ordered list of text, emote and sticker pieces. Enums are printed through name tables
 * indexed by their numeric value, while the records forward to their own debug methods. Optional
 * members keep "not given" apart from a given false or empty value.
 */
#pragma once

// One live-chat comment shown as an overlay, as the chat feed delivered it.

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

enum class BadgeSide : std::uint8_t { Left, Right };
inline constexpr std::array<std::string_view, 2> kBadgeSideNames{"Left", "Right"};
inline debug::DebugForm debug_form_of(BadgeSide v) {
    return debug::DebugForm::atom(std::string(kBadgeSideNames[static_cast<std::size_t>(v)]));
}

enum class CommentType : std::uint8_t { MemberMilestone, MembershipGift, NewMember, SuperChat, SuperSticker, Text };
// In enumerator order, since the lookup below has no bounds check: SuperChat is 3 and reads the
// fourth entry. Inserting an enumerator in the middle means inserting its name at the same place.
inline constexpr std::array<std::string_view, 6> kCommentTypeNames{"MemberMilestone", "MembershipGift", "NewMember",
                                                                   "SuperChat",       "SuperSticker",   "Text"};
inline debug::DebugForm debug_form_of(CommentType v) {
    return debug::DebugForm::atom(std::string(kCommentTypeNames[static_cast<std::size_t>(v)]));
}

enum class DestinationPlatform : std::uint8_t { Customrtmp, Facebook, Linkedin, Twitch, Xtwitter, Youtube };
inline constexpr std::array<std::string_view, 6> kDestinationPlatformNames{"Customrtmp", "Facebook", "Linkedin",
                                                                           "Twitch",     "Xtwitter", "Youtube"};
inline debug::DebugForm debug_form_of(DestinationPlatform v) {
    return debug::DebugForm::atom(std::string(kDestinationPlatformNames[static_cast<std::size_t>(v)]));
}

struct CommentText {
    std::string text;
};

struct CommentEmote {
    std::string url;
    std::string alt;
    // Three states: absent, false and true. Testing the optional itself tells only whether a value
    // was given, so the contained bool must be read separately.
    std::optional<bool> animated;
};

struct CommentSticker {
    std::string url;
    std::string alt;
    std::optional<bool> animated;
};

// One piece of a comment's message.
using CommentFragment = std::variant<CommentText, CommentEmote, CommentSticker>;
// Takes the whole variant, whose default value is an empty CommentText because that alternative is
// listed first.
debug::DebugForm debug_form_of(const CommentFragment& v);

struct CommentAuthor {
    std::string id;
    std::string name;
    std::optional<std::string> picture;

    debug::DebugForm debug_form() const;
};
inline debug::DebugForm debug_form_of(const CommentAuthor& v) { return v.debug_form(); }

struct CommentBadge {
    std::string url;
    std::string alt;
    // Value-initialised to Left, the enumerator with value 0.
    BadgeSide side{};

    debug::DebugForm debug_form() const;
};
inline debug::DebugForm debug_form_of(const CommentBadge& v) { return v.debug_form(); }

struct CommentSpecialEventDetails {
    std::string background_color;
    std::string background_color_secondary;
    std::optional<std::string> extra_text;
    std::optional<bool> is_text_white;

    debug::DebugForm debug_form() const;
};
inline debug::DebugForm debug_form_of(const CommentSpecialEventDetails& v) { return v.debug_form(); }

struct CommentSource {
    std::string id;
    std::string key;
    CommentAuthor author{};
    // An absent list and an empty list are different values here; check for presence before
    // iterating.
    std::optional<std::vector<CommentBadge>> badges;
    std::string comment_id;
    // The zero value is MemberMilestone, not Text, so an ordinary comment needs this set
    // explicitly.
    CommentType comment_type{};
    std::vector<CommentFragment> fragments;
    std::optional<bool> is_example_comment;
    DestinationPlatform platform{};
    std::optional<CommentSpecialEventDetails> special_event_details;
    // A monotonic clock's time point suits measuring age within one running process. It is no
    // calendar time and means nothing on another machine.
    std::chrono::steady_clock::time_point created_at;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    debug::DebugForm debug_form() const;
};
inline debug::DebugForm debug_form_of(const CommentSource& v) { return v.debug_form(); }

}  // namespace shared_lib::studio::source
