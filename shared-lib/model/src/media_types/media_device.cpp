/*
 * Turns a GstDevice into a MediaDevice, which holds either a video or an audio record, and gives
 * it identity, equality and a hash. MediaDevice::from_gst_device reads the display name, class
 * text and properties, picks the kind by the class text, then fills in id, API, dedupe id and caps
 * through the helpers. Strings and caps are copied out of GStreamer's structures, while the device
 * itself stays referenced through GstDeviceRef so that element() can use it later. Missing
 * properties, id or caps are an error for audio; video goes on with empty or unknown values.
 */
#include "shared_lib/media_types/media_device.hpp"
#include "shared_lib/utils/hash.hpp"

#include <gst/gst.h>

#include <algorithm>
#include <functional>

#include "shared_lib/debug/debug_form.hpp"
#include "shared_lib/logging/log.hpp"

namespace shared_lib::media_types {

namespace {

using errors::application::create_device_error;
using errors::application::create_generic_error;

constexpr std::string_view kTarget = "shared_lib::media_types";

// Lowercases by Unicode rules, not just ASCII. The length is passed along because a string_view
// need not end in a null character.
std::string lower(std::string_view text) {
    gchar* l = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
    std::string out(l);
    g_free(l);
    return out;
}

// Accepts lowercase letters only, so text must go through lower() before find_guid searches it, as
// dedupe_id_for does.
bool guid_char(char c) { return (c >= 'a' && c <= 'f') || (c >= '0' && c <= '9') || c == '-'; }

// Leftmost match of `prefix` [a-f0-9-]+ `suffix`; the group's text.
std::optional<std::string> find_guid(std::string_view text, std::string_view prefix, std::string_view suffix) {
    // The bound is written as a sum because text.size() - prefix.size() would wrap around for a
    // text shorter than the prefix. With prefix "}.{" and suffix "}", the text "{0.0.1}.{ab-12}"
    // gives "ab-12".
    for (size_t start = 0; start + prefix.size() <= text.size(); ++start) {
        if (text.substr(start, prefix.size()) != prefix) continue;
        size_t i = start + prefix.size();
        size_t j = i;
        while (j < text.size() && guid_char(text[j])) ++j;
        // At least one character must lie between prefix and suffix. When the run reaches the end
        // of the text, substr(j) is still valid and yields an empty view, which does not match the
        // suffix.
        if (j > i && text.substr(j, suffix.size()) == suffix) return std::string(text.substr(i, j - i));
    }
    return std::nullopt;
}

// A structure's string field, when it holds a non-null string.
std::optional<std::string> string_field(const GstStructure* st, const char* name) {
    // The value belongs to the structure, so the text is copied and the result outlives it.
    const GValue* v = gst_structure_get_value(st, name);
    if (!v || !G_VALUE_HOLDS_STRING(v)) return std::nullopt;
    const gchar* s = g_value_get_string(v);
    if (!s) return std::nullopt;
    return std::string(s);
}

// A field of another type, such as a range or a list, gives the fallback just as a missing one
// does.
std::int32_t int_field_or(const GstStructure* st, const char* name, std::int32_t fallback) {
    const GValue* v = gst_structure_get_value(st, name);
    if (!v || !G_VALUE_HOLDS_INT(v)) return fallback;
    return g_value_get_int(v);
}

// A fixed integer becomes a range of one value, so 48000 gives {48000, 48000}. A list of integers
// is not expanded and gives {0, 0}, the same as a missing field.
IntRange<std::int32_t> int_range_field(const GstStructure* st, const char* name) {
    const GValue* v = gst_structure_get_value(st, name);
    if (v && GST_VALUE_HOLDS_INT_RANGE(v)) return {gst_value_get_int_range_min(v), gst_value_get_int_range_max(v)};
    if (v && G_VALUE_HOLDS_INT(v)) return {g_value_get_int(v), g_value_get_int(v)};
    return {0, 0};
}

SerializableFraction framerate_field(const GstStructure* st) {
    const GValue* v = gst_structure_get_value(st, "framerate");
    // A range is represented by its upper end: 15/1 to 30/1 is stored as 30/1. The pointer moves
    // to a value inside the range, which the next test handles like a fixed fraction.
    if (v && GST_VALUE_HOLDS_FRACTION_RANGE(v)) v = gst_value_get_fraction_range_max(v);
    if (v && GST_VALUE_HOLDS_FRACTION(v))
        return SerializableFraction::reduced(gst_value_get_fraction_numerator(v),
                                             gst_value_get_fraction_denominator(v));
    return {0, 1};
}

using FormatList = std::vector<std::optional<std::string>>;

// The "format" field as entries: one for a text, one per element of a list
// (absent where an element is not a string); nothing when the field is
// missing or of another type.
std::optional<FormatList> format_entries(const GstStructure* st) {
    // Unusable elements stay in the list as absent entries so that the callers can differ: audio
    // skips them, video keeps them as caps without a format.
    const GValue* f = gst_structure_get_value(st, "format");
    if (f && G_VALUE_HOLDS_STRING(f)) {
        const gchar* text = g_value_get_string(f);
        return FormatList{text ? std::optional<std::string>(text) : std::nullopt};
    }
    if (!f || !GST_VALUE_HOLDS_LIST(f)) return std::nullopt;
    FormatList out;
    for (guint k = 0; k < gst_value_list_get_size(f); ++k) {
        const GValue* e = gst_value_list_get_value(f, k);
        if (G_VALUE_HOLDS_STRING(e) && g_value_get_string(e))
            out.emplace_back(g_value_get_string(e));
        else
            out.emplace_back(std::nullopt);
    }
    return out;
}

// Keeps the order of first appearance, which a sorted set would lose. The search is linear, so it
// suits short lists.
template <typename T>
void insert_unique(std::vector<T>& set, T value) {
    if (std::find(set.begin(), set.end(), value) == set.end()) set.push_back(std::move(value));
}

// Takes ownership of the string and frees it with g_free, which accepts null; a null string
// becomes an empty one.
std::string take_string(gchar* s) {
    std::string out = s ? s : "";
    g_free(s);
    return out;
}

void warn_unknown_media_type(const char* name) {
    logging::warn(kTarget, "Found unknown media type: {}", debug::quote(name ? name : ""));
}

// Takes over the caller's reference to the caps and releases it at the end. Each structure yields
// one cap per format, so one structure listing S16LE and F32LE gives two caps with the same
// channels and rates. A structure without a usable format yields none.
std::vector<AudioDeviceCap> audio_caps_from_gst_caps(GstCaps* caps) {
    std::vector<AudioDeviceCap> out;
    if (!caps) return out;
    for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
        const GstStructure* st = gst_caps_get_structure(caps, i);
        AudioDeviceCap base;
        if (auto m = audio_mime_type_from_str(gst_structure_get_name(st))) {
            base.mimetype = *m;
        } else {
            warn_unknown_media_type(gst_structure_get_name(st));
            base.mimetype = AudioMimeType::Unknown;
        }
        base.channels = int_range_field(st, "channels");
        base.sample_rate = int_range_field(st, "rate");
        // Non-string entries do not occur in device caps; they are skipped.
        for (auto& fmt : format_entries(st).value_or(FormatList{})) {
            if (!fmt) continue;
            AudioDeviceCap cap = base;
            cap.format = std::move(*fmt);
            insert_unique(out, std::move(cap));
        }
    }
    gst_caps_unref(caps);
    return out;
}

// The identifier of an audio device: "unique-id" where the provider gives
// one; otherwise what the Linux providers use to name a device (the Pulse
// sink/source name, the PipeWire node name, the ALSA or device path).
std::optional<std::string> audio_device_id(GstDevice* device, const GstStructure* props) {
    if (auto id = string_field(props, "unique-id")) return id;
    // The property exists only on some device types, and g_object_get logs a warning when asked
    // for an unknown one. The string it returns is a new copy, which take_string frees.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(device), "internal-name")) {
        gchar* name = nullptr;
        g_object_get(device, "internal-name", &name, nullptr);
        if (name) return take_string(name);
    }
    // The first key that is present wins. Changing this order can change a device's id, and with
    // it the dedupe id and equality.
    for (const char* key : {"node.name", "device.path", "api.alsa.path"})
        if (auto id = string_field(props, key)) return id;
    return std::nullopt;
}

// The API of an audio device: the provider it came from, else "device.api".
DeviceApi audio_device_api(GstDevice* device, const GstStructure* props) {
    // Compares type names as text, so the provider plugins' own types need not be known at build
    // time. A listed type decides the matter even when "device.api" says something else.
    std::string_view type = G_OBJECT_TYPE_NAME(device);
    if (type == "GstPulseDevice") return DeviceApi::Pulse;
    if (type == "GstPipeWireDevice") return DeviceApi::PipeWire;
    if (type == "GstAlsaDevice") return DeviceApi::Alsa;
    if (type == "GstOsxAudioDevice") return DeviceApi::OSXAudio;
    if (auto api = string_field(props, "device.api"))
        if (auto mapped = device_api_from_gst(*api)) return *mapped;
    return DeviceApi::Unknown;
}

}  // namespace

// Needs the whole text to match, so a class with an extra part gives nothing. from_gst_device
// looks for substrings first and then keeps such a device with the class Unknown.
std::optional<DeviceClass> device_class_from_str(std::string_view text) {
    if (text == "Audio/Source") return DeviceClass::AudioSource;
    if (text == "Video/Source" || text == "Source/Video") return DeviceClass::VideoSource;
    if (text == "Audio/Sink") return DeviceClass::AudioSink;
    if (text == "Video/Sink") return DeviceClass::VideoSink;
    if (text == "Source/Monitor") return DeviceClass::DisplaySource;
    return std::nullopt;
}

// The index of the matching name is cast to the enum, so the table must follow the order of
// DeviceApi. Entry 0 is skipped and no text can select it.
std::optional<DeviceApi> device_api_from_gst(std::string_view text) {
    for (size_t i = 1; i < kDeviceApiGstNames.size(); ++i)
        if (kDeviceApiGstNames[i] == text) return static_cast<DeviceApi>(i);
    return std::nullopt;
}

// Reduces a display name to a key that different APIs can share. If a GUID is embedded in the form
// the API uses, the key is that GUID: "{AB-12}" under DirectSound and "{0.0.1}.{AB-12}" under
// Wasapi both give "ab-12". Otherwise it is the whole lowercased name.
std::string dedupe_id_for(std::string_view display_name, DeviceApi api) {
    std::string name = lower(display_name);
    std::optional<std::string> guid;
    switch (api) {
        case DeviceApi::DirectSound: guid = find_guid(name, "{", "}"); break;
        case DeviceApi::Wasapi: guid = find_guid(name, "}.{", "}"); break;
        case DeviceApi::Wasapi2: guid = find_guid(name, "}.{", "}#{"); break;
        default: break;
    }
    return guid ? lower(*guid) : name;
}

// Works like audio_caps_from_gst_caps, including the ownership of the caps, but a structure
// without a format still yields one cap, with the format absent. Sizes that are not fixed integers
// become -1, which serialize() later filters out.
std::vector<VideoDeviceCap> video_device_caps_from_gst_caps(GstCaps* caps) {
    std::vector<VideoDeviceCap> out;
    if (!caps) {
        logging::warn(kTarget, "No caps");
        return out;
    }
    for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
        const GstStructure* st = gst_caps_get_structure(caps, i);
        VideoDeviceCap base;
        if (auto m = video_mime_type_from_str(gst_structure_get_name(st))) {
            base.mimetype = *m;
        } else {
            warn_unknown_media_type(gst_structure_get_name(st));
            base.mimetype = VideoMimeType::Unknown;
        }
        base.width = int_field_or(st, "width", -1);
        base.height = int_field_or(st, "height", -1);
        base.framerate = framerate_field(st);
        for (auto& fmt : format_entries(st).value_or(FormatList{std::nullopt})) {
            VideoDeviceCap cap = base;
            cap.format = std::move(fmt);
            insert_unique(out, std::move(cap));
        }
    }
    gst_caps_unref(caps);
    return out;
}

GstDeviceRef::GstDeviceRef(const GstDeviceRef& other) : device_(other.device_) {
    if (device_) gst_object_ref(device_);
}

GstDeviceRef& GstDeviceRef::operator=(const GstDeviceRef& other) {
    if (this != &other) {
        // Takes the new reference before dropping the old one, so the incoming device stays alive
        // throughout, even if both wrappers hold the same one.
        if (other.device_) gst_object_ref(other.device_);
        if (device_) gst_object_unref(device_);
        device_ = other.device_;
    }
    return *this;
}

GstDeviceRef& GstDeviceRef::operator=(GstDeviceRef&& other) noexcept {
    if (this != &other) {
        if (device_) gst_object_unref(device_);
        device_ = other.device_;
        // The reference changes hands without touching the count. Clearing the source keeps its
        // destructor from releasing the device a second time.
        other.device_ = nullptr;
    }
    return *this;
}

GstDeviceRef::~GstDeviceRef() {
    if (device_) gst_object_unref(device_);
}

AppResult<MediaDevice> MediaDevice::from_gst_device(GstDevice* raw) {
    // The wrapper releases its reference on the error returns; on success it is moved into the
    // result. Until then raw can be used freely.
    GstDeviceRef device(raw);
    const std::string name = take_string(gst_device_get_display_name(raw));
    const std::string class_text = take_string(gst_device_get_device_class(raw));
    GstStructure* props = gst_device_get_properties(raw);
    // Frees the properties on whichever return is taken. The fields read from them are copies, so
    // nothing in the result points into the structure.
    struct PropsGuard {
        GstStructure* p;
        ~PropsGuard() {
            if (p) gst_structure_free(p);
        }
    } guard{props};

    // A monitor, such as "Source/Monitor", is handled as a video device. This test comes before
    // the audio one, so a class text that fits both ends up here.
    if (class_text.find("Video") != std::string::npos || class_text.find("Monitor") != std::string::npos) {
        GstVideoDevice v;
        v.name = name;
        if (auto c = device_class_from_str(class_text)) {
            v.device_class = *c;
        } else {
            logging::error(kTarget, "Unknown class: {}", kDeviceClassDebugNames[5]);
            v.device_class = DeviceClass::Unknown;
        }
        // Without properties a video device is still accepted: its id is empty and its API keeps
        // the initial value, as it does when "device.api" is not recognized.
        if (props) {
            auto api_text = string_field(props, "device.api");
            v.device_path = string_field(props, "device.path");
            if (api_text) {
                if (auto api = device_api_from_gst(*api_text)) {
                    v.api = *api;
                } else {
                    logging::error(kTarget, "Unknown Device API: {}", *api_text);
                }
                // For "avf" the unique id stands in for a path, but a "device.path" that is
                // present takes precedence.
                if (!v.device_path && *api_text == "avf") v.device_path = string_field(props, "avf.unique_id");
            }
        }
        v.id = v.device_path.value_or("");
        // The API decides how the name is searched, so v.api must be settled before this call.
        v.dedupe_id = dedupe_id_for(name, v.api);
        v.caps = video_device_caps_from_gst_caps(gst_device_get_caps(raw));
        v.device = std::move(device);
        return MediaDevice(std::move(v));
    }

    if (class_text.find("Audio") != std::string::npos) {
        GstAudioDevice a;
        a.name = name;
        if (auto c = device_class_from_str(class_text)) {
            a.device_class = *c;
        } else {
            logging::error(kTarget, "Device: {} found unknown class: {}", name, kDeviceClassDebugNames[5]);
            a.device_class = DeviceClass::Unknown;
        }
        if (!props) return std::unexpected(create_device_error(ErrorCode::NotFound, "Failed to get properties", name));
        // An audio device must have an id, because the dedupe id is derived from it, not from the
        // display name as for video.
        auto id = audio_device_id(raw, props);
        if (!id) return std::unexpected(create_device_error(ErrorCode::NotFound, "Failed to get device id", name));
        a.id = *id;
        a.dedupe_id = lower(a.id);
        a.api = audio_device_api(raw, props);
        a.is_loopback = false;
        a.caps = audio_caps_from_gst_caps(gst_device_get_caps(raw));
        if (a.caps.empty())
            return std::unexpected(create_device_error(ErrorCode::NotFound, "Failed to get audio caps", name));
        a.device = std::move(device);
        return MediaDevice(std::move(a));
    }

    return std::unexpected(create_device_error(ErrorCode::NotFound, "Failed to get device class", name));
}

AppResult<GstElement*> MediaDevice::element() const {
    GstElement* element = gst_device_create_element(gst_device(), nullptr);
    if (!element) {
        return std::unexpected(create_generic_error(ErrorCode::Error, "Failed to create element for device",
                                                    take_string(gst_device_get_display_name(gst_device()))));
    }
    // A new element comes with a floating reference. Sinking it gives the caller a full reference,
    // to be released with gst_object_unref.
    gst_object_ref_sink(element);
    return element;
}

const std::string& MediaDevice::id() const {
    // The explicit return type matters: without it the lambda would return a copy, and the
    // reference handed out would dangle. The result is valid as long as this device exists and is
    // not assigned to.
    return std::visit([](const auto& d) -> const std::string& { return d.id; }, v_);
}
const std::string& MediaDevice::dedupe_id() const {
    return std::visit([](const auto& d) -> const std::string& { return d.dedupe_id; }, v_);
}
const std::string& MediaDevice::name() const {
    return std::visit([](const auto& d) -> const std::string& { return d.name; }, v_);
}
DeviceClass MediaDevice::device_class() const {
    return std::visit([](const auto& d) { return d.device_class; }, v_);
}
DeviceApi MediaDevice::api() const {
    return std::visit([](const auto& d) { return d.api; }, v_);
}
// The pointer is borrowed; a caller that keeps it longer than this object must take its own
// reference.
GstDevice* MediaDevice::gst_device() const {
    return std::visit([](const auto& d) { return d.device.get(); }, v_);
}

// API, caps and display name are not compared directly, although a video device's name usually
// enters through its dedupe id. A field added here must not be left out of the comparison's
// counterpart, hash_value.
bool MediaDevice::operator==(const MediaDevice& other) const {
    return device_class() == other.device_class() && id() == other.id() && dedupe_id() == other.dedupe_id();
}

std::size_t hash_value(const MediaDevice& device) {
    // Covers the fields equality compares, so equal devices hash alike.
    std::size_t seed = std::hash<std::string>{}(device.id());
    utils::hash_combine(seed, std::hash<std::string>{}(device.dedupe_id()));
    utils::hash_combine(seed, static_cast<std::size_t>(device.device_class()));
    return seed;
}

}  // namespace shared_lib::media_types
