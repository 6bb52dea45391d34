/*
 * Turns a source description into media streams whose tracks carry a key, settings and a live
 * audio bridge or texture source. The entry point sends another client's source to channel readers
 * and a local one to the path for its kind: devices, file, screen or browser page. The paths take
 * the runtime handle and the wanted parts out of the builder as they go, so a builder serves a
 * single build. Failures come back as values, and what was built up to that point is dropped with
 * the coroutine's locals. Helpers ahead of the paths check page addresses and file locations
 * before anything is opened.
 */
#include "shared_lib/media_stream/builder/builder.hpp"

#include <gst/gst.h>

#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <system_error>

#include "shared_lib/async/own_thread.hpp"
#include "shared_lib/gst/audio/bridge.hpp"
#include "shared_lib/gst/audio/loopback.hpp"
#include "shared_lib/gst/element.hpp"
#include "shared_lib/gst/inter/inter_elements.hpp"
#include "shared_lib/gst/utils/file_probe.hpp"
#include "shared_lib/gst/video/bridge/capture_texture_source.hpp"
#include "shared_lib/gst/video/bridge/gl_texture_source.hpp"
#include "shared_lib/http/client.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/utils/build_slowdown.hpp"
#include "shared_lib/utils/rand.hpp"

namespace shared_lib::media_stream::builder {

using errors::Unexpected;

namespace {

using errors::application::create_audio_error;
using errors::application::create_generic_error;
using gst::GstRef;
using media_types::DeviceClass;
using media_types::MediaDevice;
using studio::source::Source;
using studio::source::SourceKind;

using Streams = std::vector<MediaStream>;

// The probe's attempts (three of 2 s) and the demuxer's start (10 s), with
// room to spare.
constexpr std::chrono::seconds kFileOpenLimit{20};

// Returns the Unexpected wrapper rather than a result, so one helper serves functions with
// different AppResult types.
Unexpected generic(ErrorCode code, std::string_view message, std::optional<std::string> id = std::nullopt) {
    return Unexpected(create_generic_error(code, message, std::move(id)));
}

// A source without media data gives nullopt, which the build paths report as a missing client ID.
std::optional<std::string> client_id_of(const Source& source) {
    const auto media = source.media();
    if (!media) return std::nullopt;
    return media->client_id;
}

// The settings of a device track are read from the device as it negotiates.
audio::AudioSettings unknown_audio_settings() {
    // Zero and Unknown stand for values not yet known; the fields left out keep their defaults.
    audio::AudioSettings s;
    s.sample_rate = 0;
    s.channels = 0;
    s.bitrate = 0;
    s.layout = media_types::AudioStreamLayout::Unknown;
    s.format = media_types::AudioDataFormat::Unknown;
    return s;
}

// Looks for a capability that fits the wanted rate and size, and otherwise falls back to the
// device's first one. The fallback ignores the wanted values, so the result may differ from the
// request; an error is returned when the device lists no capabilities at all.
AppResult<video::VideoSettings> device_video_settings(const media_types::GstVideoDevice& device,
                                                      const studio::source::VideoSourceData& wanted) {
    if (auto found = video::VideoSettings::find_compatible_device_settings(device.caps, wanted.framerate, wanted.width,
                                                                           wanted.height)) {
        return *found;
    }
    logging::warn(kLogTarget, "No compatible video settings found for device: {}. Using default settings.",
                  wanted.device_name);
    if (device.caps.empty())
        return generic(ErrorCode::NotFound, "Device does not have default video settings", wanted.device_name);
    const auto& cap = device.caps.front();
    video::VideoSettings s;
    s.mimetype = cap.mimetype;
    // Clamped before the cast, since a negative size such as -1 would otherwise turn into
    // 4294967295.
    s.width = static_cast<std::uint32_t>(std::max(cap.width, 0));
    s.height = static_cast<std::uint32_t>(std::max(cap.height, 0));
    // The rate is a fraction: 30000/1001 gives about 29.97. A zero denominator gives 0.0 instead
    // of an infinity or NaN.
    s.framerate = cap.framerate.denominator != 0
                      ? static_cast<double>(cap.framerate.numerator) / static_cast<double>(cap.framerate.denominator)
                      : 0.0;
    // Bitrate and colour format are fixed here, not read from the capability.
    s.bitrate = 8000;
    s.format = media_types::VideoColorFormat::Bgra;
    return s;
}

// g_object_set is variadic and reads a gboolean for a boolean property, hence the explicit TRUE or
// FALSE and the closing nullptr.
void set_bool(GstElement* element, const char* property, bool value) {
    g_object_set(element, property, value ? TRUE : FALSE, nullptr);
}

// Takes the bridge by value: callers that move give theirs up, while the file path passes an
// lvalue, so the track gets a copy and the demuxer keeps its own.
template <typename Bridge>
std::unique_ptr<gst::audio::AudioBridgeExt> boxed(Bridge bridge) {
    return std::make_unique<Bridge>(std::move(bridge));
}

bool has_scheme(std::string_view text, std::string_view scheme) {
    if (text.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != scheme[i]) return false;
    return true;
}

}  // namespace

// Answers every request with NotImplemented, the same error the browser path gives when the
// context has no page provider.
boost::asio::awaitable<AppResult<BrowserPage>> UnavailableBrowserPages::create_browser(PageRequest request) {
    co_return generic(ErrorCode::NotImplemented, "browser pages are not available", std::move(request.page_id));
}

// Drops the fraction rather than rounding: 29.97 becomes 29 and 0.5 becomes 0.
std::uint32_t page_framerate_from(double framerate) {
    // Written as a negated comparison so that NaN also ends here; `framerate <= 0` would let it
    // through to the cast.
    if (!(framerate > 0)) return 0;
    constexpr auto kLargest = std::numeric_limits<std::uint32_t>::max();
    // Converting a double that does not fit the integer type is undefined, so infinity and
    // oversized rates are clamped first.
    if (framerate >= static_cast<double>(kLargest)) return kLargest;
    return static_cast<std::uint32_t>(framerate);
}

// Accepts the lower third's own address or an http or https address with something after the
// scheme. The rest of the address is not parsed, beyond the character test below.
AppResult<void> validate_page_url(std::string_view url) {
    // Tokens travel in a page address: the error names it without them.
    auto refuse = [&] { return generic(ErrorCode::InvalidType, "Invalid page address", http::url_identifier(url)); };
    // Runs before the lower third comparison, so that address has to pass it as well. Bytes from
    // 0x80 up are let through.
    for (unsigned char c : url)
        if (c < 0x20 || c == 0x7f || c == ' ') return refuse();
    // An exact match is enough here, whatever scheme the address uses.
    if (url == studio::source::lower_third().url) return {};
    if ((has_scheme(url, "https://") && url.size() > 8) || (has_scheme(url, "http://") && url.size() > 7)) return {};
    return refuse();
}

// Far looser than validate_page_url: it refuses the javascript scheme alone, and lets empty text,
// relative text and other schemes through. It reads the scheme as URL parsers do, skipping leading
// blanks and control characters as well as tabs and line breaks anywhere, so " Java\tScript:x" is
// read as "javascript" and refused.
AppResult<void> validate_stored_page_url(std::string_view url) {
    std::string scheme;
    bool ended = false;
    for (unsigned char c : url) {
        // Holds only until the first scheme character is stored. A later space is kept, so "java
        // script:" does not match.
        if (scheme.empty() && c <= 0x20) continue;
        if (c == '\t' || c == '\n' || c == '\r') continue;
        if (c == ':') {
            ended = true;
            break;
        }
        scheme.push_back(static_cast<char>(std::tolower(c)));
        // An eleventh character rules out "javascript", which has ten. Stopping here leaves
        // `ended` false, and the address is accepted without reading the rest.
        if (scheme.size() > std::string_view("javascript").size()) break;
    }
    if (ended && scheme == "javascript")
        return generic(ErrorCode::InvalidType, "Invalid page address", http::url_identifier(url));
    return {};
}

// Takes a file URI, another URI or a plain path. The first and last must name an absolute path to
// an existing regular file; other URIs go to new_remote without those checks.
AppResult<gst::utils::GstFileUri> validate_file_location(std::string_view location) {
    std::filesystem::path path;
    if (has_scheme(location, "file://")) {
        GError* error = nullptr;
        gchar* name = g_filename_from_uri(std::string(location).c_str(), nullptr, &error);
        if (!name) {
            if (error) g_error_free(error);
            return generic(ErrorCode::InvalidType, "Invalid file location", std::string(location));
        }
        path = name;
        g_free(name);
    } else if (location.find("://") != std::string_view::npos) {
        return gst::utils::GstFileUri::new_remote(location);
    } else {
        path = std::string(location);
    }
    if (!path.is_absolute()) return generic(ErrorCode::InvalidType, "Invalid file location", std::string(location));
    std::error_code ec;
    // The error_code overload does not throw on a file system error; it yields false, so an
    // unreadable location is reported as not found too. Symbolic links are followed.
    if (!std::filesystem::is_regular_file(path, ec))
        return generic(ErrorCode::NotFound, "File not found", std::string(location));
    return gst::utils::GstFileUri::new_local(path);
}

boost::asio::awaitable<AppResult<Streams>> MediaStreamBuilder::build() {
    // Ownership is tested before the kind, so another client's screen or camera is read from its
    // channels and not captured on this machine.
    if (source.is_remote(context->local_client_id)) co_return co_await build_remote_stream();
    switch (source.kind()) {
        case SourceKind::Devices: co_return co_await build_device_stream();
        case SourceKind::File: co_return co_await build_file_stream();
        case SourceKind::Screen: co_return co_await build_screenshare_stream();
        case SourceKind::Browser: co_return co_await build_browser_stream();
        default: co_return generic(ErrorCode::Error, "Unsupported source type for media stream builder");
    }
}

namespace {

// Used when AudioSettings::try_from refuses a screen source. Rate and channel count come from the
// source, while the sample layout and format are fixed.
audio::AudioSettings remote_audio_settings(const studio::source::AudioSourceData& part, const std::string& stream_id) {
    audio::AudioSettings s;
    s.mimetype = media_types::AudioMimeType::Raw;
    s.sample_rate = part.sample_rate;
    s.channels = part.channels;
    s.bitrate = 128000;
    s.layout = media_types::AudioStreamLayout::Interleaved;
    s.format = media_types::AudioDataFormat::F32LE;
    s.stream_id = stream_id;
    return s;
}

}  // namespace

// A guest's tracks, read from the channels that the WebRTC subscriber feeds
// (named by the track keys' text).
boost::asio::awaitable<AppResult<Streams>> MediaStreamBuilder::build_remote_stream() {
    const auto stream_id = source.stream_id();
    if (!stream_id) co_return generic(ErrorCode::Error, "Cannot create remote source with no stream id");
    const auto client_id = client_id_of(source);
    if (!client_id) co_return generic(ErrorCode::Error, "Client ID is required for remote media stream");
    // Audio and video become two separate streams here, each with one half of the key filled in.
    // If neither is wanted, the list is returned empty.
    Streams streams;
    // The exchange empties the builder's field. A plain move would leave the optional engaged with
    // a moved-from value, and a second build would take it for a request.
    if (auto wanted = std::exchange(audio, std::nullopt)) {
        // The key's text is the channel name, so changing one of these parts makes the reader miss
        // the channel that is being fed.
        const MediaTrackKey key{*stream_id, *client_id, MediaStreamSourceType::InboundWebrtc, MediaStreamKind::Audio,
                                *stream_id};
        const std::string channel = key.to_string();
        logging::debug(kLogTarget, "Creating remote audio track with channel ID: {}", channel);
        auto settings = audio::AudioSettings::try_from(source);
        // A guest's screen share carries its sound as a camera's microphone does.
        if (!settings && source.kind() == SourceKind::Screen) settings = remote_audio_settings(*wanted, *stream_id);
        if (!settings) co_return Unexpected(settings.error());
        auto bridge = gst::audio::GstAudioBridge::from_channel(channel, true, channel);
        if (!bridge) co_return Unexpected(bridge.error());
        // Muting comes before activation, so that a track meant to be silent starts that way.
        if (auto muted = bridge->set_mute(wanted->mute); !muted) co_return Unexpected(muted.error());
        if (auto active = co_await bridge->activate(); !active) co_return Unexpected(active.error());
        MediaStream stream;
        stream.key = MediaStreamKey{key, std::nullopt};
        stream.source_type = MediaStreamSourceType::InboundWebrtc;
        stream.audio_track = AudioTrack{key, *settings, boxed(std::move(*bridge)), std::nullopt};
        streams.push_back(std::move(stream));
    }
    // The request matters here just by being present; the settings are derived from the source
    // itself.
    if (std::exchange(video, std::nullopt)) {
        const MediaTrackKey key{*stream_id, *client_id, MediaStreamSourceType::InboundWebrtc, MediaStreamKind::Video,
                                *stream_id};
        const std::string channel = key.to_string();
        logging::debug(kLogTarget, "Creating remote video track with channel ID: {}", channel);
        // Taken inside the video branch, so a remote stream with audio alone can be built without
        // a runtime handle.
        auto runtime = std::exchange(runtime_handle, std::nullopt);
        if (!runtime) co_return generic(ErrorCode::Error, "Runtime handle is required for remote video stream");
        auto settings = video::VideoSettings::try_from(source);
        if (!settings) co_return Unexpected(settings.error());
        auto element = gst::gst_element(gst::ElementSpec(gst::inter::kSrcFactory)
                                            .property("producer-name", channel)
                                            .property("max-buffers", gst::inter::kNewestOnly));
        if (!element) co_return Unexpected(element.error());
        auto texture = gst::video::bridge::GlTextureSource::from_gst_element(
            channel, context->emitter, element->get(), *settings, *runtime, video::TextureSourceBehaviour::GraphDriven,
            context->share_device);
        if (!texture) co_return Unexpected(texture.error());
        // Moved to the heap before activation, so activate() runs on the very object that the
        // track will own.
        auto source_box = std::make_unique<gst::video::bridge::GlTextureSource>(std::move(*texture));
        if (auto active = co_await source_box->activate(); !active) co_return Unexpected(active.error());
        MediaStream stream;
        stream.key = MediaStreamKey{std::nullopt, key};
        stream.source_type = MediaStreamSourceType::InboundWebrtc;
        stream.video_track = VideoTrack{key, *settings, std::move(source_box)};
        streams.push_back(std::move(stream));
    }
    co_return streams;
}

boost::asio::awaitable<AppResult<Streams>> MediaStreamBuilder::build_device_stream() {
    auto client_id = client_id_of(source);
    if (!client_id) co_return generic(ErrorCode::Error, "Client ID is required for local device media stream");
    if (source.kind() != SourceKind::Devices)
        co_return generic(ErrorCode::Error, "Source must be a Devices type for local device stream");

    Streams streams;
    // The device mappings are collected here and written after both tracks are built, so a camera
    // that fails to open does not leave the microphone mapped.
    std::vector<std::pair<MediaTrackKey, MediaDevice>> pending_devices;

    if (auto wanted = std::exchange(audio, std::nullopt)) {
        auto device = context->find_device(wanted->device_name, DeviceClass::AudioSource);
        if (!device) co_return Unexpected(device.error());
        // The key uses the name of the device that was found, not the name in the request.
        MediaTrackKey key{device->name(), *client_id, MediaStreamSourceType::Devices, MediaStreamKind::Audio,
                          std::nullopt};
        const std::string name = key.to_string();
        auto element = device->element();
        if (!element) co_return Unexpected(element.error());
        // Wrapped before the next checks, so their early returns leave the element to `owned`.
        auto owned = GstRef<GstElement>::adopt(*element);
        // Checked here rather than at the top, because a build with video alone does not need the
        // provider.
        if (!context->dsp_provider) co_return generic(ErrorCode::Error, "Audio DSP provider is not available", name);
        auto dsp = co_await context->dsp_provider->request_new_controller(name, owned);
        if (!dsp) co_return Unexpected(dsp.error());
        // The bridge is laid over the controller's bin, not the bare device element, so the sound
        // it carries comes by way of the DSP.
        auto bridge = gst::audio::GstAudioBridge::create(name, dsp->bin, true);
        if (!bridge) co_return Unexpected(bridge.error());
        // These switches are set before the bridge is activated, and before `dsp` is moved into
        // the track below.
        set_bool(dsp->dsp_element.get(), "echo-cancel", wanted->echo_cancellation);
        set_bool(dsp->dsp_element.get(), "noise-suppression", wanted->noise_suppression);
        set_bool(dsp->dsp_element.get(), "gain-control", wanted->auto_gain_control);
        if (auto muted = bridge->set_mute(wanted->mute); !muted) co_return Unexpected(muted.error());
        if (auto active = co_await bridge->activate(); !active) co_return Unexpected(active.error());
        logging::debug(kLogTarget, "Audio track created: {}", key.debug_form().compact());

        MediaStream stream;
        stream.key = MediaStreamKey{key, std::nullopt};
        stream.source_type = MediaStreamSourceType::Devices;
        // The track takes the DSP controller along with the bridge that depends on its bin, so
        // both live equally long.
        stream.audio_track = AudioTrack{key, unknown_audio_settings(), boxed(std::move(*bridge)), std::move(*dsp)};
        pending_devices.emplace_back(key, *device);
        streams.push_back(std::move(stream));
    }

    if (auto wanted = std::exchange(video, std::nullopt)) {
        auto runtime = std::exchange(runtime_handle, std::nullopt);
        if (!runtime) co_return generic(ErrorCode::Error, "Runtime handle is required for video device track");
        auto device = context->find_device(wanted->device_name, DeviceClass::VideoSource);
        if (!device) co_return Unexpected(device.error());
        // The lookup asked for a video class, but the capabilities are read from this variant
        // member, so another alternative is refused here instead of being dereferenced.
        const auto* camera = std::get_if<media_types::GstVideoDevice>(&device->variant());
        if (!camera) co_return generic(ErrorCode::InvalidType, "Expected a video device", device->name());
        auto settings = device_video_settings(*camera, *wanted);
        if (!settings) co_return Unexpected(settings.error());
        MediaTrackKey key{device->name(), *client_id, MediaStreamSourceType::Devices, MediaStreamKind::Video,
                          std::nullopt};
        auto element = device->element();
        if (!element) co_return Unexpected(element.error());
        auto owned = GstRef<GstElement>::adopt(*element);
        auto texture = gst::video::bridge::GlTextureSource::from_gst_element(
            key.to_string(), context->emitter, owned.get(), *settings, *runtime, video::TextureSourceBehaviour::Static,
            context->share_device);
        if (!texture) co_return Unexpected(texture.error());
        auto source_box = std::make_unique<gst::video::bridge::GlTextureSource>(std::move(*texture));
        if (auto active = co_await source_box->activate(); !active) co_return Unexpected(active.error());
        // A muted camera is started and then stopped. The track is thus handed out complete but
        // idle, and a camera that cannot start fails the build even when muted.
        if (wanted->mute) {
            if (auto off = co_await source_box->deactivate(); !off) co_return Unexpected(off.error());
        }
        MediaStream stream;
        stream.key = MediaStreamKey{std::nullopt, key};
        stream.source_type = MediaStreamSourceType::Devices;
        stream.video_track = VideoTrack{key, *settings, std::move(source_box)};
        pending_devices.emplace_back(key, *device);
        streams.push_back(std::move(stream));
    }

    for (auto& [key, device] : pending_devices) {
        // A map's emplace keeps an existing entry without complaint, so a duplicate key has to be
        // tested for first.
        if (context->track_devices->contains(key))
            co_return generic(ErrorCode::Error, "Device already mapped to this key", key.to_string());
        context->track_devices->emplace(key, std::move(device));
    }
    co_return streams;
}

// Checks the location, opens the file on a separate thread, then wraps the demuxer's audio and
// video in one stream that also holds the demuxer as its playback controller.
boost::asio::awaitable<AppResult<Streams>> MediaStreamBuilder::build_file_stream() {
    const auto* file = source.as<studio::source::FileSource>();
    if (!file) co_return generic(ErrorCode::Error, "Source must be a File type for file media stream");
    // The location is stored in the device name of either part. When both are present the audio
    // part's is used and the video part's is not looked at.
    const std::string* location = file->audio   ? &file->audio->device_name
                                  : file->video ? &file->video->device_name
                                                : nullptr;
    if (!location) co_return generic(ErrorCode::InvalidType, "File source must have either audio or video data");
    auto runtime = std::exchange(runtime_handle, std::nullopt);
    if (!runtime) co_return generic(ErrorCode::Error, "Runtime handle is required for file media stream");
    if (!source_nodes) co_return generic(ErrorCode::Error, "Source nodes are required for file media stream");
    auto uri = validate_file_location(*location);
    if (!uri) co_return Unexpected(uri.error());

    auto key = MediaStreamKey::from_source(source, false);
    if (!key) co_return Unexpected(key.error());
    std::vector<gst::demuxer::NodeVisibility> nodes;
    // Copies just the id and the active flag, so the opening thread needs no access to the
    // builder's nodes.
    for (const auto& node : *source_nodes) nodes.push_back({node.id, node.active});

    // Everything that opens the file (the probe, the demuxer's first state
    // change and its pre-roll) runs on a thread of its own: a file that has
    // become a FIFO since it was added, or a mount that stopped answering,
    // holds that thread alone, never this loop and the commands awaiting it.
    struct Opened {
        // Kept next to the demuxer because the track's audio settings are read from it once the
        // file is open.
        gst::utils::MediaProbeData probed;
        std::unique_ptr<gst::demuxer::FileDemuxer> demuxer;
    };
    // Everything is captured by value: after a timeout this coroutine returns while the thread may
    // still be running, and references into its frame would dangle.
    auto open_file = [file = *file, uri = *uri, key = *key, nodes = std::move(nodes), runtime = *runtime,
                      emitter = context->emitter]() -> AppResult<Opened> {
        // The location was tested earlier on the calling side, but it can change before this
        // thread gets to it.
        if (auto regular = gst::utils::require_regular_file(uri); !regular) return Unexpected(regular.error());
        auto probe = gst::utils::file_probe::FileProbe::create();
        if (!probe) return Unexpected(probe.error());
        auto probed = (*probe)->probe(uri.text());
        if (!probed) return Unexpected(probed.error());
        auto demuxer = gst::demuxer::FileDemuxer::create(file, uri, key, nodes, runtime, emitter, *probe, *probed);
        if (!demuxer) return Unexpected(demuxer.error());
        return Opened{std::move(*probed), std::move(*demuxer)};
    };
    // The limit counts from before the thread starts. A steady clock keeps changes to the wall
    // time from shortening or stretching the wait.
    const auto deadline = std::chrono::steady_clock::now() + shared_lib::utils::stretched(kFileOpenLimit);
    auto opened = co_await async::on_own_thread(std::move(open_file), deadline);
    // There are two layers: an empty outer value means the deadline passed, while the inner result
    // carries the error of the opening itself. The outer one must be tested before it is
    // dereferenced.
    if (!opened) co_return generic(ErrorCode::Timeout, "Timeout while opening the file", uri->text());
    if (!*opened) co_return Unexpected(opened->error());
    auto probed = std::optional(std::move((*opened)->probed));
    // Ownership changes from unique to shared, since the stream keeps the demuxer too.
    std::shared_ptr<gst::demuxer::FileDemuxer> controller = std::move((*opened)->demuxer);

    MediaStream stream;
    stream.key = *key;
    stream.source_type = MediaStreamSourceType::File;
    if (const auto& bridge = controller->audio()) {
        // If the probe lists several audio streams, the first entry supplies the settings; if it
        // lists none, defaults are used.
        auto settings = probed->audio_streams.empty() ? audio::AudioSettings{} : probed->audio_streams.begin()->second;
        stream.audio_track = AudioTrack{*key->audio_track, settings, boxed(*bridge), std::nullopt};
    }
    if (const auto& track = controller->video()) {
        auto texture = gst::video::bridge::GlTextureSource::from_file_channel(track->key.to_string(), context->emitter,
                                                                              track->settings, *runtime,
                                                                              track->channel(), context->share_device);
        if (!texture) co_return Unexpected(texture.error());
        stream.video_track = VideoTrack{track->key, track->settings,
                                        std::make_unique<gst::video::bridge::GlTextureSource>(std::move(*texture))};
    }
    stream.playback_controller = controller;
    // Activation waits until both tracks exist, so a texture source that cannot be made fails the
    // build before anything has been activated here.
    if (stream.audio_track) {
        if (auto active = co_await stream.audio_track->bridge->activate(); !active)
            co_return Unexpected(active.error());
    }
    if (stream.video_track) {
        if (auto active = co_await stream.video_track->texture_source->activate(); !active)
            co_return Unexpected(active.error());
    }
    logging::debug(kLogTarget, "Created file Media stream: {}", stream.debug_form().compact());
    Streams streams;
    streams.push_back(std::move(stream));
    co_return streams;
}

namespace {

// The machine's sound into a screen share's bridge: every other program's
// streams mixed, or an application's own. An application whose id is not a
// process number hears nothing rather than everything.
AppResult<std::shared_ptr<gst::audio::loopback::AudioProcessManager>> record_screen_sound(
    const studio::source::ScreenSource& screen, const gst::audio::GenericAudioBridge& bridge) {
    namespace loopback = gst::audio::loopback;
    // Left empty unless the capture is of an application; -1 is the process number that matches
    // nothing.
    std::optional<std::int32_t> application;
    if (screen.capture_type.kind() == system::types::ScreenCaptureType::Kind::App) {
        std::int32_t pid = 0;
        const auto* end = screen.capture_id.data() + screen.capture_id.size();
        // The whole text must be a positive number: "1234" gives 1234, while "1234x", " 12", "0",
        // empty text and a number too large for 32 bits give -1. from_chars neither skips blanks
        // nor throws.
        const auto [at, error] = std::from_chars(screen.capture_id.data(), end, pid);
        application = error == std::errc() && at == end && pid > 0 ? pid : -1;
    }
    auto manager = loopback::AudioProcessManager::connect();
    if (!manager) return Unexpected(manager.error());
    // Captures a copy of the bridge, because the caller moves its own into the track while
    // recording goes on.
    auto mix = std::make_shared<loopback::StreamMix>([bridge](std::vector<std::uint8_t> bytes) {
        // Refused only while the bridge stops or is not yet linked.
        (void)bridge.push_sample(std::move(bytes));
    });
    // The callback shares ownership of the mix, which therefore outlives this function for as long
    // as the callback is held.
    auto started = (*manager)->start_recording_matching(loopback::screen_sound_filter(application),
                                                        [mix](const loopback::AudioProcessBuffer* buffer) {
                                                            if (buffer) mix->add(*buffer);
                                                        });
    if (!started) return Unexpected(started.error());
    // The caller stores the manager in the audio track, which ties its lifetime to that of the
    // track.
    return std::shared_ptr<loopback::AudioProcessManager>(std::move(*manager));
}

}  // namespace

boost::asio::awaitable<AppResult<Streams>> MediaStreamBuilder::build_screenshare_stream() {
    // Needed even when sound alone is shared, as the audio bridge is created with it too.
    auto runtime = std::exchange(runtime_handle, std::nullopt);
    if (!runtime) co_return generic(ErrorCode::Error, "Runtime handle is required for video device track");
    auto client_id = client_id_of(source);
    if (!client_id) co_return generic(ErrorCode::Error, "Client ID is required for local screenshare media stream");
    const auto* screen = source.as<studio::source::ScreenSource>();
    if (!screen) co_return generic(ErrorCode::Error, "Source must be a Screen type for local window stream");
    // Refused before any capture or bridge is started.
    if (screen->capture_type.kind() == system::types::ScreenCaptureType::Kind::Unknown)
        co_return generic(ErrorCode::Error, "Unsupported screen capture type");
    // The keys the lookups derive from the source, so that they find the tracks.
    auto keys = MediaStreamKey::from_source(source, false);
    if (!keys) co_return Unexpected(keys.error());
    // The branches below dereference these optional keys without a further test.
    if ((audio && !keys->audio_track) || (video && !keys->video_track))
        co_return generic(ErrorCode::Error, "Screen source has no track key for its media", screen->id);

    MediaStream stream;
    stream.source_type = MediaStreamSourceType::Screen;
    if (auto wanted = std::exchange(audio, std::nullopt)) {
        const MediaTrackKey& key = *keys->audio_track;
        audio::AudioSettings settings;
        // The other fields keep their defaults. The same settings go to the bridge and to the
        // track, so the two agree on the sample format.
        settings.format = media_types::AudioDataFormat::F32LE;
        auto bridge = gst::audio::GenericAudioBridge::create(key.to_string(), settings, *runtime);
        if (!bridge) co_return Unexpected(bridge.error());
        if (auto muted = bridge->set_mute(wanted->mute); !muted) co_return Unexpected(muted.error());
        if (auto active = co_await bridge->activate(); !active) co_return Unexpected(active.error());
        // Recording starts after activation because the bridge refuses samples until it is linked;
        // sound captured sooner would be lost.
        auto capture = record_screen_sound(*screen, *bridge);
        if (!capture) co_return Unexpected(capture.error());
        // Half of the stream's key is filled in per track built, even if the source yields keys
        // for both.
        stream.key.audio_track = key;
        stream.audio_track = AudioTrack{key, settings, boxed(std::move(*bridge)), std::nullopt, std::move(*capture)};
    }
    if (std::exchange(video, std::nullopt)) {
        const MediaTrackKey& key = *keys->video_track;
        auto settings = video::VideoSettings::try_from(source);
        if (!settings) co_return Unexpected(settings.error());
        gst::video::bridge::ScreenCaptureTarget target{screen->capture_id, screen->capture_type.to_string(),
                                                       screen->show_cursor, context->x11_display};
        // The capture gets its size straight from the source, while `settings` is used for the
        // track's description alone.
        auto texture = gst::video::bridge::CaptureTextureSource::from_screen_share(
            *runtime, key, std::move(target), screen->video.width, screen->video.height, context->emitter,
            context->share_device);
        if (!texture) co_return Unexpected(texture.error());
        auto source_box = std::make_unique<gst::video::bridge::CaptureTextureSource>(std::move(*texture));
        if (auto active = co_await source_box->activate(); !active) co_return Unexpected(active.error());
        stream.key.video_track = key;
        stream.video_track = VideoTrack{key, *settings, std::move(source_box)};
    }
    Streams streams;
    streams.push_back(std::move(stream));
    co_return streams;
}

// An empty error text means success and is sent as null: the arguments "a", "b" and "" give
// {"error":null,"sourceId":"a","url":"b"}.
std::string page_load_payload(std::string_view source_id, std::string_view url, std::string_view error) {
    nlohmann::json payload{{"sourceId", source_id}, {"url", url}, {"error", nullptr}};
    if (!error.empty()) payload["error"] = error;
    // By default dump throws on text that is not valid UTF-8, which a page's address or error may
    // contain; the replace handler substitutes such bytes. The -1 keeps the output on one line.
    return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Works from the page's own data and does not consult the builder's audio and video requests:
// video is built in any case, and audio when the page has it.
boost::asio::awaitable<AppResult<Streams>> MediaStreamBuilder::build_browser_stream() {
    const auto* page = source.as<studio::source::BrowserSource>();
    if (!page) co_return generic(ErrorCode::Error, "Source must be a Browser source");
    if (auto valid = validate_page_url(page->url); !valid) co_return Unexpected(valid.error());
    // The keys the manager looks the stream up by.
    auto keys = MediaStreamKey::from_source(source, false);
    if (!keys) co_return Unexpected(keys.error());
    // Drawn anew per build, so opening the same source again does not reuse the earlier page's id.
    std::string page_id = shared_lib::utils::rand::random_id();
    auto runtime = std::exchange(runtime_handle, std::nullopt);
    if (!runtime) co_return generic(ErrorCode::Error, "Runtime handle is required for browser media stream");
    if (!context->pages) co_return generic(ErrorCode::NotImplemented, "browser pages are not available", page->id);

    // The load callback holds the emitter and the source id by value, since it can be called after
    // this coroutine has finished. The framerate is cut to whole frames, and the last setting
    // tells whether the page has sound.
    PageRequest request{
        .runtime = std::move(*runtime),
        .page_id = std::move(page_id),
        .settings = BrowserSettings{page->url, page->video.width, page->video.height,
                                    page_framerate_from(page->video.framerate), page->audio.has_value()},
        .share_with = context->share_device,
        .emitter = context->emitter,
        .on_loaded = [emitter = context->emitter, source_id = page->id](std::string url, std::string error) {
            // The context may have no emitter, and a failed report is ignored because the callback
            // has nobody to return it to.
            if (emitter) (void)emitter->emit(std::string(kPageLoadEvent), page_load_payload(source_id, url, error));
        }};
    auto opened = co_await context->pages->create_browser(std::move(request));
    if (!opened) co_return Unexpected(opened.error());
    // From here on, returning early drops the page and so closes it.
    BrowserPage browser = std::move(*opened);
    // Audio is left out of this check because a page may be silent; it is tested below if the
    // source wants it.
    if (!browser.controller || !browser.video)
        co_return generic(ErrorCode::Error, "Browser page has no controller or texture source", page->id);
    if (browser.audio) {
        if (auto active = co_await browser.audio->activate(); !active) co_return Unexpected(active.error());
    }
    // Taken out of the builder so that it runs once. A refused script fails the whole build
    // instead of returning a page without it.
    if (auto pending = std::exchange(script, std::nullopt)) {
        if (auto handed = browser.controller->execute_javascript(*pending); !handed)
            co_return Unexpected(handed.error());
    }

    MediaStream stream;
    stream.source_type = MediaStreamSourceType::Browser;
    const MediaTrackKey& video_key = *keys->video_track;
    // Read back from the controller, so the track describes the page as it was opened and not as
    // it was asked for. If the controller keeps the requested values, a source rate of 29.97 shows
    // up here as 29.0.
    const BrowserSettings opened_as = browser.controller->settings();
    video::VideoSettings format;
    format.mimetype = media_types::VideoMimeType::Raw;
    format.width = opened_as.width;
    format.height = opened_as.height;
    format.framerate = static_cast<double>(opened_as.framerate);
    format.bitrate = 8000;
    format.format = media_types::VideoColorFormat::Bgra;
    format.stream_id = std::nullopt;
    stream.key.video_track = video_key;
    stream.video_track = VideoTrack{video_key, format, std::move(browser.video)};

    // Sound was asked for in the request, so a page that came back without a bridge is an error
    // and not a silent track.
    if (page->audio) {
        const MediaTrackKey& audio_key = *keys->audio_track;
        if (!browser.audio)
            co_return Unexpected(
                create_audio_error(ErrorCode::Error, "Cannot construct browser audio track without audio settings"));
        auto shared_settings = browser.audio->audio_settings();
        audio::AudioSettings current;
        {
            // The settings are shared with the bridge, so they are copied under read access, and
            // the inner block gives that access up at once.
            auto read = co_await shared_settings->read();
            current = *read;
        }
        stream.key.audio_track = audio_key;
        stream.audio_track = AudioTrack{audio_key, current, std::move(browser.audio), std::nullopt};
    }
    // Moved last, because the script and the settings above still go through `browser.controller`.
    stream.browser_controller = std::move(browser.controller);
    logging::debug(kLogTarget, "Created Browser Media stream: {}", stream.debug_form().compact());
    Streams streams;
    streams.push_back(std::move(stream));
    co_return streams;
}

}  // namespace shared_lib::media_stream::builder
