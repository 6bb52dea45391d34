/*
 * Builds pipelines that carry audio from one source element through volume and level stages to a
 * tee, whose output the channel map hands on to consumers. GstAudioBridge is fed by a GStreamer
 * source, while GenericAudioBridge is fed with raw bytes through push_sample and an appsrc. The
 * create functions assemble and link the chain but do not start it. The volume and mute calls all
 * go through volume_element and act on the live element, so no copy of the volume is kept here.
 * The stream settings sit behind a shared lock, and update_settings refreshes them from the tee's
 * sink pad.
 */
#include "shared_lib/gst/audio/bridge.hpp"

#include <gst/app/gstappsrc.h>
#include <gst/base/gstbasesrc.h>
#include <gst/gst.h>

#include <algorithm>
#include <cmath>

#include "shared_lib/gst/element.hpp"
#include "shared_lib/logging/log.hpp"

namespace shared_lib::gst::audio {

using bridge_channel::BridgeChannelKind;
using bridge_channel::GstBridgeChannelMap;
using errors::ErrorCause;
using errors::application::create_audio_error;
using media_stream::audio::AudioSettings;
using pipeline::GstreamerPipeline;
using pipeline::GstreamerPipelineOptions;
using pipeline::WeakGstreamerPipeline;

namespace {

// Both kinds of bridge get their pipeline here, so they run with the same clock and start-time
// options.
AppResult<std::shared_ptr<GstreamerPipeline>> bridge_pipeline(const std::string& name) {
    return GstreamerPipeline::create(GstreamerPipelineOptions{
        .name = "audio_bridge::" + name, .use_shared_clock = true, .disable_start_time = true});
}

// With post-messages off the element puts no level messages on the bus until something switches
// the property on. The interval is in nanoseconds.
AppResult<GstRef<GstElement>> level_element(const std::string& name) {
    return gst_element(ElementSpec("level")
                           .property("name", "level::" + name)
                           .property("interval", kLevelIntervalNs)
                           .property("post-messages", false));
}

AppResult<GstRef<GstElement>> volume_element_named(const std::string& name) {
    return gst_element(ElementSpec("volume").property("name", "volume::" + name));
}

// A plain tee returns a not-linked error upstream when it has no consumer, which would stop the
// source. A bridge exists before its first consumer and may outlive its last one.
AppResult<GstRef<GstElement>> output_tee() {
    return gst_element(ElementSpec("tee").property("allow-not-linked", true));
}

// Adding comes first because GStreamer links only elements that share a parent. The order of the
// chain is the order of the data flow.
AppResult<void> add_and_link(const GstreamerPipeline& pipeline, std::span<GstElement* const> chain) {
    if (auto added = pipeline.add_elements(chain); !added) return added;
    return link_elements(chain);
}

// The type is checked as well as the name, because g_object_set reads its value as a variable
// argument and TRUE fits only a boolean property. The returned spec is borrowed and must not be
// freed.
bool has_bool_property(GstElement* element, const char* property) {
    GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), property);
    return spec && spec->value_type == G_TYPE_BOOLEAN;
}

// Zero and Unknown stand for a format that has not been negotiated; update_settings replaces them
// once the tee's sink pad can be read.
AudioSettings not_yet_known() {
    AudioSettings s;
    s.sample_rate = 0;
    s.channels = 0;
    s.bitrate = 0;
    s.layout = media_types::AudioStreamLayout::Unknown;
    s.format = media_types::AudioDataFormat::Unknown;
    s.stream_id.reset();
    return s;
}

}  // namespace

// Returns the volume that was applied, which may differ from the one asked for: -0.5 gives 0.0,
// and a value above kMaxVolume gives kMaxVolume.
AppResult<float> VolumeControlsExt::set_volume(float volume) const {
    auto element = volume_element();
    if (!element) return std::unexpected(element.error());
    // NaN would pass both bounds unchanged and silence or blow up the track.
    float clamped = std::isnan(volume) ? 0.0f : std::min(std::max(volume, 0.0f), kMaxVolume);
    g_object_set(*element, "volume", static_cast<double>(clamped), nullptr);
    return clamped;
}

AppResult<float> VolumeControlsExt::volume() const {
    auto element = volume_element();
    if (!element) return std::unexpected(element.error());
    // g_object_get writes a whole gdouble through the pointer, so this must be a double; a float
    // here would be overrun.
    double value = 0.0;
    g_object_get(*element, "volume", &value, nullptr);
    return static_cast<float>(value);
}

// Mute is a property apart from the volume, so unmuting brings back the earlier level. The result
// is read back from the element, not copied from the argument.
AppResult<bool> VolumeControlsExt::set_mute(bool mute) const {
    auto element = volume_element();
    if (!element) return std::unexpected(element.error());
    g_object_set(*element, "mute", static_cast<gboolean>(mute), nullptr);
    return muted();
}

AppResult<bool> VolumeControlsExt::muted() const {
    auto element = volume_element();
    if (!element) return std::unexpected(element.error());
    // A gboolean is an int, so g_object_get needs one to write to; a bool would be too small.
    gboolean value = FALSE;
    g_object_get(*element, "mute", &value, nullptr);
    return value != FALSE;
}

debug::DebugForm AudioBridgeExt::debug_form() const {
    auto f = debug::DebugForm::record("AudioBridge");
    f.field("name", debug::DebugForm::str(name()));
    return f;
}

// The map reads the pipeline and the output, so it has to be initialised before pipeline_ and
// output_ take them by move. Members are initialised in the order of their declaration, not of
// this list.
AudioBridgeBase::AudioBridgeBase(std::string name, std::shared_ptr<GstreamerPipeline> pipeline,
                                 GstRef<GstElement> source, GstRef<GstElement> output,
                                 pipeline::SharedAudioSettings settings, GstRef<GstElement> volume)
    : name_(std::move(name)),
      map_(WeakGstreamerPipeline(*pipeline), output, BridgeChannelKind::Audio),
      pipeline_(std::move(pipeline)),
      source_(std::move(source)),
      output_(std::move(output)),
      settings_(std::move(settings)),
      volume_(std::move(volume)) {}

// A missing pad is logged but still counts as success, and the settings keep their former value.
boost::asio::awaitable<AppResult<void>> AudioBridgeBase::update_settings() {
    GstPad* pad = gst_element_get_static_pad(output_.get(), "sink");
    if (!pad) {
        logging::error(kBridgeLogTarget, "Failed find sink on output");
        co_return AppResult<void>{};
    }
    // Waiting for the lock may suspend the coroutine. The pad is read only once the lock is held,
    // so what is stored is the format at that moment and not one from before the wait.
    auto guard = co_await settings_->write();
    *guard = AudioSettings::from_pad(pad);  // takes the pad reference
    co_return AppResult<void>{};
}

// The pointer is borrowed from the bridge and carries no reference of its own. A bridge built
// without a volume element answers NotFound here, and so do the four volume and mute calls.
AppResult<GstElement*> AudioBridgeBase::volume_element() const {
    if (!volume_) return std::unexpected(create_audio_error(ErrorCode::NotFound, "Volume element not found", name_));
    return volume_.get();
}

GstAudioBridge::GstAudioBridge(std::string name, std::shared_ptr<GstreamerPipeline> pipeline, GstRef<GstElement> source,
                               GstRef<GstElement> output, AudioSettings settings, GstRef<GstElement> volume,
                               bool creation_flag)
    : AudioBridgeBase(std::move(name), std::move(pipeline), std::move(source), std::move(output),
                      std::make_shared<async::RwLock<AudioSettings>>(std::move(settings)), std::move(volume)),
      creation_flag_(creation_flag) {}

// Takes over the source element and builds a bridge whose settings stay unknown until
// update_settings runs.
AppResult<GstAudioBridge> GstAudioBridge::create(std::string name, GstRef<GstElement> source, bool creation_flag) {
    auto pipeline = bridge_pipeline(name);
    if (!pipeline) return std::unexpected(pipeline.error());
    // With do-timestamp a live source stamps its buffers with the pipeline's running time. Not
    // every source element has the property, hence the check.
    if (has_bool_property(source.get(), "do-timestamp")) g_object_set(source.get(), "do-timestamp", TRUE, nullptr);

    auto convert = gst_element(ElementSpec("audioconvert"));
    if (!convert) return std::unexpected(convert.error());
    auto level = level_element(name);
    if (!level) return std::unexpected(level.error());
    auto volume = volume_element_named(name);
    if (!volume) return std::unexpected(volume.error());
    // Drops the oldest audio rather than stalling a live source.
    auto queue = gst_element(ElementSpec("queue").property_from_str("leaky", "downstream"));
    if (!queue) return std::unexpected(queue.error());
    auto tee = output_tee();
    if (!tee) return std::unexpected(tee.error());

    // The level comes after the volume, so it measures what consumers hear, mute included. The
    // queue starts a new thread: the volume runs on the source's thread, and conversion, level and
    // tee on the queue's.
    GstElement* chain[] = {source.get(), volume->get(), queue->get(), convert->get(), level->get(), tee->get()};
    if (auto built = add_and_link(**pipeline, chain); !built) return std::unexpected(built.error());
    return GstAudioBridge(std::move(name), std::move(*pipeline), std::move(source), std::move(*tee), not_yet_known(),
                          std::move(*volume), creation_flag);
}

// The interaudiosrc picks up what an interaudiosink with the same channel name writes in this
// process, and yields silence while nothing is written.
AppResult<GstAudioBridge> GstAudioBridge::from_channel(std::string name, bool creation_flag,
                                                       const std::string& channel) {
    auto source = gst_element(ElementSpec("interaudiosrc").property("channel", channel));
    if (!source) return std::unexpected(source.error());
    return create(std::move(name), std::move(*source), creation_flag);
}

GenericAudioBridge::GenericAudioBridge(std::string name, std::shared_ptr<GstreamerPipeline> pipeline,
                                       GstRef<GstElement> app_source, GstRef<GstElement> output, AudioSettings settings,
                                       GstRef<GstElement> volume, async::RuntimeHandle runtime)
    : AudioBridgeBase(std::move(name), std::move(pipeline), std::move(app_source), std::move(output),
                      std::make_shared<async::RwLock<AudioSettings>>(std::move(settings)), std::move(volume)),
      runtime_(std::make_shared<async::RwLock<async::RuntimeHandle>>(std::move(runtime))) {}

// The caller knows the format beforehand, so the settings are complete from the start, and the
// appsrc caps are made from the same values.
AppResult<GenericAudioBridge> GenericAudioBridge::create(std::string name, const AudioSettings& settings,
                                                         async::RuntimeHandle runtime) {
    auto pipeline = bridge_pipeline(name);
    if (!pipeline) return std::unexpected(pipeline.error());
    GstCaps* caps = settings.to_simple_caps();
    gchar* caps_text = gst_caps_to_string(caps);
    logging::debug(kBridgeLogTarget, "Creating audio source with caps: \"{}\"", caps_text);
    g_free(caps_text);
    // g_value_take_boxed takes over the caps reference, so the caps need no unref here and must
    // not be used through the raw pointer once the value is gone.
    OwnedValue caps_value = [&] {
        GValue v = G_VALUE_INIT;
        g_value_init(&v, GST_TYPE_CAPS);
        g_value_take_boxed(&v, caps);
        return OwnedValue(std::move(v));
    }();
    // The time format matches the nanosecond timestamps that push_sample writes, and the stream
    // type rules out seeking.
    auto app_source = gst_element(ElementSpec("appsrc")
                                      .property("caps", std::move(caps_value))
                                      .property_from_str("stream-type", "stream")
                                      .property_from_str("format", "time")
                                      .property("is-live", true));
    if (!app_source) return std::unexpected(app_source.error());
    // End of stream is never sent on our behalf: the bridge lives on.
    gst_base_src_set_automatic_eos(GST_BASE_SRC(app_source->get()), FALSE);

    auto level = level_element(name);
    if (!level) return std::unexpected(level.error());
    auto volume = volume_element_named(name);
    if (!volume) return std::unexpected(volume.error());
    // With use-buffering on, queue2 posts buffering messages on the bus as its fill level changes.
    auto queue = gst_element(ElementSpec("queue2").property("use-buffering", true));
    if (!queue) return std::unexpected(queue.error());
    auto tee = output_tee();
    if (!tee) return std::unexpected(tee.error());

    // The volume sits behind the queue here, so a change is heard at once and not only after the
    // queued audio has played out.
    GstElement* chain[] = {app_source->get(), queue->get(), volume->get(), level->get(), tee->get()};
    if (auto built = add_and_link(**pipeline, chain); !built) return std::unexpected(built.error());
    return GenericAudioBridge(std::move(name), std::move(*pipeline), std::move(*app_source), std::move(*tee), settings,
                              std::move(*volume), std::move(runtime));
}

AppResult<void> GenericAudioBridge::push_sample(std::vector<std::uint8_t> data) const {
    GstBuffer* buffer = gst_buffer_new();
    // The data pointer of an empty vector may be null, which cannot be wrapped as memory. An empty
    // chunk is therefore pushed as a buffer without memory.
    if (!data.empty()) {
        data.shrink_to_fit();
        // The bytes are not copied: the vector moves to the heap and the deleter frees it when the
        // last reference to the memory goes, possibly on a streaming thread. Being read-only, the
        // memory is copied by an element that wants to change the samples.
        auto* owned = new std::vector<std::uint8_t>(std::move(data));
        gst_buffer_append_memory(buffer, gst_memory_new_wrapped(GST_MEMORY_FLAG_READONLY, owned->data(), owned->size(),
                                                                0, owned->size(), owned, [](gpointer p) {
                                                                    delete static_cast<std::vector<std::uint8_t>*>(p);
                                                                }));
    }

    GstElement* app = source();
    // The timestamp is the running time, clock minus base time: with a base of 5 s and a clock at
    // 7.5 s the buffer gets 2.5 s.
    const GstClockTime base = gst_element_get_base_time(app);
    // The clock comes with a reference that has to be released. It is null while the element has
    // no clock, and the buffer then goes out without a timestamp.
    if (GstClock* clock = gst_element_get_clock(app)) {
        const GstClockTime now = gst_clock_get_time(clock);
        gst_object_unref(clock);
        // Both times are unsigned 64-bit values, so a clock behind the base would wrap round to a
        // huge timestamp without the last check.
        if (GST_CLOCK_TIME_IS_VALID(now) && GST_CLOCK_TIME_IS_VALID(base) && now >= base) {
            GST_BUFFER_PTS(buffer) = now - base;
        }
    }
    // The push takes over the buffer whether it succeeds or not, so it must not be freed or
    // touched afterwards.
    const GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(app), buffer);
    // Errors are the negative flow values, such as flushing when the appsrc is not running.
    if (flow < GST_FLOW_OK) {
        return std::unexpected(create_audio_error(ErrorCode::Error, "Failed to send sample to source", std::nullopt,
                                                  ErrorCause::named("FlowError", gst_flow_get_name(flow))));
    }
    return {};
}

}  // namespace shared_lib::gst::audio
