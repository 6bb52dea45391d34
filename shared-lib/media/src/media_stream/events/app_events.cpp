/*
 * Converts media stream events to JSON text and back, using one field table for each record type.
 * An event travels as an object with a single key, its tag, and the tag's position in a shared
 * table equals the variant index of the event. Writing goes from index to tag and then visits the
 * payload; reading finds the tag's position and walks the variant's alternatives until it reaches
 * that index. Two further builders produce payloads of their own shape, for file positions and for
 * device manager events.
 */
#include "shared_lib/media_stream/events/app_events.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "shared_lib/json/document.hpp"
#include "shared_lib/json/enumeration.hpp"
#include "shared_lib/json/nlohmann_bridge.hpp"
#include "shared_lib/json/record.hpp"
#include "shared_lib/json/writer.hpp"
#include "shared_lib/studio/source/source_json.hpp"

namespace shared_lib::gst::video::bridge {

// The parameter carries no data and only selects the overload. The function sits in the namespace
// of its record type so that argument-dependent lookup can find it, and the static table is built
// on the first call, which keeps the returned reference valid afterwards.
const json::RecordSpec<SourceTextureUpdate>& json_record(std::type_identity<SourceTextureUpdate>) {
    static const json::RecordSpec<SourceTextureUpdate> spec{"SourceTextureUpdate",
                                                            {
                                                                json::field<&SourceTextureUpdate::id>("id"),
                                                                json::field<&SourceTextureUpdate::key>("key"),
                                                                json::field<&SourceTextureUpdate::width>("width"),
                                                                json::field<&SourceTextureUpdate::height>("height"),
                                                            }};
    return spec;
}

}  // namespace shared_lib::gst::video::bridge

namespace shared_lib::media_stream::events {

namespace {

// The order must follow the alternatives of AppMediaStreamEvent, because tag_of indexes this table
// with the variant index and the reader uses a position found here as that index. Swapping two
// entries would label payloads with the wrong tag.
constexpr std::array<std::string_view, 5> kTags{"sourceResized", "deviceRemoved", "deviceAdded",
                                                "fileSourcePlaybackUpdate", "audioLevel"};

template <typename T>
void write_payload(json::Writer& w, const T& payload) {
    json::write(w, payload);
}

template <std::size_t I>
json::ReadResult<AppMediaStreamEvent> read_alternative(std::size_t index, json::Value value,
                                                       const json::ReadContext& ctx) {
    if constexpr (I < std::variant_size_v<AppMediaStreamEvent>) {
        if (index != I) return read_alternative<I + 1>(index, value, ctx);
        using T = std::variant_alternative_t<I, AppMediaStreamEvent>;
        auto payload = json::read<T>(value, ctx);
        if (!payload) return std::unexpected(payload.error());
        return AppMediaStreamEvent(std::in_place_index<I>, std::move(*payload));
    } else {
        return std::unexpected(json::ReadError{"invalid variant index", std::nullopt});
    }
}

std::string unknown_tag_message(std::string_view tag) {
    std::string message = "unknown variant `" + std::string(tag) + "`, expected one of ";
    for (std::size_t i = 0; i < kTags.size(); ++i) {
        if (i) message += ", ";
        message += "`" + std::string(kTags[i]) + "`";
    }
    return message;
}

}  // namespace

const json::EnumSpec<SourceErrorKind>& json_enum(std::type_identity<SourceErrorKind>) {
    static const json::EnumSpec<SourceErrorKind> spec{{{SourceErrorKind::DeviceRemovedError, "deviceRemovedError"}}};
    return spec;
}

const json::RecordSpec<DeviceRemovedEvent>& json_record(std::type_identity<DeviceRemovedEvent>) {
    static const json::RecordSpec<DeviceRemovedEvent> spec{
        "DeviceRemovedEvent",
        {
            json::field<&DeviceRemovedEvent::device>("device"),
            json::field<&DeviceRemovedEvent::source_ids>("sourceIds"),
            json::field<&DeviceRemovedEvent::error>("error", json::null_when_absent),
        }};
    return spec;
}

const json::RecordSpec<FileSourcePlaybackUpdateEvent>& json_record(std::type_identity<FileSourcePlaybackUpdateEvent>) {
    static const json::RecordSpec<FileSourcePlaybackUpdateEvent> spec{
        "FileSourcePlaybackUpdateEvent",
        {
            json::field<&FileSourcePlaybackUpdateEvent::source_ids>("sourceIds"),
            json::field<&FileSourcePlaybackUpdateEvent::position_ms>("positionMs"),
            json::field<&FileSourcePlaybackUpdateEvent::state>("state"),
        }};
    return spec;
}

std::string_view tag_of(const AppMediaStreamEvent& event) { return kTags[event.index()]; }

AppResult<std::string> to_json_text(const AppMediaStreamEvent& event) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key(tag_of(event));
    std::visit([&](const auto& payload) { write_payload(w, payload); }, event);
    w.end_object();
    // Writer failures surface here, so the text may be handed out only after finish succeeds.
    if (auto done = w.finish(); !done) return std::unexpected(done.error());
    return out;
}

json::ReadResult<AppMediaStreamEvent> app_media_stream_event_from_json(std::string_view text) {
    auto doc = json::Document::parse(text);
    if (!doc) return std::unexpected(doc.error());
    const json::Value root = doc->root();
    if (!root.is_object()) {
        return std::unexpected(
            json::ReadError{"invalid type: expected an object with one of the media event tags", root.start()});
    }
    // The single key is what identifies the event, so an empty object is refused with "invalid
    // length 0" and an object with two keys with "invalid length 2". The check also guarantees
    // that the first child read below exists.
    if (root.size() != 1) {
        return std::unexpected(json::ReadError{
            "invalid length " + std::to_string(root.size()) + ", expected a map with a single key", root.start()});
    }
    const json::Value member = *root.children().begin();
    const std::string_view tag = member.key();
    for (std::size_t i = 0; i < kTags.size(); ++i) {
        if (kTags[i] == tag) return read_alternative<0>(i, member, json::ReadContext{json::Mode::Buffered});
    }
    return std::unexpected(json::ReadError{unknown_tag_message(tag), member.key_end()});
}

std::string file_position_payload(std::uint64_t position_ms) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("positionMs");
    w.unsigned_integer(position_ms);
    w.end_object();
    return out;
}

// Writes the body under its tag and repeats the tag in "type". This differs from to_json_text,
// whose object has the tag as its only key.
AppResult<std::string> device_manager_event_payload(const DeviceManagerEvent& event) {
    nlohmann::json value = nlohmann::json::object();
    if (const auto* added = std::get_if<SerializableMediaDevice>(&event.change)) {
        value["deviceAdded"] = media_types::to_generic(*added);
        value["type"] = "deviceAdded";
    } else {
        const auto& removed = std::get<DeviceRemovedEvent>(event.change);
        nlohmann::json body = nlohmann::json::object();
        body["device"] = media_types::to_generic(removed.device);
        // Only the presence of an error is looked at: it becomes the one name SourceErrorKind has
        // in its table, and its absence becomes an explicit null.
        body["error"] = removed.error ? nlohmann::json("deviceRemovedError") : nlohmann::json(nullptr);
        // Set to an array before the loop so that a removal with no sources yields an empty array;
        // without this the value would stay null.
        body["sourceIds"] = nlohmann::json::array();
        for (const auto& id : removed.source_ids) body["sourceIds"].push_back(id);
        value["deviceRemoved"] = std::move(body);
        value["type"] = "deviceRemoved";
    }
    std::string out;
    json::Writer w(out);
    json::write_generic(w, value);
    if (auto done = w.finish(); !done) return std::unexpected(done.error());
    return out;
}

}  // namespace shared_lib::media_stream::events
