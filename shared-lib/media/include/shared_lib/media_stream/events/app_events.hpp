#pragma once

// The media events the web interface receives, as JSON: the media event
// ("internal-media-stream-events", one object whose single member is the
// tag), the per-source position event and the device manager event.
//
// Pure values; safe to build, copy and write on any thread.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/gst/video/bridge/video_texture_source.hpp"
#include "shared_lib/json/fwd.hpp"
#include "shared_lib/json/read_error.hpp"
#include "shared_lib/media_types/audio_level.hpp"
#include "shared_lib/media_types/serializable_media_device.hpp"
#include "shared_lib/studio/source/file.hpp"

namespace shared_lib::gst::video::bridge {
// {"id", "key", "width", "height"}.
const json::RecordSpec<SourceTextureUpdate>& json_record(std::type_identity<SourceTextureUpdate>);
}  // namespace shared_lib::gst::video::bridge

namespace shared_lib::media_stream::events {

inline constexpr std::string_view kMediaEventName = "internal-media-stream-events";
inline constexpr std::string_view kDeviceManagerEventName = "device_manager_event";
inline constexpr std::string_view kAudioLevelEventPrefix = "audio_level::";
inline constexpr std::string_view kFilePositionEventPrefix = "file-source-position-update::";

using gst::video::bridge::SourceTextureUpdate;
using media_types::AudioLevel;
using media_types::SerializableMediaDevice;

// The one value of a source's error: its device went away.
enum class SourceErrorKind : std::uint8_t { DeviceRemovedError };

struct DeviceRemovedEvent {
    SerializableMediaDevice device;
    std::set<std::string> source_ids;
    std::optional<SourceErrorKind> error;

    bool operator==(const DeviceRemovedEvent&) const = default;
};

struct FileSourcePlaybackUpdateEvent {
    std::set<std::string> source_ids;
    std::uint64_t position_ms = 0;
    studio::source::PlaybackState state = studio::source::PlaybackState::Stopped;

    bool operator==(const FileSourcePlaybackUpdateEvent&) const = default;
};

// Variant order is the tag order: "sourceResized", "deviceRemoved",
// "deviceAdded", "fileSourcePlaybackUpdate", "audioLevel".
using AppMediaStreamEvent = std::variant<SourceTextureUpdate, DeviceRemovedEvent, SerializableMediaDevice,
                                         FileSourcePlaybackUpdateEvent, AudioLevel>;

std::string_view tag_of(const AppMediaStreamEvent& event);

// {"<tag>": payload}; payload members in their declared order.
AppResult<std::string> to_json_text(const AppMediaStreamEvent& event);
// The reader the studio listener uses: exactly one member named by one of the
// five tags (case-sensitive); payload members in any order, unknown ones
// skipped, "error" of "deviceRemoved" optional; payloads also as arrays.
json::ReadResult<AppMediaStreamEvent> app_media_stream_event_from_json(std::string_view text);

// {"positionMs": n}: the payload of one source's position event.
std::string file_position_payload(std::uint64_t position_ms);

// A device that appeared, or one that went with the sources that used it.
struct DeviceManagerEvent {
    std::variant<SerializableMediaDevice, DeviceRemovedEvent> change;
};

// {"deviceAdded": device, "type": "deviceAdded"} or {"deviceRemoved":
// {"device", "error", "sourceIds"}, "type": "deviceRemoved"}, every object's
// members in ascending order of their names.
AppResult<std::string> device_manager_event_payload(const DeviceManagerEvent& event);

const json::RecordSpec<DeviceRemovedEvent>& json_record(std::type_identity<DeviceRemovedEvent>);
const json::RecordSpec<FileSourcePlaybackUpdateEvent>& json_record(std::type_identity<FileSourcePlaybackUpdateEvent>);
const json::EnumSpec<SourceErrorKind>& json_enum(std::type_identity<SourceErrorKind>);

}  // namespace shared_lib::media_stream::events
