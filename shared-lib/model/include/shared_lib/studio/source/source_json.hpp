#pragma once

// JSON of studio sources and of the records they embed.
//
// Text form: `json::to_text(source)`, or `json::Codec<Source>::write` into a
// caller's Writer (the graph document): {"type":"<kind>", then the kind's
// members in declaration order}, absent optional members left out. A
// non-finite number is refused (the write fails naming the member) rather than
// written as null: null does not read back as a number, so such a document
// would be unreadable to every peer.
// Reading: `json::read<Source>(value, ctx)` / `json::from_text<Source>(text)`
// in either reading mode; "type" may stand anywhere in the object; the content
// of a source is always read as held (buffered) content.
//
// Members whose values make the program open or load something and are
// therefore only data until checked where they are used: a browser's "url",
// an image's "url", a virtual background's "path", the "deviceName" of a file
// source's audio or video (the file's location), a screen's "captureId", a
// comment author's "picture" and the "url" of badges, emotes and stickers.

#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json_fwd.hpp>

#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/json/fwd.hpp"
#include "shared_lib/studio/source/source.hpp"

namespace shared_lib::studio::source {

// Record and enumeration tables (definitions in source_json.cpp).
const json::EnumSpec<BackDrop>& json_enum(std::type_identity<BackDrop>);
const json::EnumSpec<SourceError>& json_enum(std::type_identity<SourceError>);
const json::EnumSpec<BannerType>& json_enum(std::type_identity<BannerType>);
const json::EnumSpec<PlaybackState>& json_enum(std::type_identity<PlaybackState>);
const json::EnumSpec<ShapeType>& json_enum(std::type_identity<ShapeType>);
const json::EnumSpec<LayoutName>& json_enum(std::type_identity<LayoutName>);
const json::EnumSpec<BadgeSide>& json_enum(std::type_identity<BadgeSide>);
const json::EnumSpec<CommentType>& json_enum(std::type_identity<CommentType>);
const json::EnumSpec<DestinationPlatform>& json_enum(std::type_identity<DestinationPlatform>);

const json::RecordSpec<VideoSourceData>& json_record(std::type_identity<VideoSourceData>);
const json::RecordSpec<AudioSourceData>& json_record(std::type_identity<AudioSourceData>);
const json::RecordSpec<VirtualBackgroundImage>& json_record(std::type_identity<VirtualBackgroundImage>);
// {"type":"Blur"} or {"type":"Image","path":…,"backdrop":…,"sensitivity":…}.
const json::UnionSpec<VirtualBackgroundData>& json_union(std::type_identity<VirtualBackgroundData>);

const json::RecordSpec<CommentAuthor>& json_record(std::type_identity<CommentAuthor>);
const json::RecordSpec<CommentBadge>& json_record(std::type_identity<CommentBadge>);
const json::RecordSpec<CommentText>& json_record(std::type_identity<CommentText>);
const json::RecordSpec<CommentEmote>& json_record(std::type_identity<CommentEmote>);
const json::RecordSpec<CommentSticker>& json_record(std::type_identity<CommentSticker>);
const json::RecordSpec<CommentSpecialEventDetails>& json_record(std::type_identity<CommentSpecialEventDetails>);
// Tagged "text", "emote" or "sticker".
const json::UnionSpec<CommentFragment>& json_union(std::type_identity<CommentFragment>);

// The kinds' records, members only (the "type" tag belongs to the Source).
// Reading a comment stamps `created_at` with the monotonic clock.
const json::RecordSpec<BannerSource>& json_record(std::type_identity<BannerSource>);
const json::RecordSpec<BrowserSource>& json_record(std::type_identity<BrowserSource>);
const json::RecordSpec<CommentSource>& json_record(std::type_identity<CommentSource>);
const json::RecordSpec<DevicesSource>& json_record(std::type_identity<DevicesSource>);
const json::RecordSpec<FileSource>& json_record(std::type_identity<FileSource>);
const json::RecordSpec<GroupSource>& json_record(std::type_identity<GroupSource>);
const json::RecordSpec<ImageSource>& json_record(std::type_identity<ImageSource>);
const json::RecordSpec<LayoutSource>& json_record(std::type_identity<LayoutSource>);
const json::RecordSpec<PlaceholderSource>& json_record(std::type_identity<PlaceholderSource>);
const json::RecordSpec<SceneSource>& json_record(std::type_identity<SceneSource>);
const json::RecordSpec<ScreenSource>& json_record(std::type_identity<ScreenSource>);
const json::RecordSpec<ShapeSource>& json_record(std::type_identity<ShapeSource>);
const json::RecordSpec<TextSource>& json_record(std::type_identity<TextSource>);

// The generic-value form (keys sorted by name, f32 values widened to f64),
// as the local controller hands sources on. Fails only on a non-finite number.
errors::AppResult<nlohmann::json> to_value(const Source& source);
// A banner of the studio's banner list, "type":"banner" included.
errors::AppResult<nlohmann::json> to_value(const BannerSource& banner);

// Refuses a source holding a NaN or infinite number (volume, frame rate, font
// size, colour component), naming the first such member: edits that store a
// whole source check it first. A graph error of code InvalidType carrying the
// source's id.
errors::AppResult<void> check_finite(const Source& source);
// The same for one new value of `member` (its JSON key), before a setter
// stores it in `source`.
errors::AppResult<void> require_finite(const Source& source, std::string_view member, double value);

}  // namespace shared_lib::studio::source

namespace shared_lib::json {

template <>
struct Codec<studio::source::Source> {
    static ReadStatus read(const ReadContext& ctx, Value v, studio::source::Source& out);
    static void write(Writer& w, const studio::source::Source& v);
};

// A banner standing on its own (the studio's banner list, a change that adds
// a banner): written with "type":"banner" first; read with "type" skipped like
// any member the banner does not name, so the same object serves both places.
template <>
struct Codec<studio::source::BannerSource> {
    static ReadStatus read(const ReadContext& ctx, Value v, studio::source::BannerSource& out);
    static void write(Writer& w, const studio::source::BannerSource& v);
};

}  // namespace shared_lib::json
