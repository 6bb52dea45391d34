/*
 * Builds the debug form of a chat comment and its parts. The comment's record pulls in the author,
 * badges, fragments and event details, each formatted by its own function. Fragments are a variant
 * and print under the name of the alternative they hold.
 */
#include "shared_lib/studio/source/comment.hpp"

#include "debug_helpers.hpp"

namespace shared_lib::studio::source {

using debug::DebugForm;

// Tests the alternatives one by one. Text has a single field, while emotes and stickers share one
// layout.
DebugForm debug_form_of(const CommentFragment& v) {
    if (const auto* t = std::get_if<CommentText>(&v)) {
        auto f = DebugForm::record("Text");
        f.field("text", DebugForm::str(t->text));
        return f;
    }
    // Shared by emotes and stickers so that their records differ in name alone.
    auto media = [](const char* name, const std::string& url, const std::string& alt,
                    const std::optional<bool>& animated) {
        auto f = DebugForm::record(name);
        f.field("url", DebugForm::str(url));
        f.field("alt", DebugForm::str(alt));
        f.field("animated", debug::optional(animated, [](bool b) { return DebugForm::boolean(b); }));
        return f;
    };
    if (const auto* e = std::get_if<CommentEmote>(&v)) return media("Emote", e->url, e->alt, e->animated);
    // Reached once text and emote are ruled out. std::get throws if the variant holds anything but
    // a sticker, so a new alternative must be handled above this line.
    const auto& s = std::get<CommentSticker>(v);
    return media("Sticker", s.url, s.alt, s.animated);
}

DebugForm CommentAuthor::debug_form() const {
    auto f = DebugForm::record("CommentAuthor");
    f.field("id", DebugForm::str(id));
    f.field("name", DebugForm::str(name));
    f.field("picture", debug::optional(picture, [](const auto& v) { return DebugForm::str(v); }));
    return f;
}

DebugForm CommentBadge::debug_form() const {
    auto f = DebugForm::record("CommentBadge");
    f.field("url", DebugForm::str(url));
    f.field("alt", DebugForm::str(alt));
    f.field("side", debug_form_of(side));
    return f;
}

DebugForm CommentSpecialEventDetails::debug_form() const {
    auto f = DebugForm::record("CommentSpecialEventDetails");
    f.field("background_color", DebugForm::str(background_color));
    f.field("background_color_secondary", DebugForm::str(background_color_secondary));
    f.field("extra_text", debug::optional(extra_text, [](const auto& v) { return DebugForm::str(v); }));
    f.field("is_text_white", debug::optional(is_text_white, [](const auto& v) { return DebugForm::boolean(v); }));
    return f;
}

DebugForm CommentSource::debug_form() const {
    auto f = DebugForm::record("CommentSource");
    f.field("id", DebugForm::str(id));
    f.field("key", DebugForm::str(key));
    f.field("author", debug_form_of(author));
    // Two layers: the outer lambda sees the vector when badges are present, and the inner one
    // formats each badge. An absent list thus stays distinct from an empty one.
    f.field("badges", debug::optional(badges, [](const auto& v) {
                return list_form(v, [](const auto& v) { return debug_form_of(v); });
            }));
    f.field("comment_id", DebugForm::str(comment_id));
    f.field("comment_type", debug_form_of(comment_type));
    // Fragments are a plain vector, so no optional layer is needed. They print in stored order,
    // which is the reading order of the comment.
    f.field("fragments", list_form(fragments, [](const auto& v) { return debug_form_of(v); }));
    f.field("is_example_comment",
            debug::optional(is_example_comment, [](const auto& v) { return DebugForm::boolean(v); }));
    f.field("platform", debug_form_of(platform));
    f.field("special_event_details",
            debug::optional(special_event_details, [](const auto& v) { return debug_form_of(v); }));
    // A steady_clock time, so it prints as seconds and nanoseconds since that clock's epoch and
    // not as a calendar date.
    f.field("created_at", instant_form(created_at));
    f.field("width", DebugForm::unsigned_integer(width));
    f.field("height", DebugForm::unsigned_integer(height));
    return f;
}

}  // namespace shared_lib::studio::source
