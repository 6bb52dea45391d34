/*
 * Builds the media loop with its shared state and gives callers an asynchronous front to it.
 * Creation makes one command channel each for WebRTC, ephemeral streams, devices and media
 * streams, hands the receiving ends to the loop's objects or state, and starts the loop once
 * everything is registered. Most public methods then wrap their arguments and a reply in a
 * message, send it and await the answer. Device queries add capability selection on top of such
 * requests. Shutdown takes the loop out under a mutex and tears down its thread, runtime, objects
 * and state in that order.
 */
#include "shared_lib/media_stream/manager/manager.hpp"

#include <cmath>

#include "shared_lib/application_loop/loop_runtime.hpp"
#include "shared_lib/logging/log.hpp"
#include "shared_lib/media_stream/manager/devices/monitor.hpp"
#include "shared_lib/media_stream/manager/ephemeral_streams.hpp"
#include "shared_lib/media_stream/manager/pipeline_monitor.hpp"

namespace shared_lib::media_stream::manager {

using errors::Unexpected;

namespace {

using errors::application::create_audio_error;
using errors::application::create_generic_error;
using errors::application::create_graphics_error;
using media_types::DeviceClass;
using media_types::MediaDevice;

// Wraps the sending end of a channel together with the loop's wakeup, so a command sender can
// rouse a sleeping loop.
template <typename Message>
std::shared_ptr<events::CommandSender<Message>> sender_of(async::UnboundedSender<Message> tx, std::string_view target,
                                                          std::string_view what,
                                                          std::shared_ptr<application_loop::app_timer::Wakeup> wakeup) {
    return std::make_shared<events::CommandSender<Message>>(std::move(tx), target, what, std::move(wakeup));
}

// The match is exact and case-sensitive: "S16LE" is recognised, while "s16le" or "S24BE" gives
// Unknown.
media_types::AudioDataFormat format_from_text(std::string_view text) {
    using F = media_types::AudioDataFormat;
    if (text == "S16LE") return F::S16LE;
    if (text == "S16BE") return F::S16BE;
    if (text == "S24LE") return F::S24LE;
    if (text == "F32LE") return F::F32LE;
    if (text == "F32BE") return F::F32BE;
    return F::Unknown;
}

}  // namespace

// Takes the top of each range and limits it to 48000 Hz and two channels. A cap reaching 96000 Hz
// and 8 channels gives 48000 and 2, and a negative maximum becomes 0 before the unsigned cast.
audio::AudioSettings audio_settings_from_cap(const media_types::AudioDeviceCap& cap) {
    audio::AudioSettings s;
    s.sample_rate = static_cast<std::uint32_t>(std::clamp(cap.sample_rate.max, 0, 48000));
    s.channels = static_cast<std::uint32_t>(std::clamp(cap.channels.max, 0, 2));
    s.bitrate = 0;
    s.layout = media_types::AudioStreamLayout::Unknown;
    s.format = format_from_text(cap.format);
    s.mimetype = cap.mimetype;
    return s;
}

// Without a requirement the first cap counts as the device's default, so the order of the list
// matters. With one, the whole list is searched, and an empty list ends in the "no compatible"
// error instead of NotFound.
AppResult<media_types::AudioDeviceCap> pick_audio_cap(const std::vector<media_types::AudioDeviceCap>& caps,
                                                      std::optional<AudioRequirement> requirement,
                                                      const std::string& name) {
    if (!requirement) {
        if (caps.empty())
            return Unexpected(
                create_generic_error(ErrorCode::NotFound, "Device does not have default audio settings", name));
        return caps.front();
    }
    const media_types::AudioDeviceCap* best = nullptr;
    for (const auto& cap : caps) {
        // The requirement is a lower bound on the maxima: for 48000 Hz and 2 channels, a cap of
        // 44100 and 2 is skipped and one of 96000 and 2 passes.
        if (cap.sample_rate.max < requirement->sample_rate || cap.channels.max < requirement->channels) continue;
        // Among the matches the greatest mimetype wins, not the highest rate. The strict
        // comparison keeps the earlier cap on a tie.
        if (!best || cap.mimetype > best->mimetype) best = &cap;
    }
    if (!best) return Unexpected(create_audio_error(ErrorCode::Error, "No compatible audio device found"));
    return *best;
}

// Follows the same scheme as the audio choice, but the size must match exactly and only the frame
// rate is a lower bound.
AppResult<media_types::VideoDeviceCap> pick_video_cap(const std::vector<media_types::VideoDeviceCap>& caps,
                                                      std::optional<VideoRequirement> requirement,
                                                      const std::string& name) {
    if (!requirement) {
        if (caps.empty())
            return Unexpected(
                create_generic_error(ErrorCode::NotFound, "Device does not have default video settings", name));
        return caps.front();
    }
    const media_types::VideoDeviceCap* best = nullptr;
    for (const auto& cap : caps) {
        if (cap.width != requirement->width || cap.height != requirement->height) continue;
        // A zero denominator has no usable rate, so it becomes NaN and the cap is skipped below.
        const double rate = cap.framerate.denominator != 0 ? cap.framerate.value() : std::nan("");
        // The negated comparison also rejects a NaN requirement. A cap of 30000/1001, about 29.97,
        // does not satisfy a requirement of 30.
        if (std::isnan(rate) || !(rate >= requirement->framerate)) continue;
        if (!best || cap.mimetype > best->mimetype) best = &cap;
    }
    // The returned cap is a copy, because the pointer refers into the caller's list.
    if (!best) return Unexpected(create_graphics_error(ErrorCode::Error, "No compatible video device caps found"));
    return *best;
}

// Assembles everything before the loop exists, so an early error return only discards a half-built
// manager and no thread has to be stopped.
boost::asio::awaitable<AppResult<std::unique_ptr<MediaStreamManager>>> MediaStreamManager::create(
    MediaStreamManagerOptions options) {
    std::unique_ptr<MediaStreamManager> self(new MediaStreamManager());
    // A caller may pass its own emitter to share it; otherwise a private one is made. The same
    // emitter goes to the pipeline monitor and the state.
    self->emitter_ = options.emitter ? options.emitter : std::make_shared<events::MediaStreamEmitter>();
    // The loop sleeps until it has work: every channel and event its objects
    // read, and every bus they drain, wakes it.
    auto wakeup = std::make_shared<application_loop::app_timer::Wakeup>();
    self->emitter_->wake_on_internal(wakeup);

    // The subscriptions of this object and of the ephemeral streams are taken before the loop
    // starts, so both are in place when the first stage runs.
    auto pipeline_monitor = std::make_unique<pipeline_monitor::MediaStreamPipelineMonitor>(
        self->emitter_, self->emitter_->internal_subscribe());

    // None of the objects registered here reads this receiver. It is parked in the state further
    // down until take_webrtc_commands hands it out.
    auto [webrtc_tx, webrtc_rx] = async::unbounded_channel<events::WebRTCCommandMessage>();
    self->webrtc_sender_ = sender_of(std::move(webrtc_tx), events::kWebrtcEventsLogTarget, "WebRTC", wakeup);

    auto [ephemeral_tx, ephemeral_rx] = async::unbounded_channel<events::EphemeralStreamCommandMessages>();
    // Shares the WebRTC sender, because new texture streams may have to be published.
    auto ephemeral = std::make_unique<ephemeral_streams::EphemeralStreams>(
        self->emitter_->internal_subscribe(), std::move(ephemeral_rx), self->webrtc_sender_);
    self->ephemeral_stream_sender_ =
        sender_of(std::move(ephemeral_tx), events::kEphemeralStreamEventsLogTarget, "Ephemeral Stream", wakeup);

    auto [device_tx, device_rx] = async::unbounded_channel<events::DeviceManagerCommandMessage>();
    self->device_manager_sender_ =
        sender_of(std::move(device_tx), events::kDeviceManagerEventsLogTarget, "Device Manager", wakeup);
    // The monitor task and the state share this one list, so both work on the same set of devices.
    auto device_list = std::make_shared<devices::DeviceList>();
    auto task = devices::DeviceMonitorTask::create(device_list, wakeup);
    if (!task) co_return Unexpected(task.error());
    auto device_monitor = std::make_unique<devices::DeviceMonitor>(std::move(*task), std::move(device_rx));

    auto [media_tx, media_rx] = async::unbounded_channel<events::MediaStreamCommandMessages>();
    self->media_stream_sender_ =
        sender_of(std::move(media_tx), events::kMediaStateEventsLogTarget, "MediaStream", wakeup);
    auto dsp = co_await gst::audio::AudioDspProvider::create();
    if (!dsp) co_return Unexpected(dsp.error());

    state::StateConfig config{
        options.client_id,        self->emitter_,       self->webrtc_sender_, self->ephemeral_stream_sender_,
        std::move(options.pages), options.share_device, options.x11_display,  device_list};
    State state(std::move(config), std::move(media_rx), std::move(*dsp));
    state.wakeup = wakeup;
    // Set before the state moves into the ticker; after that, access goes through the shared
    // data's lock.
    state.webrtc_commands = std::move(webrtc_rx);

    // The ticker gets the same wakeup as the channels, so a command or event can end the loop's
    // sleep.
    auto ticker = std::make_shared<Loop::Ticker>(std::move(state), kLoopFps, wakeup);
    {
        // The runtime handle exists only once the ticker does, so it is put into the state
        // afterwards. The scope releases the lock before the loop is built.
        auto guard = co_await ticker->shared_data->write();
        guard->set_runtime_handle(ticker->runtime_handle);
    }
    self->loop_ = std::make_shared<Loop>(std::string(kLoopName), ticker);
    // All three objects are registered before the loop runs, so the first round already has every
    // reader of the device, ephemeral and internal event queues.
    co_await self->loop_->register_tickable(std::move(device_monitor));
    co_await self->loop_->register_tickable(std::move(pipeline_monitor));
    co_await self->loop_->register_tickable(std::move(ephemeral));
    co_await self->loop_->run(false);
    co_return self;
}

MediaStreamManager::~MediaStreamManager() {
    // The loop ends first; the state (and with it every stream) goes with
    // the last holder of the loop's record.
    loop_.reset();
}

// Returns a shared copy, so the loop stays alive while the caller holds it. The result is null
// after shutdown.
std::shared_ptr<const MediaStreamManager::Loop> MediaStreamManager::loop() const {
    std::lock_guard lock(loop_mutex_);
    return loop_;
}

// The mutex covers only the copying of the pointer and is released before the await; a lock held
// across a suspension could block other callers or be released on another thread.
boost::asio::awaitable<void> MediaStreamManager::register_tickable(std::unique_ptr<Loop::Tickable> object) const {
    std::shared_ptr<Loop> loop;
    {
        std::lock_guard lock(loop_mutex_);
        loop = loop_;
    }
    if (!loop) {
        // The object is owned by this call, so returning here destroys it. The caller gets no
        // error, only the log entry.
        logging::warn(kLogTarget, "The loop has stopped; tickable {} is dropped", object->id());
        co_return;
    }
    co_await loop->register_tickable(std::move(object));
}

// Hands over the WebRTC command receiver once. An empty result means either that the loop has
// stopped or that the receiver was already taken.
boost::asio::awaitable<std::optional<async::UnboundedReceiver<events::WebRTCCommandMessage>>>
MediaStreamManager::take_webrtc_commands() const {
    auto loop = this->loop();
    if (!loop) co_return std::nullopt;
    auto guard = co_await loop->ticker()->shared_data->write();
    // A plain move would leave the optional engaged with a moved-from receiver. The exchange
    // empties it, so a second call gets nothing.
    co_return std::exchange(guard->webrtc_commands, std::nullopt);
}

// The answer must come from whoever took the WebRTC receiver, since the loop's own objects built
// here do not read that channel. The arguments are moved into the message, so it can be built only
// once.
boost::asio::awaitable<AppResult<void>> MediaStreamManager::init_webrtc_manager(
    std::string studio_id, std::function<AppResult<std::string>()> auth) const {
    co_return co_await webrtc_sender_->request<void>([&](auto reply) {
        return events::WebRtcStart{std::move(studio_id), std::move(auth), std::move(reply)};
    });
}

boost::asio::awaitable<AppResult<void>> MediaStreamManager::stop_webrtc_manager() const {
    co_return co_await webrtc_sender_->request<void>([](auto reply) { return events::WebRtcStop{std::move(reply)}; });
}

// Ends the loop and then destroys what it worked on. The result tells whether the runtime ended; a
// call that finds no loop returns true.
boost::asio::awaitable<bool> MediaStreamManager::shutdown() {
    std::shared_ptr<Loop> loop;
    {
        std::lock_guard lock(loop_mutex_);
        // Exchanging under the lock gives the loop to exactly one caller. A concurrent or repeated
        // shutdown sees null and returns at once.
        loop = std::exchange(loop_, nullptr);
    }
    if (!loop) co_return true;
    // The ticker is kept past the loop because it holds the runtime, the objects and the state
    // that the next steps need.
    auto ticker = loop->ticker();
    // Cancels the loop and joins its thread: no stage runs after this.
    loop.reset();
    // Then its runtime, whoever else holds the ticker: a handler in progress
    // there (a connect of the SFU client, say) is waited for, and the tasks
    // parked there go now, so that none of them wakes after the tear-down.
    const bool ended = application_loop::end_loop_runtime(*ticker->runtime, kLoopName, kLogTarget);
    // Both parts get their own reference, so the ticker can be let go while they are still being
    // cleared.
    auto tickables = ticker->tickables;
    auto shared_data = ticker->shared_data;
    ticker.reset();
    // The loop's objects first (the WebRTC peers publish from the outgoing
    // texture streams), then the state's streams and pipelines.
    (co_await tickables->write())->clear();
    (co_await shared_data->write())->stop();
    logging::info(kLogTarget, "Media stream manager stopped");
    co_return ended;
}

// Only queues the message and reports whether it was sent; it does not wait for the publishing
// itself.
bool MediaStreamManager::publish_resources(events::PublisherResources resources) const {
    return webrtc_sender_->simple_send(events::PublishResources{std::move(resources)});
}

// Splits one synchronisation over two channels. The client list goes to WebRTC without a reply, so
// the returned result covers only the media stream part.
boost::asio::awaitable<AppResult<void>> MediaStreamManager::sync_resources(
    events::SharedSources sources, std::shared_ptr<const std::vector<studio::state::Client>> clients,
    events::SharedNodes nodes, std::shared_ptr<const std::set<std::string>> source_ids,
    events::SharedSources removed_sources, studio::state::LowerThirdProps lower_thirds) const {
    // Queued before the request is awaited, so the WebRTC side need not wait for the media
    // resources to be synchronised.
    webrtc_sender_->simple_send(events::SyncClients{std::move(clients), std::move(source_ids)});
    co_return co_await media_stream_sender_->request<void>([&](auto reply) {
        return events::SyncResources{std::move(sources), std::move(nodes), std::move(removed_sources),
                                     std::move(lower_thirds), std::move(reply)};
    });
}

boost::asio::awaitable<AppResult<void>> MediaStreamManager::sync_lower_third_resources(
    studio::state::LowerThirdProps lower_thirds) const {
    co_return co_await media_stream_sender_->request<void>([&](auto reply) {
        return events::SyncLowerThirdResources{std::move(lower_thirds), std::move(reply)};
    });
}

// The source is taken by value because the coroutine outlives the call expression. The message
// builder refers to the coroutine's own copy, which lives until the reply arrives. The requests
// below follow the same pattern.
boost::asio::awaitable<AppResult<void>> MediaStreamManager::set_file_playback_state(
    studio::source::FileSource file_source) const {
    co_return co_await media_stream_sender_->request<void>([&](auto reply) {
        return events::SetFilePlaybackState{std::move(file_source), std::move(reply)};
    });
}

boost::asio::awaitable<AppResult<void>> MediaStreamManager::set_file_position(studio::source::FileSource file_source,
                                                                              std::uint64_t position_ms) const {
    co_return co_await media_stream_sender_->request<void>([&](auto reply) {
        return events::SetFilePosition{std::move(file_source), position_ms, std::move(reply)};
    });
}

boost::asio::awaitable<AppResult<void>> MediaStreamManager::set_file_looping(
    studio::source::FileSource file_source) const {
    co_return co_await media_stream_sender_->request<void>([&](auto reply) {
        return events::SetFileLooping{std::move(file_source), std::move(reply)};
    });
}

boost::asio::awaitable<AppResult<void>> MediaStreamManager::set_browser_size(
    studio::source::BrowserSource browser_source) const {
    co_return co_await media_stream_sender_->request<void>([&](auto reply) {
        return events::SetBrowserSize{std::move(browser_source), std::move(reply)};
    });
}

boost::asio::awaitable<AppResult<void>> MediaStreamManager::set_browser_url(
    studio::source::BrowserSource browser_source, std::string url) const {
    co_return co_await media_stream_sender_->request<void>([&](auto reply) {
        return events::SetBrowserUrl{std::move(browser_source), std::move(url), std::move(reply)};
    });
}

// There are two ways to get no key: an error means the request failed, while a success with an
// empty optional is a valid answer.
boost::asio::awaitable<AppResult<std::optional<MediaTrackKey>>> MediaStreamManager::get_audio_track_key(
    studio::source::Source source) const {
    co_return co_await media_stream_sender_->request<std::optional<MediaTrackKey>>([&](auto reply) {
        return events::GetAudioTrackKey{std::move(source), std::move(reply)};
    });
}

boost::asio::awaitable<AppResult<events::AudioSourceReply>> MediaStreamManager::request_audio_source(
    std::optional<std::string> channel_name, studio::source::Source source,
    gst::bridge_channel::ChannelTiming timing) const {
    co_return co_await media_stream_sender_->request<events::AudioSourceReply>([&](auto reply) {
        return events::RequestAudioSource{std::move(source), std::move(channel_name), timing, std::move(reply)};
    });
}

// The device and queue travel inside the message, so the handler can work on the texture without
// calling back here.
boost::asio::awaitable<AppResult<events::VideoTextureReply>> MediaStreamManager::request_video_texture(
    gst::video::bridge::VideoTextureKey key, studio::source::Source source, gpu::Device device,
    gpu::Queue queue) const {
    co_return co_await media_stream_sender_->request<events::VideoTextureReply>([&](auto reply) {
        return events::RequestVideoTexture{std::move(source), std::move(key), std::move(device), std::move(queue),
                                           std::move(reply)};
    });
}

boost::asio::awaitable<AppResult<MediaDevice>> MediaStreamManager::get_device_by_name(
    std::string name, std::optional<DeviceClass> device_class) const {
    co_return co_await device_manager_sender_->request<MediaDevice>([&](auto reply) {
        return events::GetDevice{std::move(name), device_class, std::move(reply)};
    });
}

// Looks the name up within the class first and uses a second lookup only to choose the better
// error. If "Cam" is wanted as an audio source but exists only as a camera, the first lookup gives
// NotFound, the second finds it, and the caller gets InvalidType with the given text. That text is
// a view, so it must stay valid across the awaits; callers here pass literals.
boost::asio::awaitable<AppResult<MediaDevice>> MediaStreamManager::device_of_class(std::string name,
                                                                                   DeviceClass device_class,
                                                                                   std::string_view wrong_class) const {
    // By class first: a webcam's microphone and camera often share one name.
    auto device = co_await get_device_by_name(name, device_class);
    // Success and every failure other than NotFound are final; only a missing name is worth the
    // second lookup.
    if (device || device.error().code() != ErrorCode::NotFound) co_return device;
    // A device of another class under that name is named as such.
    auto other = co_await get_device_by_name(name);
    // No device of any class was found, so the first lookup's NotFound is returned, whatever the
    // second one reported.
    if (!other) co_return Unexpected(device.error());
    co_return Unexpected(create_generic_error(ErrorCode::InvalidType, std::string(wrong_class), std::move(name)));
}

// An empty optional inside a success is a valid answer and differs from a failed request.
boost::asio::awaitable<AppResult<std::optional<MediaDevice>>> MediaStreamManager::get_default_device(
    DeviceClass device_class) const {
    co_return co_await device_manager_sender_->request<std::optional<MediaDevice>>([&](auto reply) {
        return events::GetDefaultDevice{device_class, std::move(reply)};
    });
}

boost::asio::awaitable<AppResult<std::vector<media_types::SerializableMediaDevice>>> MediaStreamManager::serial_devices(
    std::optional<bool> in_use, std::optional<DeviceClass> device_class) const {
    co_return co_await device_manager_sender_->request<std::vector<media_types::SerializableMediaDevice>>(
        [&](auto reply) {
            return events::ListDevices{in_use, device_class, std::move(reply)};
        });
}

// Returns the device with settings derived from the chosen cap. An unmet requirement is an error;
// no nearest match is offered.
boost::asio::awaitable<AppResult<std::pair<MediaDevice, audio::AudioSettings>>> MediaStreamManager::get_audio_device(
    std::string name, std::optional<AudioRequirement> requirement) const {
    auto device = co_await device_of_class(name, DeviceClass::AudioSource, "Device is not an audio device");
    if (!device) co_return Unexpected(device.error());
    // This points into the device held by the result, so it must not be used once the device has
    // been moved out at the end. The chosen cap is a separate copy and stays valid.
    const auto* microphone = std::get_if<media_types::GstAudioDevice>(&device->variant());
    if (!microphone)
        co_return Unexpected(create_generic_error(ErrorCode::InvalidType, "Device is not an audio device", name));
    auto cap = pick_audio_cap(microphone->caps, requirement, name);
    if (!cap) co_return Unexpected(cap.error());
    co_return std::pair{std::move(*device), audio_settings_from_cap(*cap)};
}

// Mirrors the audio variant, but fills the settings here; bitrate and colour format are fixed and
// do not come from the cap.
boost::asio::awaitable<AppResult<std::pair<MediaDevice, video::VideoSettings>>> MediaStreamManager::get_video_device(
    std::string name, std::optional<VideoRequirement> requirement) const {
    auto device = co_await device_of_class(name, DeviceClass::VideoSource, "Device is not a video device");
    if (!device) co_return Unexpected(device.error());
    const auto* camera = std::get_if<media_types::GstVideoDevice>(&device->variant());
    if (!camera)
        co_return Unexpected(create_generic_error(ErrorCode::InvalidType, "Device is not a video device", name));
    auto cap = pick_video_cap(camera->caps, requirement, name);
    if (!cap) co_return Unexpected(cap.error());
    video::VideoSettings settings;
    settings.mimetype = cap->mimetype;
    // Negative sizes become 0 before the unsigned cast, where -1 would otherwise turn into
    // 4294967295.
    settings.width = static_cast<std::uint32_t>(std::max(cap->width, 0));
    settings.height = static_cast<std::uint32_t>(std::max(cap->height, 0));
    // Without a requirement the first cap is taken unchecked, so a zero denominator can still
    // arrive here and yields a rate of 0.
    settings.framerate = cap->framerate.denominator != 0 ? cap->framerate.value() : 0.0;
    settings.bitrate = 8000;
    settings.format = media_types::VideoColorFormat::Bgra;
    co_return std::pair{std::move(*device), settings};
}

// Fails with NotFound for an unknown key, whereas the deactivation below succeeds in that case.
boost::asio::awaitable<AppResult<void>> MediaStreamManager::activate_ephemeral_stream(MediaTrackKey key) const {
    co_return co_await ephemeral_stream_sender_->request<void>([&](auto reply) {
        return events::ActivateStream{std::move(key), std::move(reply)};
    });
}

boost::asio::awaitable<AppResult<void>> MediaStreamManager::deactivate_ephemeral_stream(MediaTrackKey key) const {
    co_return co_await ephemeral_stream_sender_->request<void>([&](auto reply) {
        return events::DeactivateStream{std::move(key), std::move(reply)};
    });
}

}  // namespace shared_lib::media_stream::manager
