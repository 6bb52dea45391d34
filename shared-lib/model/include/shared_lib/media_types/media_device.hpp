#pragma once

// Capture devices as GStreamer's device monitor reports them. A device holds
// one reference to its GstDevice; copies share it, each with its own ref.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shared_lib/errors/app_error.hpp"
#include "shared_lib/media_types/device_caps.hpp"

typedef struct _GstDevice GstDevice;
typedef struct _GstElement GstElement;
typedef struct _GstCaps GstCaps;

namespace shared_lib::media_types {

enum class DeviceClass : std::uint8_t { AudioSource, VideoSource, AudioSink, VideoSink, DisplaySource, Unknown };

inline constexpr std::array<std::string_view, 6> kDeviceClassDebugNames{"AudioSource", "VideoSource",   "AudioSink",
                                                                        "VideoSink",   "DisplaySource", "Unknown"};
inline constexpr std::array<std::string_view, 6> kDeviceClassJsonNames{"audioSource", "videoSource",   "audioSink",
                                                                       "videoSink",   "displaySource", "unknown"};

// The exact class text; a text in no row gives the failure value Unknown.
std::optional<DeviceClass> device_class_from_str(std::string_view text);

// Device APIs. The Linux ones follow the others so that values keep their
// numbers; de-duplication and ordering compare by number.
enum class DeviceApi : std::uint8_t {
    Unknown,
    DirectSound,
    Wasapi,
    Wasapi2,
    D3D11,
    D3D12,
    MediaFoundation,
    Avf,
    OSXAudio,
    ASIO,
    Pulse,
    PipeWire,
    Alsa,
    V4l2,
};

inline constexpr std::array<std::string_view, 14> kDeviceApiNames{
    "Unknown", "DirectSound", "Wasapi", "Wasapi2", "D3D11",    "D3D12", "MediaFoundation",
    "Avf",     "OSXAudio",    "ASIO",   "Pulse",   "PipeWire", "ALSA",  "V4L2"};
// The "device.api" texts in value order (none for Unknown).
inline constexpr std::array<std::string_view, 14> kDeviceApiGstNames{
    "",    "directsound", "wasapi", "wasapi2", "d3d11",    "d3d12", "mediafoundation",
    "avf", "osxaudio",    "asio",   "pulse",   "pipewire", "alsa",  "v4l2"};

std::optional<DeviceApi> device_api_from_gst(std::string_view text);

// JSON: the class's camelCase names ("audioSource"), the API names ("Avf").
const json::EnumSpec<DeviceClass>& json_enum(std::type_identity<DeviceClass>);
const json::EnumSpec<DeviceApi>& json_enum(std::type_identity<DeviceApi>);

// Lower-cased display name, or the GUID part of Windows-style names.
std::string dedupe_id_for(std::string_view display_name, DeviceApi api);

// The set of formats that video caps describe; takes over `caps`.
std::vector<VideoDeviceCap> video_device_caps_from_gst_caps(GstCaps* caps);

// A counted reference to a GstDevice.
class GstDeviceRef {
public:
    GstDeviceRef() = default;
    explicit GstDeviceRef(GstDevice* adopted) : device_(adopted) {}
    GstDeviceRef(const GstDeviceRef& other);
    GstDeviceRef& operator=(const GstDeviceRef& other);
    GstDeviceRef(GstDeviceRef&& other) noexcept : device_(other.device_) { other.device_ = nullptr; }
    GstDeviceRef& operator=(GstDeviceRef&& other) noexcept;
    ~GstDeviceRef();

    GstDevice* get() const { return device_; }
    bool operator==(const GstDeviceRef& other) const { return device_ == other.device_; }

private:
    GstDevice* device_ = nullptr;
};

struct GstVideoDevice {
    DeviceApi api = DeviceApi::Unknown;
    std::string dedupe_id;
    std::string id;
    std::string name;
    std::vector<VideoDeviceCap> caps;
    DeviceClass device_class = DeviceClass::Unknown;
    GstDeviceRef device;
    std::optional<std::string> device_path;
};

struct GstAudioDevice {
    DeviceApi api = DeviceApi::Unknown;
    std::string id;
    std::string dedupe_id;
    std::string name;
    std::vector<AudioDeviceCap> caps;
    DeviceClass device_class = DeviceClass::Unknown;
    GstDeviceRef device;
    bool is_loopback = false;
};

struct SerializableMediaDevice;

class MediaDevice {
public:
    using Variant = std::variant<GstVideoDevice, GstAudioDevice>;

    explicit MediaDevice(Variant v) : v_(std::move(v)) {}

    // Takes over the caller's reference to `device`; on failure it is released.
    static AppResult<MediaDevice> from_gst_device(GstDevice* device);

    // The device's source element (owned, not floating).
    AppResult<GstElement*> element() const;

    const Variant& variant() const { return v_; }
    bool is_video() const { return v_.index() == 0; }
    const std::string& id() const;
    const std::string& dedupe_id() const;
    const std::string& name() const;
    DeviceClass device_class() const;
    DeviceApi api() const;
    GstDevice* gst_device() const;

    // The record the web interface receives (serializable_media_device.hpp):
    // only raw formats, and for video only those of known size.
    SerializableMediaDevice serialize() const;

    // Same class, identifier and de-duplication identifier.
    bool operator==(const MediaDevice& other) const;

private:
    Variant v_;
};

std::size_t hash_value(const MediaDevice& device);

}  // namespace shared_lib::media_types
