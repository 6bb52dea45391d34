/*
 * Keeps the live media streams in step with the sources a client lists and answers commands about
 * those streams. process_messages drains the command queue one message at a time, handle picks the
 * method by message type, and the result goes back through the reply slot of that message. A sync
 * first updates in place the tracks that stream_map already holds, then has a MediaStreamBuilder
 * build what is missing, and registers the new streams with their source references and pipeline
 * monitors. Removing a source only drops its references; the stream map destroys a stream once its
 * tracks have none left.
 */
#include "shared_lib/media_stream/manager/state/state.hpp"

#include <gst/gst.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "shared_lib/gst/demuxer/file_demuxer.hpp"
#include "shared_lib/logging/log.hpp"

namespace shared_lib::media_stream::manager::state {

using errors::Unexpected;

namespace {

using errors::application::create_device_error;
using errors::application::create_generic_error;
using events::MediaStreamCommandMessages;
using media_types::DeviceClass;
using media_types::MediaDevice;
using studio::source::Source;
using studio::source::SourceKind;

// Returns an Unexpected rather than a full result, so callers with different AppResult value types
// can return it directly.
Unexpected not_found(std::string_view message, const std::string& id) {
    return Unexpected(create_generic_error(ErrorCode::NotFound, message, id));
}

// Borrows the controller from the stream, so the pointer lasts no longer than the stream does. It
// is null both when the stream has no playback controller and when the controller is of another
// type.
gst::demuxer::FileDemuxer* file_controller(const MediaStream& stream) {
    return dynamic_cast<gst::demuxer::FileDemuxer*>(stream.playback_controller.get());
}

// Sending consumes the reply slot, so a message can be answered once. The result is computed by
// the caller beforehand, as an argument.
template <typename Message>
void answer(Message& message, auto result) {
    std::move(message.reply).send(std::move(result));
}

}  // namespace

// Members initialise in the order in which the header declares them, not in the order of this
// list: stream_map and emitter read from config and so have to be declared ahead of config_, which
// moves it away.
MediaStreamManagerState::MediaStreamManagerState(StateConfig config,
                                                 async::UnboundedReceiver<MediaStreamCommandMessages> commands,
                                                 std::unique_ptr<gst::audio::AudioDspProvider> dsp_provider)
    : stream_map(config.local_client_id),
      emitter(config.emitter),
      config_(std::move(config)),
      commands_(std::move(commands)),
      dsp_provider_(std::move(dsp_provider)),
      build_context_(std::make_unique<builder::BuildContext>()) {
    // get_device_by_name dereferences the list without a null check, so an empty one stands in
    // when the config brings none.
    if (!config_.devices) config_.devices = std::make_shared<devices::DeviceList>();
}

MediaStreamManagerState::~MediaStreamManagerState() {
    // Streams stop before the monitors that watch them and before the DSP
    // provider their microphones read the echo reference from.
    stream_map.streams.clear();
    pipeline_monitors.clear();
}

// Follows the order of the destructor, with the command queue shut first. Afterwards the DSP
// provider is gone, so a build context taken later would carry a null provider.
void MediaStreamManagerState::stop() {
    // What is still queued is answered by its dropped reply slot.
    commands_.close();
    while (commands_.try_receive()) {}
    webrtc_commands.reset();
    stream_map.streams.clear();
    gst::pipeline::monitor::stop(pipeline_monitors);
    dsp_provider_.reset();
}

// One context object is reused and refreshed on each call, so a builder sees the present emitter,
// pages and DSP provider. It holds raw pointers into this object and a callback that captures it,
// and therefore must not be used after the state is destroyed.
builder::BuildContext& MediaStreamManagerState::build_context() {
    auto& ctx = *build_context_;
    ctx.local_client_id = config_.local_client_id;
    ctx.emitter = emitter;
    ctx.dsp_provider = dsp_provider_.get();
    ctx.pages = config_.pages;
    ctx.share_device = config_.share_device;
    ctx.find_device = [this](const std::string& name, DeviceClass device_class) {
        return get_device_by_name(name, device_class);
    };
    // Handed over by address: users of the context reach the live map, the same one that
    // get_device_by_name and camera_size_changed read and that the stream map erases from when a
    // stream goes.
    ctx.track_devices = &stream_map.track_devices;
    ctx.x11_display = config_.x11_display;
    return ctx;
}

// Leaves audio, video and source_nodes for the caller to fill in, since the parts set there decide
// what gets built. The request points at the shared context and does not own it.
builder::MediaStreamBuilder MediaStreamManagerState::builder_for(const Source& source) {
    builder::MediaStreamBuilder request;
    request.context = &build_context();
    request.runtime_handle = runtime_handle_;
    request.source = source;
    return request;
}

// Returns as soon as the queue is empty instead of waiting for more, so it has to be called again
// when new commands arrive. Each command is awaited to its end before the next is taken, so a
// later command sees the streams as the earlier one left them.
boost::asio::awaitable<void> MediaStreamManagerState::process_messages() {
    // Messages on this receiver are taken and dropped, so they do not pile up while commands are
    // being handled.
    if (webrtc_commands)
        while (webrtc_commands->try_receive()) {}
    for (;;) {
        auto message = commands_.try_receive();
        if (!message) co_return;
        co_await handle(std::move(*message));
    }
}

// The message lives in this coroutine's frame, which keeps the pointers into it valid across the
// awaits below. Each branch computes its result first and then sends it as the single reply.
boost::asio::awaitable<void> MediaStreamManagerState::handle(MediaStreamCommandMessages message) {
    if (auto* m = std::get_if<events::SyncResources>(&message)) {
        answer(*m, co_await sync_resources(*m));
    } else if (auto* m = std::get_if<events::SyncLowerThirdResources>(&message)) {
        answer(*m, co_await sync_lower_third_resources(m->lower_thirds));
    } else if (auto* m = std::get_if<events::SetFilePlaybackState>(&message)) {
        // The whole variant goes along because file_command chooses its action by the type the
        // variant holds.
        answer(*m, file_command(m->file_source, message));
    } else if (auto* m = std::get_if<events::SetFilePosition>(&message)) {
        answer(*m, file_command(m->file_source, message));
    } else if (auto* m = std::get_if<events::SetFileLooping>(&message)) {
        answer(*m, file_command(m->file_source, message));
    } else if (auto* m = std::get_if<events::SetBrowserSize>(&message)) {
        // Without a URL, browser_command takes the new size from the source instead.
        answer(*m, browser_command(m->browser_source, std::nullopt));
    } else if (auto* m = std::get_if<events::SetBrowserUrl>(&message)) {
        answer(*m, browser_command(m->browser_source, m->url));
    } else if (auto* m = std::get_if<events::GetAudioTrackKey>(&message)) {
        // A source without a live audio track is no error here: the reply is then a successful
        // result that holds an empty optional.
        answer(*m, AppResult<std::optional<MediaTrackKey>>(audio_track_key(m->source)));
    } else if (auto* m = std::get_if<events::RequestAudioSource>(&message)) {
        answer(*m, request_audio_source(m->source, std::move(m->channel_name), m->timing));
    } else if (auto* m = std::get_if<events::RequestVideoTexture>(&message)) {
        answer(*m, co_await request_video_texture(*m));
    }
}

// Upserts run before removals so that a track passing from one source to another survives. If A is
// removed and B is added on the same track key, the references go from 1 to 2 and back to 1; the
// other order would reach 0 and tear the stream down first. A failed upsert returns at once, and
// neither the removals nor the lower thirds are then processed.
boost::asio::awaitable<AppResult<void>> MediaStreamManagerState::sync_resources(events::SyncResources& message) {
    static const std::vector<Source> no_sources;
    static const std::vector<studio::node::Node> no_nodes;
    const auto& sources = message.sources ? *message.sources : no_sources;
    const auto& nodes = message.nodes ? *message.nodes : no_nodes;
    if (auto upserted = co_await upsert_source_resources(sources, nodes); !upserted) co_return upserted;
    remove_source_resources(message.removed_sources ? *message.removed_sources : no_sources);
    co_return co_await sync_lower_third_resources(message.lower_thirds);
}

// Finds the stream by the full key derived from the file source, then acts through its file
// controller. A stream that is not registered and a stream without a file controller both give
// NotFound, with different messages.
AppResult<void> MediaStreamManagerState::file_command(const studio::source::FileSource& file,
                                                      const MediaStreamCommandMessages& message) {
    const MediaStream* stream = stream_map.find_media_stream_from_source(Source(file));
    if (!stream) return not_found("Media stream not found for file source", file.id);
    auto* controller = file_controller(*stream);
    if (!controller) return not_found("File controller not available for media stream", file.id);
    using gst::demuxer::FileStreamState;
    if (std::holds_alternative<events::SetFilePosition>(message)) {
        // The position comes from the message itself, whereas looping and playback state below are
        // read from the file source.
        const auto position = std::get<events::SetFilePosition>(message).position_ms;
        if (auto sought = controller->seek(position); !sought) return sought;
        return {};
    }
    if (std::holds_alternative<events::SetFileLooping>(message)) {
        controller->set_looping(file.looping);
        return {};
    }
    // Neither a seek nor a looping change, so this is the playback command, and the state recorded
    // in the source says which call to make.
    switch (file.playback_state) {
        case studio::source::PlaybackState::Playing: return controller->play();
        case studio::source::PlaybackState::Stopped: return controller->stop();
        case studio::source::PlaybackState::Paused: return controller->pause();
    }
    // Reached only when the state equals none of the enumerators above; nothing is done and the
    // command succeeds.
    return {};
}

// Changes either the URL or the size of a running page. It edits a copy of the current settings,
// so everything else is kept: a page at 1280x720 that gets a new URL stays at 1280x720.
AppResult<void> MediaStreamManagerState::browser_command(const studio::source::BrowserSource& page,
                                                         std::optional<std::string> url) {
    // Matching goes by video track alone, so the stream is found even if the rest of its key
    // differs from the one the source gives.
    const MediaStream* stream = stream_map.find_media_stream_by_video_track(Source(page));
    if (!stream) return not_found("Media stream not found for browser source", page.id);
    if (!stream->browser_controller) return not_found("Browser controller not available for media stream", page.id);
    auto settings = stream->browser_controller->settings();
    if (url) {
        // Checked before update_settings is called, so a refused URL leaves the page as it was.
        if (auto valid = builder::validate_page_url(*url); !valid) return valid;
        settings.url = std::move(*url);
    } else {
        settings.width = page.video.width;
        settings.height = page.video.height;
    }
    return stream->browser_controller->update_settings(std::move(settings));
}

// Walks from the source to its audio track key, from there to the reference counter, and on to the
// stream. A gap at any step gives an empty optional.
std::optional<MediaTrackKey> MediaStreamManagerState::audio_track_key(const Source& source) const {
    if (!source.media()) return std::nullopt;
    auto key = MediaStreamKey::from_source(source, source.is_remote(config_.local_client_id));
    if (!key || !key->audio_track) return std::nullopt;
    auto ref = stream_map.audio_track_refs.find(*key->audio_track);
    if (ref == stream_map.audio_track_refs.end()) return std::nullopt;
    // The counter names the stream that carries the track. Its key can differ from the one derived
    // from the source, for instance when only the video part differs, so looking up the source's
    // own key could miss it.
    auto stream = stream_map.streams.find(ref->second.media_stream_key);
    if (stream == stream_map.streams.end() || !stream->second.audio_track) return std::nullopt;
    return stream->second.audio_track->key;
}

// Opens a channel on the bridge of the source's audio track. The track key is returned along with
// the channel, so the requester knows which track it is listening to.
AppResult<events::AudioSourceReply> MediaStreamManagerState::request_audio_source(
    const Source& source, std::optional<std::string> channel_name, gst::bridge_channel::ChannelTiming timing) {
    AudioTrack* track = stream_map.find_audio_track_from_source_mut(source);
    if (!track) return not_found("Audio track not found for source", source.id());
    // A default name is the track key followed by a random UUID, so several unnamed requests for
    // one track get different channel names.
    std::string name =
        channel_name ? std::move(*channel_name)
                     : track->key.to_string() + "::" + boost::uuids::to_string(boost::uuids::random_generator()());
    auto channel = track->bridge->request_source_channel(std::move(name), timing);
    if (!channel) return Unexpected(channel.error());
    return events::AudioSourceReply{track->key, std::move(*channel)};
}

// Creates a texture for the requester's device and queue from the video track of the source. The
// request is held by the awaiting caller and so outlives the suspension.
boost::asio::awaitable<AppResult<events::VideoTextureReply>> MediaStreamManagerState::request_video_texture(
    events::RequestVideoTexture& request) {
    const VideoTrack* track = stream_map.find_video_track_from_source(request.source);
    // The key derived from the source may not match the stream it still holds a reference on, as
    // when its settings have changed since the last sync. The fallback takes the first stream that
    // counts this source ID and has a live video track; any of them may come first, as the list
    // follows the map's order.
    if (!track) {
        for (const auto& key : stream_map.find_keys_by_source_id(request.source.id())) {
            if (!key.video_track) continue;
            auto ref = stream_map.video_track_refs.find(*key.video_track);
            if (ref == stream_map.video_track_refs.end()) continue;
            auto stream = stream_map.streams.find(ref->second.media_stream_key);
            if (stream == stream_map.streams.end() || !stream->second.video_track) continue;
            track = &*stream->second.video_track;
            logging::debug(kLogTarget, "Found video track for source {} using source ID fallback", request.source.id());
            break;
        }
    }
    if (!track || !track->texture_source) co_return not_found("Video track not found for source", request.source.id());
    // Copied before the await, so the reply does not read through track, a pointer into the stream
    // map, once the coroutine resumes.
    const MediaTrackKey key = track->key;
    auto texture = co_await track->texture_source->create_video_texture(request.key, request.device, request.queue);
    if (!texture) co_return Unexpected(texture.error());
    co_return events::VideoTextureReply{
        key, texture->texture, texture->width, texture->height, texture->frames, texture->demand};
}

// ---- synchronisation ----

boost::asio::awaitable<AppResult<void>> MediaStreamManagerState::upsert_source_resources(
    const std::vector<Source>& sources, const std::vector<studio::node::Node>& nodes) {
    // Remembers only the first failure; later ones neither replace it nor reach the caller.
    std::optional<AppError> first_error;
    for (const auto& source : sources) {
        AppResult<void> result;
        // A kind without a case needs no stream here and keeps the successful result it started
        // with.
        switch (source.kind()) {
            case SourceKind::Browser: {
                std::optional<std::string> no_script;
                result = co_await upsert_browser_resources(*source.as<studio::source::BrowserSource>(),
                                                           std::move(no_script));
                break;
            }
            case SourceKind::Devices: result = co_await upsert_devices_resources(source); break;
            case SourceKind::File: result = co_await upsert_file_resources(source, nodes); break;
            case SourceKind::Screen: result = co_await upsert_screen_resources(source); break;
            default: break;
        }
        // One source that cannot be brought up to date leaves the others in
        // sync; the first failure is what the caller hears of.
        if (!result && !first_error) first_error = result.error();
    }
    if (first_error) co_return Unexpected(*first_error);
    co_return AppResult<void>{};
}

// One build can yield several streams, and they are registered in turn. The first refusal ends the
// loop: streams registered before it stay, and the rest are destroyed with the build result.
boost::asio::awaitable<AppResult<void>> MediaStreamManagerState::build_and_register(
    builder::MediaStreamBuilder request) {
    const Source source = request.source;
    auto built = co_await request.build();
    if (!built) co_return Unexpected(built.error());
    for (auto& stream : *built) {
        if (auto registered = upsert_media_stream_source(std::move(stream), source); !registered) co_return registered;
    }
    co_return AppResult<void>{};
}

// Updates what is running and builds only the missing parts. With the microphone in sync and the
// camera new, audio_missing is false and video_missing true, so only video is requested and the
// microphone is not interrupted.
boost::asio::awaitable<AppResult<void>> MediaStreamManagerState::upsert_devices_resources(const Source& source) {
    auto audio_missing = update_audio_resources(source);
    if (!audio_missing) co_return Unexpected(audio_missing.error());
    auto video_missing = co_await update_video_resources(source);
    if (!video_missing) co_return Unexpected(video_missing.error());
    if (!*audio_missing && !*video_missing) co_return AppResult<void>{};

    const auto& devices_source = *source.as<studio::source::DevicesSource>();
    auto request = builder_for(source);
    if (*audio_missing) request.audio = devices_source.audio;
    if (*video_missing) request.video = devices_source.video;
    // The source already carries the device-removed mark. It decides below which event goes out,
    // so that one is sent when the state changes and not on every sync.
    const bool marked = devices_source.error == studio::source::SourceError::DeviceRemovedError;
    const auto placeholder = media_types::SerializableMediaDevice::dummy_from_source(devices_source);

    auto built = co_await request.build();
    if (built) {
        // The device is back: the event carries no error kind, in contrast to the one sent when
        // the device goes missing.
        if (marked) emitter->app_send(events::DeviceRemovedEvent{placeholder, {source.id()}, std::nullopt});
        for (auto& stream : *built) {
            if (auto registered = upsert_media_stream_source(std::move(stream), source); !registered)
                co_return registered;
        }
        co_return AppResult<void>{};
    }
    // Only a device that was not found counts as removed. The source then gives up its audio and
    // its video references, including those of a part that was updated successfully above.
    if (built.error().kind() == errors::ErrorKind::Device && built.error().code() == ErrorCode::NotFound) {
        remove_source_resources({source});
        // A source that is already marked gets no second warning or event, however often it is
        // synced while the device is absent.
        if (!marked) {
            logging::warn(kLogTarget, "Cannot build media stream for source '{}' due to missing device '{}'",
                          devices_source.name, placeholder.name);
            emitter->app_send(
                events::DeviceRemovedEvent{placeholder, {source.id()}, events::SourceErrorKind::DeviceRemovedError});
        }
    }
    // A capture device that cannot be opened never fails the sync: its
    // constructor has logged the error.
    co_return AppResult<void>{};
}

// Volume, mute and video settings are applied to the running tracks first, and a file with nothing
// missing keeps its stream. Otherwise one request names both audio and video, unlike the devices
// case, where only the missing parts are asked for.
boost::asio::awaitable<AppResult<void>> MediaStreamManagerState::upsert_file_resources(
    const Source& source, const std::vector<studio::node::Node>& nodes) {
    auto audio_missing = update_audio_resources(source);
    if (!audio_missing) co_return Unexpected(audio_missing.error());
    auto video_missing = co_await update_video_resources(source);
    if (!video_missing) co_return Unexpected(video_missing.error());
    if (!*audio_missing && !*video_missing) co_return AppResult<void>{};
    const auto& file = *source.as<studio::source::FileSource>();
    auto request = builder_for(source);
    request.audio = file.audio;
    request.video = file.video;
    // The builder receives just the nodes that show this file; with nodes on sources f1, f2 and
    // f1, file f1 passes two of them.
    std::vector<studio::node::Node> showing;
    for (const auto& node : nodes)
        if (node.source_id == file.id) showing.push_back(node);
    request.source_nodes = std::move(showing);
    co_return co_await build_and_register(std::move(request));
}

// A live capture is asked to change in place even when nothing is missing, because a new capture
// target or cursor setting does not show in the two flags. Only if there is no such capture, or it
// refuses, is the stream rebuilt.
boost::asio::awaitable<AppResult<void>> MediaStreamManagerState::upsert_screen_resources(const Source& source) {
    auto audio_missing = update_audio_resources(source);
    if (!audio_missing) co_return Unexpected(audio_missing.error());
    auto video_missing = co_await update_video_resources(source);
    if (!video_missing) co_return Unexpected(video_missing.error());
    const auto& screen = *source.as<studio::source::ScreenSource>();
    // Looked up after the updates above, since they can release the stream and would leave an
    // earlier pointer dangling.
    const VideoTrack* track = stream_map.find_video_track_from_source(source);
    // Null when there is no video track, when the track has no texture source, or when that source
    // offers no in-place update.
    auto* updatable = track && track->texture_source ? track->texture_source->as_screen_capture_updatable() : nullptr;
    if (updatable) {
        auto updated = co_await updatable->update_screen_capture(screen.capture_id, screen.capture_type.to_string(),
                                                                 screen.show_cursor, screen.audio.has_value(),
                                                                 screen.hide_current_app);
        if (updated) {
            logging::debug(kLogTarget, "Seamless screen capture update succeeded for source {}", screen.id);
            // An updatable texture source implies that the video track was found, so audio is the
            // only part that can still be missing here.
            if (!*audio_missing) co_return AppResult<void>{};
            auto request = builder_for(source);
            request.audio = screen.audio;
            co_return co_await build_and_register(std::move(request));
        }
        logging::warn(kLogTarget, "Seamless screen capture update failed: {}, falling back to rebuild",
                      updated.error().debug_form().compact());
    }
    co_return co_await rebuild_screen_capture(source, *audio_missing, *video_missing);
}

// Replaces the capture of a source, or creates its first one. The flags are those found by
// upsert_screen_resources before anything was removed.
boost::asio::awaitable<AppResult<void>> MediaStreamManagerState::rebuild_screen_capture(const Source& source,
                                                                                        bool audio_missing,
                                                                                        bool video_missing) {
    const auto& screen = *source.as<studio::source::ScreenSource>();
    // Has to be read before the removal below, after which the lookup could no longer tell a
    // rebuild from a first build.
    const bool existed = stream_map.find_media_stream_from_source(source) != nullptr;
    if (existed) {
        logging::debug(kLogTarget, "Screen capture properties changed for source {}, triggering rebuild", screen.id);
    } else if (!audio_missing && !video_missing) {
        co_return AppResult<void>{};
    }
    // Releases the references first so that the old stream can leave the map; a successor with the
    // same key would otherwise be refused at registration.
    if (existed) remove_source_resources({source});
    auto request = builder_for(source);
    if (audio_missing) request.audio = screen.audio;
    // Video that was running was not reported missing, but it has just been released and must be
    // requested again.
    if (video_missing || existed) request.video = screen.video;
    using Kind = system::types::ScreenCaptureType::Kind;
    switch (screen.capture_type.kind()) {
        case Kind::Display:
            if (screen.capture_id.empty())
                co_return Unexpected(create_generic_error(ErrorCode::InvalidType,
                                                          "Capture ID is required for display capture",
                                                          screen.capture_type.to_string()));
            break;
        // Window and app captures go on to the builder without a check of the capture ID at this
        // point; only a display capture is refused for an empty one.
        case Kind::Window:
        case Kind::App: break;
        default:
            co_return Unexpected(create_generic_error(ErrorCode::InvalidType, "Unsupported screen capture type",
                                                      screen.capture_type.to_string()));
    }
    co_return co_await build_and_register(std::move(request));
}

// Drops the references of each source on both kinds of track, then announces that its stream and
// textures are gone. The messages do not depend on a stream having been found. A source without
// media has its references dropped but sends nothing.
void MediaStreamManagerState::remove_source_resources(const std::vector<Source>& sources) {
    for (const auto& source : sources) {
        stream_map.remove_track_source_ref(source.id(), MediaStreamKind::Audio);
        stream_map.remove_track_source_ref(source.id(), MediaStreamKind::Video);
        const auto media = source.media();
        if (!media) continue;
        const std::string& stream_id = media->stream_id;
        // Both this sender and the ephemeral one are optional; without them only the internal
        // event is sent.
        if (config_.webrtc_sender) config_.webrtc_sender->simple_send(events::RemoveStream{stream_id});
        auto key = MediaStreamKey::from_source(source, source.is_remote(config_.local_client_id));
        if (!key || !key->video_track) continue;
        // Carries the source's own stream ID, so the two texture messages name this source's
        // stream even where several sources share one track.
        auto texture_key = key->video_track->with_stream_id(stream_id);
        if (config_.ephemeral_sender) config_.ephemeral_sender->simple_send(events::ReleaseTextureStream{texture_key});
        // The key is moved from here, so this has to stay behind the send that copies it.
        emitter->internal_send(events::RemoveTextureStream{std::move(texture_key)});
    }
}

// ---- track updates and registration ----

AppResult<bool> MediaStreamManagerState::update_audio_resources(const Source& source) {
    // The result tells whether audio must be built: true when the source wants audio but no track
    // is live, false when the track is in sync or the source has no audio.
    const auto media = source.media();
    const auto* part = media ? media->audio : nullptr;
    if (!part) {
        // A source that no longer has audio gives up its reference, while the video of the same
        // stream keeps that stream alive as long as it is referenced.
        stream_map.remove_track_source_ref(source.id(), MediaStreamKind::Audio);
        return false;
    }
    AudioTrack* track = stream_map.find_audio_track_from_source_mut(source);
    if (!track) {
        // No track matches the present key, but the source may still be counted on an earlier one,
        // say after a change of microphone. Releasing it lets the old stream go before the new one
        // is built.
        stream_map.remove_track_source_ref(source.id(), MediaStreamKind::Audio);
        return true;
    }
    const auto& audio = *part;
    if (auto set = track->bridge->set_volume(static_cast<float>(audio.volume)); !set) return Unexpected(set.error());
    if (auto set = track->bridge->set_mute(audio.mute); !set) return Unexpected(set.error());
    // Tracks without a DSP element skip these settings. The variadic call reads name and value
    // pairs up to the closing null pointer, so the values are passed as gboolean.
    if (track->dsp_controller && track->dsp_controller->dsp_element) {
        g_object_set(track->dsp_controller->dsp_element.get(), "echo-cancel", audio.echo_cancellation ? TRUE : FALSE,
                     "noise-suppression", audio.noise_suppression ? TRUE : FALSE, "gain-control",
                     audio.auto_gain_control ? TRUE : FALSE, nullptr);
    }
    // Counts this source on a track that another source may have opened, and releases any other
    // audio track it still held.
    stream_map.add_track_source_ref(track->key, source.id());
    return false;
}

// The video counterpart of update_audio_resources: true asks the caller to build video. Settings
// and activation are awaited one after the other, and the first error ends the update.
boost::asio::awaitable<AppResult<bool>> MediaStreamManagerState::update_video_resources(const Source& source) {
    const auto media = source.media();
    const auto* part = media ? media->video : nullptr;
    if (!part) co_return false;
    const VideoTrack* track = stream_map.find_video_track_from_source(source);
    // A track without a texture source cannot show anything or take settings, so it counts as
    // missing just like an absent one.
    if (!track || !track->texture_source) {
        stream_map.remove_track_source_ref(source.id(), MediaStreamKind::Video);
        co_return true;
    }
    if (camera_size_changed(source, *part, *track)) {
        // A camera runs at one of its capabilities: another frame size
        // that it offers reopens it there.
        logging::debug(kLogTarget, "Camera of source {} reopens at {}x{}", source.id(), part->width, part->height);
        stream_map.remove_track_source_ref(source.id(), MediaStreamKind::Video);
        co_return true;
    }
    auto settings = video::VideoSettings::try_from(source);
    if (!settings) co_return Unexpected(settings.error());
    auto& texture_source = *track->texture_source;
    if (auto set = co_await texture_source.set_video_settings(*settings); !set) co_return Unexpected(set.error());
    // Mute maps to an inactive texture source. Calls are made only when the two disagree, so
    // syncing an unchanged source neither stops nor restarts it.
    if (part->mute && texture_source.is_active()) {
        if (auto off = co_await texture_source.deactivate(); !off) co_return Unexpected(off.error());
    } else if (!part->mute && !texture_source.is_active()) {
        if (auto on = co_await texture_source.activate(); !on) co_return Unexpected(on.error());
    }
    stream_map.add_track_source_ref(track->key, source.id());
    co_return false;
}

// Tells whether a camera should be reopened at another size. With a track at 1280x720 and
// 1920x1080 wanted, the answer is true if the capability lookup yields 1920x1080, and false if it
// yields 1280x720 again. Sources other than devices never reopen this way.
bool MediaStreamManagerState::camera_size_changed(const Source& source, const studio::source::VideoSourceData& wanted,
                                                  const VideoTrack& track) const {
    if (source.kind() != SourceKind::Devices) return false;
    if (track.settings.width == wanted.width && track.settings.height == wanted.height) return false;
    // Shared with another source, the camera stays as that source has it.
    const auto refs = stream_map.video_track_refs.find(track.key);
    if (refs != stream_map.video_track_refs.end()) {
        for (const auto& id : refs->second.source_ids)
            if (id != source.id()) return false;
    }
    // Only a size the camera offers: any other would open it at the size it has now, again and again.
    const auto device = stream_map.track_devices.find(track.key);
    if (device == stream_map.track_devices.end()) return false;
    const auto* camera = std::get_if<media_types::GstVideoDevice>(&device->second.variant());
    if (!camera) return false;
    auto offered = video::VideoSettings::find_compatible_device_settings(camera->caps, wanted.framerate, wanted.width,
                                                                         wanted.height);
    // Compares with the size found among the capabilities, not with the wanted one, since the
    // camera would run at the former.
    return offered && (offered->width != track.settings.width || offered->height != track.settings.height);
}

// Takes ownership of a built stream and enters it for its first source. All key checks come before
// any change, then the monitors, which can still fail, and last the references and the stream
// itself, so a refusal leaves the stream map untouched and destroys the new stream on return.
AppResult<void> MediaStreamManagerState::upsert_media_stream_source(MediaStream stream, const Source& source) {
    const std::string key_text = stream.key.to_string();
    if (stream_map.streams.contains(stream.key))
        return Unexpected(
            create_generic_error(ErrorCode::Error, "Media stream already exists with the same key", key_text));
    // A reference entry names exactly one stream. Without this check the insertion below would
    // point the track at the new stream and lose the sources counted for the old one.
    if (stream.key.audio_track && stream_map.audio_track_refs.contains(*stream.key.audio_track))
        return Unexpected(create_generic_error(ErrorCode::Error, "Audio track already exists in another media stream",
                                               stream.key.audio_track->to_string()));
    if (stream.key.video_track && stream_map.video_track_refs.contains(*stream.key.video_track))
        return Unexpected(create_generic_error(ErrorCode::Error, "Video track already exists in another media stream",
                                               stream.key.video_track->to_string()));

    // Borrowed pointers to the pipelines of the file controller, the audio bridge and the texture
    // source, whichever the stream has.
    std::vector<const gst::pipeline::GstreamerPipeline*> pipelines;
    if (auto* controller = file_controller(stream)) pipelines.push_back(controller->pipeline().get());
    if (stream.audio_track && stream.audio_track->bridge)
        pipelines.push_back(stream.audio_track->bridge->pipeline().get());
    if (stream.video_track && stream.video_track->texture_source) {
        if (const auto* owned = stream.video_track->texture_source->pipeline()) pipelines.push_back(owned->get());
    }
    std::vector<std::string> added_entries;
    for (const auto* pipeline : pipelines) {
        if (!pipeline) continue;
        // Monitors are keyed by pipeline name. An entry that was there before, or that an earlier
        // turn of this loop added, is not recorded again, so a rollback removes only what this
        // call has added.
        const bool existed = pipeline_monitors.contains(pipeline->name());
        if (auto monitored =
                gst::pipeline::monitor::monitor_source_pipeline(pipeline_monitors, *pipeline, source.id(), wakeup);
            !monitored) {
            // Nothing of a refused stream stays watched.
            gst::pipeline::monitor::remove_entries(pipeline_monitors, added_entries);
            return monitored;
        }
        if (!existed) added_entries.push_back(pipeline->name());
    }

    const auto& key = stream.key;
    // Each track starts with this one source. A stream with audio and video therefore begins with
    // a total of 2, and both references must be released before it goes.
    if (key.audio_track)
        stream_map.audio_track_refs.insert_or_assign(*key.audio_track,
                                                     stream_map::MediaTrackSourceRefCounter(key, source.id()));
    if (key.video_track)
        stream_map.video_track_refs.insert_or_assign(*key.video_track,
                                                     stream_map::MediaTrackSourceRefCounter(key, source.id()));
    logging::debug(stream_map::kLogTarget, "Added media stream: {}", key.debug_form().compact());
    // key refers into stream, which is moved from on the next line, so the map needs its own copy.
    MediaStreamKey stored_key = key;
    stream_map.streams.emplace(std::move(stored_key), std::move(stream));
    return {};
}

// ---- devices ----

AppResult<MediaDevice> MediaStreamManagerState::get_device_by_name(const std::string& name,
                                                                   DeviceClass device_class) const {
    // Devices of live tracks are searched before the device list, so a device in use still
    // resolves when the list does not contain it. Name and class must both match, because devices
    // of different classes can share a name.
    for (const auto& [key, device] : stream_map.track_devices)
        if (device.name() == name && device.device_class() == device_class) return device;
    if (auto found = config_.devices->find(name, device_class)) return *found;
    return Unexpected(create_device_error(
        ErrorCode::NotFound, "Device not found",
        "Name: " + name +
            ", Class: " + std::string(media_types::kDeviceClassDebugNames[static_cast<int>(device_class)])));
}

// A payload that cannot be formed and an event that cannot be sent give the same error, without
// the underlying cause.
AppResult<void> MediaStreamManagerState::emit_device_event(const events::DeviceManagerEvent& event) const {
    auto payload = events::device_manager_event_payload(event);
    if (!payload) return Unexpected(create_device_error(ErrorCode::Error, "Failed to emit DeviceManagerEvent"));
    if (auto sent = emitter->emit(std::string(events::kDeviceManagerEventName), std::move(*payload)); !sent)
        return Unexpected(create_device_error(ErrorCode::Error, "Failed to emit DeviceManagerEvent"));
    return {};
}

}  // namespace shared_lib::media_stream::manager::state
