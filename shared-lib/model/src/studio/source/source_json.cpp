/*
 * Defines how studio sources and their nested records map to JSON. Enum tables, record specs and
 * union specs are each built once and returned by overloads chosen through a type_identity
 * argument; the Codec members at the end use them to read and write a Source or a lone
 * BannerSource. to_value() sends a source through the same codec to text and parses that text back
 * into a generic value. check_finite() is a separate pass that finds NaN or infinity in selected
 * members and names the offending member and source in its error.
 */
#include "shared_lib/studio/source/source_json.hpp"

#include <chrono>
#include <cmath>

#include <nlohmann/json.hpp>

#include "shared_lib/fonts/font_query.hpp"
#include "shared_lib/json/codec.hpp"
#include "shared_lib/json/enumeration.hpp"
#include "shared_lib/json/nlohmann_bridge.hpp"
#include "shared_lib/json/record.hpp"
#include "shared_lib/json/tagged_union.hpp"
#include "shared_lib/media_types/audio_mixer_id.hpp"
#include "shared_lib/system/screen_capture.hpp"
#include "studio/node/float_array_field.hpp"

namespace shared_lib::studio::source {

using json::field;

namespace {

// An enum spec is given names alone, with no enumerators beside them, so a name's position is what
// ties it to a value. Reordering a table or its enum by itself would change what existing JSON
// means.
constexpr std::array<std::string_view, 2> kBackDropJson{"GreenScreen", "BlueScreen"};
constexpr std::array<std::string_view, 1> kSourceErrorJson{"deviceRemovedError"};
constexpr std::array<std::string_view, 2> kBannerTypeJson{"banner", "ticker"};
constexpr std::array<std::string_view, 3> kPlaybackStateJson{"playing", "stopped", "paused"};
constexpr std::array<std::string_view, 2> kShapeTypeJson{"rectangle", "circle"};
// The count is part of the type: one name too many fails to compile, but one too few compiles and
// leaves an empty name at the end. Change the count together with the list and the LayoutName
// enum.
constexpr std::array<std::string_view, 13> kLayoutNameJson{
    "solo",       "soloMargin",  "group",         "cropped",        "cinema", "newsLeft", "newsRight",
    "screenLeft", "screenRight", "spotlightLeft", "spotlightRight", "pipTop", "pipBottom"};
constexpr std::array<std::string_view, 2> kBadgeSideJson{"left", "right"};
// These strings are the JSON spelling of the comment's own kind, while the tags "text", "emote"
// and "sticker" further down belong to its fragments. The shared word "text" does not connect the
// two.
constexpr std::array<std::string_view, 6> kCommentTypeJson{"memberMilestone", "membershipGift", "newMember",
                                                           "superChat",       "superSticker",   "text"};
constexpr std::array<std::string_view, 6> kDestinationPlatformJson{"customrtmp", "facebook", "linkedin",
                                                                   "twitch",     "xtwitter", "youtube"};

using Colour = std::array<float, 4>;

// Emotes and stickers: a picture with its alternative text.
template <typename R>
json::RecordSpec<R> picture_fragment(std::string_view name) {
    // R must have url, alt and animated members. Only the record name differs between the users of
    // this helper, so a key added here appears in both emotes and stickers.
    return {name, {field<&R::url>("url"), field<&R::alt>("alt"), field<&R::animated>("animated")}};
}

// The one table linking a kind's JSON tag to its record type. Codec<Source> both reads and writes
// through it, so a tag changed here changes both directions together, and JSON saved with the old
// tag no longer matches.
const json::UnionSpec<Source::Variant>& source_union() {
    using V = Source::Variant;
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. C++ makes this first initialisation safe when several threads arrive at once.
    static const json::UnionSpec<V> spec{"Source",
                                         {
                                             json::newtype_variant<V, BannerSource>("banner"),
                                             json::newtype_variant<V, BrowserSource>("browser"),
                                             json::newtype_variant<V, CommentSource>("comment"),
                                             json::newtype_variant<V, DevicesSource>("devices"),
                                             json::newtype_variant<V, FileSource>("file"),
                                             json::newtype_variant<V, GroupSource>("group"),
                                             json::newtype_variant<V, ImageSource>("image"),
                                             json::newtype_variant<V, LayoutSource>("layout"),
                                             json::newtype_variant<V, PlaceholderSource>("placeholder"),
                                             json::newtype_variant<V, SceneSource>("scene"),
                                             json::newtype_variant<V, ScreenSource>("screen"),
                                             json::newtype_variant<V, ShapeSource>("shape"),
                                             json::newtype_variant<V, TextSource>("text"),
                                         }};
    // Callers share this single spec and must treat it as read-only, which the const reference
    // enforces.
    return spec;
}

// Text with every f32 widened, parsed back and held as a generic value.
template <typename T>
errors::AppResult<nlohmann::json> generic_value(const T& v) {
    // The detour through text means the generic value follows the same codec as written JSON, so
    // there is no second mapping to keep in step.
    std::string text;
    // Widening shows in the digits: a float holding 0.1 is 0.10000000149011612 as a double, and
    // that is the number the generic value gets. NaN and infinity are refused, since JSON has no
    // number for them.
    json::Writer w(text, json::NonFinite::Refuse, json::F32Form::Widened);
    json::Codec<T>::write(w, v);
    // Must come before the parse: a refused number is reported here, and the text of a failed
    // write should not be read.
    if (auto ok = w.finish(); !ok) return std::unexpected(ok.error());
    auto doc = json::Document::parse(text);
    // The writer's own output always parses.
    if (!doc) return std::unexpected(doc.error().into_app_error(errors::ErrorCode::Error));
    // The returned nlohmann value owns its data, so it outlives the text and the parsed document,
    // which are both locals of this function.
    return json::to_generic(doc->root());
}

}  // namespace

// Enumerations.

const json::EnumSpec<BackDrop>& json_enum(std::type_identity<BackDrop>) {
    // The type_identity parameter carries no data; it only selects the overload, as functions
    // cannot be overloaded on return type alone. Because the enum is its template argument,
    // argument-dependent lookup also searches this namespace, so generic JSON code can find the
    // function from elsewhere.
    static const json::EnumSpec<BackDrop> spec(kBackDropJson);
    return spec;
}
// With a single name in its table, this enum has one JSON spelling. DevicesSource is the record
// that carries such an error, and there it is optional.
const json::EnumSpec<SourceError>& json_enum(std::type_identity<SourceError>) {
    static const json::EnumSpec<SourceError> spec(kSourceErrorJson);
    return spec;
}
const json::EnumSpec<BannerType>& json_enum(std::type_identity<BannerType>) {
    static const json::EnumSpec<BannerType> spec(kBannerTypeJson);
    return spec;
}
// Used for the playbackState member of a file source. Position decides the value, so "stopped"
// belongs to the second enumerator and "paused" to the third.
const json::EnumSpec<PlaybackState>& json_enum(std::type_identity<PlaybackState>) {
    static const json::EnumSpec<PlaybackState> spec(kPlaybackStateJson);
    return spec;
}
const json::EnumSpec<ShapeType>& json_enum(std::type_identity<ShapeType>) {
    static const json::EnumSpec<ShapeType> spec(kShapeTypeJson);
    return spec;
}
// The largest of the tables. Inserting a name in the middle, say after "group", moves "cropped"
// and the names behind it on by one, so the enum must get its new value at the same place.
const json::EnumSpec<LayoutName>& json_enum(std::type_identity<LayoutName>) {
    static const json::EnumSpec<LayoutName> spec(kLayoutNameJson);
    return spec;
}
const json::EnumSpec<BadgeSide>& json_enum(std::type_identity<BadgeSide>) {
    static const json::EnumSpec<BadgeSide> spec(kBadgeSideJson);
    return spec;
}
const json::EnumSpec<CommentType>& json_enum(std::type_identity<CommentType>) {
    static const json::EnumSpec<CommentType> spec(kCommentTypeJson);
    return spec;
}
// The spellings are single lower-case words, so "customrtmp" must be matched as written, without
// the camel case used by other tables here.
const json::EnumSpec<DestinationPlatform>& json_enum(std::type_identity<DestinationPlatform>) {
    static const json::EnumSpec<DestinationPlatform> spec(kDestinationPlatformJson);
    return spec;
}

// Shared media records.

const json::RecordSpec<VideoSourceData>& json_record(std::type_identity<VideoSourceData>) {
    using R = VideoSourceData;
    // A field pairs a C++ member with its JSON key. The member is checked by the compiler, so
    // renaming it is harmless to the format; the key is a plain string, and changing it alters the
    // format without a compile error.
    static const json::RecordSpec<R> spec{"VideoSourceData",
                                          {
                                              field<&R::device_name>("deviceName"),
                                              field<&R::width>("width"),
                                              field<&R::height>("height"),
                                              field<&R::framerate>("framerate"),
                                              field<&R::mute>("mute"),
                                              field<&R::muted_by_client_id>("mutedByClientId"),
                                          }};
    return spec;
}

const json::RecordSpec<AudioSourceData>& json_record(std::type_identity<AudioSourceData>) {
    using R = AudioSourceData;
    // Shared by the browser, devices, file and screen records through their audio member, so a key
    // changed here changes the JSON of four kinds at once.
    static const json::RecordSpec<R> spec{"AudioSourceData",
                                          {
                                              field<&R::device_name>("deviceName"),
                                              field<&R::sample_rate>("sampleRate"),
                                              field<&R::channels>("channels"),
                                              field<&R::volume>("volume"),
                                              field<&R::mute>("mute"),
                                              field<&R::muted_by_client_id>("mutedByClientId"),
                                              field<&R::echo_cancellation>("echoCancellation"),
                                              field<&R::noise_suppression>("noiseSuppression"),
                                              field<&R::auto_gain_control>("autoGainControl"),
                                              field<&R::mixers>("mixers"),
                                          }};
    return spec;
}

const json::RecordSpec<VirtualBackgroundImage>& json_record(std::type_identity<VirtualBackgroundImage>) {
    using R = VirtualBackgroundImage;
    // The record is named "Image", unlike its C++ type, to agree with the name given for the
    // struct variant in the union below.
    static const json::RecordSpec<R> spec{"Image",
                                          {
                                              field<&R::path>("path"),
                                              field<&R::backdrop>("backdrop"),
                                              field<&R::sensitivity>("sensitivity"),
                                          }};
    return spec;
}

const json::UnionSpec<VirtualBackgroundData>& json_union(std::type_identity<VirtualBackgroundData>) {
    using V = VirtualBackgroundData;
    // Blur is a unit variant and has no record spec, because the tag alone says all there is.
    // Image has settings and so goes through the record spec above. Giving Blur a setting would
    // mean turning it into a struct variant with a record of its own.
    static const json::UnionSpec<V> spec{"VirtualBackgroundData",
                                         {
                                             json::unit_variant<V, VirtualBackgroundBlur>("Blur"),
                                             json::struct_variant<V, VirtualBackgroundImage>("Image", "Image"),
                                         }};
    return spec;
}

// Comment records.

const json::RecordSpec<CommentAuthor>& json_record(std::type_identity<CommentAuthor>) {
    using R = CommentAuthor;
    static const json::RecordSpec<R> spec{"CommentAuthor",
                                          {
                                              field<&R::id>("id"),
                                              field<&R::name>("name"),
                                              field<&R::picture>("picture"),
                                          }};
    return spec;
}

const json::RecordSpec<CommentBadge>& json_record(std::type_identity<CommentBadge>) {
    using R = CommentBadge;
    // Resembles the emote and sticker records but has a side where they have animated, which is
    // why it does not use picture_fragment().
    static const json::RecordSpec<R> spec{"CommentBadge",
                                          {
                                              field<&R::url>("url"),
                                              field<&R::alt>("alt"),
                                              field<&R::side>("side"),
                                          }};
    return spec;
}

const json::RecordSpec<CommentText>& json_record(std::type_identity<CommentText>) {
    // "Text" is the record's name, repeated as the second argument of its variant in
    // CommentFragment; "text" is the key that holds the string.
    static const json::RecordSpec<CommentText> spec{"Text", {field<&CommentText::text>("text")}};
    return spec;
}

const json::RecordSpec<CommentEmote>& json_record(std::type_identity<CommentEmote>) {
    // The helper returns a spec by value, so the static is what keeps one copy alive for the
    // returned reference.
    static const auto spec = picture_fragment<CommentEmote>("Emote");
    return spec;
}

const json::RecordSpec<CommentSticker>& json_record(std::type_identity<CommentSticker>) {
    // A separate static from the emote's: the two specs point at members of different C++ types
    // even though their keys agree.
    static const auto spec = picture_fragment<CommentSticker>("Sticker");
    return spec;
}

const json::RecordSpec<CommentSpecialEventDetails>& json_record(std::type_identity<CommentSpecialEventDetails>) {
    using R = CommentSpecialEventDetails;
    // The record is reached through the specialEventDetails member of a comment. Its colours use
    // plain field entries, not the float array form that shapes and text use.
    static const json::RecordSpec<R> spec{"CommentSpecialEventDetails",
                                          {
                                              field<&R::background_color>("backgroundColor"),
                                              field<&R::background_color_secondary>("backgroundColorSecondary"),
                                              field<&R::extra_text>("extraText"),
                                              field<&R::is_text_white>("isTextWhite"),
                                          }};
    return spec;
}

const json::UnionSpec<CommentFragment>& json_union(std::type_identity<CommentFragment>) {
    using V = CommentFragment;
    // Each entry gives the JSON tag first and the record name second, as in "emote" and "Emote".
    // The tag is what stored comments contain, so the two must not be swapped or merged.
    static const json::UnionSpec<V> spec{"CommentFragment",
                                         {
                                             json::struct_variant<V, CommentText>("text", "Text"),
                                             json::struct_variant<V, CommentEmote>("emote", "Emote"),
                                             json::struct_variant<V, CommentSticker>("sticker", "Sticker"),
                                         }};
    return spec;
}

// The kinds.

const json::RecordSpec<BannerSource>& json_record(std::type_identity<BannerSource>) {
    using R = BannerSource;
    // There is no name key, in line with Source::set_name(), which ignores banners. The "type" tag
    // is also absent: the union adds it for a Source, and Codec<BannerSource>::write adds it for a
    // lone banner.
    static const json::RecordSpec<R> spec{"BannerSource",
                                          {
                                              field<&R::id>("id"),
                                              field<&R::key>("key"),
                                              field<&R::content>("content"),
                                              field<&R::width>("width"),
                                              field<&R::height>("height"),
                                              field<&R::sort_order>("sortOrder"),
                                              field<&R::banner_type>("bannerType"),
                                          }};
    return spec;
}

const json::RecordSpec<BrowserSource>& json_record(std::type_identity<BrowserSource>) {
    using R = BrowserSource;
    // The record has no width or height of its own; Source::size() takes them from video, which
    // this kind holds directly and not as an optional. Audio may be missing.
    static const json::RecordSpec<R> spec{"BrowserSource",
                                          {
                                              field<&R::id>("id"),
                                              field<&R::stream_id>("streamId"),
                                              field<&R::client_id>("clientId"),
                                              field<&R::key>("key"),
                                              field<&R::name>("name"),
                                              field<&R::url>("url"),
                                              field<&R::audio>("audio"),
                                              field<&R::video>("video"),
                                              field<&R::virtual_background>("virtualBackground"),
                                          }};
    return spec;
}

const json::RecordSpec<CommentSource>& json_record(std::type_identity<CommentSource>) {
    using R = CommentSource;
    // The trailing function is handed the comment so that it can fill in what the JSON does not
    // hold. A steady clock reading has no meaning in another process, so a stored one could not be
    // used after loading. Reading the same text twice therefore gives two comments with different
    // creation times.
    static const json::RecordSpec<R> spec{"CommentSource",
                                          {
                                              field<&R::id>("id"),
                                              field<&R::key>("key"),
                                              field<&R::author>("author"),
                                              field<&R::badges>("badges"),
                                              field<&R::comment_id>("commentId"),
                                              field<&R::comment_type>("commentType"),
                                              field<&R::fragments>("fragments"),
                                              field<&R::is_example_comment>("isExampleComment"),
                                              field<&R::platform>("platform"),
                                              field<&R::special_event_details>("specialEventDetails"),
                                              field<&R::width>("width"),
                                              field<&R::height>("height"),
                                          },
                                          // The JSON carries no creation time: a comment read is a new one.
                                          [](R& c) { c.created_at = std::chrono::steady_clock::now(); }};
    return spec;
}

const json::RecordSpec<DevicesSource>& json_record(std::type_identity<DevicesSource>) {
    using R = DevicesSource;
    // Both audio and video are optional here. Whether video is present has effects beyond the
    // picture: without it Source::is_camera() is false, size() fails and picture_size() is empty.
    // The error member is what Source::set_error() updates, so a change made there shows in the
    // JSON.
    static const json::RecordSpec<R> spec{"DevicesSource",
                                          {
                                              field<&R::id>("id"),
                                              field<&R::key>("key"),
                                              field<&R::name>("name"),
                                              field<&R::client_id>("clientId"),
                                              field<&R::stream_id>("streamId"),
                                              field<&R::is_extra>("isExtra"),
                                              field<&R::audio>("audio"),
                                              field<&R::video>("video"),
                                              field<&R::virtual_background>("virtualBackground"),
                                              field<&R::error>("error"),
                                          }};
    return spec;
}

const json::RecordSpec<FileSource>& json_record(std::type_identity<FileSource>) {
    using R = FileSource;
    // An audio-only file is valid: video may be missing, and then Source::size() returns an error
    // while Source::media() still reports the stream and client.
    static const json::RecordSpec<R> spec{"FileSource",
                                          {
                                              field<&R::id>("id"),
                                              field<&R::stream_id>("streamId"),
                                              field<&R::client_id>("clientId"),
                                              field<&R::key>("key"),
                                              field<&R::name>("name"),
                                              field<&R::playback_state>("playbackState"),
                                              field<&R::looping>("looping"),
                                              field<&R::duration_ms>("durationMs"),
                                              field<&R::audio>("audio"),
                                              field<&R::video>("video"),
                                              field<&R::restart_when_shown>("restartWhenShown"),
                                              field<&R::hide_when_done>("hideWhenDone"),
                                          }};
    return spec;
}

const json::RecordSpec<GroupSource>& json_record(std::type_identity<GroupSource>) {
    using R = GroupSource;
    // Width and height are stored directly, so Source::size() answers for this kind through its
    // generic case.
    static const json::RecordSpec<R> spec{"GroupSource",
                                          {
                                              field<&R::id>("id"),
                                              field<&R::key>("key"),
                                              field<&R::name>("name"),
                                              field<&R::width>("width"),
                                              field<&R::height>("height"),
                                          }};
    return spec;
}

const json::RecordSpec<ImageSource>& json_record(std::type_identity<ImageSource>) {
    using R = ImageSource;
    // The url and the size are independent members; nothing here derives one from the other, so
    // whoever replaces the picture must also set a matching width and height.
    static const json::RecordSpec<R> spec{"ImageSource",
                                          {
                                              field<&R::id>("id"),
                                              field<&R::key>("key"),
                                              field<&R::name>("name"),
                                              field<&R::url>("url"),
                                              field<&R::width>("width"),
                                              field<&R::height>("height"),
                                          }};
    return spec;
}

const json::RecordSpec<LayoutSource>& json_record(std::type_identity<LayoutSource>) {
    using R = LayoutSource;
    // The name is read and written here, although Source::set_name() leaves layouts alone, so a
    // layout keeps the name it was loaded with.
    static const json::RecordSpec<R> spec{"LayoutSource",
                                          {
                                              field<&R::id>("id"),
                                              field<&R::key>("key"),
                                              field<&R::name>("name"),
                                              field<&R::width>("width"),
                                              field<&R::height>("height"),
                                          }};
    return spec;
}

const json::RecordSpec<PlaceholderSource>& json_record(std::type_identity<PlaceholderSource>) {
    using R = PlaceholderSource;
    // No size is stored. Source::size() gives 1920 by 1080 for this kind, so adding width and
    // height keys here would have no effect on it unless its case there changes as well.
    static const json::RecordSpec<R> spec{"PlaceholderSource",
                                          {
                                              field<&R::id>("id"),
                                              field<&R::key>("key"),
                                              field<&R::name>("name"),
                                              field<&R::headline>("headline"),
                                              field<&R::link_id>("linkId"),
                                              field<&R::assigned>("assigned"),
                                          }};
    return spec;
}

const json::RecordSpec<SceneSource>& json_record(std::type_identity<SceneSource>) {
    using R = SceneSource;
    // Like the banner, a scene has a sortOrder key; the other source kinds have none.
    static const json::RecordSpec<R> spec{"SceneSource",
                                          {
                                              field<&R::id>("id"),
                                              field<&R::key>("key"),
                                              field<&R::name>("name"),
                                              field<&R::dynamic>("dynamic"),
                                              field<&R::width>("width"),
                                              field<&R::height>("height"),
                                              field<&R::sort_order>("sortOrder"),
                                          }};
    return spec;
}

const json::RecordSpec<ScreenSource>& json_record(std::type_identity<ScreenSource>) {
    using R = ScreenSource;
    // Video is held directly, as in the browser record, so Source::size() cannot fail for a
    // screen. Audio stays optional.
    static const json::RecordSpec<R> spec{"ScreenSource",
                                          {
                                              field<&R::id>("id"),
                                              field<&R::client_id>("clientId"),
                                              field<&R::stream_id>("streamId"),
                                              field<&R::key>("key"),
                                              field<&R::capture_id>("captureId"),
                                              field<&R::capture_type>("captureType"),
                                              field<&R::name>("name"),
                                              field<&R::show_cursor>("showCursor"),
                                              field<&R::hide_current_app>("hideCurrentApp"),
                                              field<&R::audio>("audio"),
                                              field<&R::video>("video"),
                                          }};
    return spec;
}

const json::RecordSpec<ShapeSource>& json_record(std::type_identity<ShapeSource>) {
    using R = ShapeSource;
    // The colour has four float components and uses float_array_field instead of the plain field.
    // check_finite() looks at the same member under the same key, "color", so rename the key in
    // both places.
    static const json::RecordSpec<R> spec{"ShapeSource",
                                          {
                                              field<&R::id>("id"),
                                              field<&R::key>("key"),
                                              field<&R::name>("name"),
                                              json_support::float_array_field<&R::color>("color"),
                                              field<&R::width>("width"),
                                              field<&R::height>("height"),
                                              field<&R::shape_type>("shapeType"),
                                          }};
    return spec;
}

const json::RecordSpec<TextSource>& json_record(std::type_identity<TextSource>) {
    using R = TextSource;
    // fontSize and fontColor are the members check_finite() examines for this kind, and it repeats
    // their keys as strings. A renamed key here would otherwise leave error messages with the old
    // name.
    static const json::RecordSpec<R> spec{"TextSource",
                                          {
                                              field<&R::id>("id"),
                                              field<&R::key>("key"),
                                              field<&R::name>("name"),
                                              field<&R::text>("text"),
                                              field<&R::font_query>("fontQuery"),
                                              field<&R::font_size>("fontSize"),
                                              json_support::float_array_field<&R::font_color>("fontColor"),
                                              field<&R::width>("width"),
                                              field<&R::height>("height"),
                                          }};
    return spec;
}

// The argument type selects Codec<Source>, so the value gets its tag from the union. Non-finite
// numbers come back as an error, not as null.
errors::AppResult<nlohmann::json> to_value(const Source& source) { return generic_value(source); }

// Goes through Codec<BannerSource>, which writes the "banner" tag itself, so a lone banner is
// still recognisable by its type.
errors::AppResult<nlohmann::json> to_value(const BannerSource& banner) { return generic_value(banner); }

// The member is passed by its JSON key, so the message speaks in the terms of the document. A
// float argument widens to double without losing NaN or infinity, so one signature serves both.
errors::AppResult<void> require_finite(const Source& source, std::string_view member, double value) {
    if (std::isfinite(value)) return {};
    return std::unexpected(errors::application::create_graph_error(
        errors::ErrorCode::InvalidType,
        "Non-finite number for `" + std::string(member) + "` of " + std::string(source.kind_name()) + " source",
        source.id()));
}

errors::AppResult<void> check_finite(const Source& source) {
    // Starts as success and is overwritten only by a failing check.
    errors::AppResult<void> result;
    auto check = [&](std::string_view member, double v) {
        // Once a check has failed, later ones are skipped, so the first problem is the one
        // reported. For a text source with a NaN font size and an infinite colour component, the
        // error names "fontSize".
        if (result) result = require_finite(source, member, v);
    };
    auto check_media = [&](const std::optional<AudioSourceData>& audio, const VideoSourceData* video) {
        // Missing audio is not an error; there is simply no volume to test. The same goes for a
        // null video pointer.
        if (audio) check("volume", audio->volume);
        if (video) check("framerate", video->framerate);
    };
    auto check_colour = [&](std::string_view member, const Colour& c) {
        // The four components share one member name, so the error says which colour is bad but not
        // which component.
        for (float component : c) check(member, component);
    };
    std::visit(
        [&](const auto& r) {
            using R = std::decay_t<decltype(r)>;
            // These must be compile-time branches: r.video has a different type in each group, and
            // members such as r.color exist only in some records. An ordinary if would have to
            // compile each branch for each kind. Kinds that match no branch return success.
            if constexpr (std::is_same_v<R, BrowserSource> || std::is_same_v<R, ScreenSource>) {
                check_media(r.audio, &r.video);
            } else if constexpr (std::is_same_v<R, DevicesSource> || std::is_same_v<R, FileSource>) {
                // Turns the optional into a pointer so that one helper serves both forms. The
                // pointer is used only during the call, while the source is alive.
                check_media(r.audio, r.video ? &*r.video : nullptr);
            } else if constexpr (std::is_same_v<R, ShapeSource>) {
                check_colour("color", r.color);
            } else if constexpr (std::is_same_v<R, TextSource>) {
                // Checked before the colour, which sets the order in which problems are reported.
                check("fontSize", r.font_size);
                check_colour("fontColor", r.font_color);
            }
        },
        source.variant());
    return result;
}

}  // namespace shared_lib::studio::source

namespace shared_lib::json {

using studio::source::BannerSource;
using studio::source::Source;

// Works directly on the source's variant, so the tag in the JSON decides which kind the source
// holds afterwards, whatever it held before.
ReadStatus Codec<Source>::read(const ReadContext& ctx, Value v, Source& out) {
    return studio::source::source_union().read(ctx, v, out.variant());
}

// Uses the same union as the read, so a kind is written with the tag that the read looks for.
void Codec<Source>::write(Writer& w, const Source& v) { studio::source::source_union().write(w, v.variant()); }

// Goes straight to the banner's record spec and does not compare the tag itself, so a caller that
// needs to tell kinds apart should read a Source instead.
ReadStatus Codec<BannerSource>::read(const ReadContext& ctx, Value v, BannerSource& out) {
    return read_record(ctx, v, record_spec<BannerSource>(), &out);
}

void Codec<BannerSource>::write(Writer& w, const BannerSource& v) {
    // The object is opened and closed here, not by the record writer, because the tag has to sit
    // in the same object as the banner's members: the result begins {"type":"banner" and the
    // members follow.
    w.begin_object();
    w.key("type");
    // Must stay equal to the banner tag in source_union(); otherwise a banner written alone could
    // not be read back as a Source.
    w.string("banner");
    // Adds members to the object already open, so it must run between the tag and end_object().
    write_record_members(w, record_spec<BannerSource>(), &v);
    w.end_object();
}

}  // namespace shared_lib::json
